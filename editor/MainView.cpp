// Painting of the whole canvas: header, main view body, the rule with its progress bar
// and the drop overlay. The reference body is in ReferenceView.cpp.

#include "editor/PluginEditor.h"
#include "editor/Format.h"
#include "editor/ViewHelpers.h"

#include <cmath>

namespace views
{
// Fractions are dropped and negative times read 00:00. Minutes do not roll over into hours: 3725 s
// gives 62:05.
juce::String formatMinutesSeconds (double seconds)
{
    const auto n = (int64_t) std::max (0.0, seconds);
    return juce::String (n / 60).paddedLeft ('0', 2) + ":" + juce::String (n % 60).paddedLeft ('0', 2);
}

juce::String referenceDisplayName (const juce::String& name)
{
    constexpr int longestWhole = 22, keptWhenCut = 21;
    const auto upper = name.toUpperCase();
    // A name of 23 characters or more keeps 21 and gains an ellipsis, so the result never exceeds
    // 22.
    if (upper.length() > longestWhole)
        return upper.substring (0, keptWhenCut) + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    return upper;
}

juce::String originalLevelLabel (bool matched, double shortfallLu)
{
    // From 0.05 on, one decimal rounds up to 0.1, so the label never reads "0.0 LU SHORT".
    if (matched && shortfallLu >= 0.05)
        return "LEVEL MATCH (" + juce::String (shortfallLu, 1) + " LU SHORT)";
    return "LEVEL MATCH";
}

static juce::String solvingText (float progress)
{
    // The cast cuts off rather than rounds: 0.999 shows 99 %, and 100 % appears only when progress
    // reaches 1.
    return "SOLVING " + juce::String ((int) (progress * 100.0f)) + " %";
}

// Works only on the values passed in. Later blocks overwrite the text of earlier ones, so the
// order of the blocks is the order of priority: play state, then warnings, then a running
// re-solve, and last the wish status while the feedback view is open.
HeaderStatus decideStatus (const StatusInputs& in)
{
    HeaderStatus s;
    if (in.mode == Mastered)
    {
        s.text = in.listenReference ? "PLAY - REFERENCE"
               : in.abOriginal      ? "PLAY - ORIGINAL"
               : in.activity > 0    ? "PLAY - MASTER"
                                    : "MASTERED";
        // Set for a clipped input or a full recording, whose warnings stay up during a re-solve.
        // The other warnings give way to the progress text: a louder input with solving at 0.4
        // reads "SOLVING 40 %", while the warning flag stays set and keeps the text in full ink.
        bool blocksSolving = false;
        if (in.inputClipped)       { s.text = "! INPUT CLIPS - TURN DOWN"; blocksSolving = true; }
        else if (in.inputLouder)   s.text = "! INPUT LOUDER - RE-ANALYSE";
        else if (in.captureFull)   { s.text = "! RECORDING FULL"; blocksSolving = true; }
        else if (in.resultTooLoud) s.text = "! LOUD - LIMITER " + formatDb (in.resultLimiterGr) + " DB";
        // The figure shown was never measured at these settings: only a new recording can.
        else if (in.resultPredicted) s.text = "! PREDICTED - RE-ANALYSE";
        s.warning = in.inputClipped || in.inputLouder || in.captureFull || in.resultTooLoud || in.resultPredicted;

        // A running re-solve matters more than a warning about the sound it is about to replace.
        if (! blocksSolving && (in.solving || in.solveRequested))
        {
            // A solve that is requested but has not started shows 0 %, whatever progress the
            // previous one left behind.
            s.text = solvingText (in.solving ? in.solveProgress : 0.0f);
            s.pulse = true;
        }
    }
    else
    {
        if (in.mode == Recording)     { s.text = "REC " + formatMinutesSeconds (in.recordedSeconds); s.pulse = true; }
        else if (in.mode == Solving)  { s.text = solvingText (in.solveProgress); s.pulse = true; }
        else                          s.text = in.engineReady ? "READY" : "STOP";

        // Replaces only the text. A pulse set by Recording or Solving goes on, so the dot still
        // shows that work is under way.
        if (in.listenReference)
            s.text = "PLAY - REFERENCE";
        if (in.inputClipped)      { s.text = "! INPUT CLIPS - TURN DOWN"; s.warning = true; }
        else if (in.captureFull)  { s.text = "! RECORDING FULL"; s.warning = true; }
    }

    // Replaces the whole status, flags included, so no warning or pulse from above lingers. With
    // any other wish status the feedback view shows the usual text.
    if (in.feedbackView)
    {
        if (in.wishStatus == WishPoster::sending)   s = { "SENDING", true, false };
        else if (in.wishStatus == WishPoster::sent) s = { "WISH SENT", false, false };
    }
    return s;
}

std::array<Readout, 6> meterReadouts (const MeterInputs& in)
{
    // Without this test the mark for "not measured", -200, would be negated in the TO 0 DBFS cell
    // and read as 200.0 DB of headroom.
    const bool peakMeasured = in.truePeakDb > -199.0f;
    // The sixth cell serves two meters. It shows glue if the switch is on or the current result
    // was made with it, and the limiter otherwise.
    const bool glue = in.glueOn || in.resultUsesGlue;
    std::array<Readout, 6> cells { {
        { "MOMENTARY", formatDb (in.momentaryLufs) },
        { "SHORT-TERM", formatDb (in.shortTermLufs) },
        { "TRUE PEAK", peakMeasured ? formatDb (in.truePeakDb) + " DBTP" : juce::String ("--") },
        { "TO 0 DBFS", peakMeasured ? formatDb (-in.truePeakDb) + " DB" : juce::String ("--") },
        { "LEVEL GR", formatDb (in.rideDb) + " DB" },
        { glue ? "GLUE GR" : "LIMITER GR", formatDb (glue ? in.glueDb : in.limiterDb) + " DB" },
    } };
    // A true peak over the ceiling is set in the heavier face so it stands out.
    cells[2].emphasised = in.truePeakDb > in.ceilingDb + 0.05f;
    return cells;
}

// The radii add up to 104 in every mode, as if tape only moved from one reel to the other.
// Recording starts at 82 and 22, the same as Idle, so there is no jump; after 150 s, e is 0.37 and
// the packs are about 44 and 60. The modes after recording show all the tape on the right.
juce::Point<float> reelRadii (int mode, float recordedSeconds)
{
    constexpr float emptyRadius = 22.0f, tapeRadius = 60.0f;
    if (mode == Idle)
        return { emptyRadius + tapeRadius, emptyRadius };
    if (mode == Recording)
    {
        // The left pack empties towards the right one as the recording grows.
        const float e = std::exp (-recordedSeconds / 150.0f);
        return { emptyRadius + tapeRadius * e, emptyRadius + tapeRadius * (1.0f - e) };
    }
    return { emptyRadius, emptyRadius + tapeRadius };
}

// Traces the tape from the left pack down to the left roller, along the bottom to the right roller
// and up to the right pack. Coordinates are those of the deck before paintTapeDeck() shifts it.
juce::Path tapePath (float leftRadius, float rightRadius)
{
    constexpr float twoPi = juce::MathConstants<float>::twoPi, halfPi = juce::MathConstants<float>::halfPi;
    // The distance from a reel centre to its roller, the root of 50 squared plus 116 squared. It
    // and the two axis angles below depend on the four centres, so moving a reel or roller means
    // recomputing them.
    constexpr float rollerRadius = 6.0f, reelToRoller = 126.317f;
    const juce::Point<float> leftReel (90.0f, 90.0f), rightReel (270.0f, 90.0f);
    const juce::Point<float> leftRoller (40.0f, 206.0f), rightRoller (320.0f, 206.0f);
    auto onCircle = [] (juce::Point<float> c, float r, float angle)
    { return c + juce::Point<float> (r * std::cos (angle), r * std::sin (angle)); };

    // The outer tangent between a tape pack and its roller; 1.97777 and 1.16383 are the
    // directions from each reel centre towards its roller, turned outwards.
    auto tangentAngle = [&] (juce::Point<float> reel, float r, float axis, bool leftSide)
    {
        // On an outer tangent the radii to both touching points are parallel, so one angle serves
        // pack and roller alike. For a full left pack, r is 81.4, theta about 0.93 and the
        // candidates 2.91 and 1.05. They touch the pack at x = 11 and x = 131, and the left side
        // takes the first. The clamp keeps acos within its domain.
        const float theta = std::acos (juce::jlimit (-1.0f, 1.0f, (r - rollerRadius) / reelToRoller));
        const float a = axis + theta, b = axis - theta;
        const float xa = onCircle (reel, r, a).x, xb = onCircle (reel, r, b).x;
        return leftSide ? (xa < xb ? a : b) : (xa > xb ? a : b);
    };

    // Half the 1.2 stroke width, so the outer edge of the line ends flush with the rim of the
    // pack.
    const float a = leftRadius - 0.6f, b = rightRadius - 0.6f;
    float phi = tangentAngle (leftReel, a, 1.97777f, true);
    float phiRight = tangentAngle (rightReel, b, 1.16383f, false);

    juce::Path path;
    path.startNewSubPath (onCircle (leftReel, a, phi));
    path.lineTo (onCircle (leftRoller, rollerRadius, phi));
    // Y grows downwards, so pi/2 is the bottom of the roller. The angle must not be below it, or
    // the twelve steps would sweep round the roller the wrong way. They end at (40, 212), where
    // the straight run begins.
    while (phi < halfPi)
        phi += twoPi;
    for (int i = 1; i <= 12; ++i)
        path.lineTo (onCircle (leftRoller, rollerRadius, phi + (float) i * (halfPi - phi) / 12.0f));
    path.lineTo (320.0f, 212.0f);
    // The mirror image: here the angle must not exceed pi/2, so the arc climbs from the bottom of
    // the right roller to its tangent point.
    while (phiRight > halfPi)
        phiRight -= twoPi;
    for (int i = 1; i <= 12; ++i)
        path.lineTo (onCircle (rightRoller, rollerRadius, halfPi + (float) i * (phiRight - halfPi) / 12.0f));
    path.lineTo (onCircle (rightReel, b, phiRight));
    return path;
}
} // namespace views

