#include "analysis/Solver.h"
#include "analysis/SolverDetail.h"
#include "analysis/SolverPasses.h"
#include "analysis/SongAnalyzer.h"
#include "engine/AutoEq.h"
#include "engine/Levels.h"
#include "engine/MasteringEngine.h"
#include "support/TruePeakReference.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace solverdetail;

namespace
{
struct StereoSignal
{
    std::vector<float> left, right;
    double rate = 48000.0;
};

enum class Style
{
    Mix,    // kick, hi-hat noise, bass and a stereo pad: punchy, wide
    Pad     // steady detuned chord: low crest, no transients
};

/** A short generated song, scaled by `gain`; fixed seed. */
StereoSignal makeSong (Style style, double seconds, double rate, double gain, unsigned seed = 7)
{
    constexpr double twoPi = 6.283185307179586;
    const auto frames = (size_t) std::llround (seconds * rate);
    StereoSignal s { std::vector<float> (frames), std::vector<float> (frames), rate };
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> noise (-1.0, 1.0);

    for (size_t i = 0; i < frames; ++i)
    {
        const double t = (double) i / rate;
        double l = 0.0, r = 0.0;

        const double chord = 0.08 * (std::sin (twoPi * 220.0 * t) + std::sin (twoPi * 277.2 * t) + std::sin (twoPi * 329.6 * t));
        const double chordDetuned = 0.08 * (std::sin (twoPi * 220.7 * t) + std::sin (twoPi * 276.5 * t) + std::sin (twoPi * 330.4 * t));
        l += chord;
        r += chordDetuned;

        if (style == Style::Mix)
        {
            const double beat = std::fmod (t, 0.5);
            // Sweeps from 120 Hz down to 50 Hz within a few tens of milliseconds.
            const double kickPhase = 50.0 * beat + 70.0 * 0.03 * (1.0 - std::exp (-beat / 0.03));
            const double kick = 0.9 * std::exp (-beat / 0.12) * std::sin (twoPi * kickPhase);
            const double hatTime = std::fmod (t, 0.25);
            const double hat = 0.25 * std::exp (-hatTime / 0.02) * noise (random);
            const double bass = 0.25 * std::sin (twoPi * 55.0 * t) * (0.6 + 0.4 * std::sin (twoPi * 0.5 * t));
            l += kick + bass + hat * 0.8;
            r += kick + bass + hat;
        }

        s.left[i] = (float) (l * gain);
        s.right[i] = (float) (r * gain);
    }

    return s;
}

/** A recording in a capture store, written the way the audio thread does it. */
std::unique_ptr<CaptureStore> record (const StereoSignal& song)
{
    auto store = std::make_unique<CaptureStore>();
    store->reset (song.rate);
    constexpr int block = 512;
    for (size_t start = 0; start < song.left.size(); start += block)
    {
        const int count = (int) std::min<size_t> (block, song.left.size() - start);
        store->write (song.left.data() + start, song.right.data() + start, count);
        store->topUp (CaptureStore::chunksAheadOnTopUp);
    }
    return store;
}

/** A reference profile as the loader would describe the song. */
SongAnalysis makeReference (const StereoSignal& song)
{
    SongAnalyzer analyzer;
    analyzer.init (song.rate, true);
    analyzer.add (song.left.data(), song.right.data(), (int) song.left.size());
    return analyzer.finish();
}

/** What the solver reads back from the store. */
StereoSignal readBack (const CaptureStore& store)
{
    const auto frames = (size_t) store.getFramesWritten();
    StereoSignal s { std::vector<float> (frames), std::vector<float> (frames), store.getSampleRate() };
    store.read (0, (int) frames, s.left.data(), s.right.data());
    return s;
}

struct ReferenceFigures
{
    double integratedLufs = -200.0;
    double truePeakDb = -200.0;
};

/** libebur128's integrated loudness and true peak of a stereo signal. */
ReferenceFigures measureWithLibebur128 (const StereoSignal& s)
{
    auto* state = ebur128_init (2, (unsigned long) s.rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved (2 * s.left.size());
    for (size_t i = 0; i < s.left.size(); ++i)
    {
        interleaved[2 * i] = s.left[i];
        interleaved[2 * i + 1] = s.right[i];
    }
    ebur128_add_frames_float (state, interleaved.data(), s.left.size());

    ReferenceFigures figures;
    ebur128_loudness_global (state, &figures.integratedLufs);
    double peakLeft = 0.0, peakRight = 0.0;
    ebur128_true_peak (state, 0, &peakLeft);
    ebur128_true_peak (state, 1, &peakRight);
    figures.truePeakDb = amplitudeToDb (std::max (peakLeft, peakRight));
    ebur128_destroy (&state);
    return figures;
}

/** The recording played through a live engine with the result's controls, delay included. */
StereoSignal playMaster (const StereoSignal& recording, const EngineControls& controls)
{
    MasteringEngine engine;
    engine.prepare (recording.rate);
    engine.applyControls (controls, true);
    const auto latency = (size_t) engine.getLatency();

    StereoSignal out = recording;
    out.left.resize (recording.left.size() + latency, 0.0f);
    out.right.resize (recording.right.size() + latency, 0.0f);
    constexpr size_t block = 512;
    for (size_t start = 0; start < out.left.size(); start += block)
        engine.processLiveBlock (out.left.data() + start, out.right.data() + start,
                                 (int) std::min (block, out.left.size() - start));
    return out;
}

double samplePeak (const StereoSignal& s)
{
    double peak = 0.0;
    for (size_t i = 0; i < s.left.size(); ++i)
        peak = std::max ({ peak, (double) std::abs (s.left[i]), (double) std::abs (s.right[i]) });
    return peak;
}

/** The developer switch for the legacy output stage, as the processor would pass it. */
EngineTuning legacyOutputTuning()
{
    EngineTuning tuning;
    tuning.legacyOutput = true;
    return tuning;
}

struct SolveRun
{
    MasterResult result;
    std::vector<double> progress;
};

SolveRun runSolve (const CaptureStore& store, const SolveGoals& goals, const EngineTuning& tuning = {})
{
    SolveRun run;
    std::atomic<bool> abort { false };
    solve (run.result, store, goals, abort, [&run] (double p) { run.progress.push_back (p); }, tuning);
    return run;
}

SolveGoals goalsWithTarget (double target, double density = 7.0)
{
    SolveGoals goals;
    goals.target = target;
    goals.density = density;
    return goals;
}

void expectSameControls (const EngineControls& a, const EngineControls& b)
{
    EXPECT_EQ (a.inGain, b.inGain);
    EXPECT_EQ (a.tone, b.tone);
    for (int band = 0; band < autoEqBandCount; ++band)
        EXPECT_EQ (a.autoEq[band], b.autoEq[band]) << "band " << band;
    EXPECT_EQ (a.width, b.width);
    EXPECT_EQ (a.ai, b.ai);
    EXPECT_EQ (a.thr, b.thr);
    EXPECT_EQ (a.outGain, b.outGain);
    EXPECT_EQ (a.ceil, b.ceil);
    EXPECT_EQ (a.sag, b.sag);
    EXPECT_EQ (a.cm, b.cm);
    EXPECT_EQ (a.noise, b.noise);
    EXPECT_EQ (a.glue, b.glue);
    EXPECT_EQ (a.prot, b.prot);
    EXPECT_EQ (a.asub, b.asub);
    EXPECT_EQ (a.clip, b.clip);
    EXPECT_EQ (a.subN, b.subN);
    EXPECT_EQ (a.lvl, b.lvl);
}

/** One solved mix shared by the tests that only read a result. */
class SolvedMix : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        song = new StereoSignal (makeSong (Style::Mix, 8.0, 44100.0, 0.5));
        store = record (*song).release();
        goals = new SolveGoals (goalsWithTarget (-12.0));
        run = new SolveRun (runSolve (*store, *goals));
    }

