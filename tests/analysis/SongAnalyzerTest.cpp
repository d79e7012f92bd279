#include "analysis/SongAnalyzer.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

struct StereoSignal
{
    std::vector<float> left, right;
};

/** Builds `seconds` of audio from a per-sample function of time (s) that writes left and right. */
StereoSignal makeSignal (double seconds, const std::function<void (double, float&, float&)>& sample)
{
    const auto frames = (size_t) std::llround (seconds * rate);
    StereoSignal s { std::vector<float> (frames), std::vector<float> (frames) };
    for (size_t i = 0; i < frames; ++i)
        sample ((double) i / rate, s.left[i], s.right[i]);
    return s;
}

SongAnalysis analyse (const StereoSignal& s, bool withSpectrum = false, int blockSize = 512)
{
    SongAnalyzer analyzer;
    analyzer.init (rate, withSpectrum);
    for (size_t start = 0; start < s.left.size(); start += (size_t) blockSize)
    {
        const int count = (int) std::min ((size_t) blockSize, s.left.size() - start);
        analyzer.add (s.left.data() + start, s.right.data() + start, count);
    }
    return analyzer.finish();
}

float sine (double hz, double t) { return (float) std::sin (2.0 * M_PI * hz * t); }

std::vector<double> sortedPercentileReference (std::vector<double> values, double p)
{
    if (values.empty())
        return { 0.0 };
    std::sort (values.begin(), values.end());
    const auto index = std::min (values.size() - 1, (size_t) std::floor (p / 100.0 * (double) (values.size() - 1)));
    return { values[index] };
}
} // namespace

TEST (Percentile, PicksTheFlooredRankOfTheSortedValues)
{
    struct Case { std::vector<double> values; double p; double expected; };
    const Case cases[] = {
        { {}, 50.0, 0.0 },
        { { 5.0 }, 99.9, 5.0 },
        { { 3.0, 1.0, 2.0 }, 0.0, 1.0 },
        { { 3.0, 1.0, 2.0 }, 50.0, 2.0 },
        { { 3.0, 1.0, 2.0 }, 99.9, 2.0 },  // floor (0.999 x 2) = 1: not the maximum
        { { 3.0, 1.0, 2.0 }, 100.0, 3.0 },
        { { 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 }, 95.0, 9.0 },
        { { 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 }, 10.0, 1.0 },
    };
    for (const auto& c : cases)
    {
        auto copy = c.values;
        EXPECT_EQ (percentile (copy, c.p), c.expected) << "n " << c.values.size() << " p " << c.p;
    }

    std::mt19937 rng (99);
    std::normal_distribution<double> dist;
    std::vector<double> values (1001);
    for (auto& v : values)
        v = dist (rng);
    for (double p : { 0.0, 10.0, 50.0, 85.0, 99.9, 100.0 })
    {
        auto copy = values;
        EXPECT_EQ (percentile (copy, p), sortedPercentileReference (values, p)[0]) << "p " << p;
    }
}

