/*
 * Runs real solves on the processor's worker thread and checks when they start, are previewed,
 * restarted or dropped, and whether the rendered master agrees with its report. The usual path is
 * a recorded take, a solve requested by pressMaster, a parameter change or OfflineMastering, then
 * a pending result that becomes live when processBlock takes it. The test thread plays the audio
 * thread by calling processBlock itself, so a result stays pending until a test hands it over.
 * Tests about due times replace the worker's clock with a number they set, while the others poll
 * in real time.
 */
#include "plugin/OfflineMastering.h"
#include "plugin/PluginProcessor.h"

#include "support/AllocationCounter.h"
#include "support/TestSongs.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cstring>

namespace
{
// A failed ASSERT returns from this helper only, so the calling test runs on after the failure is
// recorded.
void recordSeconds (ZIDevevoVodidavad& p, double seconds, double rate = 48000.0)
{
    ASSERT_TRUE (OfflineMastering::record (p, makeTestMix (rate, seconds, TestMix::dynamic), rate));
}

// Returns as soon as the condition holds, and checks once more after the deadline. With
// EXPECT_FALSE around it, it watches for the whole timeout that something does not happen.
bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (juce::Time::getMillisecondCounter() < end)
    {
        if (condition())
            return true;
        juce::Thread::sleep (1);
    }
    return condition();
}

// Measures loudness with an independent library, so the processor's figures are not checked
// against its own meter. libebur128 takes interleaved frames: frame 3 goes to indices 6 (left) and
// 7 (right).
double integratedByLibebur128 (const juce::AudioBuffer<float>& audio, double rate)
{
    ebur128_state* st = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_I);
    std::vector<float> interleaved (2 * (size_t) audio.getNumSamples());
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        interleaved[2 * (size_t) i] = audio.getSample (0, i);
        interleaved[2 * (size_t) i + 1] = audio.getSample (1, i);
    }
    ebur128_add_frames_float (st, interleaved.data(), (size_t) audio.getNumSamples());
    double lufs = -200.0;
    ebur128_loudness_global (st, &lufs);
    ebur128_destroy (&st);
    return lufs;
}
} // namespace

TEST (Worker, MasterNeedsThreeSecondsOfRecording)
{
    // The lengths lie on both sides of the limit: 2.99 s at 48 kHz is 143520 frames and is
    // refused, 3 s is 144000 and is accepted.
    const std::pair<double, bool> cases[] = { { 2.99, false }, { 3.0, true } };
    for (const auto& [seconds, solves] : cases)
    {
        ZIDevevoVodidavad p;
        recordSeconds (p, seconds);
        ASSERT_EQ (p.capture.getFramesWritten(), (uint64_t) (seconds * 48000.0));
        EXPECT_EQ (p.pressMaster(), solves) << seconds;
        if (solves)
        {
            EXPECT_TRUE (waitFor ([&p] { return p.mode.load() == Mastered; }, 20000)) << seconds;
            // No block is processed after the solve, so nothing has taken the result yet.
            EXPECT_TRUE (p.worker.hasPendingResult());
        }
        else
        {
            EXPECT_EQ (p.mode.load(), Recording);
        }
    }
}

TEST (Worker, ARequestInMasteredPublishesThePreviewBeforeTheSolverStarts)
{
    ZIDevevoVodidavad p;
    recordSeconds (p, 40.0);
    ASSERT_TRUE (OfflineMastering::solve (p).valid);
    // The audio thread takes the result and the engine becomes ready.
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
    ASSERT_TRUE (p.worker.hasLiveResult());
    ASSERT_FALSE (p.worker.hasPendingResult());

    // The first solve's loudness, made for the default target. The +3 expected below rests on that
    // default being -14: moving it to -11 raises the output by 3.
    const float before = p.meters.resultOutLufs.load();
    auto* target = p.parameters.getParameter ("target");
    target->setValueNotifyingHost (target->convertTo0to1 (-11.0f));

    bool previewDuringSolve = false;
    // Both flags must be seen in one poll. The preview cannot slip away between polls, as no block
    // is processed to take it.
    ASSERT_TRUE (waitFor ([&] {
        if (p.worker.isSolving() && p.worker.hasPendingResult())
            previewDuringSolve = true;
        return previewDuringSolve;
    }, 5000));
    EXPECT_NEAR (p.meters.resultOutLufs.load(), before + 3.0f, 1e-3);   // the preview re-targets without rendering
    EXPECT_TRUE (waitFor ([&p] { return ! p.worker.isSolving() && ! p.worker.isSolveRequested(); }, 30000));
    // The full solve has replaced the preview by now; its figure is held to the target itself,
    // with a wider tolerance than the preview's plain shift.
    EXPECT_NEAR (p.meters.resultOutLufs.load(), -11.0f, 0.1f);
}