    static void TearDownTestSuite()
    {
        delete run;
        delete goals;
        delete store;
        delete song;
    }

    static StereoSignal* song;
    static CaptureStore* store;
    static SolveGoals* goals;
    static SolveRun* run;
};

StereoSignal* SolvedMix::song = nullptr;
CaptureStore* SolvedMix::store = nullptr;
SolveGoals* SolvedMix::goals = nullptr;
SolveRun* SolvedMix::run = nullptr;
} // namespace

//==============================================================================
TEST_F (SolvedMix, DefaultOutputStageLeavesTheChainUnlimitedAndRidesTwoLuAboveTheTarget)
{
    const auto& r = run->result;
    ASSERT_TRUE (r.valid);
    EXPECT_EQ (r.controls.thr, 100.0);
    EXPECT_FALSE (r.controls.clip);
    EXPECT_FALSE (r.controls.asub);
    EXPECT_DOUBLE_EQ (r.controls.lvl, goals->target + 2.0);
    EXPECT_EQ (r.mD, 0.0);
    EXPECT_FALSE (r.autoDrive);
    EXPECT_DOUBLE_EQ (r.controls.inGain, -18.0 - r.aLufs);
    EXPECT_EQ (r.aLufs, r.INM.lufs);
    EXPECT_DOUBLE_EQ (r.mT, goals->target);
    EXPECT_NEAR (r.secs, 8.0, 1e-9);
    EXPECT_TRUE (r.hasSpec);
    for (int band = 0; band < SongAnalysis::numBands; ++band)
        EXPECT_EQ (r.spectrum[band], r.INM.spec[band]);
}

TEST_F (SolvedMix, InputFiguresAgreeWithLibebur128OnTheStoredRecording)
{
    const auto& r = run->result;
    const auto stored = readBack (*store);
    EXPECT_NEAR (r.inLufs, measureWithLibebur128 (stored).integratedLufs, 0.01);
    EXPECT_FLOAT_EQ ((float) r.inPeak, (float) samplePeak (stored));
    EXPECT_LT (r.inMaxSt, amplitudeToDb (r.inPeak));
}

TEST_F (SolvedMix, TheMasterPlayedLiveHasTheReportedLoudnessAndStaysUnderTheCeiling)
{
    const auto& r = run->result;
    ASSERT_TRUE (r.valid);
    EXPECT_LT (std::abs (r.outLufs - goals->target), 0.03);
    EXPECT_FALSE (r.tooLoud);

    const auto master = playMaster (readBack (*store), r.controls);
    const auto figures = measureWithLibebur128 (master);
    EXPECT_NEAR (figures.integratedLufs, r.outLufs, 0.05);
    EXPECT_LE (samplePeak (master), dbToGain (goals->ceiling) * (1.0 + 1e-6));

    // The true peak is under the ceiling by both independent yardsticks, and the solver's own
    // reading is close to the long reconstruction and not below libebur128 (which over-reads
    // this mix's synthetic hats, so the lower of the two is the floor).
    const double referencePeakDb = amplitudeToDb (referenceTruePeak (master.left.data(), master.right.data(), master.left.size()));
    EXPECT_LE (figures.truePeakDb, goals->ceiling);
    EXPECT_LE (referencePeakDb, goals->ceiling);
    EXPECT_NEAR (r.outTp, referencePeakDb, 0.15);
    // A limited master uses the headroom it paid for: its true peak within 0.05 dB of the ceiling.
    ASSERT_GT (r.limGr, 1.0);
    EXPECT_GE (std::max (figures.truePeakDb, referencePeakDb), goals->ceiling - 0.05);
    EXPECT_GE (r.outTp, std::min (figures.truePeakDb, referencePeakDb) - 0.02);
    std::printf ("true peak: solver %.3f, libebur128 %.3f, reconstruction %.3f dBTP\n", r.outTp, figures.truePeakDb,
                 referencePeakDb);
}

