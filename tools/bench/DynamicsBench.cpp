// Speed of the dynamics and output stages, reported as multiples of real time for 48 kHz stereo.
#include "engine/AutoSub.h"
#include "engine/Character.h"
#include "engine/GlueCompressor.h"
#include "engine/InternalDynamics.h"
#include "engine/OutputStage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
constexpr double baseRate = 48000.0;
// Twice the base rate, 96 kHz; the internal-rate runs below feed two samples per base-rate frame
// to match.
constexpr double internalRate = 2.0 * baseRate;
constexpr int bufferFrames = 48000;

/** One second of loud, limiter-busy material: a decaying kick, bass and noise. */
struct LoudMaterial
{
    std::vector<double> left, right;

    // Kick and bass are the same in both channels and only the noise differs. The kick restarts
    // every half second, so the buffer holds two, and the sum can reach about 3.3, well over full
    // scale, which keeps the limiters working.
    LoudMaterial()
    {
        std::mt19937 random (7);
        std::uniform_real_distribution<double> uniform (-1.0, 1.0);
        for (int i = 0; i < bufferFrames; ++i)
        {
            const double t = i / baseRate;
            const double beat = std::fmod (t, 0.5);
            const double kick = 2.0 * std::sin (2.0 * M_PI * 55.0 * beat) * std::exp (-beat / 0.2);
            const double bass = 0.8 * std::sin (2.0 * M_PI * 41.0 * t);
            left.push_back (kick + bass + 0.5 * uniform (random));
            right.push_back (kick + bass + 0.5 * uniform (random));
        }
    }
};

// Built on the first call and shared by all benchmarks. The runners fetch it before their timed
// loop, so building it is never measured.
const LoudMaterial& material()
{
    static const LoudMaterial m;
    return m;
}

/** Reports base-rate frames processed per second as a multiple of real time. */
void reportRealTime (benchmark::State& state, int64_t baseFrames)
{
    state.SetItemsProcessed (baseFrames);
    state.counters["xRealTime"] = benchmark::Counter ((double) baseFrames / baseRate, benchmark::Counter::kIsRate);
}

// Runs a stage that takes one stereo sample per base-rate frame. The stage is not reset between
// iterations, so after the first second it works from a settled state rather than from silence.
template <typename Stage>
void runBaseRate (benchmark::State& state, Stage& stage)
{
    const auto& m = material();
    int64_t frames = 0;
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int i = 0; i < bufferFrames; ++i)
        {
            // process changes its arguments in place, so it gets local copies and the shared
            // material stays intact for the next run.
            double left = m.left[(size_t) i], right = m.right[(size_t) i];
            stage.process (left, right);
            sum += left + right;
        }
        // The sum depends on every output sample, which keeps the compiler from dropping the
        // processing.
        benchmark::DoNotOptimize (sum);
        frames += bufferFrames;
    }
    reportRealTime (state, frames);
}

/** Internal-rate stages see two samples per base-rate frame. */
template <typename Stage>
void runInternalRate (benchmark::State& state, Stage& stage)
{
    const auto& m = material();
    int64_t frames = 0;
    for (auto _ : state)
    {
        double sum = 0.0;
        for (int i = 0; i < bufferFrames; ++i)
            for (int half = 0; half < 2; ++half)
            {
                // Both halves use the same input sample, a plain hold instead of real
                // oversampling, which is enough for timing and adds no filter cost.
                double left = m.left[(size_t) i], right = m.right[(size_t) i];
                stage.process (left, right);
                sum += left + right;
            }
        benchmark::DoNotOptimize (sum);
        // Counts base-rate frames although process ran twice as often, so the factor compares
        // directly with the base-rate stages.
        frames += bufferFrames;
    }
    reportRealTime (state, frames);
}

// The level argument becomes the loudness threshold; the ceiling is -1 dB for both layouts, so the
// two output benchmarks differ only in layout and threshold.
OutputStage makeOutputStage (bool legacy, double lvl)
{
    OutputStageLayout layout;
    layout.baseRateHz = baseRate;
    layout.legacy = legacy;
    OutputStage stage;
    stage.prepare (layout);
    OutputStageSettings settings;
    settings.ceilingDb = -1.0;
    settings.loudnessThresholdLufs = lvl;
    stage.applySettings (settings);
    return stage;
}