namespace
{
using views::drawDashedLine;
using views::drawText;

// Loads each value once, so decideStatus() works on one fixed set even if the processor changes
// them meanwhile.
views::StatusInputs statusInputs (const ZEDediruEditor& e)
{
    const auto& p = e.processor;
    views::StatusInputs in;
    in.mode = p.mode.load();
    in.recordedSeconds = p.meters.recordedSeconds.load();
    in.solveProgress = p.meters.solveProgress.load();
    in.engineReady = p.worker.hasLiveResult();
    in.listenReference = p.reference.isListening();
    in.abOriginal = p.abOriginal.load();
    in.inputClipped = p.meters.inputClipped.load();
    in.inputLouder = p.meters.inputLouder.load();
    in.captureFull = p.meters.captureFull.load();
    in.resultTooLoud = p.meters.resultTooLoud.load();
    in.resultPredicted = p.meters.resultPredicted.load();
    in.resultLimiterGr = p.meters.resultLimiterGr.load();
    in.solving = p.worker.isSolving();
    in.solveRequested = p.worker.isSolveRequested();
    in.activity = e.display.activity;
    in.feedbackView = e.currentView() == ZEDediruEditor::feedbackView;
    in.wishStatus = p.wish.status();
    return in;
}

// Besides painting, this stores the title and tab rectangles in the editor. Tabs must be laid out
// before the status text, because that text and its dot are placed against the left edge of the
// GLUE tab.
void paintHeader (ZEDediruEditor& e, juce::Graphics& g)
{
    const auto& p = e.processor;
    const auto ink = e.colours.ink;
    const auto view = e.currentView();

    g.setColour (ink);
    drawText (g, zemui::makeFont (e.fontSet.regular, 11.0f).withExtraKerningFactor (0.34f), "VE.VOZODUROZ 1.3",
              { 20.0f, 16.0f, 300.0f, 30.0f }, juce::Justification::centredLeft);
    e.titleArea = { 20.0f, 16.0f, 190.0f, 30.0f };

    // Tabs are laid out from the right edge leftwards, each 22 units from the next.
    const auto tabFont = zemui::makeFont (e.fontSet.regular, 9.0f).withExtraKerningFactor (0.2f);
    // The label names the theme that is not in force.
    const juce::String themeLabel = p.editorState.dark ? "LIGHT" : "DARK";
    struct Tab { const char* text; juce::Rectangle<float>* area; bool active; };
    // Listed from left to right. The null text marks the theme tab, whose label is chosen at run
    // time.
    const Tab tabs[] = {
        { "GLUE", &e.glueTabArea, rawParameter (p, parameterId::glue) > 0.5f },
        { "SAG", &e.sagTabArea, rawParameter (p, parameterId::sag) > 0.5f },
        { "REF", &e.refTabArea, view == ZEDediruEditor::referenceView },
        { nullptr, &e.themeTabArea, false },
        { "FEEDBACK", &e.feedbackTabArea, view == ZEDediruEditor::feedbackView },
    };
    // A last tab 60 units wide takes 600 to 660, and the one before it then ends at 578.
    float right = 660.0f;
    for (int i = 4; i >= 0; --i)
    {
        const float tw = zemui::textWidth (tabFont, tabs[i].text != nullptr ? juce::String (tabs[i].text) : themeLabel);
        *tabs[i].area = { right - tw, 16.0f, tw, 30.0f };
        right -= tw + 22.0f;
    }
    const float glueLeft = e.glueTabArea.getX();

    const auto status = views::decideStatus (statusInputs (e));
    const auto statusFont = zemui::makeFont (e.fontSet.regular, 10.0f).withExtraKerningFactor (0.12f);
    g.setColour (status.warning ? ink : ink.withAlpha (0.75f));
    drawText (g, statusFont, status.text, { 190.0f, 16.0f, glueLeft - 206.0f, 30.0f }, juce::Justification::centredRight);

    const float statusWidth = status.text.isEmpty() ? 0.0f : zemui::textWidth (statusFont, status.text);
    // The sine keeps a pulsing dot between 0.25 and 1.0, with one cycle in about 18 ticks, or 0.6
    // s. A steady dot is full when mastered and half otherwise.
    const float dotAlpha = status.pulse ? 0.25f + 0.75f * (0.5f + 0.5f * std::sin (0.35f * (float) e.display.tick))
                                        : (p.mode.load() == Mastered ? 1.0f : 0.5f);
    g.setColour (ink.withAlpha (dotAlpha));
    // The text is right-aligned 16 units before GLUE. The dot starts 13 units before the text and
    // is 5 wide, which leaves a gap of 8.
    g.fillEllipse (glueLeft - 16.0f - statusWidth - 13.0f, 28.5f, 5.0f, 5.0f);

    for (const auto& tab : tabs)
        views::drawTabLabel (g, e, tab.text != nullptr ? juce::String (tab.text) : themeLabel, *tab.area, 9.0f, tab.active);

    g.setColour (ink.withAlpha (0.3f));
    // Four bars for five tabs, each centred in the 22-unit gap to the right of its tab.
    for (int i = 0; i < 4; ++i)
    {
        const auto& a = *tabs[i].area;
        drawText (g, zemui::makeFont (e.fontSet.regular, 9.0f), "|", { a.getRight() + 8.0f, 16.0f, 6.0f, 30.0f },
                  juce::Justification::centred);
    }

    g.setColour (ink);
    drawDashedLine (g, 20.0f, 46.0f, 660.0f, 46.0f);
}

// Needs at least one point, since the first is read without a check.
juce::Path closedPolygon (std::initializer_list<juce::Point<float>> points)
{
    juce::Path p;
    p.startNewSubPath (*points.begin());
    for (auto it = points.begin() + 1; it != points.end(); ++it)
        p.lineTo (*it);
    p.closeSubPath();
    return p;
}

/** The "Z" (left hub) or "E" (right hub) of the monogram, 17.8 units high, centred on the origin. */
const juce::Path& hubLetter (bool left)
{
    static const juce::Path z = closedPolygon ({ { -6.5f, -8.9f }, { 6.5f, -8.9f }, { 6.5f, -6.3f }, { -3.0f, 6.3f },
                                                 { 6.5f, 6.3f }, { 6.5f, 8.9f }, { -6.5f, 8.9f }, { -6.5f, 6.3f },
                                                 { 3.0f, -6.3f }, { -6.5f, -6.3f } });
    static const juce::Path e = closedPolygon ({ { -6.0f, -8.9f }, { 6.0f, -8.9f }, { 6.0f, -6.3f }, { -3.4f, -6.3f },
                                                 { -3.4f, -1.3f }, { 4.5f, -1.3f }, { 4.5f, 1.3f }, { -3.4f, 1.3f },
                                                 { -3.4f, 6.3f }, { 6.0f, 6.3f }, { 6.0f, 8.9f }, { -6.0f, 8.9f } });
    return left ? z : e;
}

// Painted from back to front: frame, reels, tape, hubs, rollers. Each filled shape hides what lies
// beneath it, so changing the order would let the frame or the tape run across a reel or roller.
void paintTapeDeck (ZEDediruEditor& e, juce::Graphics& g)
{
    const auto ink = e.colours.ink, background = e.colours.background;
    const auto radii = views::reelRadii (e.processor.mode.load(), e.processor.meters.recordedSeconds.load());
    const juce::Point<float> centres[2] = { { 90.0f, 90.0f }, { 270.0f, 90.0f } };
    const float packRadius[2] = { radii.x, radii.y };

    juce::Graphics::ScopedSaveState saved (g);
    // From here on coordinates are local to the deck and match those in tapePath(). The saved
    // state above undoes the shift on return.
    g.addTransform (juce::AffineTransform::translation (20.0f, 62.0f));

    g.setColour (ink);
    views::fillDashedRoundedRectangle (g, { 22.0f, 100.0f, 316.0f, 134.0f }, 9.0f);

    // Discs in the background colour cut the reels out of the frame before the packs go in. At 88
    // they leave a rim of 6 units around a full pack of 82.
    g.setColour (background);
    for (auto c : centres)
        g.fillEllipse (c.x - 88.0f, c.y - 88.0f, 176.0f, 176.0f);
    g.setColour (ink);
    for (int i = 0; i < 2; ++i)
        g.fillEllipse (juce::Rectangle<float> (2.0f * packRadius[i], 2.0f * packRadius[i]).withCentre (centres[i]));

    g.strokePath (views::tapePath (radii.x, radii.y),
                  juce::PathStrokeType (1.2f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    for (auto c : centres)
        g.drawEllipse (c.x - 88.0f, c.y - 88.0f, 176.0f, 176.0f, 1.2f);

    for (int i = 0; i < 2; ++i)
    {
        const auto hub = juce::Rectangle<float> (42.0f, 42.0f).withCentre (centres[i]);
        g.setColour (background);
        g.fillEllipse (hub);
        g.setColour (ink);
        g.drawEllipse (hub, 1.2f);
        // The letter is centred on the origin, so it has to be rotated before it is moved. The
        // other way round it would swing about the deck's corner.
        g.fillPath (hubLetter (i == 0), juce::AffineTransform::rotation (juce::degreesToRadians (e.display.reelAngle[i]))
                                            .translated (centres[i]));
    }

    for (float x : { 40.0f, 320.0f })
    {
        g.setColour (background);
        g.fillEllipse (x - 6.0f, 200.0f, 12.0f, 12.0f);
        g.setColour (ink);
        g.drawEllipse (x - 6.0f, 200.0f, 12.0f, 12.0f, 1.2f);
    }

    g.drawRoundedRectangle (128.0f, 203.0f, 30.0f, 20.0f, 2.0f, 1.2f);
    // The middle of the three small boxes is filled while the activity count runs, so it goes out
    // together with the reels coming to rest.
    if (e.display.activity > 0)
        g.fillRoundedRectangle (165.0f, 203.0f, 30.0f, 20.0f, 2.0f);
    else
        g.drawRoundedRectangle (165.0f, 203.0f, 30.0f, 20.0f, 2.0f, 1.2f);
    g.drawRoundedRectangle (202.0f, 203.0f, 30.0f, 20.0f, 2.0f, 1.2f);
}

/** Height of the thin font at which "00:00" is 262 units wide; measured once per process. */
float bigNumberHeight (const zemui::FontSet& fonts)
{
    // Text width grows in proportion to height, so 100 * 262 / w is the height sought: a width of
    // 250 gives 104.8. If the font yields no width, 110 is used. The first call fixes the value,
    // and fonts passed later do not change it.
    static const float height = [&fonts] {
        const float w = zemui::textWidth (zemui::makeThinFont (fonts, 100.0f), "00:00");
        return w > 1.0f ? 26200.0f / w : 110.0f;
    }();
    return height;
}

juce::String bigNumberText (const ZIDevevoVodidavad& p)
{
    switch (p.mode.load())
    {
        case Recording: return views::formatMinutesSeconds (p.meters.recordedSeconds.load());
        case Solving:   return juce::String ((int) (p.meters.solveProgress.load() * 100.0f)) + "%";
        case Mastered:
        {
            // The live integrated loudness is used only when the short-term level is measured as
            // well. Otherwise the figure stored with the result is shown.
            const float integrated = p.meters.integratedLufs.load(), shortTerm = p.meters.shortTermLufs.load();
            return formatDb (integrated > -199.0f && shortTerm > -199.0f ? integrated : p.meters.resultOutLufs.load());
        }
        // Idle shows the target, as nothing has been recorded yet.
        default:        return formatDb (rawParameter (p, parameterId::target));
    }
}

/** Position on the -30 .. -6 LUFS scale as a fraction. */
float scaleFraction (float lufs) { return (lufs + 30.0f) / 24.0f; }

// Loudness and peak are loaded directly from the meters, while the needle and the reduction cells
// use the values smoothed by the timer. The rectangle of the TRUE PEAK cell is stored for the
// editor as well.
void paintMeters (ZEDediruEditor& e, juce::Graphics& g)
{
    const auto& p = e.processor;
    const auto ink = e.colours.ink;

    g.setColour (ink);
    g.setFont (zemui::makeThinFont (e.fontSet, bigNumberHeight (e.fontSet)));
    g.drawSingleLineText (bigNumberText (p), 398, 144, juce::Justification::left);

    g.setColour (ink.withAlpha (0.35f));
    drawDashedLine (g, 402.0f, 174.0f, 660.0f, 174.0f);

    // The scale runs from x = 402 to 660. A target of -14 gives 16 / 24, or 0.67, and so x = 574.
    // Targets outside the range are pinned to the nearer end instead of leaving the scale.
    const float t = scaleFraction (rawParameter (p, parameterId::target));
    g.setColour (ink.withAlpha (0.55f));
    g.fillRect (juce::Rectangle<float> (t < 0.0f ? 402.0f : t > 1.0f ? 660.0f : 402.0f + 258.0f * t, 164.0f, 1.0f, 22.0f));

    const float u = scaleFraction (e.display.level);
    g.setColour (ink);
    // The needle is 2 units wide; the offset of 1 centres it on the level.
    g.fillRect (juce::Rectangle<float> (u < 0.0f ? 401.0f : u > 1.0f ? 659.0f : 402.0f + 258.0f * u - 1.0f, 168.0f, 2.0f, 14.0f));

    g.setColour (ink.withAlpha (0.5f));
    const auto labelFont = zemui::makeFont (e.fontSet.regular, 7.5f).withExtraKerningFactor (0.1f);
    const char* labels[] = { "-30", "-24", "-18", "-12", "-6 LUFS" };
    for (int i = 0; i < 5; ++i)
    {
        // 64.5 is a quarter of the scale's 258 units, or 6 dB. The outer labels are aligned
        // inwards so that they stay within its ends.
        const float x = 402.0f + (float) i * 64.5f;
        const auto text = views::withMinusSigns (labels[i]);
        if (i == 0)      drawText (g, labelFont, text, { x, 184.0f, 60.0f, 10.0f }, juce::Justification::centredLeft);
        else if (i == 4) drawText (g, labelFont, text, { x - 60.0f, 184.0f, 60.0f, 10.0f }, juce::Justification::centredRight);
        else             drawText (g, labelFont, text, { x - 30.0f, 184.0f, 60.0f, 10.0f }, juce::Justification::centred);
    }

    views::MeterInputs in;
    in.momentaryLufs = p.meters.momentaryLufs.load();
    in.shortTermLufs = p.meters.shortTermLufs.load();
    in.truePeakDb = p.meters.truePeakDb.load();
    in.ceilingDb = rawParameter (p, parameterId::ceiling);
    in.rideDb = e.display.reduction[0];
    in.limiterDb = e.display.reduction[1];
    in.glueDb = e.display.reduction[2];
    in.glueOn = rawParameter (p, parameterId::glue) > 0.5f;
    // The result is looked at only once one exists, and a tiny glue amount counts as none.
    in.resultUsesGlue = e.display.resultExists && e.display.result.controls.glue > 0.001;
    const auto cells = views::meterReadouts (in);

    const auto cellLabelFont = zemui::makeFont (e.fontSet.regular, 7.5f).withExtraKerningFactor (0.16f);
    for (int i = 0; i < 6; ++i)
    {
        // Fills two columns row by row: cell 3 sits at x = 539, y = 226.
        const juce::Rectangle<float> cell (402.0f + 137.0f * (float) (i % 2), 204.0f + 22.0f * (float) (i / 2), 121.0f, 22.0f);
        g.setColour (ink.withAlpha (0.55f));
        drawText (g, cellLabelFont, cells[(size_t) i].label, cell, juce::Justification::centredLeft);
        g.setColour (ink);
        const auto valueFont = cells[(size_t) i].emphasised ? zemui::makeFont (e.fontSet.regular, 11.0f)
                                                            : zemui::makeExtraLightFont (e.fontSet, 11.0f);
        drawText (g, valueFont, cells[(size_t) i].value, cell, juce::Justification::centredRight);
        g.setColour (ink.withAlpha (0.35f));
        drawDashedLine (g, cell.getX(), cell.getBottom(), cell.getRight(), cell.getBottom());
        // Index 2 is TRUE PEAK in meterReadouts(); if the cells are reordered there, this has to
        // follow.
        if (i == 2)
            e.meterResetArea = cell;
    }
}

void paintRuleAndProgress (ZEDediruEditor& e, juce::Graphics& g)
{
    const auto& p = e.processor;
    g.setColour (e.colours.ink);
    drawDashedLine (g, 20.0f, 312.0f, 660.0f, 312.0f);

    const bool solving = p.worker.isSolving();
    // The bar belongs to a re-solve in Mastered. In Solving mode the progress is shown by the big
    // number instead.
    if (p.mode.load() == Mastered && (solving || p.worker.isSolveRequested()))
    {
        // A waiting request has width 0 and shows just the marker at the left end; a progress of
        // 0.5 puts it 320 units along.
        const float w = juce::jlimit (0.0f, 640.0f, 640.0f * (solving ? p.meters.solveProgress.load() : 0.0f));
        g.fillRect (juce::Rectangle<float> (20.0f, 311.0f, w, 2.0f));
        g.fillRect (juce::Rectangle<float> (20.0f + w, 308.5f, 2.0f, 7.0f));
    }
}

/** Over A/B ORIGINAL: whether the original plays at the master's loudness, and how far
    the recording's headroom keeps it below. */
void paintOriginalLevelSwitch (ZEDediruEditor& e, juce::Graphics& g)
{
    const auto& p = e.processor;
    if (p.mode.load() != Mastered)
    {
        // Emptied so that no click can land on a switch that is not drawn in this mode.
        e.originalLevelArea = {};
        return;
    }

    const bool matched = p.originalLevelMatched.load();
    // Uses the timer's copy of the result, so the shortfall may trail a new result by up to ten
    // ticks.
    const auto label = views::originalLevelLabel (matched, OriginalMatch::of (e.display.result).shortfallLu);
    const auto font = zemui::makeFont (e.fontSet.regular, 9.0f).withExtraKerningFactor (0.2f);
    const float width = zemui::textWidth (font, label);
    // The right edge stays at 658, so the longer label with the shortfall grows to the left.
    e.originalLevelArea = { 658.0f - width, 365.0f, width, 18.0f };
    views::drawTabLabel (g, e, label, e.originalLevelArea, 9.0f, matched);
}
} // namespace

void ZEDediruEditor::paintContent (juce::Graphics& g)
{
    // The canvas, not the clip: painted into a larger surface the window stays within its bounds.
    g.setColour (colours.background);
    g.fillRect (0, 0, canvasWidth, canvasHeight);
    paintHeader (*this, g);

    // Only the body of the current view is painted. Rectangles stored by the other bodies keep the
    // values of their last paint, so they do not tell which view is showing.
    const int view = currentView();
    if (view == feedbackView)
    {
        paintFeedbackView (g);
    }
    else
    {
        if (view == referenceView)
        {
            views::paintReferenceBody (*this, g);
        }
        else
        {
            paintTapeDeck (*this, g);
            paintMeters (*this, g);
            paintOriginalLevelSwitch (*this, g);
        }
        // Left out of the feedback view, where the rule at y = 312 would cut through the e-mail
        // row, which spans 300 to 322.
        paintRuleAndProgress (*this, g);
    }
}

// Covers whatever is already painted, so it has to come after the content. The veil is not quite
// opaque, and the view stays faintly visible behind it.
void ZEDediruEditor::paintDropOverlay (juce::Graphics& g)
{
    if (! dragHover)
        return;
    g.setColour (colours.background.withAlpha (0.86f));
    g.fillRect (0, 0, canvasWidth, canvasHeight);
    g.setColour (colours.ink);
    views::fillDashedRoundedRectangle (g, { 14.0f, 14.0f, 652.0f, 406.0f }, 12.0f);
    drawText (g, zemui::makeFont (fontSet.regular, 11.0f).withExtraKerningFactor (0.3f), "DROP SONG = REFERENCE",
              { 0.0f, 0.0f, 680.0f, 434.0f }, juce::Justification::centred);
}