namespace
{
/** A processor with a master playing, the result handed over to the audio thread. */
void masterAndHandOver (ZIDevevoVodidavad& p, double seconds)
{
    recordSeconds (p, seconds);
    ASSERT_TRUE (OfflineMastering::solve (p).valid);
    juce::AudioBuffer<float> block (2, 512);
    // Silence is enough: the call to processBlock makes the handover, not the audio in it.
    block.clear();
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
    ASSERT_TRUE (p.worker.hasLiveResult());
}

// Empties the pending slot, so that a result seen there afterwards must be a newer one.
void handOver (ZIDevevoVodidavad& p)
{
    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    juce::MidiBuffer midi;
    p.processBlock (block, midi);
}

// Takes the value in the parameter's own units, such as -11 for the target, and converts it to the
// 0..1 that setValueNotifyingHost expects.
void setParameter (ZIDevevoVodidavad& p, const char* id, float value)
{
    auto* parameter = p.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}
} // namespace

TEST (Worker, AChangeDuringAStaleSolveIsPreviewedBeforeTheSolveGoesOn)
{
    ZIDevevoVodidavad p;
    masterAndHandOver (p, 90.0);
    std::atomic<uint32_t> now { 1000 };
    p.worker.clock = [&now] { return now.load(); };   // frozen: later requests never fall due

    // A delay of 0 is due at once even on the stopped clock. The target change below is due 250 ms
    // later, at 1250, a time this clock does not reach.
    p.requestSolve (0);
    ASSERT_TRUE (waitFor ([&p] { return p.worker.isSolving() && p.meters.solveProgress.load() >= 0.3f; }, 20000));
    // Takes the preview this request published before solving, so the next pending result can only
    // come from the target change.
    handOver (p);
    ASSERT_FALSE (p.worker.hasPendingResult());
    const auto finished = p.worker.finishedSolves();
    const float before = p.meters.resultOutLufs.load();

    setParameter (p, "target", -11.0f);
    ASSERT_TRUE (waitFor ([&p] { return p.worker.hasPendingResult(); }, 5000));
    EXPECT_TRUE (p.worker.isSolving()) << "the stale solve is still running";
    // An unchanged count shows that the pending result is a preview and not the end of the running
    // solve.
    EXPECT_EQ (p.worker.finishedSolves(), finished);
    EXPECT_NEAR (p.meters.resultOutLufs.load(), before + 3.0f, 1e-3);
    EXPECT_GE (p.meters.solveProgress.load(), 0.3f) << "the preview leaves the progress alone";

    // Not due, so not restarted: the stale solve finishes, brought to the newest goals.
    ASSERT_TRUE (waitFor ([&p, finished] { return p.worker.finishedSolves() > finished; }, 30000));
    ASSERT_TRUE (waitFor ([&p] { return ! p.worker.isSolving(); }, 5000));
    // The solve began with the old target, yet its result must meet the one set while it ran.
    EXPECT_NEAR (p.meters.resultOutLufs.load(), -11.0f, 0.1f);
}

TEST (Worker, ADueChangeRestartsTheSolveOnceAndSteadyAutomationStillGetsFullSolves)
{
    ZIDevevoVodidavad p;
    masterAndHandOver (p, 60.0);
    const auto finished = p.worker.finishedSolves();

    // A change every 100 ms: previews keep coming, and a full solve still ends.
    int previews = 0;
    float tone = 100.0f;
    const auto start = juce::Time::getMillisecondCounter();
    // Ends after two more full solves, or after 60 s so that a worker that keeps restarting fails
    // the test instead of hanging it. The unsigned subtraction stays right if the counter wraps.
    while (p.worker.finishedSolves() < finished + 2 && juce::Time::getMillisecondCounter() - start < 60000)
    {
        // Steps by 1 up to 120 and then jumps to 80, so each pass sets a value different from the
        // last and is a real change.
        tone = tone >= 120.0f ? 80.0f : tone + 1.0f;
        setParameter (p, "tone", tone);
        juce::Thread::sleep (100);
        // Handing over each preview frees the slot; otherwise one untouched result would be
        // counted again on every pass.
        if (p.worker.hasPendingResult())
        {
            ++previews;
            handOver (p);
        }
    }
    EXPECT_GE (p.worker.finishedSolves(), finished + 2);
    EXPECT_GT (previews, 10);
    std::printf ("%d previews, %u full solves in %u ms of automation\n", previews, p.worker.finishedSolves() - finished,
                 juce::Time::getMillisecondCounter() - start);
}