TEST (SongAnalyzer, StereoImageAndPeakFiguresOfSines)
{
    struct Case { const char* name; std::function<void (double, float&, float&)> sample; double width; };
    const Case cases[] = {
        { "both channels", [] (double t, float& l, float& r) { l = r = sine (1000.0, t); }, 0.0 },
        { "right inverted", [] (double t, float& l, float& r) { l = sine (1000.0, t); r = -l; }, 100.0 },
        { "left only", [] (double t, float& l, float& r) { l = sine (1000.0, t); r = 0.0f; }, 100.0 * std::sqrt (0.5) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto a = analyse (makeSignal (10.0, c.sample));
        ASSERT_TRUE (a.valid);
        EXPECT_NEAR (a.secs, 10.0, 1e-9);
        EXPECT_NEAR (a.width, c.width, 0.05);
        EXPECT_NEAR (a.asym, 0.0, 0.01);
        EXPECT_NEAR (a.pkSpread, 0.0, 0.01);
        EXPECT_NEAR (a.pump, 0.0, 0.01);
        EXPECT_NEAR (a.lra, 0.0, 0.01);
    }

    // Full-scale sine on both channels: RMS -3.01 dB, peak 0 dB (1 kHz lands on its crest at 48 kHz).
    const auto a = analyse (makeSignal (10.0, [] (double t, float& l, float& r) { l = r = sine (1000.0, t); }));
    EXPECT_NEAR (a.loudRms, 10.0 * std::log10 (0.5), 0.01);
    EXPECT_NEAR (a.crest, 10.0 * std::log10 (2.0), 0.01);
    EXPECT_NEAR (a.peak, 0.0, 0.01);

    // The highest peak is the song's, wherever it lies: one sample at half scale in a sine at a tenth.
    const auto spike = analyse (makeSignal (10.0, [] (double t, float& l, float& r) {
        l = r = 0.1f * sine (1000.0, t);
        if (std::abs (t - 7.3) < 0.5 / 48000.0)
            l = 0.5f;
    }));
    EXPECT_NEAR (spike.peak, 20.0 * std::log10 (0.5), 1e-6);
}

TEST (SongAnalyzer, AsymmetryComparesPositiveAndNegativePeaks)
{
    // Positive half-waves at full scale, negative ones at half scale: 6.02 dB apart.
    const auto a = analyse (makeSignal (5.0, [] (double t, float& l, float& r) {
        const float s = sine (1000.0, t);
        l = r = s > 0.0f ? s : 0.5f * s;
    }));
    ASSERT_TRUE (a.valid);
    EXPECT_NEAR (a.asym, 20.0 * std::log10 (2.0), 0.01);
}

TEST (SongAnalyzer, TooShortOrSilentSongsAreNotValid)
{
    // 0.95 s of sound between two half-second silences: loud, but under 1 s of non-silent blocks.
    const auto shortSong = analyse (makeSignal (1.95, [] (double t, float& l, float& r) {
        l = r = (t >= 0.5 && t < 1.45) ? sine (1000.0, t) : 0.0f;
    }));
    EXPECT_FALSE (shortSong.valid);
    EXPECT_NEAR (shortSong.secs, 1.95, 1e-9);
    EXPECT_GT (shortSong.lufs, -10.0);
    EXPECT_EQ (shortSong.loudRms, -200.0);

    const auto silence = analyse (makeSignal (5.0, [] (double, float& l, float& r) { l = r = 0.0f; }));
    EXPECT_FALSE (silence.valid);
    EXPECT_EQ (silence.lufs, -200.0);
    EXPECT_NEAR (silence.secs, 5.0, 1e-9);

    // Loud enough in blocks but quieter than -69 LUFS.
    const auto quiet = analyse (makeSignal (5.0, [] (double t, float& l, float& r) { l = r = 1e-4f * sine (1000.0, t); }));
    EXPECT_FALSE (quiet.valid);
    EXPECT_LT (quiet.lufs, -69.0);
}

TEST (SongAnalyzer, LoudestPassageWindow)
{
    // Exactly 2000 blocks, half at full scale and half at -6 dB: one window covers everything.
    const auto whole = analyse (makeSignal (20.0, [] (double t, float& l, float& r) {
        l = r = (t < 10.0 ? 1.0f : 0.5f) * sine (1000.0, t);
    }));
    ASSERT_TRUE (whole.valid);
    EXPECT_NEAR (whole.loudRms, 10.0 * std::log10 ((0.5 + 0.125) / 2.0), 0.01);
    // Half the window's peaks are 1, half 0.5: the median is the lower one of the middle pair.
    EXPECT_NEAR (whole.pkSpread, 20.0 * std::log10 (2.0), 0.01);

    // 25 s: a quiet 5 s intro, then 20 s at full scale; the window finds the loud 20 s.
    const auto later = analyse (makeSignal (25.0, [] (double t, float& l, float& r) {
        l = r = (t < 5.0 ? 0.25f : 1.0f) * sine (1000.0, t);
    }));
    ASSERT_TRUE (later.valid);
    EXPECT_NEAR (later.loudRms, 10.0 * std::log10 (0.5), 0.01);
    EXPECT_NEAR (later.crest, 10.0 * std::log10 (2.0), 0.01);
    EXPECT_NEAR (later.pkSpread, 0.0, 0.01);
}

TEST (SongAnalyzer, LoudnessRangeNeedsThreeSecondsAndMeasuresLevelSteps)
{
    const auto step = [] (double t, float& l, float& r) {
        l = r = (t < 10.0 ? 0.1f : (float) std::sqrt (0.1)) * sine (1000.0, t);
    };
    const auto twoLevels = analyse (makeSignal (20.0, step));
    ASSERT_TRUE (twoLevels.valid);
    EXPECT_NEAR (twoLevels.lra, 10.0, 0.01);

    // 299 blocks: no 3-second window fits, so the range stays 0 even though the level steps.
    const auto tooShort = analyse (makeSignal (2.99, [] (double t, float& l, float& r) {
        l = r = (t < 1.5 ? 0.1f : 1.0f) * sine (1000.0, t);
    }));
    ASSERT_TRUE (tooShort.valid);
    EXPECT_EQ (tooShort.lra, 0.0);

    // Constant level with a bass line: no range and no pump.
    const auto steady = analyse (makeSignal (30.0, [] (double t, float& l, float& r) {
        l = r = 0.4f * sine (80.0, t) + 0.2f * sine (5000.0, t);
    }));
    ASSERT_TRUE (steady.valid);
    EXPECT_NEAR (steady.lra, 0.0, 0.01);
    EXPECT_NEAR (steady.pump, 0.0, 0.05);
}

TEST (SongAnalyzer, LoudnessRangeMeetsTheTech3342ToneCasesAndLibebur128)
{
    // 1 kHz stereo sine in 20-s sections at the given levels (dBFS), and the expected range.
    struct Case { std::vector<double> levelsDbfs; double expectedLu; };
    const Case cases[] = {
        { { -20.0, -30.0 }, 10.0 },
        { { -20.0, -15.0 }, 5.0 },
        { { -40.0, -20.0 }, 20.0 },
        { { -50.0, -35.0, -20.0, -35.0, -50.0 }, 15.0 },
    };
    for (const auto& c : cases)
    {
        const auto levels = c.levelsDbfs;
        const auto signal = makeSignal (20.0 * (double) levels.size(), [&levels] (double t, float& l, float& r) {
            const auto section = std::min (levels.size() - 1, (size_t) (t / 20.0));
            l = r = (float) std::pow (10.0, levels[section] / 20.0) * sine (1000.0, t);
        });
        const auto a = analyse (signal);

        ebur128_state* st = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_LRA);
        std::vector<float> interleaved (2 * signal.left.size());
        for (size_t i = 0; i < signal.left.size(); ++i)
        {
            interleaved[2 * i] = signal.left[i];
            interleaved[2 * i + 1] = signal.right[i];
        }
        ebur128_add_frames_float (st, interleaved.data(), signal.left.size());
        double reference = 0.0;
        ebur128_loudness_range (st, &reference);
        ebur128_destroy (&st);

        EXPECT_NEAR (a.lra, c.expectedLu, 1.0) << c.expectedLu;
        EXPECT_NEAR (a.lra, reference, 0.2) << c.expectedLu;
    }
}