TEST_F (SolvedMix, ALimiterMarginLowersTheTruePeakByAboutItselfAtTheSameLoudness)
{
    // No margin is the solve as it always was; a margin starts the limiter that much lower and
    // the output gain is searched again, so the loudness stays on target.
    auto withMargin = [] (double marginDb)
    {
        auto g = *goals;
        g.limiterMarginDb = marginDb;
        return runSolve (*store, g).result;
    };
    const auto& plain = run->result;
    const auto none = withMargin (0.0);
    ASSERT_TRUE (none.valid);
    expectSameControls (none.controls, plain.controls);
    EXPECT_EQ (none.controls.limTrim, plain.controls.limTrim);
    EXPECT_EQ (none.outLufs, plain.outLufs);
    EXPECT_EQ (none.outTp, plain.outTp);

    const auto lowered = withMargin (0.5);
    ASSERT_TRUE (lowered.valid);
    // The limiter sits at least the margin under the ceiling (its own 0.15 dB included).
    EXPECT_GE (lowered.controls.limTrim, 0.5 - SmoothLimiter::ceilingMarginDb);
    EXPECT_LT (std::abs (lowered.outLufs - goals->target), 0.03);
    EXPECT_NEAR (lowered.outTp, plain.outTp - 0.5, 0.15);

    // Measured on the master as played, by the long reconstruction.
    const auto master = playMaster (readBack (*store), lowered.controls);
    const double referencePeakDb = amplitudeToDb (referenceTruePeak (master.left.data(), master.right.data(), master.left.size()));
    EXPECT_LE (referencePeakDb, goals->ceiling - 0.4);
    EXPECT_NEAR (measureWithLibebur128 (master).integratedLufs, goals->target, 0.05);
}

TEST_F (SolvedMix, ProgressRisesFromATenthToOneWithOneValuePerOutputPass)
{
    const auto& p = run->progress;
    ASSERT_GE (p.size(), 7u);
    const std::vector<double> start { 0.1, 0.3, 0.4, 0.5, 0.7 };
    for (size_t i = 0; i < start.size(); ++i)
        EXPECT_DOUBLE_EQ (p[i], start[i]) << i;

    // One value per pass of every output-gain search the receipt runs, rising to 0.94 at most.
    const size_t passes = p.size() - start.size() - 1;
    for (size_t k = 0; k < passes; ++k)
        EXPECT_NEAR (p[start.size() + k], 0.7 + 0.04 * (double) std::min<size_t> (k, 6), 1e-12) << "pass " << k;
    EXPECT_EQ (p.back(), 1.0);
}

TEST_F (SolvedMix, AutoSubGoalNeverChangesASolveOrAQuickUpdate)
{
    SolveGoals withAutoSub = *goals;
    withAutoSub.autoSub = true;

    const auto again = runSolve (*store, withAutoSub);
    ASSERT_TRUE (again.result.valid);
    expectSameControls (again.result.controls, run->result.controls);
    EXPECT_EQ (again.result.outLufs, run->result.outLufs);
    EXPECT_EQ (again.result.outTp, run->result.outTp);
    EXPECT_EQ (again.result.limGr, run->result.limGr);

    const auto quick = quickUpdate (run->result, *goals, withAutoSub, 44100.0);
    const auto quickPlain = quickUpdate (run->result, *goals, *goals, 44100.0);
    expectSameControls (quick.controls, quickPlain.controls);
}

TEST_F (SolvedMix, QuickUpdateWithARaisedTargetShiftsOnlyTheOutputGainAndLoudness)
{
    const auto& previous = run->result;
    SolveGoals louder = *goals;
    louder.target = goals->target + 2.0;

    const auto updated = quickUpdate (previous, *goals, louder, 44100.0);
    EXPECT_DOUBLE_EQ (updated.controls.outGain, previous.controls.outGain + 2.0);
    EXPECT_DOUBLE_EQ (updated.outLufs, previous.outLufs + 2.0);
    EXPECT_DOUBLE_EQ (updated.mT, louder.target);
    EXPECT_DOUBLE_EQ (updated.controls.lvl, louder.target + 2.0);
    EXPECT_EQ (updated.outTp, previous.outTp);
    EXPECT_EQ (updated.limGr, previous.limGr);
    EXPECT_EQ (updated.tooLoud, previous.tooLoud);
    EXPECT_EQ (updated.INM.lufs, previous.INM.lufs);
    EXPECT_EQ (updated.OUTM.crest, previous.OUTM.crest);
    EXPECT_EQ (updated.controls.inGain, previous.controls.inGain);
    // Figures no render measured: predicted, and still so after a further update.
    EXPECT_FALSE (previous.predicted);
    EXPECT_TRUE (updated.predicted);
    EXPECT_TRUE (quickUpdate (updated, louder, louder, 44100.0).predicted);

    // The solve raised the limiter into the margin on its own measurement; a preview of other
    // controls plays with the margin again, unchanged goals keep the measured master.
    ASSERT_LT (previous.controls.limTrim, 0.0);
    EXPECT_EQ (updated.controls.limTrim, 0.0);
    EXPECT_EQ (quickUpdate (previous, *goals, *goals, 44100.0).controls.limTrim, previous.controls.limTrim);

    // The same analysis and tonal goals: the same tone shares and auto EQ as the solve chose.
    EXPECT_EQ (updated.controls.toneLow, previous.controls.toneLow);
    EXPECT_EQ (updated.controls.tonePresence, previous.controls.tonePresence);
    EXPECT_EQ (updated.controls.toneAir, previous.controls.toneAir);
    for (int band = 0; band < autoEqBandCount; ++band)
        EXPECT_EQ (updated.controls.autoEq[band], previous.controls.autoEq[band]) << "band " << band;
}

