// The editor's timer: button states, the reels, "ref_loud" bookkeeping, the tonal curve,
// and songs given by drag and drop. The test drives the ticks itself.

#include "editor/PluginEditor.h"

#include "EditorTestSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include "editor/ViewHelpers.h"
#include "engine/AutoEq.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// An editor whose timer is stopped, so that ticks come only from tick() and can be counted
// exactly. Tests write meters, mode, reference and parameters on the processor, tick, and then
// read the editor's buttons and display state.
struct TimerFixture : ::testing::Test
{
    void SetUp() override
    {
        editor = std::make_unique<ZEDediruEditor> (processor);
        editor->stopTimer();
    }

    void tick (int n = 1)
    {
        for (int i = 0; i < n; ++i)
            editor->timerCallback();
    }

    // Changes a parameter as a user's control would, as one complete gesture. The value is given
    // in the parameter's own units and converted, because the host call takes 0 to 1.
    void set (const char* id, float value)
    {
        auto* p = processor.parameters.getParameter (id);
        p->beginChangeGesture();
        p->setValueNotifyingHost (p->convertTo0to1 (value));
        p->endChangeGesture();
    }

    // The value in the parameter's own units, such as -10 for a target, not the normalised one.
    float raw (const char* id) { return processor.parameters.getRawParameterValue (id)->load(); }

    // Replaces only the profile. The player's status is set separately, so tests can combine a
    // stored profile with any status.
    void storeReference (bool valid, double lufs)
    {
        ReferenceProfile profile;
        profile.valid = valid;
        profile.lufs = lufs;
        processor.reference.setProfile (profile, {});
    }

    /** Ticks until the result and reference copies have been taken afresh. */
    void tickUntilCopied()
    {
        // The body runs before the check, so at least one tick passes: with the count at 11 it
        // goes on to 21 instead of returning with the old copies. One tick to ten ticks are
        // needed.
        do
            tick();
        while (editor->display.tick % 10 != 1);
    }

    // Declared before the editor, so it is destroyed after the editor that refers to it.
    ZIDevevoVodidavad processor;
    std::unique_ptr<ZEDediruEditor> editor;
};

TEST_F (TimerFixture, MasterBlinksOnlyAfterThirtySecondsAndWaitsForThree)
{
    processor.mode = Recording;
    struct Case { float seconds; bool enabled; int highlightedTicks; };
    // The pairs 2.9 and 3.0, and 29.9 and 30.0, sit on either side of the two thresholds; both
    // limits belong to the upper side.
    const Case cases[] = { { 0.0f, false, 0 }, { 2.9f, false, 0 }, { 3.0f, true, 0 }, { 29.9f, true, 0 }, { 30.0f, true, 30 },
                           { 600.0f, true, 30 } };
    for (const auto& c : cases)
    {
        processor.meters.recordedSeconds = c.seconds;
        int highlighted = 0, switches = 0;
        bool last = editor->masterButton.highlight;
        // Sixty ticks hold two full periods of 30, so a blink that is lit half the time gives
        // exactly 30 lit ticks wherever in its period it starts.
        for (int i = 0; i < 60; ++i)
        {
            tick();
            EXPECT_EQ (editor->masterButton.enabled, c.enabled) << c.seconds;
            EXPECT_FALSE (editor->masterButton.on);
            EXPECT_TRUE (editor->recButton.on);
            highlighted += editor->masterButton.highlight ? 1 : 0;
            switches += editor->masterButton.highlight != last ? 1 : 0;
            last = editor->masterButton.highlight;
        }
        EXPECT_EQ (highlighted, c.highlightedTicks) << c.seconds;
        if (c.highlightedTicks > 0)
        {
            // One solid block of 30 lit ticks would pass the count above but switch at most twice,
            // so three switches prove that it blinks.
            EXPECT_GE (switches, 3) << "a blink with a period of 30 ticks";
        }
    }

    processor.mode = Idle;
    tick();
    EXPECT_FALSE (editor->masterButton.enabled) << "nothing to return to";
    EXPECT_FALSE (editor->masterButton.highlight);
    // Even a default result is enough to make the button usable while idle; its contents are not
    // looked at for this.
    processor.worker.showResultForDisplay (MasterResult());
    tick();
    EXPECT_TRUE (editor->masterButton.enabled);
    processor.mode = Mastered;
    tick();
    EXPECT_TRUE (editor->masterButton.on);
    EXPECT_FALSE (editor->recButton.on);
}

