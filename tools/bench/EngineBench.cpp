/*
 * Measures how fast a MasteringEngine runs on a synthetic stereo signal, through its live path,
 * its front part alone or its output stage alone. Each benchmark prepares an engine and applies a
 * control set outside the timed loop, then on each iteration sends the whole signal through in
 * fixed blocks. The engine is not rebuilt between iterations, so its state carries on while the
 * audio starts over from the same source.
 */
#include "engine/MasteringEngine.h"

#include "support/EngineControlSets.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

// Throughput of the mastering chain at 48 kHz stereo. Each benchmark reports the real-time
// factor as a counter: seconds of audio processed per second of CPU time.

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    // 94 blocks of 512 make 48128 samples, or 1.0027 s. The signal is a whole number of blocks, so
    // the loops below can pass blockSize each time with no shorter last block.
    constexpr int blocksPerSecond = 94; // about one second of audio per iteration

    struct Programme
    {
        std::vector<float> left, right;

        // The fixed seed gives the same signal on each run. Both channels share the tones, the
        // right at 0.8 of the level, but draw their own noise, so they are neither identical nor
        // fully correlated.
        Programme()
        {
            std::mt19937 random (99);
            std::normal_distribution<double> noise (0.0, 0.1);
            const int length = blockSize * blocksPerSecond;
            for (int n = 0; n < length; ++n)
            {
                const double t = n / sampleRate;
                const double music = 0.5 * std::sin (2.0 * M_PI * 55.0 * t) + 0.3 * std::sin (2.0 * M_PI * 440.0 * t);
                left.push_back ((float) (music + noise (random)));
                right.push_back ((float) (0.8 * music + noise (random)));
            }
        }
    };

    void reportRealTime (benchmark::State& state, int samplesPerIteration)
    {
        // This counter kind multiplies the value by the iteration count and divides by the time:
        // an iteration of 10 ms gives 1.0027 / 0.010, about 100.
        state.counters["xRealTime"] = benchmark::Counter ((double) samplesPerIteration / sampleRate,
                                                          benchmark::Counter::kIsIterationInvariantRate);
    }

    void runLive (benchmark::State& state, const EngineControls& controls)
    {
        MasteringEngine engine;
        engine.prepare (sampleRate);
        engine.applyControls (controls, true);
        engine.reset();
        const Programme source;
        auto left = source.left, right = source.right;
        for (auto _ : state)
        {
            // Processing works in place, so the source is copied back first; otherwise the second
            // iteration would master its own output. The copy is part of the timed work.
            left = source.left;
            right = source.right;
            for (size_t start = 0; start < left.size(); start += blockSize)
                engine.processLiveBlock (left.data() + start, right.data() + start, blockSize);
            benchmark::DoNotOptimize (left.data());
        }
        reportRealTime (state, (int) left.size());
    }
}

static void LiveDefault (benchmark::State& state) { runLive (state, engine_control_sets::defaultResult()); }
static void LiveHeavy (benchmark::State& state) { runLive (state, engine_control_sets::heavy()); }

static void FrontHeavy (benchmark::State& state)
{
    MasteringEngine engine;
    engine.prepare (sampleRate);
    engine.applyControls (engine_control_sets::heavy(), true);
    const Programme source;
    auto left = source.left, right = source.right;
    for (auto _ : state)
    {
        left = source.left;
        right = source.right;
        for (size_t start = 0; start < left.size(); start += blockSize)
            engine.processFront (left.data() + start, right.data() + start, blockSize);
        benchmark::DoNotOptimize (left.data());
    }
    reportRealTime (state, (int) left.size());
}

/** The output stage alone, in blocks as the solver's output passes run it. */
static void OutputBlock (benchmark::State& state)
{
    MasteringEngine engine;
    engine.prepare (sampleRate);
    engine.applyControls (engine_control_sets::heavy(), true);
    const Programme source;
    for (auto _ : state)
    {
        for (size_t start = 0; start < source.left.size(); start += blockSize)
        {
            double l[blockSize], r[blockSize];
            for (int n = 0; n < blockSize; ++n)
            {
                // The stage takes doubles and overwrites them, so each block is built afresh from
                // the source, at twice its level.
                l[n] = 2.0 * source.left[start + (size_t) n];
                r[n] = 2.0 * source.right[start + (size_t) n];
            }
            engine.processOutputBlock (l, r, blockSize);
            benchmark::DoNotOptimize (l);
            benchmark::DoNotOptimize (r);
        }
    }
    reportRealTime (state, (int) source.left.size());
}

BENCHMARK (LiveDefault)->Unit (benchmark::kMillisecond);
BENCHMARK (LiveHeavy)->Unit (benchmark::kMillisecond);
BENCHMARK (FrontHeavy)->Unit (benchmark::kMillisecond);
BENCHMARK (OutputBlock)->Unit (benchmark::kMillisecond);