TEST (Worker, RecordDropsAResultWaitingForHandOver)
{
    ZIDevevoVodidavad p;
    // The result is offered by hand and the mode set directly, so the test needs neither a take
    // nor a solve.
    MasterResult r;
    r.valid = true;
    p.worker.offerResult (r);
    p.mode = Mastered;
    p.pressRecord();
    EXPECT_FALSE (p.worker.hasPendingResult());

    // The saved state must have no RESULT either, or a reopened project would bring back the
    // master that REC dropped.
    juce::MemoryBlock state;
    p.getStateInformation (state);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getChildByName ("RESULT"), nullptr);
}

TEST (Worker, ARestoreKeepsItsMasterThoughItsControlsDifferFromThoseItWasSolvedFor)
{
    // A playing master, then a project whose TARGET reads -11 while its master was made for
    // -14: the restore's own parameter changes must neither preview nor solve over it.
    ZIDevevoVodidavad p;
    masterAndHandOver (p, 10.0);
    juce::MemoryBlock saved;
    p.getStateInformation (saved);
    auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (xml, nullptr);
    // Only the control is edited. The RESULT element keeps the figures of the master solved
    // before, so the two now disagree.
    for (auto* param : xml->getChildWithTagNameIterator ("PARAM"))
        if (param->getStringAttribute ("id") == "target")
            param->setAttribute ("value", -11.0);
    const double restoredOutLufs = xml->getChildByName ("RESULT")->getDoubleAttribute ("outLufs");
    juce::MemoryBlock project;
    juce::AudioProcessor::copyXmlToBinary (*xml, project);

    p.setStateInformation (project.getData(), (int) project.getSize());
    juce::Thread::sleep (300);   // fifteen ticks of the worker
    EXPECT_FALSE (p.worker.isSolveRequested());
    EXPECT_FALSE (p.worker.isSolving());
    // A preview or a solve for -11 would have moved both figures by about 3, far beyond these
    // tolerances.
    EXPECT_NEAR (p.worker.newestResult().outLufs, restoredOutLufs, 1e-9);
    EXPECT_NEAR (p.meters.resultOutLufs.load(), restoredOutLufs, 1e-3);
}

TEST (Worker, RecordDuringASolveDropsTheResult)
{
    ZIDevevoVodidavad p;
    recordSeconds (p, 60.0);
    ASSERT_TRUE (p.pressMaster());
    ASSERT_TRUE (waitFor ([&p] { return p.worker.isSolving(); }, 5000));
    p.pressRecord();
    EXPECT_TRUE (waitFor ([&p] { return ! p.worker.isSolving(); }, 2000));
    // About three worker ticks, so that a result published late by the stopped solve would show up
    // in the checks below.
    juce::Thread::sleep (60);
    EXPECT_EQ (p.mode.load(), Recording);
    EXPECT_FALSE (p.worker.hasPendingResult());
    EXPECT_FALSE (p.worker.hasLiveResult());
}

TEST (Worker, DestroyingTheProcessorMidSolveReturnsPromptly)
{
    // Held by pointer so that the test chooses the moment of destruction and can time it.
    auto p = std::make_unique<ZIDevevoVodidavad>();
    recordSeconds (*p, 180.0);
    ASSERT_TRUE (p->pressMaster());
    // Wait for the full render (progress 0.5 .. 0.7).
    ASSERT_TRUE (waitFor ([&p] { return p->meters.solveProgress.load() >= 0.5f; }, 30000));
    const auto start = juce::Time::getMillisecondCounterHiRes();
    p.reset();
    // The destructor has to break off the running render; waiting for a take of 180 s to be solved
    // could take far longer.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 1000.0);
}

