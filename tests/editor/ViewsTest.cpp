// The painted views: the status and text rules as tables, and snapshots of every view
// written as PNG files (editor-snapshots/ in the test's working folder) with facts
// checked in the pixels.

#include "editor/Format.h"
#include "editor/PluginEditor.h"
#include "editor/ViewHelpers.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// Expected negative readings pass through the view's own conversion, so the tables hold plain
// ASCII text and still match whatever minus character the views draw.
juce::String minus (const char* text) { return views::withMinusSigns (text); }

//==============================================================================
struct StatusCase
{
    // Streamed into the failure message, because several rows expect the same text and the text
    // alone would not tell which row failed.
    const char* name;
    // Changes just the fields that matter to the row; the rest keep the defaults of StatusInputs,
    // so a new default there can alter what a row tests.
    std::function<void (views::StatusInputs&)> setUp;
    juce::String text;
    // Two independent flags: a row may expect both, as when the input clips during a recording.
    bool pulse, warning;
};

// Rows that raise several conditions at once pin the order of precedence. In Mastered, clipping
// beats a louder input, which beats a full recording, which beats a too loud result, which beats a
// predicted one. A change to the order of the branches in decideStatus shows up here.
TEST (HeaderStatus, EveryRowOfTheDecision)
{
    // Numbers are cut, not rounded: 75.9 s reads 01:15 and a progress of 0.429 reads 42 %. A
    // re-solve replaces the louder and too loud texts but keeps their warning flag, while clipping
    // and a full recording hide the re-solve. A re-solve that is merely requested shows 0 % even
    // though solveProgress still holds 0.7.
    const StatusCase cases[] = {
        { "idle without result", [] (auto&) {}, "STOP", false, false },
        { "idle with result", [] (auto& s) { s.engineReady = true; }, "READY", false, false },
        { "idle listening to the reference", [] (auto& s) { s.listenReference = true; }, "PLAY - REFERENCE", false, false },
        { "idle input clips over listening", [] (auto& s) { s.listenReference = true; s.inputClipped = true; },
          "! INPUT CLIPS - TURN DOWN", false, true },
        { "idle recording full", [] (auto& s) { s.captureFull = true; }, "! RECORDING FULL", false, true },
        { "idle clips before full", [] (auto& s) { s.captureFull = true; s.inputClipped = true; },
          "! INPUT CLIPS - TURN DOWN", false, true },
        { "recording", [] (auto& s) { s.mode = Recording; s.recordedSeconds = 75.9f; }, "REC 01:15", true, false },
        { "recording clips keeps the pulse", [] (auto& s) { s.mode = Recording; s.inputClipped = true; },
          "! INPUT CLIPS - TURN DOWN", true, true },
        { "recording ignores input louder", [] (auto& s) { s.mode = Recording; s.inputLouder = true; }, "REC 00:00", true, false },
        { "solving truncates the percent", [] (auto& s) { s.mode = Solving; s.solveProgress = 0.429f; }, "SOLVING 42 %", true, false },
        { "solving listening", [] (auto& s) { s.mode = Solving; s.listenReference = true; }, "PLAY - REFERENCE", true, false },
        { "mastered", [] (auto& s) { s.mode = Mastered; }, "MASTERED", false, false },
        { "mastered playing", [] (auto& s) { s.mode = Mastered; s.activity = 3; }, "PLAY - MASTER", false, false },
        { "mastered original", [] (auto& s) { s.mode = Mastered; s.activity = 3; s.abOriginal = true; },
          "PLAY - ORIGINAL", false, false },
        { "mastered reference first", [] (auto& s) { s.mode = Mastered; s.abOriginal = true; s.listenReference = true; },
          "PLAY - REFERENCE", false, false },
        { "mastered clips first", [] (auto& s) { s.mode = Mastered; s.inputClipped = s.inputLouder = s.resultTooLoud = true; },
          "! INPUT CLIPS - TURN DOWN", false, true },
        { "mastered louder", [] (auto& s) { s.mode = Mastered; s.inputLouder = s.captureFull = true; },
          "! INPUT LOUDER - RE-ANALYSE", false, true },
        { "mastered full", [] (auto& s) { s.mode = Mastered; s.captureFull = s.resultTooLoud = true; },
          "! RECORDING FULL", false, true },
        { "mastered too loud", [] (auto& s) { s.mode = Mastered; s.resultTooLoud = true; s.resultLimiterGr = 2.5f; },
          "! LOUD - LIMITER 2.5 DB", false, true },
        { "mastered predicted", [] (auto& s) { s.mode = Mastered; s.activity = 3; s.resultPredicted = true; },
          "! PREDICTED - RE-ANALYSE", false, true },
        { "too loud before predicted", [] (auto& s) { s.mode = Mastered; s.resultPredicted = s.resultTooLoud = true; s.resultLimiterGr = 2.5f; },
          "! LOUD - LIMITER 2.5 DB", false, true },
        { "re-solve over a warning", [] (auto& s) { s.mode = Mastered; s.resultTooLoud = true; s.solving = true; s.solveProgress = 0.42f; },
          "SOLVING 42 %", true, true },
        { "requested re-solve shows 0", [] (auto& s) { s.mode = Mastered; s.inputLouder = true; s.solveRequested = true; s.solveProgress = 0.7f; },
          "SOLVING 0 %", true, true },
        { "re-solve without warning", [] (auto& s) { s.mode = Mastered; s.solving = true; s.solveProgress = 0.999f; },
          "SOLVING 99 %", true, false },
        { "clips hide a re-solve", [] (auto& s) { s.mode = Mastered; s.inputClipped = true; s.solving = true; },
          "! INPUT CLIPS - TURN DOWN", false, true },
        { "full hides a re-solve", [] (auto& s) { s.mode = Mastered; s.captureFull = true; s.solveRequested = true; },
          "! RECORDING FULL", false, true },
        { "feedback sending", [] (auto& s) { s.mode = Mastered; s.resultTooLoud = true; s.feedbackView = true; s.wishStatus = 1; },
          "SENDING", true, false },
        { "feedback sent", [] (auto& s) { s.feedbackView = true; s.wishStatus = 2; }, "WISH SENT", false, false },
        { "feedback failed keeps the transport", [] (auto& s) { s.feedbackView = true; s.wishStatus = 3; }, "STOP", false, false },
        { "sending outside the form", [] (auto& s) { s.wishStatus = 1; }, "STOP", false, false },
    };
    for (const auto& c : cases)
    {
        // Built anew for each row, so no flag set by one row reaches the next.
        views::StatusInputs in;
        c.setUp (in);
        const auto status = views::decideStatus (in);
        EXPECT_EQ (status.text, c.text) << c.name;
        EXPECT_EQ (status.pulse, c.pulse) << c.name;
        EXPECT_EQ (status.warning, c.warning) << c.name;
    }
}

