// The reference view: tonal-balance graph, match amount, comparison table, matching
// switches and the information line with EJECT.

#include "editor/PluginEditor.h"
#include "editor/Format.h"
#include "editor/ViewHelpers.h"
#include "engine/AutoEq.h"
#include "engine/Levels.h"

#include <cmath>

namespace views
{
// Logarithmic axis: the three decades from 20 Hz to 20 kHz cover 320 units, from x = 44 to x =
// 364. 100 Hz gives 44 + 320 x 0.699 / 3, about 118.6. The frequency must be above zero.
float graphX (double frequencyHz)
{
    return (float) (44.0 + 320.0 * (std::log10 (frequencyHz) - std::log10 (20.0)) / 3.0);
}

// Zero deviation lies at y = 172 and each dB moves 8 units, upwards for a positive value: +5 dB
// gives 132. The clamp at 11 dB keeps points between y = 84 and y = 260, inside the frame.
float graphY (double deviationDb)
{
    return (float) (172.0 - 8.0 * juce::jlimit (-11.0, 11.0, deviationDb));
}

// Plots each band relative to its entry in graphOffsetDb, so a spectrum equal to those offsets
// becomes a straight line at zero. The reference, the song and the unprocessed spectrum go through
// this same function, which makes their curves comparable.
juce::Path tonalCurve (const double (&bandsDb)[numBands])
{
    // Twelve points: the ten bands plus the two graph edges held at the outer band values.
    juce::Point<float> p[numBands + 2];
    // x = 44 is where graphX() puts 20 Hz, and 364 below is 20 kHz; the edge points carry the
    // curve across the whole axis.
    p[0] = { 44.0f, graphY (bandsDb[0] - graphOffsetDb[0]) };
    for (int k = 0; k < numBands; ++k)
        p[k + 1] = { graphX (bandHz[k]), graphY (bandsDb[k] - graphOffsetDb[k]) };
    p[numBands + 1] = { 364.0f, graphY (bandsDb[numBands - 1] - graphOffsetDb[numBands - 1]) };

    constexpr int last = numBands + 1;
    // Clamping the index repeats the end points, because the first and last span each need a
    // neighbour that does not exist. For i = 0, at (-1) is p[0], so the first control point is
    // p[0] + (p[1] - p[0]) / 6.
    auto at = [&p] (int i) { return p[juce::jlimit (0, last, i)]; };

    // Catmull-Rom through the points, each span written as a cubic Bezier.
    juce::Path path;
    path.startNewSubPath (p[0]);
    for (int i = 0; i < last; ++i)
        path.cubicTo (at (i) + (at (i + 1) - at (i - 1)) / 6.0f,
                      at (i + 1) - (at (i + 2) - at (i)) / 6.0f,
                      at (i + 1));
    return path;
}

// Turns band powers into a shape in dB that does not depend on loudness, so a quiet and a loud
// passage of the same balance draw the same curve. On false, out is left untouched.
bool liveTonalBalance (const float (&bandPower)[numBands], double (&out)[numBands])
{
    // One middle band decides whether there is enough signal. The negated comparison also turns
    // away a NaN, which a plain "less than" would let through.
    if (! (bandPower[4] > 1.0e-12f))
        return false;

    // The average of the bands from 200 to 6000 Hz becomes the zero level, so strong bass or
    // treble does not shift the whole curve. At least one band centre must lie in that range, or
    // the division below would be by zero.
    double sum = 0.0;
    int count = 0;
    for (int k = 0; k < numBands; ++k)
    {
        // Dividing by the band's frequency turns equal power per band into a pink-like slope.
        out[k] = powerToDb (std::max ((double) bandPower[k], 1.0e-20) / bandHz[k]);
        if (bandHz[k] >= 200.0 && bandHz[k] <= 6000.0)
        {
            sum += out[k];
            ++count;
        }
    }
    for (auto& v : out)
        v -= sum / count;
    return true;
}

// Estimates the master's balance without audio: the song's measured spectrum plus the response of
// the solved auto-EQ at each band centre. Both are in dB, so gains add up: -2 dB in the spectrum
// and +1.5 dB from the filters give -0.5 dB.
void predictedMasterBalance (const MasterResult& result, double (&out)[numBands])
{
    // The engine's auto-EQ runs at the host rate; 48 kHz stands for any rate the song may have had.
    constexpr double drawingRateHz = 48000.0;
    // The whole cascade is designed first, since each band centre is affected by all of its
    // sections.
    BiquadCoefficients sections[autoEqBandCount];
    for (int b = 0; b < autoEqBandCount; ++b)
        designAutoEqBand (sections[b], b, drawingRateHz, result.controls.autoEq[b]);

    for (int k = 0; k < numBands; ++k)
        out[k] = result.spectrum[k] + cascadeResponseDb (sections, autoEqBandCount, bandHz[k], drawingRateHz);
}

// The graph and its legend both take their colours from these two functions, so a curve and its
// sample stay alike in either theme.
juce::Colour referenceCurveColour (bool dark) { return juce::Colour (dark ? 0xFFF4B6C8u : 0xFFF7C4D3u); }
juce::Colour songCurveColour (bool dark)      { return juce::Colour (dark ? 0xFFA8D4F2u : 0xFFBFE0F7u); }
} // namespace views