TEST (Worker, TwoChangesAHundredMillisecondsApartMakeOneSolveDueAfterTheSecond)
{
    ZIDevevoVodidavad p;
    std::atomic<uint32_t> now { 5000 };
    p.worker.clock = [&now] { return now.load(); };
    recordSeconds (p, 5.0);
    ASSERT_TRUE (p.pressMaster());
    ASSERT_TRUE (waitFor ([&p] { return p.mode.load() == Mastered; }, 20000));

    auto* density = p.parameters.getParameter ("density");
    density->setValueNotifyingHost (density->convertTo0to1 (5.0f));
    now += 100;
    density->setValueNotifyingHost (density->convertTo0to1 (6.0f));
    // The first change, at 5000, was due at 5250. The second, at 5100, moves that to 5100 + 250 =
    // 5350, so one request remains with the later time.
    EXPECT_EQ (p.worker.dueTime(), 5350);

    // One millisecond early the request must still wait; at exactly 5350 it must be taken, so the
    // due time itself counts as due.
    now = 5349;
    juce::Thread::sleep (100);                // several worker ticks
    EXPECT_TRUE (p.worker.isSolveRequested());    // not due yet
    now = 5350;
    EXPECT_TRUE (waitFor ([&p] { return ! p.worker.isSolveRequested(); }, 2000));
}

TEST (Worker, AnOfflineRecordingThatCannotBeMadeSaysWhyWithoutWaiting)
{
    const double rate = 8000.0;
    // 90 s at 8 kHz is 720000 frames; the error text below gives this length as 2 minutes.
    const auto song = makeTestMix (rate, 90.0, TestMix::dynamic);
    {
        ZIDevevoVodidavad p;
        juce::String error;
        const auto started = juce::Time::getMillisecondCounterHiRes();
        // Stays in force until the end of this block, so the short form of record fails too, while
        // the recording at the end of the test gets its memory.
        LargeNothrowAllocationsFail noMemory (100000);   // a 10-s chunk at 8 kHz takes 320 KB
        EXPECT_EQ (OfflineMastering::record (p, song, rate, error), OfflineMastering::Recorded::failed);
        EXPECT_EQ (error, "not enough memory to record 2 minutes");
        EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 5000.0);
        EXPECT_TRUE (p.capture.allocationFailed());
        EXPECT_FALSE (OfflineMastering::record (p, song, rate)) << "the short form says false";
    }
    // Rates whose chunks would be shorter than a block, or whose length overflows an int.
    for (const double absurd : { 5.0, 7999.0, 768001.0, 2.2e8, 1.0e9 })
    {
        SCOPED_TRACE (absurd);
        ZIDevevoVodidavad p;
        juce::String error;
        EXPECT_EQ (OfflineMastering::record (p, makeTestMix (rate, 1.0, TestMix::dynamic), absurd, error),
                   OfflineMastering::Recorded::failed);
        EXPECT_TRUE (error.contains ("8000..768000 Hz")) << error;
    }
    // A fresh processor with memory available records the same song whole, at 8000 Hz, the lowest
    // rate accepted.
    ZIDevevoVodidavad p;
    juce::String error;
    EXPECT_EQ (OfflineMastering::record (p, song, rate, error), OfflineMastering::Recorded::whole) << error;
    EXPECT_EQ (p.capture.getFramesWritten(), (uint64_t) song.getNumSamples());
}

TEST (Worker, ARestoreAsTheSolveFallsDueStopsItBeforeItStarts)
{
    ZIDevevoVodidavad p;
    recordSeconds (p, 5.0);
    MasterResult restored;
    restored.valid = true;

    // The worker asks the clock whether the request is due; the restore comes right then, after
    // the check and before the solve would start.
    std::atomic<bool> armed { false };
    p.worker.clock = [&] {
        // The test thread may read this clock as well. It was not started by juce::Thread, so
        // getCurrentThread() is null there and only the worker sets off the restore; exchange
        // makes that happen once.
        if (juce::Thread::getCurrentThread() != nullptr && armed.exchange (false))
            p.worker.restoreResult (restored, {});
        return 0u;
    };
    armed = true;
    ASSERT_TRUE (p.pressMaster());
    ASSERT_TRUE (waitFor ([&armed] { return ! armed.load(); }, 2000));
    EXPECT_FALSE (waitFor ([&p] { return p.worker.isSolving(); }, 500)) << "a stale solve ran";
    // Catches a solve so short that it began and ended between two polls.
    EXPECT_EQ (p.worker.finishedSolves(), 0u);
}