TEST (ViewTexts, MinutesAndSeconds)
{
    // Fractions of a second are dropped, so 59.99 stays 00:59. Minutes run on past the hour
    // instead of wrapping (6000 s is 100:00), and a negative time reads as zero.
    const std::pair<double, const char*> cases[] = { { 0.0, "00:00" }, { 59.99, "00:59" }, { 60.0, "01:00" },
                                                     { 150.0, "02:30" }, { 3599.5, "59:59" }, { 6000.0, "100:00" },
                                                     { -3.0, "00:00" } };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ (views::formatMinutesSeconds (seconds), text) << seconds;
}

TEST (ViewTexts, ReferenceNameIsCutAfterTwentyTwoCharacters)
{
    // CharPointer_UTF8 makes juce::String read the three bytes as one character; length() then
    // counts it once, which the length check below relies on.
    const juce::String ellipsis (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    EXPECT_EQ (views::referenceDisplayName ("mix.wav"), "MIX.WAV");
    EXPECT_EQ (views::referenceDisplayName ("abcdefghijklmnopqr.wav"), "ABCDEFGHIJKLMNOPQR.WAV"); // 22: whole
    // 23 characters are one too many: the first 21 stay and the ellipsis takes the 22nd place, so
    // a cut name is as long as the longest whole one.
    EXPECT_EQ (views::referenceDisplayName ("abcdefghijklmnopqrs.wav"), "ABCDEFGHIJKLMNOPQRS.W" + ellipsis);
    EXPECT_EQ (views::referenceDisplayName ("my-reference-master-v2-final.flac"), "MY-REFERENCE-MASTER-V" + ellipsis);
    EXPECT_EQ (views::referenceDisplayName ("my-reference-master-v2-final.flac").length(), 22);
}

TEST (ViewTexts, OriginalLevelSwitchShowsTheShortfallWhileMatched)
{
    EXPECT_EQ (views::originalLevelLabel (true, 0.0), "LEVEL MATCH");
    // At one decimal 0.04 would print as 0.0, and the label stays plain instead of announcing a
    // shortfall of nothing. The next row's 1.56 is rounded to 1.6.
    EXPECT_EQ (views::originalLevelLabel (true, 0.04), "LEVEL MATCH");
    EXPECT_EQ (views::originalLevelLabel (true, 1.56), "LEVEL MATCH (1.6 LU SHORT)");
    // With the switch off the same shortfall is left out, since no matching is going on that could
    // fall short.
    EXPECT_EQ (views::originalLevelLabel (false, 1.56), "LEVEL MATCH");
}

TEST (ViewTexts, MeterReadouts)
{
    // Untouched inputs stand for a meter that has measured nothing: the four level cells show
    // dashes, and the true peak is not emphasised.
    views::MeterInputs none;
    auto cells = views::meterReadouts (none);
    const char* labels[] = { "MOMENTARY", "SHORT-TERM", "TRUE PEAK", "TO 0 DBFS", "LEVEL GR", "LIMITER GR" };
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ (cells[i].label, labels[i]);
    EXPECT_EQ (cells[0].value, "--");
    EXPECT_EQ (cells[1].value, "--");
    EXPECT_EQ (cells[2].value, "--");
    EXPECT_EQ (cells[3].value, "--");
    EXPECT_FALSE (cells[2].emphasised);

    // The TO 0 DBFS cell is derived from the true peak, not fed separately: a peak of -0.9 leaves
    // 0.9 dB. That peak also lies above the ceiling of -1.0, which turns on the emphasis.
    views::MeterInputs in;
    in.momentaryLufs = -9.5f;
    in.truePeakDb = -0.9f;
    in.ceilingDb = -1.0f;
    in.limiterDb = 1.5f;
    in.glueDb = 0.5f;
    cells = views::meterReadouts (in);
    EXPECT_EQ (cells[0].value, minus ("-9.5"));
    EXPECT_EQ (cells[2].value, minus ("-0.9 DBTP"));
    EXPECT_EQ (cells[3].value, "0.9 DB");
    EXPECT_TRUE (cells[2].emphasised) << "0.1 dB over the ceiling";
    EXPECT_EQ (cells[5].value, "1.5 DB");

    // This peak is still 0.04 dB above the ceiling, so the row proves there is a tolerance and not
    // a plain comparison.
    in.truePeakDb = -0.96f;
    EXPECT_FALSE (views::meterReadouts (in)[2].emphasised) << "within 0.05 dB of the ceiling";

    // The last cell is shared: with glue on it changes both its label and its source, from
    // limiterDb (1.5) to glueDb (0.5).
    in.glueOn = true;
    EXPECT_EQ (views::meterReadouts (in)[5].label, "GLUE GR");
    EXPECT_EQ (views::meterReadouts (in)[5].value, "0.5 DB");
    in.glueOn = false;
    // A result made with glue keeps the GLUE GR label even after the switch is turned off, so the
    // label depends on either flag.
    in.resultUsesGlue = true;
    EXPECT_EQ (views::meterReadouts (in)[5].label, "GLUE GR");
}

TEST (TapeDeck, ReelRadiiByMode)
{
    struct Case { int mode; float seconds; float left, right; };
    // The two radii add up to 104 in every row, so what one reel loses the other gains. The 150 s
    // row matches 82 - 60 * (1 - 1/e) = 44.073, an exponential approach with a time constant of
    // 150 s. Solving and Mastered expect the fully wound state although seconds is just 10.
    const Case cases[] = { { Idle, 0.0f, 82.0f, 22.0f }, { Recording, 0.0f, 82.0f, 22.0f },
                           { Recording, 150.0f, 44.073f, 59.927f }, { Solving, 10.0f, 22.0f, 82.0f },
                           { Mastered, 10.0f, 22.0f, 82.0f } };
    for (const auto& c : cases)
    {
        // The result is a point used as a pair: x is the left radius, y the right one.
        const auto r = views::reelRadii (c.mode, c.seconds);
        EXPECT_NEAR (r.x, c.left, 0.005f) << c.mode << " " << c.seconds;
        EXPECT_NEAR (r.y, c.right, 0.005f) << c.mode << " " << c.seconds;
    }
}

// The indices used below follow the order of the path: 0 on the left pack, 1 to 13 around the left
// roller, 14 to 26 around the right roller, 27 on the right pack. Changing the number of steps
// around a roller shifts them all.
TEST (TapeDeck, TapeRunsFromTheLeftPackAroundBothRollersToTheRightPack)
{
    for (const auto& [left, right] : { std::pair { 82.0f, 22.0f }, { 44.07f, 59.93f }, { 22.0f, 82.0f } })
    {
        const auto path = views::tapePath (left, right);
        juce::Path::Iterator it (path);
        std::vector<juce::Point<float>> points;
        // x1 and y1 are the end point of a move or a straight line. For a curved element they
        // would be a control point, so this collection relies on the path being made of straight
        // segments.
        while (it.next())
            points.push_back ({ it.x1, it.y1 });
        // An assertion and not an expectation, because the checks below index up to points[27].
        ASSERT_EQ (points.size(), 28u);
        // The tape meets the pack 0.6 inside its radius, so a pack of 82 has its contact point
        // 81.4 from the centre.
        EXPECT_NEAR (points.front().getDistanceFrom ({ 90.0f, 90.0f }), left - 0.6f, 1e-3f);
        EXPECT_NEAR (points.back().getDistanceFrom ({ 270.0f, 90.0f }), right - 0.6f, 1e-3f);
        EXPECT_NEAR (points[1].getDistanceFrom ({ 40.0f, 206.0f }), 6.0f, 1e-3f);
        EXPECT_NEAR (points[13].x, 40.0f, 1e-3f); // bottom of the left roller
        EXPECT_NEAR (points[13].y, 212.0f, 1e-3f);
        EXPECT_NEAR (points[14].x, 320.0f, 1e-3f);
        EXPECT_NEAR (points[26].getDistanceFrom ({ 320.0f, 206.0f }), 6.0f, 1e-3f);
        // Both free spans are tangent to their pack: perpendicular to the radius at the pack.
        const auto l = points[1] - points[0], rl = points[0] - juce::Point<float> (90.0f, 90.0f);
        // The dot product divided by both lengths is the cosine of the angle between span and
        // radius. It is 0 at a right angle, and the tolerance of 0.01 allows a little over half a
        // degree.
        EXPECT_NEAR ((l.x * rl.x + l.y * rl.y) / (l.getDistanceFromOrigin() * rl.getDistanceFromOrigin()), 0.0f, 0.01f);
        const auto r = points[27] - points[26], rr = points[27] - juce::Point<float> (270.0f, 90.0f);
        EXPECT_NEAR ((r.x * rr.x + r.y * rr.y) / (r.getDistanceFromOrigin() * rr.getDistanceFromOrigin()), 0.0f, 0.01f);
        // The outer tangent: the left span leaves the pack on its outer (left) side.
        EXPECT_LT (points[0].x, 90.0f);
        EXPECT_GT (points[27].x, 270.0f);
    }
}

TEST (TonalGraph, MappingAndClamp)
{
    // The axis is logarithmic: the three decades from 20 Hz to 20 kHz share 320 units, so equal
    // frequency ratios take equal widths.
    EXPECT_NEAR (views::graphX (20.0), 44.0f, 1e-4f);
    EXPECT_NEAR (views::graphX (20000.0), 364.0f, 1e-3f);
    EXPECT_NEAR (views::graphX (632.456), 204.0f, 1e-2f); // geometric middle
    // One dB is 8 units and louder is higher up: 11 dB gives 172 - 88 = 84, the top edge. -12 dB
    // would land on 268 and is held at the bottom edge, 260.
    EXPECT_FLOAT_EQ (views::graphY (0.0), 172.0f);
    EXPECT_FLOAT_EQ (views::graphY (11.0), 84.0f);
    EXPECT_FLOAT_EQ (views::graphY (40.0), 84.0f);
    EXPECT_FLOAT_EQ (views::graphY (-12.0), 260.0f);

    // Far beyond the display offsets the curve lies flat on the graph's edge.
    for (double beyond : { 30.0, -30.0 })
    {
        double bands[views::numBands];
        // tonalCurve takes band levels before the display offset is removed, so adding the offset
        // here leaves exactly 30 or -30 dB to draw.
        for (int k = 0; k < views::numBands; ++k)
            bands[k] = views::graphOffsetDb[k] + beyond;
        const auto bounds = views::tonalCurve (bands).getBounds();
        EXPECT_NEAR (bounds.getY(), beyond > 0 ? 84.0f : 260.0f, 1e-3f);
        // Zero height shows that the clamp holds between the bands as well, with no bulge where
        // the curve joins them.
        EXPECT_NEAR (bounds.getHeight(), 0.0f, 1e-3f);
        EXPECT_NEAR (bounds.getX(), 44.0f, 1e-3f);
        EXPECT_NEAR (bounds.getRight(), 364.0f, 1e-3f);
    }
}

TEST (TonalGraph, CurvePassesThroughEveryBand)
{
    double bands[views::numBands];
    // Neighbouring bands alternate between 4 and -3 dB, a jump of 56 units each time. This is hard
    // on a smoothed curve, yet stays within the 11 dB range, so the clamp cannot hide a miss.
    for (int k = 0; k < views::numBands; ++k)
        bands[k] = views::graphOffsetDb[k] + (k % 2 == 0 ? 4.0 : -3.0);
    const auto path = views::tonalCurve (bands);
    for (int k = 0; k < views::numBands; ++k)
    {
        // The expected point has to take off the same offset that the curve does, or it would sit
        // elsewhere on the graph.
        const juce::Point<float> band (views::graphX (views::bandHz[k]), views::graphY (bands[k] - views::graphOffsetDb[k]));
        juce::Point<float> nearest;
        // The band need not be a vertex of the path, so the test measures the distance to the
        // closest point along it.
        path.getNearestPoint (band, nearest);
        EXPECT_LT (nearest.getDistanceFrom (band), 0.05f) << k;
    }
}

//==============================================================================
juce::File snapshotFolder()
{
    auto dir = juce::File::getCurrentWorkingDirectory().getChildFile ("editor-snapshots");
    // Succeeds when the folder already exists, so every savePng call may come through here.
    dir.createDirectory();
    return dir;
}

void savePng (const juce::Image& image, const juce::String& name)
{
    const auto file = snapshotFolder().getChildFile (name + ".png");
    // juce::FileOutputStream writes at the end of an existing file. Without the deletion, a second
    // run would leave the old picture at the front of the file.
    file.deleteFile();
    juce::FileOutputStream out (file);
    // In a helper a failed ASSERT leaves just this function: the test is marked as failed, but the
    // caller goes on with its pixel checks.
    ASSERT_TRUE (out.openedOk());
    juce::PNGImageFormat().writeImageToStream (image, out);
}

// The tolerance applies to each channel on its own, and alpha is not compared. The channels widen
// to int before the subtraction, so a negative difference does not wrap.
bool near (juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

/** Pixels in a canvas rectangle (scaled) whose colour lies within `tolerance` of `colour`. */
int countNear (const juce::Image& image, juce::Rectangle<float> canvasArea, float scale, juce::Colour colour, int tolerance)
{
    // Callers give areas in canvas units, whatever the scale. Rounding outwards may take in a part
    // pixel at the border, and the intersection keeps the reads below inside the image.
    const auto area = (canvasArea * scale).getSmallestIntegerContainer().getIntersection (image.getBounds());
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += near (data.getPixelColour (x, y), colour, tolerance) ? 1 : 0;
    return n;
}

/** Pixels in a canvas rectangle (scaled) that are nearer to ink than to the background. */
int countInk (const juce::Image& image, juce::Rectangle<float> canvasArea, float scale, const zemui::Palette& palette)
{
    const auto area = (canvasArea * scale).getSmallestIntegerContainer().getIntersection (image.getBounds());
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    // Halfway between the two brightnesses is the dividing line, so antialiased edge pixels count
    // once they are more than half ink.
    const float midpoint = 0.5f * (palette.ink.getBrightness() + palette.background.getBrightness());
    // Lets one comparison serve both themes, whether ink is the brighter or the darker of the two.
    // Colour is not looked at, so an accent on the ink's side of the midpoint counts as ink too.
    const bool inkIsBright = palette.ink.getBrightness() > midpoint;
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += (data.getPixelColour (x, y).getBrightness() > midpoint) == inkIsBright ? 1 : 0;
    return n;
}

// A processor with its editor, put into a wanted state by writing the fields directly, with no
// audio and no real solve. The usual order is to set the state, call settle() so that the editor
// takes it over, and then take a snapshot or read the layout.
struct ViewFixture
{
    explicit ViewFixture (bool dark)
    {
        // Set before the editor is built, so that it starts in the wanted theme.
        processor.editorState.dark = dark;
        editor = std::make_unique<ZEDediruEditor> (processor);
        editor->stopTimer(); // the test drives the ticks
    }

    void set (const char* id, float value)
    {
        // The value comes in the parameter's own units and is normalised, as setValueNotifyingHost
        // expects 0 to 1. The id must exist, because getParameter returns null for an unknown one.
        auto* p = processor.parameters.getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (value));
    }

    /** Enough ticks for the result and reference copies and the smoothed values. */
    void settle (int ticks = 21)
    {
        // Calling the callback directly makes the number of ticks exact and independent of the
        // clock, so smoothed values end up the same on every run.
        for (int i = 0; i < ticks; ++i)
            editor->timerCallback();
    }

    // Hands a made-up result to the worker as if a solve had finished. Call it before settle(),
    // whose ticks bring it to the editor.
    void giveResult()
    {
        MasterResult r;
        r.valid = true;
        r.outLufs = -10.0;
        r.hasSpec = true;
        for (int k = 0; k < views::numBands; ++k)
        {
            // Stays within 3 dB of the display offset, so the curve has a visible shape and does
            // not touch the clamp at 11 dB.
            r.spectrum[k] = views::graphOffsetDb[k] + 3.0 * std::sin (k);
            r.controls.autoEq[k] = k % 3 == 0 ? 2.0 : -1.0;
        }
        r.OUTM.valid = true;
        r.OUTM.crest = 8.2;
        r.OUTM.width = 41.0;
        r.mT = -10.0;
        r.mD = 7.5;
        r.mG = 0.3;
        r.mW = 1.1;
        processor.worker.showResultForDisplay (r);
        // The same loudness as r.outLufs above: the meters hold their own copy, and the two should
        // agree.
        processor.meters.resultOutLufs = -10.0f;
    }

    // The status is separate from the profile, so a test can also show a failed load that still
    // has a profile and a name. The name has 37 characters, enough to bring the cut to 22 into the
    // snapshots.
    void giveReference (ReferencePlayer::Status status)
    {
        ReferenceProfile profile;
        profile.valid = true;
        profile.lufs = -8.3;
        profile.crest = 7.0;
        profile.secs = 187.0;
        profile.hasSpec = true;
        // A cosine here against the sine in giveResult keeps the REF and YOU curves apart; if they
        // coincided, one would cover the other and its pixels could not be counted.
        for (int k = 0; k < views::numBands; ++k)
            profile.spec[k] = views::graphOffsetDb[k] - 4.0 * std::cos (k);
        processor.reference.setProfile (profile, "A Reference Song With A Long Name.wav");
        processor.reference.setStatus (status);
    }

    // Painting also places the clickable areas, so the layout tests call this for that effect and
    // drop the image.
    juce::Image snapshot (float scale)
    {
        return editor->content.createComponentSnapshot (editor->content.getLocalBounds(), true, scale);
    }

    // Declared before the editor because members are destroyed in reverse order: the editor, built
    // on this processor, has to go first.
    ZIDevevoVodidavad processor;
    std::unique_ptr<ZEDediruEditor> editor;
};

struct SnapshotCase
{
    const char* name;
    std::function<void (ViewFixture&)> setUp;
    bool bigNumber;      // the main view's number is drawn
    bool bothCurves;     // the reference view shows the REF and YOU curves
};

// Used by both snapshot tests, so a new entry is checked for its pixels and for drawing outside
// the canvas. The name becomes part of the PNG file name and has to be unique.
const SnapshotCase snapshotCases[] = {
    { "main-idle", [] (ViewFixture&) {}, true, false },
    { "main-idle-result", [] (ViewFixture& f) { f.giveResult(); }, true, false },
    { "main-recording-150s", [] (ViewFixture& f) { f.processor.mode = Recording; f.processor.meters.recordedSeconds = 150.0f; }, true, false },
    { "main-solving-42", [] (ViewFixture& f) { f.processor.mode = Solving; f.processor.meters.solveProgress = 0.42f; }, true, false },
    { "main-mastered-too-loud", [] (ViewFixture& f)
      {
          f.giveResult();
          f.processor.mode = Mastered;
          f.processor.meters.resultTooLoud = true;
          f.processor.meters.resultLimiterGr = 3.1f;
          f.processor.meters.integratedLufs = -9.2f;
          f.processor.meters.shortTermLufs = -8.7f;
          f.processor.meters.momentaryLufs = -8.1f;
          f.processor.meters.truePeakDb = -0.4f;
          f.processor.meters.limiterGrDb = 2.0f;
      }, true, false },
    { "main-mastered-predicted", [] (ViewFixture& f)
      {
          f.giveResult();
          f.processor.mode = Mastered;
          f.processor.meters.resultPredicted = true;
      }, true, false },
    { "main-mastered-resolving", [] (ViewFixture& f)
      {
          f.giveResult();
          f.processor.mode = Mastered;
          f.processor.worker.showSolvingForDisplay (true);
          f.processor.meters.solveProgress = 0.42f;
      }, true, false },
    { "reference-none", [] (ViewFixture& f) { f.processor.editorState.refView = true; }, false, false },
    { "reference-loaded-result", [] (ViewFixture& f)
      {
          f.set ("refon", 1.0f); // before Mastered, so no re-solve is requested
          f.processor.editorState.refView = true;
          f.giveResult();
          f.giveReference (ReferencePlayer::loaded);
          f.processor.mode = Mastered;
      }, false, true },
    { "reference-loading", [] (ViewFixture& f)
      {
          f.processor.editorState.refView = true;
          f.processor.reference.setStatus (ReferencePlayer::loading);
      }, false, false },
    { "reference-failed", [] (ViewFixture& f)
      {
          f.processor.editorState.refView = true;
          f.processor.reference.setStatus (ReferencePlayer::failed);
      }, false, false },
    { "drop-overlay", [] (ViewFixture& f) { f.editor->fileDragEnter ({ "/tmp/song.wav" }, 10, 10); }, false, false },
};

TEST (ViewSnapshots, EveryViewInBothThemesAtScaleOneAndTwo)
{
    for (const bool dark : { true, false })
    {
        for (const auto& c : snapshotCases)
        {
            // A new fixture per case and theme; the two scales share it, as they are two
            // renderings of the same state.
            ViewFixture f (dark);
            c.setUp (f);
            // setUp wrote the view choice straight into editorState, without a click, so the
            // layout is brought up to date before the ticks.
            f.editor->updateLayout();
            f.settle();
            const auto palette = zemui::Palette::forTheme (dark);

            for (const float scale : { 1.0f, 2.0f })
            {
                const auto image = f.snapshot (scale);
                const auto label = juce::String (c.name) + (dark ? "-dark" : "-light") + "-x" + juce::String ((int) scale);
                savePng (image, label);
                SCOPED_TRACE (label.toStdString());

                // A wrong size ends the test here, since the areas below are given in units of the
                // 680 x 434 canvas and would point at the wrong pixels.
                ASSERT_EQ (image.getWidth(), juce::roundToInt (680 * scale));
                ASSERT_EQ (image.getHeight(), juce::roundToInt (434 * scale));
                // The margins show the background: the overlay veils it with itself.
                const bool overlay = juce::String (c.name) == "drop-overlay";
                EXPECT_TRUE (near (image.getPixelAt (2, 2), palette.background, 1)) << image.getPixelAt (2, 2).toDisplayString (true);
                EXPECT_TRUE (near (image.getPixelAt (image.getWidth() - 3, image.getHeight() - 3), palette.background, 1));

                if (overlay)
                {
                    // The dashed frame and the caption stand out over the veiled view.
                    EXPECT_GT (countInk (image, { 200.0f, 205.0f, 280.0f, 24.0f }, scale, palette), 60 * scale * scale);
                    // The widgets are veiled too: the lit MASTER button and the controls fade.
                    EXPECT_EQ (countInk (image, { 30.0f, 330.0f, 620.0f, 50.0f }, scale, palette), 0);
                    // The checks below look for the title, number and curves at full strength,
                    // which the veil takes away.
                    continue;
                }
                // Filled area grows with the square of the scale, so the limit does too: 60 pixels
                // at scale 1 are 240 at scale 2.
                EXPECT_GT (countInk (image, { 20.0f, 16.0f, 190.0f, 30.0f }, scale, palette), 60 * scale * scale)
                    << "title";
                if (c.bigNumber)
                {
                    EXPECT_GT (countInk (image, { 398.0f, 90.0f, 262.0f, 56.0f }, scale, palette), 150 * scale * scale)
                        << "big number";
                }

                // The graph below the legend: the legend's samples alone must not pass this.
                const juce::Rectangle<float> graph (22.0f, 86.0f, 356.0f, 180.0f);
                // The tolerance of 6 counts the solid core of the line and leaves out most blended
                // edges. The limit below grows just linearly with the scale, a milder demand than
                // for filled areas.
                const int refPixels = countNear (image, graph, scale, views::referenceCurveColour (dark), 6);
                const int youPixels = countNear (image, graph, scale, views::songCurveColour (dark), 6);
                if (c.bothCurves)
                {
                    EXPECT_GT (refPixels, 100 * scale) << "REF curve";
                    EXPECT_GT (youPixels, 100 * scale) << "YOU curve";
                }
                else
                {
                    // Also a check on the curve colours themselves: nothing else drawn in this
                    // area, such as the reels or an empty graph, may come within 6 of them.
                    EXPECT_EQ (refPixels, 0);
                    EXPECT_EQ (youPixels, 0);
                }
            }
        }
    }
}

TEST (ViewSnapshots, NothingIsDrawnOutsideTheCanvasAtScaleTwo)
{
    // An opaque colour that fills the whole image first, so a stray stroke in the margin shows up
    // as a changed pixel.
    const juce::Colour sentinel (0xFF00FF00);
    constexpr int margin = 40;
    for (const auto& c : snapshotCases)
    {
        ViewFixture f (true);
        c.setUp (f);
        f.settle();

        juce::Image image (juce::Image::ARGB, 1360 + 2 * margin, 868 + 2 * margin, true);
        {
            // The inner block ends the Graphics object before the pixels are read, so that its
            // drawing is finished by then.
            juce::Graphics g (image);
            g.fillAll (sentinel);
            // Scaling comes first and the shift after it, so the margin stays 40 real pixels:
            // canvas corner (680, 434) lands on (1400, 908).
            g.addTransform (juce::AffineTransform::scale (2.0f).translated ((float) margin, (float) margin));
            // Painted directly, because a component snapshot is clipped to the component and would
            // hide the very overdraw this test looks for.
            f.editor->paintContent (g);
            f.editor->paintDropOverlay (g);
        }
        const juce::Rectangle<int> canvas (margin, margin, 1360, 868);
        int outside = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (! canvas.contains (x, y) && image.getPixelAt (x, y) != sentinel)
                    ++outside;
        EXPECT_EQ (outside, 0) << c.name;
    }
}

TEST (ViewLayout, HeaderTabsAreLaidOutFromTheRight)
{
    for (const bool dark : { true, false })
    {
        ViewFixture f (dark);
        f.snapshot (1.0f);
        const auto& e = *f.editor;
        // Has to equal the font of the header tabs in size and letter spacing, as the expected
        // widths are measured with it.
        const auto font = zemui::makeFont (e.fontSet.regular, 9.0f).withExtraKerningFactor (0.2f);
        // Listed from right to left, the order in which the loop walks. The theme tab names the
        // theme it switches to, so its width, and with it the place of the tabs to its left,
        // differs between the themes.
        const std::pair<const juce::Rectangle<float>*, juce::String> tabs[] = {
            { &e.feedbackTabArea, "FEEDBACK" }, { &e.themeTabArea, dark ? "LIGHT" : "DARK" },
            { &e.refTabArea, "REF" }, { &e.sagTabArea, "SAG" }, { &e.glueTabArea, "GLUE" } };
        float right = 660.0f;
        for (const auto& [area, text] : tabs)
        {
            EXPECT_FLOAT_EQ (area->getRight(), right) << text;
            EXPECT_FLOAT_EQ (area->getWidth(), zemui::textWidth (font, text)) << text;
            EXPECT_FLOAT_EQ (area->getY(), 16.0f);
            EXPECT_FLOAT_EQ (area->getHeight(), 30.0f);
            // The next tab ends 22 units left of where this one starts, so a wrong width would
            // move all that follow.
            right = area->getX() - 22.0f;
        }
        EXPECT_EQ (e.titleArea, juce::Rectangle<float> (20.0f, 16.0f, 190.0f, 30.0f));
        EXPECT_EQ (e.meterResetArea, juce::Rectangle<float> (402.0f, 226.0f, 121.0f, 22.0f));
    }
}

TEST (ViewLayout, MatchingSwitchesSpreadAcrossTheWidth)
{
    ViewFixture f (true);
    f.processor.editorState.refView = true;
    f.giveReference (ReferencePlayer::failed);
    f.settle (2);
    f.snapshot (1.0f);
    const auto& e = *f.editor;

    // Hit areas touch each other and span 20 .. 660 less half a gap at each end.
    const float gap = e.matchSwitchAreas[1].getX() - e.matchSwitchAreas[0].getRight();
    EXPECT_NEAR (gap, 0.0f, 1e-3f);
    for (int i = 1; i < 5; ++i)
        EXPECT_NEAR (e.matchSwitchAreas[i].getX(), e.matchSwitchAreas[i - 1].getRight(), 1e-3f) << i;
    EXPECT_NEAR (e.loudnessSwitchArea.getX(), e.matchSwitchAreas[4].getRight(), 1e-3f);
    // The first area starts half a gap left of the text margin at 20, and the last one ends as far
    // beyond 660. Neighbouring areas meet in the middle of the gap between their labels, leaving
    // no dead strip.
    const float halfGap = 20.0f - e.matchSwitchAreas[0].getX();
    EXPECT_GT (halfGap, 0.0f);
    EXPECT_NEAR (e.loudnessSwitchArea.getRight() - halfGap, 660.0f, 1e-3f);

    // EJECT is offered after a failed load, not without a reference.
    EXPECT_EQ (e.ejectArea, juce::Rectangle<float> (604.0f, 354.0f, 56.0f, 24.0f));
    // No tick follows: painting alone has to read the new status and empty the area, otherwise an
    // invisible EJECT could still be clicked.
    f.processor.reference.setStatus (ReferencePlayer::none);
    f.snapshot (1.0f);
    EXPECT_TRUE (e.ejectArea.isEmpty());
}
} // namespace