// The two flags travel by different calls: multiband is fixed in prepare, while the soft
// compressor is requested through the settings. Everything else is equal, so the three benchmarks
// built on this differ only by their flags.
InternalDynamics makeDynamics (bool multiband, bool soft)
{
    InternalDynamics dynamics;
    dynamics.prepare (internalRate, 192, 288, 960, 288, 150.0, multiband);
    InternalDynamicsSettings settings;
    settings.thresholdDb = -8.0;
    settings.softCompressorRequested = soft;
    dynamics.applySettings (settings);
    return dynamics;
}
} // namespace

static void DefaultOutputStageRideOn (benchmark::State& state)
{
    auto stage = makeOutputStage (false, -12.0);
    runBaseRate (state, stage);
}
BENCHMARK (DefaultOutputStageRideOn);

static void LegacyOutputStage (benchmark::State& state)
{
    // A threshold of 100 LUFS is far above any loudness this material can reach, unlike the -12
    // used for the default stage.
    auto stage = makeOutputStage (true, 100.0);
    runBaseRate (state, stage);
}
BENCHMARK (LegacyOutputStage);

static void FullBandInternalLimiter (benchmark::State& state)
{
    auto dynamics = makeDynamics (false, false);
    runInternalRate (state, dynamics);
}
BENCHMARK (FullBandInternalLimiter);

static void TwoBandInternalLimiter (benchmark::State& state)
{
    // Differs from the full-band run only in the multiband flag, so the gap between the two
    // figures is the price of the second band.
    auto dynamics = makeDynamics (true, false);
    runInternalRate (state, dynamics);
}
BENCHMARK (TwoBandInternalLimiter);

static void SoftCompressor (benchmark::State& state)
{
    auto dynamics = makeDynamics (false, true);
    runInternalRate (state, dynamics);
}
BENCHMARK (SoftCompressor);

static void Glue (benchmark::State& state)
{
    GlueCompressor glue;
    glue.prepare (internalRate);
    glue.setAmount (0.5);
    runInternalRate (state, glue);
}
BENCHMARK (Glue);

static void AutoSubThreeBands (benchmark::State& state)
{
    AutoSub sub;
    sub.prepare (baseRate);
    const double hz[3] = { 40.0, 60.0, 90.0 };
    const double thr[3] = { -20.0, -20.0, -20.0 };
    // The count of 3 must match the length of both arrays, which hold one frequency and one
    // threshold per band.
    sub.setBands (true, 3, hz, thr);
    runBaseRate (state, sub);
}
BENCHMARK (AutoSubThreeBands);

/** Each character mode over internal-rate blocks, as the engine runs it. */
static void Character (benchmark::State& state)
{
    constexpr int blockSize = 1024;
    CharacterBlock character;
    character.prepare (internalRate, 38);
    character.setMode ((int) state.range (0));
    const auto& m = material();
    std::vector<double> left (2 * bufferFrames), right (2 * bufferFrames);
    int64_t frames = 0;
    for (auto _ : state)
    {
        // The blocks are processed in place, so the input is refilled each time; otherwise a
        // second pass would colour its own output again. Index i / 2 repeats each sample: 0 and 1
        // read sample 0, 2 and 3 read sample 1. The refill is part of the measured time.
        for (size_t i = 0; i < left.size(); ++i)
        {
            left[i] = m.left[i / 2];
            right[i] = m.right[i / 2];
        }
        // 96000 samples make 93 blocks of 1024 and a last one of 768, hence the minimum.
        for (size_t start = 0; start < left.size(); start += blockSize)
            character.processBlock (left.data() + start, right.data() + start,
                                    (int) std::min (left.size() - start, (size_t) blockSize));
        benchmark::DoNotOptimize (left.data());
        benchmark::DoNotOptimize (right.data());
        frames += bufferFrames;
    }
    reportRealTime (state, frames);
}
// Registers one run for each integer from the first mode to the last, both included; range (0)
// hands it to setMode.
BENCHMARK (Character)->DenseRange (characterTape, characterVinyl);