TEST (SongAnalyzer, PumpFollowsTheDuckingAfterEachKick)
{
    // A 50 Hz kick every 0.6 s (its 10-ms block energy is phase-independent, so each kick
    // gives one clear local maximum) over a 5 kHz pad ducked by a known amount 20..250 ms
    // after each kick.
    for (double duckDb : { 3.0, 6.0, 10.0 })
    {
        SCOPED_TRACE (duckDb);
        const double duckGain = std::pow (10.0, -duckDb / 20.0);
        const auto a = analyse (makeSignal (12.0, [duckGain] (double t, float& l, float& r) {
            const double sinceKick = std::fmod (t - 0.1 + 0.6, 0.6);
            const bool kickOn = t >= 0.1 && sinceKick < 0.3;
            const double kick = kickOn ? 0.8 * std::exp (-sinceKick / 0.06) * std::sin (2.0 * M_PI * 50.0 * sinceKick) : 0.0;
            double padGain = 1.0;
            if (t >= 0.1)
            {
                // 5-ms ramps in and out of the duck, linear in dB
                const double depth = std::clamp (std::min ((sinceKick - 0.015) / 0.005, (0.255 - sinceKick) / 0.005), 0.0, 1.0);
                padGain = std::pow (duckGain, depth);
            }
            l = r = (float) (kick + 0.2 * padGain * std::sin (2.0 * M_PI * 5000.0 * t));
        }));
        ASSERT_TRUE (a.valid);
        EXPECT_NEAR (a.pump, duckDb, 0.3);
    }
}