TEST_F (TimerFixture, ButtonStatesFollowTheProcessor)
{
    // The flag is set before there is a master to compare with, so the button must stay dark until
    // the mode is Mastered.
    processor.abOriginal = true;
    tick();
    EXPECT_FALSE (editor->abOriginalButton.enabled);
    EXPECT_FALSE (editor->abOriginalButton.on) << "not lit while it cannot act";
    processor.mode = Mastered;
    tick();
    EXPECT_TRUE (editor->abOriginalButton.enabled);
    EXPECT_TRUE (editor->abOriginalButton.on);

    EXPECT_FALSE (editor->abReferenceButton.enabled);
    // The smallest audio that counts as present: one stereo frame, hence two samples.
    auto audio = std::make_shared<ReferencePlayer::Audio>();
    audio->frames = 1;
    audio->samples.assign (2, 0);
    processor.reference.setAudio (audio);
    processor.reference.setListening (true);
    // Loading a further song lights the load button while the earlier audio stays available for
    // listening.
    processor.reference.setStatus (ReferencePlayer::loading);
    tick();
    EXPECT_TRUE (editor->abReferenceButton.enabled);
    EXPECT_TRUE (editor->abReferenceButton.on);
    EXPECT_TRUE (editor->loadReferenceButton.on);
}

TEST_F (TimerFixture, MatchStaysUsableAfterAFailedLoadWhileAProfileIsStored)
{
    // With matching switched on, the button is lit exactly when it is enabled, which is why both
    // checks below use the same expected value.
    set ("refon", 1.0f);
    struct Case { bool profile; ReferencePlayer::Status status; bool enabled; };
    const Case cases[] = { { false, ReferencePlayer::none, false },
                           { false, ReferencePlayer::failed, false },
                           { true, ReferencePlayer::loaded, true },
                           { true, ReferencePlayer::failed, true },   // the earlier song still counts
                           { true, ReferencePlayer::loading, true } };
    for (const auto& c : cases)
    {
        storeReference (c.profile, -9.0);
        processor.reference.setStatus (c.status);
        // The editor works on a copy of the reference that is renewed every ten ticks; a single
        // tick could still show the previous case.
        tickUntilCopied();
        EXPECT_EQ (editor->matchButton.enabled, c.enabled) << c.profile << " " << c.status;
        EXPECT_EQ (editor->matchButton.on, c.enabled) << c.profile << " " << c.status;
    }
}

TEST_F (TimerFixture, ReelsTurnWhileRecordingAndCoastNineTicks)
{
    processor.mode = Recording;
    for (int i = 1; i <= 5; ++i)
    {
        // The recorded time has to grow from tick to tick for the reels to be driven; the mode
        // alone does not keep them turning, as the coasting below shows.
        processor.meters.recordedSeconds = 0.1f * (float) i;
        tick();
    }
    // Five ticks turn the first reel by 8 each and the second by 6.4 each, giving 40 and 32.
    EXPECT_FLOAT_EQ (editor->display.reelAngle[0], 40.0f);
    EXPECT_FLOAT_EQ (editor->display.reelAngle[1], 32.0f);
    EXPECT_EQ (editor->display.activity, 10);

    int coasting = 0;
    // The recorded time now stands still. Activity runs down from 10 to 0, and the reel moves on
    // nine of these ticks; twenty are run to show that it then stays put.
    for (int i = 0; i < 20; ++i)
    {
        const float before = editor->display.reelAngle[0];
        tick();
        coasting += editor->display.reelAngle[0] > before ? 1 : 0;
    }
    EXPECT_EQ (coasting, 9);
    EXPECT_EQ (editor->display.activity, 0);

    // A playing master turns the reels at the slower pace.
    processor.mode = Mastered;
    processor.meters.shortTermLufs = -12.0f;
    processor.meters.momentaryLufs = -11.0f;
    processor.meters.transportRunning = true;
    const float before = editor->display.reelAngle[1];
    tick();
    // 4 in one tick, against 6.4 for the same reel while recording.
    EXPECT_FLOAT_EQ (editor->display.reelAngle[1] - before, 4.0f);
}