namespace
{
using views::drawDashedLine;
using views::drawText;

/** The Catmull-Rom curve turned into a dashed outline, ready to fill. */
juce::Path dashedCurve (const juce::Path& curve, float width, float on, float off)
{
    // Alternating lengths of line and gap in canvas units; createDashedStroke() expects an even
    // number of them.
    const float dashes[] = { on, off };
    juce::Path dashed;
    juce::PathStrokeType (width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded)
        .createDashedStroke (dashed, curve, dashes, 2);
    return dashed;
}

/** A small label over the graph with a background box so grid lines do not run through it. */
void boxedLabel (ZEDediruEditor& e, juce::Graphics& g, const juce::Font& font, const juce::String& text,
                 juce::Rectangle<float> box, juce::Rectangle<float> textArea, juce::Justification justification)
{
    // The box is cut to the text's width while textArea only positions the text, so the two
    // rectangles differ. The label must be drawn after the lines it should cover.
    g.setColour (e.colours.background);
    g.fillRect (box);
    g.setColour (e.colours.ink.withAlpha (0.6f));
    drawText (g, font, text, textArea, justification);
}

// Draws from back to front: grid, frame, zero line, labels, then the BEFORE, REF and YOU curves,
// so the song's own curve lies on top. The hint and the legend come last.
void paintGraph (ZEDediruEditor& e, juce::Graphics& g, bool reSolving)
{
    const auto ink = e.colours.ink;
    const auto& d = e.display;
    const auto frame = juce::Rectangle<float> (20.5f, 62.5f, 359.0f, 235.0f);

    {
        // The rounded clip applies to the grid alone; leaving the scope restores the old clip
        // before the frame is drawn.
        juce::Graphics::ScopedSaveState saved (g);
        juce::Path clip;
        clip.addRoundedRectangle (frame, 9.0f);
        g.reduceClipRegion (clip);
        g.setColour (ink.withAlpha (0.3f));
        for (int x = 30; x <= 370; x += 10)
            g.fillRect (juce::Rectangle<float> ((float) x, 62.0f, 0.7f, 236.0f));
        // Steps of 10 from 72 pass through 172, so the zero line below falls on a grid line.
        for (int y = 72; y <= 292; y += 10)
            g.fillRect (juce::Rectangle<float> (20.0f, (float) y, 360.0f, 0.7f));
    }

    g.setColour (ink);
    views::fillDashedRoundedRectangle (g, frame, 9.0f);

    g.setColour (ink.withAlpha (0.5f));
    static const float zeroDashes[] = { 2.0f, 4.0f };
    // y = 172 is graphY (0), and the ends are the 20 Hz and 20 kHz positions of graphX(). The
    // numbers here must follow those functions.
    g.drawDashedLine ({ 44.0f, 172.0f, 364.0f, 172.0f }, zeroDashes, 2, 0.6f);

    const auto smallFont = zemui::makeFont (e.fontSet.regular, 7.0f);
    const auto axisFont = smallFont.withExtraKerningFactor (0.1f);
    const std::pair<double, const char*> axis[] = { { 20.0, "20" }, { 100.0, "100" }, { 1000.0, "1K" },
                                                     { 10000.0, "10K" }, { 20000.0, "20K" } };
    for (const auto& [hz, text] : axis)
    {
        // The label is centred on its frequency, with 3 units of background on either side of the
        // text.
        const float x = views::graphX (hz), tw = zemui::textWidth (axisFont, text);
        boxedLabel (e, g, axisFont, text, { x - tw / 2.0f - 3.0f, 269.0f, tw + 6.0f, 10.0f }, { x - 20.0f, 268.0f, 40.0f, 12.0f },
                    juce::Justification::centred);
    }
    const auto captionFont = smallFont.withExtraKerningFactor (0.2f);
    boxedLabel (e, g, captionFont, "TONAL BALANCE", { 33.0f, 71.0f, zemui::textWidth (captionFont, "TONAL BALANCE") + 6.0f, 10.0f },
                { 36.0f, 70.0f, 120.0f, 12.0f }, juce::Justification::centredLeft);

    // The unprocessed song, drawn as BEFORE. It needs a result that carries a spectrum.
    if (d.resultExists && d.result.hasSpec)
    {
        g.setColour (ink);
        g.fillPath (dashedCurve (views::tonalCurve (d.result.spectrum), 1.6f, 2.0f, 3.0f));
    }
    const bool referenceCurve = d.reference.valid && d.reference.hasSpec;
    if (referenceCurve)
    {
        g.setColour (views::referenceCurveColour (e.processor.editorState.dark));
        g.strokePath (views::tonalCurve (d.reference.spec),
                      juce::PathStrokeType (2.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
    if (d.tonalValid)
    {
        const auto colour = views::songCurveColour (e.processor.editorState.dark);
        // While a new solve is pending the curve is dashed and at half strength, to show that it
        // is about to change.
        if (reSolving)
        {
            g.setColour (colour.withMultipliedAlpha (0.5f));
            g.fillPath (dashedCurve (views::tonalCurve (d.tonal), 2.6f, 3.0f, 5.0f));
            // On for seven ticks and off for seven, roughly a quarter of a second each at 33 ms
            // per tick. paintTable() uses the same rule, so the label and the figures blink
            // together.
            if ((d.tick / 7) % 2 == 0)
                boxedLabel (e, g, captionFont, "YOU - UPDATING",
                            { 257.0f, 259.0f, zemui::textWidth (captionFont, "YOU - UPDATING") + 6.0f, 10.0f },
                            { 260.0f, 258.0f, 104.0f, 12.0f }, juce::Justification::centredLeft);
        }
        else
        {
            g.setColour (colour);
            g.strokePath (views::tonalCurve (d.tonal),
                          juce::PathStrokeType (2.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        }
    }

    // The hint names the next step: with a reference curve present the song is still to be
    // analysed, without one a reference is to be loaded.
    if (! d.resultExists)
    {
        g.setColour (ink.withAlpha (0.6f));
        drawText (g, zemui::makeFont (e.fontSet.regular, 8.0f).withExtraKerningFactor (0.2f),
                  referenceCurve ? "REC / ANALYSE YOUR SONG FIRST" : "LOAD OR DROP A REFERENCE SONG",
                  { 20.0f, 198.0f, 360.0f, 14.0f }, juce::Justification::centred);
    }

    // Legend.
    g.setColour (e.colours.background);
    // Clears the grid behind the legend, which would otherwise run through the small text.
    g.fillRect (juce::Rectangle<float> (180.0f, 70.0f, 188.0f, 12.0f));
    juce::Path sample;
    sample.startNewSubPath (184.0f, 76.0f);
    sample.lineTo (198.0f, 76.0f);
    g.setColour (ink);
    // Same width and dash lengths as the BEFORE curve, so the sample looks like the line it
    // explains.
    g.fillPath (dashedCurve (sample, 1.6f, 2.0f, 3.0f));
    g.setColour (ink.withAlpha (0.7f));
    drawText (g, smallFont, "BEFORE", { 203.0f, 70.0f, 50.0f, 12.0f }, juce::Justification::centredLeft);
    g.setColour (views::referenceCurveColour (e.processor.editorState.dark));
    // The height equals the stroke width of the REF curve, and 74.9 + 1.1 centres the bar on y =
    // 76. The YOU bar below is 2.6 high and centred on the same line.
    g.fillRoundedRectangle (258.0f, 74.9f, 14.0f, 2.2f, 1.1f);
    g.setColour (ink.withAlpha (0.7f));
    drawText (g, smallFont, "REF", { 277.0f, 70.0f, 30.0f, 12.0f }, juce::Justification::centredLeft);
    g.setColour (views::songCurveColour (e.processor.editorState.dark));
    g.fillRoundedRectangle (310.0f, 74.7f, 14.0f, 2.6f, 1.3f);
    g.setColour (ink.withAlpha (0.7f));
    drawText (g, smallFont, "YOU", { 329.0f, 70.0f, 30.0f, 12.0f }, juce::Justification::centredLeft);
}

// Fills three columns that adjoin at x = 518.1 and 589.05 and end at 660: the label, the
// reference's figure and the song's figure. A figure that is not available shows as "--".
void paintTable (ZEDediruEditor& e, juce::Graphics& g, bool haveMaster, bool reSolving)
{
    const auto& p = e.processor;
    const auto& d = e.display;
    const auto ink = e.colours.ink;
    const auto& ref = d.reference;
    const auto& out = d.result.OUTM;

    g.setColour (ink);
    g.setFont (zemui::makeThinFont (e.fontSet, 62.0f));
    // The 112 is the text's baseline, not its top edge.
    g.drawSingleLineText (juce::String (juce::roundToInt (rawParameter (p, parameterId::match))) + "%", 398, 112, juce::Justification::left);

    const auto labelFont = zemui::makeFont (e.fontSet.regular, 7.5f).withExtraKerningFactor (0.16f);
    g.setColour (ink.withAlpha (0.55f));
    drawText (g, labelFont, "MATCH", { 402.0f, 98.0f, 258.0f, 14.0f }, juce::Justification::centredRight);
    drawText (g, labelFont, "REF", { 518.1f, 154.0f, 70.95f, 18.0f }, juce::Justification::centredRight);
    drawText (g, labelFont, "YOU", { 589.05f, 154.0f, 70.95f, 18.0f }, juce::Justification::centredRight);
    g.setColour (ink);
    drawDashedLine (g, 402.0f, 172.0f, 660.0f, 172.0f);

    // The loudness under YOU has a figure even without a master: the target parameter stands in
    // until a solved one exists. With "like reference" on it is the reference's loudness limited
    // to -24 to -6, so a reference at -4.2 shows as -6.
    float ownLoudness = haveMaster ? (float) d.result.mT : rawParameter (p, parameterId::target);
    if (rawParameter (p, parameterId::refLoud) > 0.5f && ref.valid)
        ownLoudness = (float) juce::jlimit (-24.0, -6.0, ref.lufs);

    // The remaining YOU figures are measurements of the finished master, so they need both a
    // master and a valid measurement.
    const bool youFigures = haveMaster && out.valid;
    auto db = [] (double v, const char* unit) { return formatDb ((float) v) + unit; };
    auto percent = [] (double v) { return juce::String (std::lround (v)) + " %"; };
    const juce::String none ("--");
    // The order of the rows matters: the loop below picks the blinking ones by index. The last
    // label changes when the solved result has mP set.
    const juce::String rows[6][3] = {
        { "LOUDNESS", ref.valid ? formatDb ((float) ref.lufs) : none, formatDb (ownLoudness) },
        { "DENSITY PLR", ref.valid ? db (ref.crest, " DB") : none, youFigures ? db (out.crest, " DB") : none },
        { "RANGE LRA", ref.valid ? db (ref.lra, " LU") : none, youFigures ? db (out.lra, " LU") : none },
        { "PUMP", ref.valid ? db (ref.pump, " DB") : none, youFigures ? db (out.pump, " DB") : none },
        { "WIDTH", ref.valid ? percent (ref.width) : none, youFigures ? percent (out.width) : none },
        { haveMaster && d.result.mP ? "PHASE ROT." : "ASYMMETRY", ref.valid ? db (ref.asym, " DB") : none,
          youFigures ? db (out.asym, " DB") : none },
    };

    const auto refFont = zemui::makeExtraLightFont (e.fontSet, 10.5f);
    const auto youFont = zemui::makeFont (e.fontSet.regular, 10.5f);
    const bool blinkBright = (d.tick / 7) % 2 == 0;
    for (int i = 0; i < 6; ++i)
    {
        // Six rows of 21 units start at the header line at y = 172 and end at 298, level with the
        // bottom of the graph.
        const float y = 172.0f + 21.0f * (float) i;
        g.setColour (ink.withAlpha (0.55f));
        drawText (g, labelFont, rows[i][0], { 402.0f, y, 116.1f, 21.0f }, juce::Justification::centredLeft);
        g.setColour (ink.withAlpha (0.65f));
        drawText (g, refFont, rows[i][1], { 518.1f, y, 70.95f, 21.0f }, juce::Justification::centredRight);

        // The figures that a running re-solve will change blink instead of showing stale values.
        const bool pending = i <= 3 && reSolving && haveMaster;
        // Rows 0 to 3, from LOUDNESS to PUMP, are the ones replaced by dots; WIDTH and the last
        // row go on showing the current result.
        g.setColour (pending ? ink.withAlpha (blinkBright ? 1.0f : 0.25f) : ink);
        drawText (g, youFont, pending ? juce::String (". . .") : rows[i][2], { 589.05f, y, 70.95f, 21.0f },
                  juce::Justification::centredRight);
        g.setColour (ink.withAlpha (0.35f));
        drawDashedLine (g, 402.0f, y + 21.0f, 660.0f, y + 21.0f);
    }
}

// Draws the five matching switches and the loudness switch in one line and records where each can
// be clicked. The labels, matchSwitchIds and matchSwitchAreas share one order, so a change to one
// has to be made in the others.
void paintSwitches (ZEDediruEditor& e, juce::Graphics& g)
{
    const auto& p = e.processor;
    const bool likeReference = rawParameter (p, parameterId::refLoud) > 0.5f;
    const juce::String labels[6] = { "BALANCE", "DENSITY", "PUMP", "WIDTH", "PHASE",
                                     likeReference ? "LOUDNESS - LIKE REF" : "LOUDNESS - OWN" };
    const auto font = zemui::makeFont (e.fontSet.regular, 11.0f).withExtraKerningFactor (0.2f);

    // Measured anew on each paint, because the loudness caption changes its length with its state.
    float widths[6], total = 0.0f;
    for (int i = 0; i < 6; ++i)
        total += widths[i] = zemui::textWidth (font, labels[i]);
    // Equal gaps spread the six labels across the full width 20 .. 660.
    const float gap = (640.0f - total) / 5.0f;

    float x = 20.0f;
    for (int i = 0; i < 6; ++i)
    {
        // Index 5 is the loudness switch, which has no entry in matchSwitchIds, so it must be
        // tested first. It is drawn as active in both states, because its caption already tells
        // them apart.
        const bool active = i == 5 || rawParameter (p, ZEDediruEditor::matchSwitchIds[i]) > 0.5f;
        // DENSITY keeps its saved value but has no say while the target and ceiling set it.
        const bool disabled = i == 1 && ! p.densityFollowsTheGoal();
        // The layer dims the label as a whole and must be closed under the same condition.
        if (disabled)
            g.beginTransparencyLayer (views::disabledAlpha);
        views::drawTabLabel (g, e, labels[i], { x, 318.0f, widths[i], 30.0f }, 11.0f, active);
        if (disabled)
            g.endTransparencyLayer();
        // Half a gap is added on either side, so neighbouring areas meet and a click between two
        // labels still hits one. A dimmed DENSITY keeps its area too, which lets mouseDown()
        // explain why it does not switch.
        const juce::Rectangle<float> hit (x - gap / 2.0f, 318.0f, std::max (0.0f, widths[i] + gap), 30.0f);
        (i < 5 ? e.matchSwitchAreas[i] : e.loudnessSwitchArea) = hit;
        x += widths[i] + gap;
    }
}

// Chooses the left-hand text. The DENSITY notice comes before the reference's status for as long
// as its tick counter is above zero.
juce::String informationText (ZEDediruEditor& e, int status)
{
    const auto& d = e.display;
    if (d.densityNoticeTicks > 0)
        return "DENSITY IS SET BY TARGET AND CEILING";
    switch (status)
    {
        case ReferencePlayer::loading:
        {
            const char* dots[] = { " .", " . .", " . . ." };
            // Each dot pattern stays for eight ticks: tick 17 gives 17 / 8 = 2, the three dots,
            // and tick 24 starts again with one.
            return juce::String ("READING SONG") + dots[(d.tick / 8) % 3];
        }
        case ReferencePlayer::loaded:
        {
            auto text = views::referenceDisplayName (e.processor.reference.identity().name) + "   " + views::formatMinutesSeconds (d.reference.secs)
                        + "   " + formatDb ((float) d.reference.lufs) + " LUFS";
            // The figures can be there without the audio. A/B REFERENCE then does not switch on,
            // so the text says what is needed.
            if (! e.processor.reference.hasAudio())
                text << "   (RELOAD FOR A/B)";
            return text;
        }
        case ReferencePlayer::failed:
            return "! CANNOT READ THIS FILE (MIN. 5 S)";
        default:
            return "DROP A SONG ON THE PLUGIN OR LOAD REFERENCE - ONLY NUMBERS ARE STORED";
    }
}

// Chooses the right-hand text; the first case that applies wins. A running solve comes first, then
// whatever is still missing, and only with a reference, a result and MATCH on do the solved
// amounts appear.
juce::String matchingText (ZEDediruEditor& e, bool reSolving)
{
    const auto& d = e.display;
    if (reSolving)
        return "NEW SOUND WHEN THE LINE IS FULL";
    if (! d.reference.valid)
        return {};
    if (! d.resultExists)
        return "REC / ANALYSE YOUR SONG FIRST";
    if (rawParameter (e.processor, parameterId::refOn) <= 0.5f)
        return "PRESS MATCH";
    // Shown as "--" while target and ceiling set the density, in line with the dimmed DENSITY
    // switch.
    const auto density = e.processor.densityFollowsTheGoal() ? formatDb ((float) d.result.mD) : juce::String ("--");
    // mG and mW are fractions, so 0.35 reads as 35 %.
    auto text = "DENSITY " + density + "   GLUE " + juce::String (std::lround (100.0 * d.result.mG))
                + " %   WIDTH " + juce::String (std::lround (100.0 * d.result.mW)) + " %";
    if (d.result.mP)
        text << "   PHASE";
    return text;
}

void paintInformationLine (ZEDediruEditor& e, juce::Graphics& g, bool reSolving)
{
    const auto ink = e.colours.ink;
    const int status = e.processor.reference.status();
    // A failed load can be ejected as well, which gives the user a way to dismiss the error.
    const bool ejectable = status == ReferencePlayer::loaded || status == ReferencePlayer::failed;

    g.setColour (status == ReferencePlayer::failed ? ink : ink.withAlpha (0.7f));
    drawText (g, zemui::makeFont (e.fontSet.regular, 8.0f).withExtraKerningFactor (0.14f), informationText (e, status),
              { 20.0f, 354.0f, 330.0f, 24.0f }, juce::Justification::centredLeft);

    g.setColour (ink.withAlpha (0.55f));
    // The text ends at 594, ten units before EJECT, or takes the full width to 660 when there is
    // no EJECT.
    drawText (g, zemui::makeFont (e.fontSet.regular, 7.5f).withExtraKerningFactor (0.14f), matchingText (e, reSolving),
              { 350.0f, 354.0f, ejectable ? 244.0f : 310.0f, 24.0f }, juce::Justification::centredRight);

    // Emptied when EJECT is not shown, so that a click on its old place does not eject.
    e.ejectArea = ejectable ? juce::Rectangle<float> (604.0f, 354.0f, 56.0f, 24.0f) : juce::Rectangle<float>();
    if (ejectable)
        views::drawTabLabel (g, e, "EJECT", e.ejectArea, 8.5f, false);
}
} // namespace

// Works out the state once and hands it to the four parts, so that graph, table and texts agree
// within one paint.
void views::paintReferenceBody (ZEDediruEditor& e, juce::Graphics& g)
{
    const auto& p = e.processor;
    const bool mastered = p.mode.load() == Mastered;
    // A solve that is requested but not yet running counts too, so the view shows "updating" from
    // the request on.
    const bool reSolving = mastered && (p.worker.isSolving() || p.worker.isSolveRequested());
    // The mode alone is not enough, because the figures come from the display cache, which may not
    // hold a result yet.
    const bool haveMaster = mastered && e.display.resultExists;

    paintGraph (e, g, reSolving);
    paintTable (e, g, haveMaster, reSolving);
    paintSwitches (e, g);
    paintInformationLine (e, g, reSolving);
}