// With the gain response measured after the solve, a new target alone lands where the response
// says: the master played live measures (by libebur128) the loudness the update reports.
TEST_F (SolvedMix, QuickUpdateByTheMeasuredResponsePlaysTheLoudnessItReports)
{
    SolveMemo memo;
    MasterResult solved;
    std::atomic<bool> abort { false };
    solve (solved, *store, *goals, abort, {}, {}, memo);
    ASSERT_TRUE (solved.valid);
    ASSERT_TRUE (measureGainResponse (solved.response, memo, solved, abort));
    ASSERT_TRUE (solved.response.isUsable());
    EXPECT_EQ (solved.response.baseOutGainDb, solved.controls.outGain);

    const auto recording = readBack (*store);
    for (const double target : { -6.0, -9.0, -12.0, -16.0, -24.0 })
    {
        SCOPED_TRACE (target);
        SolveGoals retargeted = *goals;
        retargeted.target = target;
        const auto updated = quickUpdate (solved, *goals, retargeted, 44100.0);
        if (updated.predicted)
        {
            // Only where the common meters read the limited master over the ceiling (libebur128
            // over-reads this mix's synthetic hats): the solve's receipt must lower the limiter.
            EXPECT_EQ (target, -6.0);
            continue;
        }
        EXPECT_NEAR (updated.outLufs, target, 0.03);
        EXPECT_EQ (updated.response.count, solved.response.count);
        // The ride's threshold moves with the gain, as it did where the response was measured.
        EXPECT_DOUBLE_EQ (updated.controls.lvl - solved.controls.lvl, updated.controls.outGain - solved.controls.outGain);

        const auto master = playMaster (recording, updated.controls);
        const auto figures = measureWithLibebur128 (master);
        EXPECT_NEAR (figures.integratedLufs, updated.outLufs, 0.03);
        EXPECT_LE (figures.truePeakDb, goals->ceiling);
        EXPECT_LE (amplitudeToDb (referenceTruePeak (master.left.data(), master.right.data(), master.left.size())),
                   goals->ceiling + 0.1);
        std::printf ("target %.1f: reports %.3f LUFS %.2f dBTP, limiter %.2f dB; plays %.3f LUFS %.2f dBTP\n", target,
                     updated.outLufs, updated.outTp, updated.limGr, figures.integratedLufs, figures.truePeakDb);
    }

    // Anything more than the target changed: the response no longer holds.
    SolveGoals darker = *goals;
    darker.target = -10.0;
    darker.tone = 0.4;
    const auto toned = quickUpdate (solved, *goals, darker, 44100.0);
    EXPECT_TRUE (toned.predicted);
    EXPECT_EQ (toned.response.count, 0);
    darker.tone = goals->tone;
    EXPECT_TRUE (quickUpdate (toned, darker, darker, 44100.0).predicted) << "and does not come back";
}

TEST_F (SolvedMix, QuickUpdateOfTheToneKeepsLevelsAndRefitsTheSameAutoEq)
{
    const auto& previous = run->result;
    SolveGoals darker = *goals;
    darker.tone = 0.4;

    const auto updated = quickUpdate (previous, *goals, darker, 44100.0);
    EXPECT_EQ (updated.controls.tone, 0.4);
    EXPECT_EQ (updated.controls.outGain, previous.controls.outGain);
    EXPECT_EQ (updated.outLufs, previous.outLufs);
    EXPECT_EQ (updated.mD, previous.mD);
    EXPECT_EQ (updated.autoDrive, previous.autoDrive);
    for (int band = 0; band < autoEqBandCount; ++band)
        EXPECT_EQ (updated.controls.autoEq[band], previous.controls.autoEq[band]) << "band " << band;
}