// With "ref_loud" on, the target stands for the reference's loudness rounded to a tenth. A target
// that differs from it must switch "ref_loud" off and be kept as the user's own.
TEST_F (TimerFixture, MovingTheTargetAwayEndsLoudnessLikeReference)
{
    storeReference (true, -10.04); // the target it stands for: -10.0
    struct Case { float target; bool stillOn; };
    // -10.04 rounds to -10.0, so setting -10.0 changes nothing, while a single step of 0.1 either
    // way already counts as moving away.
    const Case cases[] = { { -10.0f, true }, { -9.9f, false }, { -10.1f, false }, { -12.0f, false } };
    for (const auto& c : cases)
    {
        set ("target", -10.0f);
        set ("ref_loud", 1.0f);
        // Written after both parameters, so -14 is the value the ticks start from. It can then be
        // told apart from every target in the table.
        processor.editorState.ownTarget = -14.0f;
        tickUntilCopied();
        ASSERT_GT (raw ("ref_loud"), 0.5f);

        // Added only after the setup, so it hears just what the editor does to "ref_loud". The
        // change of "target" below has another index and is left out.
        editortest::HostRecorder host (processor.parameters.getParameter ("ref_loud")->getParameterIndex());
        processor.juce::AudioProcessor::addListener (&host);
        set ("target", c.target);
        tick();
        // The recorder lives for one pass of the loop and must be off the listener list before it
        // goes.
        processor.juce::AudioProcessor::removeListener (&host);

        EXPECT_EQ (raw ("ref_loud") > 0.5f, c.stillOn) << c.target;
        EXPECT_NEAR (raw ("target"), c.target, 1e-4f) << "the moved target stays";
        if (! c.stillOn)
        {
            EXPECT_NEAR (processor.editorState.ownTarget, c.target, 1e-4f) << "and becomes the own target";
            EXPECT_EQ (host.kinds(), "BSE") << "one complete gesture";
        }
        else
        {
            EXPECT_FLOAT_EQ (processor.editorState.ownTarget, -14.0f);
            EXPECT_EQ (host.kinds(), "");
        }
    }
}

// When a new reference arrives while "ref_loud" is on, the target moves with it. The own target
// must survive, since it is what gets restored later.
TEST_F (TimerFixture, LoudnessLikeReferenceFollowsANewReference)
{
    struct Case { double newLufs; float expectedTarget; };
    // The first loudness is rounded to a tenth; the other two lie outside the target's range and
    // are held at its ends, -30 at -24 and -2 at -6.
    const Case cases[] = { { -8.04, -8.0f }, { -30.0, -24.0f }, { -2.0, -6.0f } };
    for (const auto& c : cases)
    {
        // Switched off first, so that putting back the old reference and target is not itself
        // followed by the editor.
        set ("ref_loud", 0.0f);
        storeReference (true, -10.04);
        tickUntilCopied();
        set ("target", -10.0f);
        set ("ref_loud", 1.0f);
        processor.editorState.ownTarget = -14.0f;
        tickUntilCopied();
        ASSERT_GT (raw ("ref_loud"), 0.5f);

        storeReference (true, c.newLufs);   // a new reference finished loading
        tickUntilCopied();
        // One tick more than the copy needs: the editor must not take its own change of target for
        // a move by the user, which would end "ref_loud".
        tick();

        EXPECT_GT (raw ("ref_loud"), 0.5f) << c.newLufs << ": still like the reference";
        EXPECT_NEAR (raw ("target"), c.expectedTarget, 1e-4f) << c.newLufs;
        EXPECT_FLOAT_EQ (processor.editorState.ownTarget, -14.0f) << c.newLufs << ": the own target is untouched";
    }
}

// "ref_loud" cannot hold without a valid profile. One tick switches it off and puts the own target
// of -16 back in place of -9.
TEST_F (TimerFixture, LoudnessLikeReferenceWithoutAProfileRestoresTheOwnTarget)
{
    storeReference (false, -200.0);
    processor.editorState.ownTarget = -16.0f;
    set ("target", -9.0f);
    set ("ref_loud", 1.0f);
    tick();
    EXPECT_LT (raw ("ref_loud"), 0.5f);
    EXPECT_NEAR (raw ("target"), -16.0f, 1e-4f);
}

//==============================================================================
// Tonal curve.

void setBands (ZIDevevoVodidavad& p, const float (&bands)[views::numBands])
{
    // Fills in the levels only. They count as new data once spectrumCounter has changed as well,
    // so tests raise it separately.
    for (int k = 0; k < views::numBands; ++k)
        p.meters.spectrumBands[k] = bands[k];
}