TEST (SongAnalyzer, AnyBlockSplitGivesTheSameAnalysis)
{
    std::mt19937 rng (5);
    std::normal_distribution<double> noise;
    const auto s = makeSignal (12.0, [&] (double t, float& l, float& r) {
        const double level = 0.1 + 0.1 * std::sin (2.0 * M_PI * 0.3 * t);
        l = (float) (level * noise (rng));
        r = (float) (0.5 * l + 0.5 * level * noise (rng));
    });

    const auto reference = analyse (s, true, (int) s.left.size());

    SongAnalyzer analyzer;
    analyzer.init (rate, true);
    std::uniform_int_distribution<int> blockSizes (1, 3000);
    for (size_t start = 0; start < s.left.size();)
    {
        const int count = (int) std::min ((size_t) blockSizes (rng), s.left.size() - start);
        analyzer.add (s.left.data() + start, s.right.data() + start, count);
        start += (size_t) count;
    }
    const auto split = analyzer.finish();

    ASSERT_TRUE (reference.valid && reference.hasSpec);
    EXPECT_EQ (split.valid, reference.valid);
    EXPECT_EQ (split.lufs, reference.lufs);
    EXPECT_EQ (split.crest, reference.crest);
    EXPECT_EQ (split.lra, reference.lra);
    EXPECT_EQ (split.pump, reference.pump);
    EXPECT_EQ (split.width, reference.width);
    EXPECT_EQ (split.asym, reference.asym);
    EXPECT_EQ (split.loudRms, reference.loudRms);
    EXPECT_EQ (split.pkSpread, reference.pkSpread);
    EXPECT_EQ (split.secs, reference.secs);
    EXPECT_EQ (split.hasSpec, reference.hasSpec);
    for (int k = 0; k < SongAnalysis::numBands; ++k)
        EXPECT_EQ (split.spec[k], reference.spec[k]) << "band " << k;
}

TEST (SongAnalyzer, SpectrumFramesAreEverySecondFullBuffer)
{
    const auto s = makeSignal (30.0, [] (double t, float& l, float& r) { l = r = 0.5f * sine (1000.0, t); });

    SongAnalyzer analyzer;
    analyzer.init (rate, true);
    analyzer.add (s.left.data(), s.right.data(), (int) s.left.size());
    // 1 + (1440000 - 8192) / 4096 = 350 full buffers, every second one analysed.
    EXPECT_EQ (analyzer.getNumSpectrumFrames(), 175u);
    EXPECT_EQ (analyzer.getNumBlocks(), 3000u);
    EXPECT_TRUE (analyzer.finish().hasSpec);

    const auto withoutSpectrum = analyse (s, false);
    EXPECT_TRUE (withoutSpectrum.valid);
    EXPECT_FALSE (withoutSpectrum.hasSpec);

    // 1.5 s gives 16 full buffers, 8 frames: just enough; 1.2 s gives 13 buffers, 7 frames: too few.
    EXPECT_TRUE (analyse (makeSignal (1.5, [] (double t, float& l, float& r) { l = r = sine (1000.0, t); }), true).hasSpec);
    EXPECT_FALSE (analyse (makeSignal (1.2, [] (double t, float& l, float& r) { l = r = sine (1000.0, t); }), true).hasSpec);
}

TEST (SongAnalyzer, SineLandsInItsBand)
{
    struct Case { double hz; int band; };
    for (const Case c : { Case { 60.0, 0 }, Case { 250.0, 2 }, Case { 1000.0, 4 }, Case { 4000.0, 6 }, Case { 8000.0, 7 } })
    {
        SCOPED_TRACE (c.hz);
        const auto a = analyse (makeSignal (4.0, [c] (double t, float& l, float& r) { l = r = 0.5f * sine (c.hz, t); }), true);
        ASSERT_TRUE (a.hasSpec);
        for (int k = 0; k < SongAnalysis::numBands; ++k)
            if (k != c.band)
                EXPECT_LT (a.spec[k], a.spec[c.band] - 40.0) << "band " << k;
    }

    // White noise: the mean band power of a flat spectrum is equal in every band, so spec is near 0
    // everywhere (bands above 4 kHz average many bins and vary least).
    std::mt19937 rng (3);
    std::normal_distribution<double> noise;
    const auto white = analyse (makeSignal (20.0, [&] (double, float& l, float& r) { l = r = (float) (0.1 * noise (rng)); }), true);
    ASSERT_TRUE (white.hasSpec);
    for (int k = 0; k < SongAnalysis::numBands; ++k)
        EXPECT_NEAR (white.spec[k], 0.0, k == 0 ? 1.0 : 0.5) << "band " << k;
}