//==============================================================================
TEST (ChunkHandOver, AMeasuringSideSlowerThanTheStageSeesEveryChunkOnceInOrder)
{
    std::vector<std::pair<uint64_t, float>> seen;
    ChunkHandOver<float> measuring ([&seen] (uint64_t start, const float* left, const float*, int count)
    {
        if (start % 5 == 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        seen.push_back ({ start, left[count - 1] });
    });

    constexpr int chunks = 40;
    for (int k = 0; k < chunks; ++k)
    {
        auto& chunk = measuring.nextSlot();
        chunk.left[9] = (float) k; // the slot is rewritten only once its chunk was measured
        measuring.handOver ((uint64_t) k, 10);
    }
    measuring.finish();

    ASSERT_EQ (seen.size(), (size_t) chunks);
    for (int k = 0; k < chunks; ++k)
        EXPECT_EQ (seen[(size_t) k], std::make_pair ((uint64_t) k, (float) k));
}

TEST (Solver, AFirstOutputPassOnTargetEndsTheSearch)
{
    // A steady pad far below the ceiling: the output stage does nothing, so the first gain is exact.
    const auto store = record (makeSong (Style::Pad, 4.0, 48000.0, 0.3));
    const auto run = runSolve (*store, goalsWithTarget (-20.0));

    ASSERT_TRUE (run.result.valid);
    EXPECT_LT (std::abs (run.result.outLufs + 20.0), 0.03);
    EXPECT_EQ (run.progress, (std::vector<double> { 0.1, 0.3, 0.4, 0.5, 0.7, 0.7, 1.0 }));
    EXPECT_NEAR (run.result.limGr, 0.0, 1e-9);
    // The pass that landed measured the true peak and analysed the master too.
    EXPECT_TRUE (run.result.OUTM.valid);
    EXPECT_NEAR (run.result.OUTM.lufs, run.result.outLufs, 0.05);
}

TEST (Solver, AnUnreachableTargetIsReportedTooLoudAfterSevenPasses)
{
    // No signal held under a -1 dBFS clamp reaches +6 LUFS.
    const auto store = record (makeSong (Style::Mix, 3.5, 48000.0, 0.5));
    SolveGoals goals = goalsWithTarget (6.0);
    goals.ceiling = -1.0;
    const auto run = runSolve (*store, goals);

    ASSERT_TRUE (run.result.valid);
    EXPECT_TRUE (run.result.tooLoud);
    EXPECT_LT (run.result.outLufs, goals.target - 0.3);
    EXPECT_GT (run.result.limGr, 0.0);
    // Every one of the seven passes ran: after measure, analyse, match, peaks and render, the
    // first search reports 0.7 and then 0.74 ... 0.94 (the receipt may search again after it).
    ASSERT_GE (run.progress.size(), 5u + 7u + 1u);
    for (size_t pass = 0; pass < 7; ++pass)
        EXPECT_NEAR (run.progress[5 + pass], 0.7 + 0.04 * (double) pass, 1e-9) << pass;
    EXPECT_EQ (run.progress.back(), 1.0);
}

TEST (Solver, RecordingsShorterThanThreeSecondsOrSilentGiveNoResult)
{
    // The front section is the identity at tone 0, so the recording's level is the front-section loudness.
    struct Case
    {
        const char* name;
        double seconds;
        double lufs;      // -200: digital silence
        bool valid;
    };
    const Case cases[] = {
        { "2.99 s", 2.99, -20.0, false },
        { "3.0 s exactly", 3.0, -20.0, true },
        { "silence", 4.0, -200.0, false },
        { "-69.5 LUFS", 4.0, -69.5, false },
        { "-68.5 LUFS", 4.0, -68.5, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        constexpr double rate = 48000.0;
        auto song = makeSong (Style::Pad, c.seconds, rate, 1.0);
        if (c.lufs < -150.0)
            song = makeSong (Style::Pad, c.seconds, rate, 0.0);
        auto store = record (song);

        // Level the stored recording (16-bit steps add noise at these levels) to the wanted loudness.
        double gain = c.lufs < -150.0 ? 0.0 : 1.0;
        for (int attempt = 0; attempt < 3 && gain > 0.0; ++attempt)
        {
            gain *= dbToGain (c.lufs - measureWithLibebur128 (readBack (*store)).integratedLufs);
            auto scaled = song;
            for (size_t i = 0; i < song.left.size(); ++i)
            {
                scaled.left[i] *= (float) gain;
                scaled.right[i] *= (float) gain;
            }
            store = record (scaled);
        }
        if (c.lufs > -150.0)
            ASSERT_NEAR (measureWithLibebur128 (readBack (*store)).integratedLufs, c.lufs, 0.05);

        SolveGoals goals;
        goals.tone = 0.0;
        const auto run = runSolve (*store, goals);

        EXPECT_EQ (run.result.valid, c.valid);
        EXPECT_DOUBLE_EQ (run.result.secs, (double) store->getFramesWritten() / rate);
        if (! c.valid && c.seconds >= 3.0)
        {
            // Measured so far, then abandoned after the input analysis.
            EXPECT_EQ (run.progress, std::vector<double> { 0.1 });
            EXPECT_EQ (run.result.aLufs, run.result.INM.lufs);
            EXPECT_LT (run.result.aLufs, -69.0);
        }
    }
}

TEST (Solver, AbortAtAnyStageLeavesTheResultInvalidAndReportsNothingMore)
{
    const auto store = record (makeSong (Style::Mix, 3.2, 44100.0, 0.5));
    SolveGoals goals = goalsWithTarget (-10.0);
    goals.refOn = true;
    goals.reference = makeReference (makeSong (Style::Pad, 5.0, 44100.0, 0.4, 3));

    for (double abortAt : { 0.0, 0.1, 0.3, 0.4, 0.5, 0.7 })
    {
        SCOPED_TRACE (abortAt);
        std::atomic<bool> abort { abortAt == 0.0 };
        std::vector<double> progress;
        MasterResult result;
        solve (result, *store, goals, abort, [&] (double p)
        {
            progress.push_back (p);
            if (p == abortAt)
                abort.store (true);
        });

        EXPECT_FALSE (result.valid);
        if (abortAt == 0.0)
            EXPECT_TRUE (progress.empty());
        else
            EXPECT_EQ (progress.back(), abortAt);
    }
}

TEST (Solver, TheWorkBetweenChunksRunsOnTheSolvingThreadAlone)
{
    // The plug-in's between-chunks work (previews, restarts) is not thread-safe: however the
    // solve spreads its passes over threads, only the thread that called it may run that work.
    const auto store = record (makeSong (Style::Mix, 4.0, 48000.0, 0.5));
    const auto solvingThread = std::this_thread::get_id();
    std::atomic<int> calls { 0 }, callsElsewhere { 0 };
    std::atomic<bool> stop { false };
    const SolveInterruption interruption (stop, [&]
    {
        ++calls;
        if (std::this_thread::get_id() != solvingThread)
            ++callsElsewhere;
    });

    MasterResult result;
    solve (result, *store, goalsWithTarget (-14.0), interruption, {});

    ASSERT_TRUE (result.valid);
    EXPECT_GT (calls.load(), 0);
    EXPECT_EQ (callsElsewhere.load(), 0);
}

TEST (Solver, ReferenceMatchingWidensTowardsAWiderReference)
{
    const auto store = record (makeSong (Style::Mix, 4.0, 44100.0, 0.5));
    auto reference = makeSong (Style::Mix, 4.0, 44100.0, 0.5, 11);
    for (size_t i = 0; i < reference.left.size(); ++i) // much wider than the song
    {
        const float mid = 0.5f * (reference.left[i] + reference.right[i]);
        const float side = 0.5f * (reference.left[i] - reference.right[i]);
        reference.left[i] = mid + 4.0f * side;
        reference.right[i] = mid - 4.0f * side;
    }

    SolveGoals goals = goalsWithTarget (-12.0);
    goals.refOn = true;
    goals.match = 1.0;
    goals.reference = makeReference (reference);
    ASSERT_TRUE (goals.reference.valid);

    const auto matched = runSolve (*store, goals);
    ASSERT_TRUE (matched.result.valid);
    EXPECT_GT (matched.result.controls.width, 1.0);
    EXPECT_LE (matched.result.controls.width, 2.0);
    EXPECT_EQ (matched.result.mW, matched.result.controls.width);
    EXPECT_LT (std::abs (matched.result.outLufs - goals.target), 0.03);

    SolveGoals off = goals;
    off.match = 0.0; // match 0 makes the reference inactive
    const auto unmatched = runSolve (*store, off);
    ASSERT_TRUE (unmatched.result.valid);
    EXPECT_EQ (unmatched.result.controls.width, 1.0);
}

TEST (Solver, TheDefaultOutputStageFollowsADenserReferenceWithItsLimiter)
{
    // The default output stage has no internal limiter: a reference's density is followed by
    // lowering the output limiter until the master's peak-to-loudness ratio comes the match's
    // share of the way to the reference's. A reference as sparse as the master, or one whose
    // peak was never measured (saved before it was kept), changes nothing.
    const auto store = record (makeSong (Style::Mix, 4.0, 44100.0, 0.5));
    SolveGoals goals = goalsWithTarget (-12.0);
    goals.refOn = true;
    goals.match = 1.0;
    goals.reference = makeReference (makeSong (Style::Mix, 4.0, 44100.0, 0.9, 11));
    ASSERT_TRUE (goals.reference.valid);
    goals.refDen = false;
    const auto off = runSolve (*store, goals);
    ASSERT_TRUE (off.result.valid);
    const double masterRatio = off.result.OUTM.peak - off.result.OUTM.lufs;

    struct Case { const char* label; double referenceRatioDb; double match; bool trims; };
    const Case cases[] = {
        { "sparser reference", masterRatio + 2.0, 1.0, false },
        { "peak never measured", std::nan (""), 1.0, false },
        { "denser reference, full match", masterRatio - 3.0, 1.0, true },
        { "denser reference, half match", masterRatio - 3.0, 0.5, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        SolveGoals matched = goals;
        matched.refDen = true;
        matched.match = c.match;
        matched.reference.peak = std::isnan (c.referenceRatioDb) ? -200.0 : matched.reference.lufs + c.referenceRatioDb;
        const auto on = runSolve (*store, matched);
        ASSERT_TRUE (on.result.valid);
        EXPECT_EQ (on.result.mD, 0.0);
        EXPECT_EQ (on.result.controls.thr, off.result.controls.thr);
        EXPECT_LT (std::abs (on.result.outLufs - goals.target), 0.03);
        if (! c.trims)
        {
            EXPECT_EQ (on.result.controls.limTrim, off.result.controls.limTrim);
            EXPECT_EQ (on.result.outLufs, off.result.outLufs);
            continue;
        }
        const double aim = masterRatio - 3.0 * c.match;
        EXPECT_GT (on.result.controls.limTrim, off.result.controls.limTrim + 1.0 * c.match);
        EXPECT_NEAR (on.result.OUTM.peak - on.result.OUTM.lufs, aim, 0.3);
        EXPECT_LT (on.result.outTp, off.result.outTp - 1.0 * c.match);
    }
}

TEST (Solver, LegacyOutputStageKeepsTheAutomaticDensityAndLimitsInsideTheChain)
{
    const EngineTuning legacy = legacyOutputTuning();

    enum class Density
    {
        capped,         // auto drive holds: density 0
        raisedToGoal,   // the output limiter worked too hard: raised step by step back to the goal
        matched         // the reference sets it; no auto drive
    };
    struct Case
    {
        const char* name;
        Style style;
        double target;
        Density density;
    };
    const Case cases[] = {
        { "steady pad", Style::Pad, -9.0, Density::capped },
        { "loud pad", Style::Pad, -4.0, Density::raisedToGoal },
        { "mix matched to a reference", Style::Mix, -9.0, Density::matched },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto store = record (makeSong (c.style, 3.5, 48000.0, 0.5));
        SolveGoals goals = goalsWithTarget (c.target, 7.0);
        if (c.density == Density::matched)
        {
            goals.refOn = true;
            goals.match = 0.5;
            goals.reference = makeReference (makeSong (Style::Mix, 5.0, 48000.0, 0.5, 5));
        }

        const auto run = runSolve (*store, goals, legacy);
        const auto& r = run.result;
        ASSERT_TRUE (r.valid);
        EXPECT_EQ (r.controls.lvl, 100.0);
        if (r.mD > 0.05)
            EXPECT_NEAR (r.controls.thr, r.pkRef - r.mD, 1e-12);
        else
            EXPECT_EQ (r.controls.thr, 100.0);
        EXPECT_EQ (r.tooLoud, r.outLufs < goals.target - 0.3 || r.limGr > 8.0);

        // Every render reports 0.7 and then 0.7 again after its first output pass.
        const auto renders = std::count (run.progress.begin(), run.progress.end(), 0.7) / 2;
        switch (c.density)
        {
            case Density::capped:
                EXPECT_EQ (r.mD, 0.0);
                EXPECT_TRUE (r.autoDrive);
                EXPECT_EQ (renders, 1);
                break;
            case Density::raisedToGoal:
                ASSERT_TRUE (decideAutoDrive (r.INM, goals).autoDrive);
                EXPECT_EQ (r.mD, goals.density);
                EXPECT_FALSE (r.autoDrive);
                EXPECT_GT (renders, 1);
                break;
            case Density::matched:
                EXPECT_FALSE (r.autoDrive);
                break;
        }
    }
}

//==============================================================================
TEST (EvaluateCandidate, BringsTheExcerptToTheTargetAndStopsWhenAborted)
{
    const auto song = makeSong (Style::Mix, 5.0, 48000.0, 0.5);
    EngineControls controls;
    controls.clip = false;
    controls.lvl = 100.0;
    std::atomic<bool> abort { false };

    const auto analysis = evaluateCandidate (song.left.data(), song.right.data(), (int) song.left.size(), 48000.0,
                                             3.0, -16.0, controls, abort);
    ASSERT_TRUE (analysis.valid);
    EXPECT_NEAR (analysis.lufs, -16.0, 0.3); // the first 4096 frames are left out of the analysis
    EXPECT_FALSE (analysis.hasSpec);

    // Density squeezes the crest.
    const auto denser = evaluateCandidate (song.left.data(), song.right.data(), (int) song.left.size(), 48000.0,
                                           10.0, -16.0, controls, abort);
    ASSERT_TRUE (denser.valid);
    EXPECT_LT (denser.crest, analysis.crest - 1.0);

    abort.store (true);
    const auto aborted = evaluateCandidate (song.left.data(), song.right.data(), (int) song.left.size(), 48000.0,
                                            3.0, -16.0, controls, abort);
    EXPECT_FALSE (aborted.valid);
}

//==============================================================================
TEST (SolverRules, AutoDriveCapsDensitySoTheLoudestPassageFitsUnderTheCeiling)
{
    SongAnalysis input;
    input.valid = true;
    input.lufs = -20.0;
    input.loudRms = -18.0;   // 2 dB above the loudness
    input.crest = 14.0;
    input.pkSpread = 0.0;    // no spread measured: glue untouched

    struct Case
    {
        const char* name;
        double crest, pkSpread;
        bool glue, referenceWithDensity;
        double density, glueAmount;
        bool autoDrive;
    };
    const Case cases[] = {
        // excess = 14 - (-1 - (2 - 14)) - 3 = 0
        { "crest fits with 3 dB to spare", 14.0, 0.0, false, false, 0.0, 0.0, true },
        { "2 dB of crest do not fit", 16.0, 0.0, false, false, 2.0, 0.0, true },
        { "cap within 0.1 dB of the goal", 20.95, 0.0, false, false, 7.0, 0.0, false },
        { "cap above the goal", 25.0, 0.0, false, false, 7.0, 0.0, false },
        { "reference sets the density", 14.0, 0.0, false, true, 7.0, 0.0, false },
        { "spread 8.5: full glue", 25.0, 8.5, true, false, 7.0, 0.5, false },
        { "spread 7: glue x 0.65", 25.0, 7.0, true, false, 7.0, 0.5 * 0.65, false },
        { "spread 2: glue x 0.3", 25.0, 2.0, true, false, 7.0, 0.5 * 0.30000000000000004, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SongAnalysis song = input;
        song.crest = c.crest;
        song.pkSpread = c.pkSpread;
        SolveGoals goals = goalsWithTarget (-14.0, 7.0);
        goals.ceiling = -1.0;
        goals.glue = c.glue;
        if (c.referenceWithDensity)
        {
            goals.refOn = true;
            goals.reference.valid = true;
        }

        const auto decision = decideAutoDrive (song, goals);
        EXPECT_NEAR (decision.density, c.density, 1e-12);
        EXPECT_DOUBLE_EQ (decision.glueAmount, c.glueAmount);
        EXPECT_EQ (decision.autoDrive, c.autoDrive);
    }

    SongAnalysis unmeasured = input;
    unmeasured.loudRms = -200.0;
    EXPECT_FALSE (decideAutoDrive (unmeasured, goalsWithTarget (-14.0)).autoDrive);
}

TEST (SolverRules, WidthMatchingMovesTheSideToMidRatioTowardsTheReference)
{
    struct Case
    {
        double candidate, reference, goal, match, expected;
    };
    const double ratio4030 = std::sqrt ((0.16 / 0.84) / (0.09 / 0.91));
    const Case cases[] = {
        { 30.0, 60.0, 1.0, 1.0, 2.0 },                              // 2.385 limited to 2
        { 30.0, 40.0, 1.0, 0.5, 1.0 + (ratio4030 - 1.0) * 0.5 },
        { 80.0, 20.0, 1.0, 1.0, 0.4 },                              // 0.153 limited to 0.4
        { 60.0, 30.0, 1.0, 1.0, 1.0 / std::sqrt ((0.36 / 0.64) / (0.09 / 0.91)) },
        { 99.0, 99.0, 1.2, 1.0, 1.2 },                              // both limited to 95 %
        { 1.0, 60.0, 1.0, 1.0, 1.0 },                               // candidate mono: keep the goal
        { 30.0, 0.5, 0.8, 1.0, 0.8 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (matchedWidth (c.candidate, c.reference, c.goal, c.match), c.expected, 1e-12)
            << c.candidate << " % to " << c.reference << " %";
}

TEST (SolverRules, PumpMatchingSetsGlueFromThePumpDifference)
{
    SongAnalysis candidate, reference;
    candidate.pump = 2.0;
    candidate.crest = 10.0;
    reference.pump = 6.0;

    reference.crest = 13.9;      // below the candidate's crest + 4
    EXPECT_DOUBLE_EQ (matchedGlue (candidate, reference, 0.0, 0.5), 0.5);   // g = 2.5 limited to 1
    reference.pump = 2.4;
    EXPECT_DOUBLE_EQ (matchedGlue (candidate, reference, 0.5, 1.0), 0.7);
    reference.pump = 0.0;
    EXPECT_DOUBLE_EQ (matchedGlue (candidate, reference, 0.5, 0.5), 0.25);  // g = -0.5 limited to 0

    reference.crest = 14.0;      // a reference much more dynamic: glue stays
    EXPECT_DOUBLE_EQ (matchedGlue (candidate, reference, 0.5, 1.0), 0.5);
}

TEST (SolverRules, TheExcerptStartsAtTheFirstLoudestWindow)
{
    struct Case
    {
        std::vector<double> energies;
        size_t window, expected;
    };
    const Case cases[] = {
        { { 1, 5, 5, 1 }, 2, 1 },
        { { 3, 3, 3, 3 }, 2, 0 },           // ties: the first window
        { { 1, 2, 3, 9 }, 2, 2 },           // the last window counts
        { { 1, 2 }, 3, 0 },                 // fewer blocks than one window
        { { 4, 1, 1, 1, 1, 4 }, 1, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (loudestWindowStart (c.energies, c.window), c.expected);
}

TEST (SolverRules, OutputGainFollowsTheSecantWithinLimits)
{
    struct Case
    {
        const char* name;
        double gain, out;
        bool hasPrevious;
        double previousGain, previousOut, expected;
    };
    const Case cases[] = {
        { "first pass: slope 1", 4.0, -15.0, false, 0.0, 0.0, 5.0 },
        { "secant slope 0.5", 5.0, -14.5, true, 4.0, -15.0, 6.0 },
        { "slope limited to 1", 5.0, -13.0, true, 4.0, -15.0, 4.0 },
        { "slope limited to 0.08, rise to 12 dB", 5.0, -14.99, true, 4.0, -15.0, 17.0 },
        { "gains too close: slope 1", 4.0005, -14.5, true, 4.0, -15.0, 4.5005 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (nextOutputGain (c.gain, c.out, c.hasPrevious, c.previousGain, c.previousOut, -14.0), c.expected, 1e-9)
            << c.name;
}

TEST (SolverRules, TooLoudMeansMoreThanThreeTenthsBelowTheTarget)
{
    EXPECT_FALSE (targetOutOfReach (-14.3, -14.0));
    EXPECT_TRUE (targetOutOfReach (-14.31, -14.0));
    EXPECT_FALSE (targetOutOfReach (-13.0, -14.0));
    EXPECT_EQ (internalThreshold (-3.0, 0.05), 100.0);
    EXPECT_DOUBLE_EQ (internalThreshold (-3.0, 0.06), -3.06);
}

TEST (QuickUpdate, LegacyOutputKeepsThePreviousDensityChoiceWhenOnlyTheToneChanges)
{
    const EngineTuning legacy = legacyOutputTuning();

    MasterResult previous;
    previous.valid = true;
    previous.INM.valid = true;
    previous.INM.lufs = -20.0;
    previous.INM.loudRms = -18.0;
    previous.INM.crest = 14.0;       // auto drive would pick 0 dB for these goals
    previous.pkRef = -3.0;
    previous.mD = 3.5;
    previous.autoDrive = true;
    previous.mT = -14.0;
    previous.outLufs = -14.01;
    previous.controls.outGain = 5.0;
    previous.controls.lvl = 100.0;
    previous.controls.clip = true;

    SolveGoals before = goalsWithTarget (-14.0, 7.0);
    SolveGoals toneOnly = before;
    toneOnly.tone = 0.5;
    const auto kept = quickUpdate (previous, before, toneOnly, 48000.0, legacy);
    EXPECT_EQ (kept.mD, 3.5);
    EXPECT_TRUE (kept.autoDrive);
    EXPECT_DOUBLE_EQ (kept.controls.thr, -6.5);
    EXPECT_EQ (kept.controls.outGain, 5.0);
    EXPECT_TRUE (kept.controls.clip);
    EXPECT_EQ (kept.controls.lvl, 100.0);

    SolveGoals newCeiling = before;
    newCeiling.ceiling = -2.0;       // excess = 14 - (-2 - (2 - 14)) - 3 = 1
    const auto redriven = quickUpdate (previous, before, newCeiling, 48000.0, legacy);
    EXPECT_DOUBLE_EQ (redriven.mD, 1.0);
    EXPECT_TRUE (redriven.autoDrive);
    EXPECT_DOUBLE_EQ (redriven.controls.thr, -4.0);
    EXPECT_EQ (redriven.controls.ceil, -2.0);
}

TEST (QuickUpdate, ActiveReferenceReusesTheMatchedValues)
{
    MasterResult previous;
    previous.mD = 4.0;
    previous.mG = 0.8;
    previous.mW = 1.4;
    previous.mT = -14.0;

    SolveGoals goals;
    goals.refOn = true;
    goals.reference.valid = true;
    goals.refPhase = true;
    goals.match = 0.5;
    goals.width = 1.1;

    const auto updated = quickUpdate (previous, goals, goals, 48000.0);
    EXPECT_EQ (updated.controls.width, 1.4);
    EXPECT_EQ (updated.controls.glue, 0.8);
    EXPECT_EQ (updated.mG, 0.8);
    EXPECT_EQ (updated.mW, 1.4);
    EXPECT_TRUE (updated.controls.prot);
    EXPECT_TRUE (updated.mP);
    EXPECT_EQ (updated.mD, 0.0);      // the default output stage needs no density
    EXPECT_EQ (updated.controls.thr, 100.0);

    goals.refWid = false;
    goals.match = 0.4;                 // too weak for phase rotation
    const auto ownWidth = quickUpdate (previous, goals, goals, 48000.0);
    EXPECT_EQ (ownWidth.controls.width, 1.1);
    EXPECT_FALSE (ownWidth.controls.prot);
}

// TONE lifts each region only as far as the song's own balance lacks it, and gives way to a
// matched reference; TONE 0 leaves the auto EQ exactly as the plain fit of the analysis.
TEST (QuickUpdate, ToneLiftsOnlyWhereTheSongLacksThem)
{
    struct Case
    {
        const char* label;
        double lowOffsetDb, topOffsetDb;   // the analysed balance above the target, bands 0-1 and 6-9
        double toneLow, toneAir;
    };
    // Real masters lie a few dB either side of the target by their own style: only what a
    // region lacks beyond that tolerance (and beyond the balance's lean as a whole) is lifted.
    const Case cases[] = {
        { "on the target: nothing lacks", 0.0, 0.0, 0.0, 0.0 },
        { "within the tolerance below: nothing lacks", -0.9 * targetToleranceDb, -0.9 * targetToleranceDb, 0.0, 0.0 },
        { "bright: no more air", 0.0, 10.0, 0.0, 0.0 },
        { "bass-heavy: no more low end", 10.0, 0.0, 0.0, 0.0 },
        { "dull and thin: the whole lift", -30.0, -30.0, 1.0, 1.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        MasterResult previous;
        previous.hasSpec = true;
        for (int k = 0; k < autoEqBandCount; ++k)
            previous.spectrum[k] = bandGridTargetDb[k] + (k < 2 ? c.lowOffsetDb : k >= 6 ? c.topOffsetDb : 0.0);
        SolveGoals goals;
        goals.tone = 1.0;
        goals.autoEq = 0.6;
        SolveGoals analysed = goals;   // the balance was heard without the curve: it is the song's own
        analysed.tone = 0.0;
        const auto updated = quickUpdate (previous, analysed, goals, 48000.0);
        EXPECT_EQ (updated.controls.tone, 1.0);
        EXPECT_NEAR (updated.controls.toneLow, c.toneLow, 1e-9);
        EXPECT_NEAR (updated.controls.toneAir, c.toneAir, 1e-9);

        // Where the lift goes, the whole bank (curve and auto EQ) lifts less than the plain fit
        // under the whole curve would.
        double plain[autoEqBandCount];
        fitAutoEq (plain, previous.spectrum, nullptr, 48000.0, goals.autoEq, 0.0);
        EngineControls before = updated.controls;
        before.toneLow = before.tonePresence = before.toneAir = 1.0;
        std::copy (std::begin (plain), std::end (plain), before.autoEq);
        auto bankDb = [] (const EngineControls& controls, double hz)
        {
            MasteringEngine engine;
            engine.prepare (48000.0);
            engine.applyControls (controls, true);
            double db = 0.0;
            for (int i = 0; i < engine.getActiveToneSlotCount(); ++i)
                db += 20.0 * std::log10 (engine.getToneSlotDesign (engine.getActiveToneSlot (i)).magnitudeAt (hz, 48000.0));
            return db;
        };
        if (c.toneAir == 0.0)
            EXPECT_LT (bankDb (updated.controls, 14000.0), bankDb (before, 14000.0) - 1.0);
        if (c.toneLow == 0.0)
            EXPECT_LT (bankDb (updated.controls, 60.0), bankDb (before, 60.0) - 1.0);

        // TONE 0: no curve, and the auto EQ is the plain fit exactly.
        SolveGoals flat = goals;
        flat.tone = 0.0;
        const auto untoned = quickUpdate (previous, flat, flat, 48000.0);
        EXPECT_EQ (untoned.controls.tone, 0.0);
        for (int k = 0; k < autoEqBandCount; ++k)
            EXPECT_EQ (untoned.controls.autoEq[k], plain[k]) << k;
    }

    // A matched balance takes the curve's place by the match.
    MasterResult previous;
    previous.hasSpec = true;
    std::copy (std::begin (bandGridTargetDb), std::end (bandGridTargetDb), previous.spectrum);
    SolveGoals goals;
    goals.refOn = true;
    goals.reference.valid = true;
    goals.reference.hasSpec = true;
    std::copy (std::begin (bandGridTargetDb), std::end (bandGridTargetDb), goals.reference.spec);
    for (double match : { 0.7, 1.0 })
    {
        goals.match = match;
        EXPECT_NEAR (quickUpdate (previous, goals, goals, 48000.0).controls.tone, 1.0 - match, 1e-12) << match;
    }
}