// A copy of the curve, so that two moments can be compared exactly; any change in any band shows.
std::vector<double> tonalOf (const ZEDediruEditor& e)
{
    return { std::begin (e.display.tonal), std::end (e.display.tonal) };
}

TEST_F (TimerFixture, LiveCurveFreezesFifteenTicksAfterTheLastUpdateThenShowsThePredictedMaster)
{
    // The curve is updated only while the reference view is open, as the end of this test checks.
    processor.editorState.refView = true;
    const float first[] = { 1e-3f, 2e-3f, 3e-3f, 4e-3f, 5e-3f, 6e-3f, 7e-3f, 8e-3f, 9e-3f, 1e-2f };
    // Alternates strongly and lies far from the first set, so the glide towards it still changes
    // the curve on each of the 14 ticks.
    const float second[] = { 1e-1f, 1e-3f, 1e-1f, 1e-3f, 1e-1f, 1e-3f, 1e-1f, 1e-3f, 1e-1f, 1e-3f };
    setBands (processor, first);
    // The raised counter tells the editor that fresh bands have arrived. The next tick is the
    // first of the fifteen fresh ones.
    processor.meters.spectrumCounter = processor.meters.spectrumCounter.load() + 1;
    tick();
    ASSERT_TRUE (editor->display.tonalValid);
    double expected[views::numBands];
    ASSERT_TRUE (views::liveTonalBalance (first, expected));
    for (int k = 0; k < views::numBands; ++k)
        EXPECT_NEAR (editor->display.tonal[k], expected[k], 1e-9) << "the first curve is taken whole";

    // New band values without a new counter: fresh for 14 more ticks, then frozen.
    setBands (processor, second);
    for (int i = 1; i <= 14; ++i)
    {
        const auto before = tonalOf (*editor);
        tick();
        EXPECT_NE (tonalOf (*editor), before) << "tick " << i << " still follows the live data";
    }
    auto frozen = tonalOf (*editor);
    // Long past the limit and without a result to show, the curve must stay exactly as it was, not
    // drift or reset.
    tick (20);
    EXPECT_EQ (tonalOf (*editor), frozen);

    // A silent 1 kHz band is not a curve, even when fresh.
    const float silent[] = { 1e-3f, 1e-3f, 1e-3f, 1e-3f, 0.0f, 1e-3f, 1e-3f, 1e-3f, 1e-3f, 1e-3f };
    setBands (processor, silent);
    processor.meters.spectrumCounter = processor.meters.spectrumCounter.load() + 1;
    tick();
    EXPECT_EQ (tonalOf (*editor), frozen);

    // With a result the stale curve glides to the master's predicted balance.
    MasterResult result;
    // Marks the result as usable and as carrying a spectrum, so that a predicted curve can be
    // drawn from it.
    result.valid = true;
    result.hasSpec = true;
    for (int k = 0; k < views::numBands; ++k)
    {
        // Falls by 3 dB per band, from 10 down to -17, with corrections of alternating sign, so a
        // mixed-up band index would show.
        result.spectrum[k] = 10.0 - 3.0 * k;
        result.controls.autoEq[k] = k % 2 == 0 ? 3.0 : -2.0;
    }
    processor.worker.showResultForDisplay (result);
    // The curve approaches its goal step by step; 300 ticks bring it within the 1e-6 checked
    // below.
    tick (300);
    double predicted[views::numBands];
    views::predictedMasterBalance (result, predicted);
    for (int k = 0; k < views::numBands; ++k)
        EXPECT_NEAR (editor->display.tonal[k], predicted[k], 1e-6) << k;

    // Closed, the view leaves the curve alone.
    processor.editorState.refView = false;
    // New bands and a new counter would move the curve if the view were open.
    setBands (processor, first);
    processor.meters.spectrumCounter = processor.meters.spectrumCounter.load() + 1;
    frozen = tonalOf (*editor);
    tick (3);
    EXPECT_EQ (tonalOf (*editor), frozen);
}