TEST (Worker, DueTimesCompareAcrossTheClockWrap)
{
    ZIDevevoVodidavad p;
    // 256 ms before the 32-bit counter wraps.
    std::atomic<uint32_t> now { 0xFFFFFF00u };
    p.worker.clock = [&now] { return now.load(); };
    p.mode = Mastered;
    // 0xFFFFFF00 + 250 is 0xFFFFFFFA. The later clock value 0x100 is numerically smaller yet 262
    // ms past it, so a plain comparison would never find the request due; the wrapped difference
    // must be used.
    p.requestSolve (250);                     // due after the wrap
    juce::Thread::sleep (60);
    EXPECT_TRUE (p.worker.isSolveRequested());
    now = 0x00000100u;
    EXPECT_TRUE (waitFor ([&p] { return ! p.worker.isSolveRequested(); }, 2000));
}

TEST (Worker, OutputMeteringOffLeavesTheMasterAsItIsAndTheMetersUnmeasured)
{
    const double rate = 48000.0;
    const auto song = makeTestMix (rate, 10.0, TestMix::dynamic);
    juce::AudioBuffer<float> masters[2];
    for (const bool metering : { true, false })
    {
        ZIDevevoVodidavad p;
        p.setOutputMetering (metering);
        ASSERT_TRUE (OfflineMastering::record (p, song, rate));
        ASSERT_TRUE (OfflineMastering::solve (p).valid);
        // The bool is the index: the unmetered master goes to 0, the metered one to 1.
        masters[metering] = OfflineMastering::render (p, song);
        // Checks both ways: with metering on the meter must have risen above -199, with it off it
        // must not have.
        EXPECT_EQ (metering, p.meters.truePeakDb.load() > -199.0f);
        EXPECT_EQ (metering, p.meters.integratedLufs.load() > -199.0f);
    }

    // An assert, because memcmp below reads the first master's length from both buffers.
    ASSERT_EQ (masters[0].getNumSamples(), masters[1].getNumSamples());
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (0, std::memcmp (masters[0].getReadPointer (ch), masters[1].getReadPointer (ch),
                                   sizeof (float) * (size_t) masters[0].getNumSamples()));
}

//==============================================================================
struct EndToEndCase
{
    // Also becomes the suffix of the test's name, so it must be unique and use only letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    TestMix mix;
    double rate;
    float target;
    float ceiling;
};

class EndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

TEST_P (EndToEnd, TheWrittenMasterHoldsWhatTheReportSays)
{
    const auto& c = GetParam();
    const auto song = makeTestMix (c.rate, 30.0, c.mix);

    ZIDevevoVodidavad p;
    auto set = [&p] (const char* id, float v) {
        auto* param = p.parameters.getParameter (id);
        param->setValueNotifyingHost (param->convertTo0to1 (v));
    };
    set ("target", c.target);
    set ("ceiling", c.ceiling);

    ASSERT_TRUE (OfflineMastering::record (p, song, c.rate));
    const auto result = OfflineMastering::solve (p);
    ASSERT_TRUE (result.valid);
    const auto master = OfflineMastering::render (p, song);

    const double measured = integratedByLibebur128 (master, c.rate);
    EXPECT_NEAR (measured, result.outLufs, 0.05) << c.name;
    // A mix may fall short of its target, and is then held only to its report. Where the report is
    // within 0.03 of the target, adding the 0.05 allowed above gives 0.08, inside the 0.1 checked
    // here.
    if (std::abs (result.outLufs - c.target) < 0.03)
        EXPECT_NEAR (measured, c.target, 0.1) << c.name;

    // Decibels to linear gain: -1 dB gives about 0.891 and -0.3 dB about 0.966. getMagnitude then
    // compares the highest sample of both channels, not the peak between samples.
    const float ceiling = std::pow (10.0f, c.ceiling / 20.0f);
    EXPECT_LE (master.getMagnitude (0, master.getNumSamples()), ceiling) << c.name;
}

INSTANTIATE_TEST_SUITE_P (GeneratedMixes, EndToEnd,
                          ::testing::Values (EndToEndCase { "dynamic48", TestMix::dynamic, 48000.0, -14.0f, -1.0f },
                                             EndToEndCase { "quiet44", TestMix::quiet, 44100.0, -14.0f, -1.0f },
                                             EndToEndCase { "clipped48", TestMix::loudClipped, 48000.0, -9.0f, -0.3f },
                                             EndToEndCase { "dynamic44loud", TestMix::dynamic, 44100.0, -8.0f, -1.0f }),
                          [] (const auto& info) { return std::string (info.param.name); });
