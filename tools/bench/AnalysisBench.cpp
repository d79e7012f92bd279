/*
 * Times the song analyser, the auto EQ fit and the common meters' true peak on generated 48 kHz
 * material. The mix comes from a fixed seed and is built before the timed loops, so runs are
 * comparable and its cost stays out of the results. Audio reaches the analyser and the meter in
 * blocks, as a stream would. Adding audio and finishing the analysis are measured apart, because
 * the first grows with every block and the second runs once over the gathered statistics.
 */
#include "analysis/CommonMeterTruePeak.h"
#include "analysis/SongAnalyzer.h"
#include "engine/AutoEq.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

/** A loud-ish stereo mix with level changes, kicks and partly correlated channels. */
void makeMix (double seconds, std::vector<float>& left, std::vector<float>& right)
{
    const auto frames = (size_t) (seconds * rate);
    left.resize (frames);
    right.resize (frames);
    std::mt19937 rng (42);
    std::normal_distribution<double> noise;
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = (double) i / rate;
        const double beat = std::fmod (t, 0.5);
        const double kick = 0.6 * std::exp (-beat / 0.05) * std::sin (2.0 * M_PI * 55.0 * beat);
        // Swings between 0.016 and 0.176 over 40 s, so the analysis sees both quiet and loud
        // passages.
        const double level = 0.08 * (1.2 + std::sin (2.0 * M_PI * t / 40.0));
        const double common = level * noise (rng);
        // Each channel adds its own noise at 0.3 of the common level. The noise parts alone
        // correlate by 1 / (1 + 0.09), about 0.92, and the shared kick raises that further.
        left[i] = (float) (kick + common + 0.3 * level * noise (rng));
        right[i] = (float) (kick + common + 0.3 * level * noise (rng));
    }
}

void feed (SongAnalyzer& analyzer, const std::vector<float>& left, const std::vector<float>& right)
{
    constexpr size_t blockSize = 1024;
    for (size_t start = 0; start < left.size(); start += blockSize)
    {
        // The last block may be shorter: 30 s are 1440000 frames, which leave 256 after 1406 full
        // blocks.
        const int count = (int) std::min (blockSize, left.size() - start);
        analyzer.add (left.data() + start, right.data() + start, count);
    }
}
} // namespace

/** Throughput of `add` with the spectrum on; the "xRealTime" counter is seconds of audio per second. */
static void BM_SongAnalyzerAddWithSpectrum (benchmark::State& state)
{
    constexpr double seconds = 30.0;
    std::vector<float> left, right;
    makeMix (seconds, left, right);

    for (auto _ : state)
    {
        // Built inside the loop so that each pass starts empty; construction and init are
        // therefore part of the figure.
        SongAnalyzer analyzer;
        analyzer.init (rate, true);
        feed (analyzer, left, right);
        benchmark::DoNotOptimize (analyzer.getNumBlocks());
    }
    state.counters["xRealTime"] = benchmark::Counter (seconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_SongAnalyzerAddWithSpectrum)->Unit (benchmark::kMillisecond);

/** `finish` on a 10-minute song; also reports the statistics arrays' bytes per 10-ms block. */
static void BM_SongAnalyzerFinishTenMinutes (benchmark::State& state)
{
    std::vector<float> left, right;
    makeMix (600.0, left, right);
    SongAnalyzer filled;
    filled.init (rate, true);
    feed (filled, left, right);

    for (auto _ : state)
    {
        state.PauseTiming();
        // finish runs on a copy, so every iteration meets the same filled state, and the copying
        // is not timed.
        SongAnalyzer analyzer = filled;
        state.ResumeTiming();
        benchmark::DoNotOptimize (analyzer.finish());
    }
    // Read from the analyser that was only filled, never finished, so the figure is the memory
    // held while audio is gathered.
    state.counters["bytesPerBlock"] = (double) filled.getStatisticsMemoryBytes() / (double) filled.getNumBlocks();
    state.counters["blocks"] = (double) filled.getNumBlocks();
}
BENCHMARK (BM_SongAnalyzerFinishTenMinutes)->Unit (benchmark::kMillisecond);

static void BM_FitAutoEq (benchmark::State& state)
{
    double song[autoEqBandCount], reference[autoEqBandCount], gains[autoEqBandCount];
    for (int k = 0; k < autoEqBandCount; ++k)
    {
        // The two curves leave the common target by up to 5 dB and 2 dB in different patterns,
        // which gives the fit a gap that varies from band to band. In band 0 the song sits on the
        // target and the reference 2 dB below it.
        song[k] = bandGridTargetDb[k] + 5.0 * std::sin (k);
        reference[k] = bandGridTargetDb[k] - 2.0 * std::cos (k);
    }
    for (auto _ : state)
    {
        fitAutoEq (gains, song, reference, rate, 0.7, 0.5);
        benchmark::DoNotOptimize (gains);
    }
}
BENCHMARK (BM_FitAutoEq)->Unit (benchmark::kMicrosecond);

/** The common meters' true peak on a limited master (most beats at the ceiling), as the solve's
    measured passes run it; "xRealTime" is seconds of audio per second. */
static void BM_CommonMeterTruePeakLimitedMaster (benchmark::State& state)
{
    constexpr double seconds = 30.0;
    constexpr float ceiling = 0.89f;
    std::vector<float> left, right;
    makeMix (seconds, left, right);
    // Gain and clamp flatten every sample beyond 0.89 / 4, about 0.22 in the mix, so the kicks
    // come out as runs at the ceiling.
    for (auto* channel : { &left, &right })
        for (float& x : *channel)
            x = std::clamp (4.0f * x, -ceiling, ceiling);

    for (auto _ : state)
    {
        // A new meter per pass, since a peak held from the previous pass would change the work
        // being measured.
        CommonMeterTruePeak meter;
        meter.prepare (rate);
        constexpr size_t blockSize = 4096;
        for (size_t start = 0; start < left.size(); start += blockSize)
            meter.process (left.data() + start, right.data() + start, (int) std::min (blockSize, left.size() - start));
        benchmark::DoNotOptimize (meter.peak());
    }
    state.counters["xRealTime"] = benchmark::Counter (seconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_CommonMeterTruePeakLimitedMaster)->Unit (benchmark::kMillisecond);