TEST (TonalBalance, LiveBandsAreReadRelativeToThePinkMidBands)
{
    float pink[views::numBands];
    for (int k = 0; k < views::numBands; ++k)
        pink[k] = (float) (1e-6 * views::bandHz[k]); // equal power per hertz reads flat
    double v[views::numBands];
    ASSERT_TRUE (views::liveTonalBalance (pink, v));
    for (int k = 0; k < views::numBands; ++k)
        EXPECT_NEAR (v[k], 0.0, 1e-5) << k;

    // Ten times the power is 10 dB. This band is not part of the mean, so its own reading rises by
    // the full 10.
    pink[0] *= 10.0f;
    ASSERT_TRUE (views::liveTonalBalance (pink, v));
    EXPECT_NEAR (v[0], 10.0, 1e-4) << "60 Hz is outside the reference bands";
    // One of five averaged bands rises by 10 dB and the mean by 2. Band 4 therefore reads 10 - 2 =
    // 8, and the unchanged band 2 reads 0 - 2 = -2.
    pink[4] *= 10.0f;
    ASSERT_TRUE (views::liveTonalBalance (pink, v));
    EXPECT_NEAR (v[4], 8.0, 1e-4) << "1 kHz raises the mean by a fifth of its rise";
    EXPECT_NEAR (v[2], -2.0, 1e-4);

    // Not zero, yet too weak to count as signal at 1 kHz, so no curve is given.
    pink[4] = 1e-13f;
    EXPECT_FALSE (views::liveTonalBalance (pink, v));
}

// Checks the prediction against filters that really run. The neighbours' gains reach into each
// band, so the expected change is not simply that band's own gain.
TEST (TonalBalance, PredictedMasterIsWhatTheEngineFiltersWouldDo)
{
    MasterResult result;
    // Boosts, cuts and one zero, uneven enough that the overlap between neighbouring filters
    // matters.
    const double gains[views::numBands] = { 4.0, -3.0, 2.5, 0.0, -6.0, 1.0, 5.0, -2.0, 3.0, -4.5 };
    for (int k = 0; k < views::numBands; ++k)
    {
        result.spectrum[k] = 2.0 * k - 7.0;
        result.controls.autoEq[k] = gains[k];
    }
    double predicted[views::numBands];
    views::predictedMasterBalance (result, predicted);

    // Measure each band's gain with a sine run through the ten sections at 48 kHz.
    constexpr double rate = 48000.0;
    for (int k = 0; k < views::numBands; ++k)
    {
        // New sections for every frequency, so no filter state is carried over from the last sine.
        BiquadSection sections[autoEqBandCount];
        for (int b = 0; b < autoEqBandCount; ++b)
            designAutoEqBand (sections[b], b, rate, gains[b]);
        double inPower = 0.0, outPower = 0.0;
        // One second to let the filters settle, then two seconds of measuring.
        const int settle = 48000, measure = 96000;
        for (int n = 0; n < settle + measure; ++n)
        {
            const double x = std::sin (2.0 * M_PI * views::bandHz[k] * n / rate);
            double y = x;
            // In series: each section filters the output of the one before it, so their gains in
            // decibels add up.
            for (auto& s : sections)
                y = s.process (y);
            // The filters' start-up transient would distort the ratio, so both sums leave out the
            // same first second.
            if (n >= settle)
            {
                inPower += x * x;
                outPower += y * y;
            }
        }
        // Input and output are summed over the same samples, so the sine's own level cancels and
        // only the filters' gain is left.
        EXPECT_NEAR (predicted[k], result.spectrum[k] + 10.0 * std::log10 (outPower / inPower), 0.02) << views::bandHz[k];
    }
}

//==============================================================================
// Songs by drag and drop and by the chooser.

TEST_F (TimerFixture, OnlySongFilesAreOfInterest)
{
    EXPECT_FALSE (editor->isInterestedInFileDrag ({ "/tmp/notes.txt" }));
    // "/tmp/wav" has no extension at all; a name that merely reads like one must not count.
    EXPECT_FALSE (editor->isInterestedInFileDrag ({ "/tmp/notes.txt", "/tmp/cover.jpg", "/tmp/wav" }));
    // One song among the dragged files is enough to accept the whole drag.
    EXPECT_TRUE (editor->isInterestedInFileDrag ({ "/tmp/notes.txt", "/tmp/song.ogg" }));
    // Includes an upper-case extension, so the comparison must ignore case. None of these files
    // needs to exist.
    for (const char* path : { "/a/b.wav", "/a/b.AIFF", "/a/b.aif", "/a/b.flac", "/a/b.mp3", "/a/b.m4a", "/a/b.caf" })
        EXPECT_TRUE (editor->isInterestedInFileDrag ({ path })) << path;

    editor->fileDragEnter ({ "/tmp/song.wav" }, 1, 1);
    EXPECT_TRUE (editor->dragHover);
    editor->fileDragExit ({ "/tmp/song.wav" });
    EXPECT_FALSE (editor->dragHover);

    // A drop with no song in it must still leave the hover mark off, or the editor would go on
    // looking like a drop target.
    editor->fileDragEnter ({ "/tmp/notes.txt" }, 1, 1);
    editor->filesDropped ({ "/tmp/notes.txt" }, 1, 1);
    EXPECT_FALSE (editor->dragHover);
    EXPECT_FALSE (processor.editorState.refView) << "a text file does nothing";
    EXPECT_EQ (processor.reference.status(), ReferencePlayer::none);
}

