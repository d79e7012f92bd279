// Throughput of the per-sample blocks on 48 kHz stereo. The "x_realtime" counter is the
// number of seconds of 48 kHz stereo audio processed per second of wall time.

#include "analysis/LoudnessMeter.h"
#include "engine/Biquad.h"
#include "engine/Oversampler2x.h"
#include "engine/TruePeakInterpolator.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
constexpr double benchRate = 48000.0;
constexpr size_t benchFrames = 48000; // one second per iteration

// Uniform samples with a fixed seed, so runs are comparable. The benchmarks ask for two values per
// frame and read them as interleaved stereo, with left at 2n and right at 2n + 1.
std::vector<float> noise (size_t samples, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
    std::vector<float> signal (samples);
    for (auto& s : signal)
        s = sample (random);
    return signal;
}

void reportRealtime (benchmark::State& state)
{
    // One iteration is one second of audio, so iterations per second is already the real-time
    // factor: 10 ms per iteration gives 100. This holds only while benchFrames equals benchRate.
    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations(), benchmark::Counter::kIsRate);
    // An item is a stereo frame, not a single channel's sample.
    state.SetItemsProcessed ((int64_t) (state.iterations() * (int64_t) benchFrames));
}

void loudnessMeterAddSample (benchmark::State& state)
{
    const auto input = noise (2 * benchFrames, 1);
    // Created once outside the loop, so its setup is not timed and its state runs on through the
    // iterations.
    LoudnessMeter meter;
    meter.init (benchRate);
    for (auto _ : state)
    {
        for (size_t n = 0; n < benchFrames; ++n)
            meter.addSample (input[2 * n], input[2 * n + 1]);
        benchmark::DoNotOptimize (meter.momentary);
    }
    reportRealtime (state);
}
BENCHMARK (loudnessMeterAddSample)->Unit (benchmark::kMillisecond);

void oversamplerUpDown (benchmark::State& state)
{
    const auto input = noise (2 * benchFrames, 2);
    Oversampler2x oversampler;
    double sink = 0.0;
    for (auto _ : state)
    {
        // Blocks of 128, as the engine runs it.
        constexpr size_t block = 128;
        // 48000 / 128 is exactly 375 blocks. With a benchFrames that 128 does not divide, this
        // condition would leave out the tail while reportRealtime still counted it.
        for (size_t start = 0; start + block <= benchFrames; start += block)
        {
            double left[block], right[block], internalLeft[2 * block], internalRight[2 * block];
            for (size_t n = 0; n < block; ++n)
            {
                left[n] = input[2 * (start + n)];
                right[n] = input[2 * (start + n) + 1];
            }
            // Twice the rate means two internal samples per input sample, hence the buffers of 2 *
            // block. The downsampler then writes over left and right, which is why they are
            // refilled for each block.
            oversampler.upsample (left, right, internalLeft, internalRight, (int) block);
            oversampler.downsample (internalLeft, internalRight, left, right, (int) block);
            sink += left[block - 1] + right[block - 1];
        }
        benchmark::DoNotOptimize (sink);
    }
    reportRealtime (state);
}
BENCHMARK (oversamplerUpDown)->Unit (benchmark::kMillisecond);

/** The estimator in the output stage's chunks of 128, every estimate kept. */
void truePeakEstimate (benchmark::State& state)
{
    const auto input = noise (2 * benchFrames, 3);
    std::vector<double> left (benchFrames), right (benchFrames), peaks (benchFrames);
    // The channels are split before timing starts, so the loop measures the estimator alone.
    for (size_t n = 0; n < benchFrames; ++n)
    {
        left[n] = input[2 * n];
        right[n] = input[2 * n + 1];
    }
    TruePeakInterpolator estimator;
    for (auto _ : state)
    {
        for (size_t start = 0; start < benchFrames; start += 128)
        {
            const int count = (int) std::min<size_t> (128, benchFrames - start);
            estimator.process (left.data() + start, right.data() + start, peaks.data() + start, count);
        }
        benchmark::DoNotOptimize (peaks.data());
    }
    reportRealtime (state);
}
BENCHMARK (truePeakEstimate)->Unit (benchmark::kMillisecond);

void biquadSectionStereo (benchmark::State& state)
{
    const auto input = noise (2 * benchFrames, 4);
    // One design serves both channels, but each needs its own section because a biquad remembers
    // past samples of its signal.
    BiquadSection left, right;
    designPeak (left, benchRate, 1000.0, 3.0, 0.7);
    right.setCoefficients (left);
    double sink = 0.0;
    for (auto _ : state)
    {
        for (size_t n = 0; n < benchFrames; ++n)
            sink += left.process (input[2 * n]) + right.process (input[2 * n + 1]);
        benchmark::DoNotOptimize (sink);
    }
    reportRealtime (state);
}
BENCHMARK (biquadSectionStereo)->Unit (benchmark::kMillisecond);
} // namespace