TEST (ChooserPatterns, OggIsDroppableButNotOffered)
{
    // Checks the chooser's pattern list by itself; the extension list used for drops is a separate
    // one, tested in the last line.
    const juce::WildcardFileFilter offered (views::chooserPatterns, "*", "songs");
    EXPECT_FALSE (offered.isFileSuitable (juce::File ("/tmp/song.ogg")));
    for (const char* path : { "/tmp/song.wav", "/tmp/song.aif", "/tmp/song.aiff", "/tmp/song.flac", "/tmp/song.mp3",
                              "/tmp/song.m4a", "/tmp/song.caf" })
        EXPECT_TRUE (offered.isFileSuitable (juce::File (path))) << path;
    EXPECT_TRUE (juce::File ("/tmp/song.ogg").hasFileExtension (views::droppableExtensions));
}

/** A few seconds of quiet noise as a 16-bit stereo WAV file. */
void writeSong (const juce::File& file, double seconds)
{
    // A JUCE file stream opens an existing file at its end, so old contents would otherwise stay
    // in front of the new header.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer owns the stream. Both are closed on return, which completes the WAV header, so
    // the file can be loaded at once.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 16, {}, 0));
    ASSERT_NE (writer, nullptr);
    juce::AudioBuffer<float> buffer (2, 44100);
    // A fixed seed gives the same noise on every run, with samples between -0.1 and 0.1.
    juce::Random random (7);
    // Writes whole seconds and rounds up: 6.0 gives six blocks, 2.5 would give three.
    for (double done = 0.0; done < seconds; done += 1.0)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, 0.2f * (random.nextFloat() - 0.5f));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }
}

TEST_F (TimerFixture, TwoDroppedSongsLoadOnlyTheFirst)
{
    // createTempFile only picks an unused name, so the directory still has to be made.
    const auto dir = juce::File::createTempFile ("drop");
    dir.createDirectory();
    const auto first = dir.getChildFile ("first.wav"), second = dir.getChildFile ("second.ogg");
    writeSong (first, 6.0);
    writeSong (second, 6.0); // WAV data under an Ogg name: the loader would fail on it

    // Starts with the wish view open, so the drop has to close it as well as open the reference
    // view.
    processor.editorState.wishView = true;
    // The text file comes first to show that the first song is taken, not the first file.
    editor->filesDropped ({ dir.getChildFile ("notes.txt").getFullPathName(), first.getFullPathName(),
                            second.getFullPathName() }, 1, 1);
    EXPECT_TRUE (processor.editorState.refView);
    EXPECT_FALSE (processor.editorState.wishView);
    EXPECT_TRUE (processor.meters.spectrumEnabled.load());
    EXPECT_EQ (editor->currentView(), ZEDediruEditor::referenceView);

    // Loading runs in the background. The wait ends on success or failure, and after 400 sleeps of
    // 25 ms, about ten seconds, at the latest.
    for (int i = 0; i < 400 && processor.reference.status() != ReferencePlayer::loaded
                    && processor.reference.status() != ReferencePlayer::failed; ++i)
        juce::Thread::sleep (25);
    EXPECT_EQ (processor.reference.status(), ReferencePlayer::loaded);
    // The name tells the two files apart: had the second one replaced the first, it would stand
    // here or the load would have failed.
    EXPECT_EQ (processor.reference.identity().name, "first.wav");
    dir.deleteRecursively();
}

TEST_F (TimerFixture, ChooserOpensAndCloses)
{
    editor->chooseReference();
    ASSERT_NE (editor->chooser, nullptr);
    editor->chooseReference(); // a second press replaces the first chooser
    ASSERT_NE (editor->chooser, nullptr);
    // The chooser still exists at this point, so this also covers destroying the editor while one
    // is open.
    editor.reset();
}
} // namespace
