#include "engine/Levels.h"
#include "engine/OutputStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double rate = 48000.0;

struct StereoSignal
{
    std::vector<double> left, right;
};

OutputStage makeStage (OutputStageLayout layout, OutputStageSettings settings)
{
    OutputStage stage;
    stage.prepare (layout);
    stage.applySettings (settings);
    stage.reset();
    return stage;
}

OutputStageSettings ceilingOnly (double ceilingDb)
{
    OutputStageSettings s;
    s.ceilingDb = ceilingDb;
    s.loudnessThresholdLufs = 100.0;
    return s;
}

void run (OutputStage& stage, StereoSignal& s)
{
    for (size_t i = 0; i < s.left.size(); ++i)
        stage.process (s.left[i], s.right[i]);
}

StereoSignal noiseBursts (int length, double peak, unsigned seed)
{
    std::mt19937 random (seed);
    std::normal_distribution<double> normal (0.0, peak / 3.0);
    StereoSignal s;
    for (int i = 0; i < length; ++i)
    {
        const double envelope = ((i / 4000) % 4 == 0) ? 0.05 : 1.0;
        s.left.push_back (envelope * normal (random));
        s.right.push_back (envelope * normal (random));
    }
    return s;
}

/** Kick, bass, hats and a chord: peaks well above the sample level of any one part. */
StereoSignal generatedMix (int length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> uniform (-1.0, 1.0);
    StereoSignal s;
    for (int i = 0; i < length; ++i)
    {
        const double t = i / rate;
        const double beat = std::fmod (t, 0.5);
        const double kick = 0.9 * std::sin (2.0 * pi * (50.0 * beat + 2.0 * (1.0 - std::exp (-beat / 0.02)))) * std::exp (-beat / 0.3);
        const double bass = 0.4 * std::sin (2.0 * pi * 55.0 * t);
        const double hatTime = std::fmod (t, 0.125);
        const double hat = 0.25 * uniform (random) * std::exp (-hatTime / 0.03);
        const double chord = 0.15 * (std::sin (2.0 * pi * 220.0 * t) + std::sin (2.0 * pi * 277.18 * t) + std::sin (2.0 * pi * 329.63 * t));
        s.left.push_back (kick + bass + hat + chord);
        s.right.push_back (kick + bass - 0.5 * hat + 0.8 * chord);
    }
    return s;
}

StereoSignal scaled (StereoSignal s, double gainDb)
{
    const double g = dbToGain (gainDb);
    for (auto& x : s.left) x *= g;
    for (auto& x : s.right) x *= g;
    return s;
}
} // namespace

//==============================================================================
// Default stage, ceil -1, one-sample window: the overshooting sample lands exactly on the limit,
// then the reduction follows max(fast, medium, slow) of three exponentials, computed here in
// closed form (fast 0.3 ms at 48 kHz = 14.4 samples, medium 25 ms at 0.3, slow 300 ms at 0.1).
TEST (SmoothLimiter, OvershootLandsOnTheLimitThenReleasesInThreeStages)
{
    auto stage = makeStage ({}, ceilingOnly (-1.0));
    const double limit = dbToGain (-1.15);

    std::vector<double> out;
    for (int n = 0; n < 30000; ++n)
    {
        double left = (n == 0) ? dbToGain (-0.5) : 0.5, right = 0.0;
        stage.process (left, right);
        out.push_back (left);
        if (n == 6)
        {
            EXPECT_NEAR (stage.getSmoothLimiter().getFastHoldDb(), 0.65, 1e-12);
            EXPECT_NEAR (stage.getSmoothLimiter().getMediumHoldDb(), 0.195, 1e-12);
            EXPECT_NEAR (stage.getSmoothLimiter().getSlowHoldDb(), 0.065, 1e-12);
        }
    }
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ (out[(size_t) n], 0.0);
    EXPECT_NEAR (out[6], limit, 1e-15);
    EXPECT_NEAR (stage.getOutputLimiterMinGain(), dbToGain (-0.65), 1e-12);

    for (const int n : { 1, 2, 5, 10, 17, 20, 100, 431, 1000, 3000, 20000 })
    {
        const double reductionDb = std::max ({ 0.65 * std::exp (-n / 14.4), 0.195 * std::exp (-n / 1200.0),
                                               0.065 * std::exp (-n / 14400.0) });
        EXPECT_NEAR (out[(size_t) (6 + n)], 0.5 * dbToGain (-reductionDb), 1e-12) << n;
    }
    EXPECT_NEAR (-amplitudeToDb (out[7] / 0.5), 0.65 * std::exp (-1.0 / 14.4), 1e-12);
}

// Samples at +-0.8 of a quarter-rate sine at 45 degrees stay below the 0.876 limit, but the
// waveform between them peaks near 1.1: only true-peak detection sees it.
TEST (SmoothLimiter, TruePeakDetectionCatchesInterSamplePeaks)
{
    for (const bool detectTruePeaks : { false, true })
    {
        OutputStageLayout layout;
        layout.truePeakDetection = detectTruePeaks;
        auto stage = makeStage (layout, ceilingOnly (-1.0));
        const double amplitude = 0.8 * std::sqrt (2.0);
        for (int n = 0; n < 4800; ++n)
        {
            double left = amplitude * std::sin (pi * n / 2.0 + pi / 4.0), right = left;
            stage.process (left, right);
        }
        if (detectTruePeaks)
            EXPECT_LT (stage.getOutputLimiterMinGain(), dbToGain (-1.5));
        else
            EXPECT_EQ (stage.getOutputLimiterMinGain(), 1.0);
    }
}

TEST (OutputStage, CeilingAndLevelOffIsASixSampleDelay)
{
    auto stage = makeStage ({}, ceilingOnly (100.0));
    auto signal = noiseBursts (5000, 5.0, 11);
    const auto input = signal;
    run (stage, signal);
    EXPECT_EQ (stage.getLatencySamples(), 6);
    for (size_t i = 0; i < signal.left.size(); ++i)
    {
        ASSERT_EQ (signal.left[i], i >= 6 ? input.left[i - 6] : 0.0) << i;
        ASSERT_EQ (signal.right[i], i >= 6 ? input.right[i - 6] : 0.0) << i;
    }
    EXPECT_EQ (stage.getOutputLimiterMinGain(), 1.0);
    EXPECT_EQ (stage.getLoudnessRideMaxCutDb(), 0.0);
    EXPECT_EQ (stage.getClampLevel(), 1e9);
}

// An impulse must come out exactly where the reported latency says.
TEST (OutputStage, ImpulseLandsAtTheReportedLatency)
{
    struct Case { bool legacy; int window; int expectedLatency; };
    for (const auto& c : { Case { false, 1, 6 }, Case { false, 24, 29 }, Case { true, 1, 23 + 6 + 144 } })
    {
        OutputStageLayout layout;
        layout.legacy = c.legacy;
        layout.smoothLimiterWindow = c.window;
        auto stage = makeStage (layout, ceilingOnly (100.0));
        ASSERT_EQ (stage.getLatencySamples(), c.expectedLatency);

        int peakAt = -1;
        double peak = 0.0;
        for (int n = 0; n < 400; ++n)
        {
            double left = (n == 0) ? 1.0 : 0.0, right = left;
            stage.process (left, right);
            if (std::abs (left) > peak)
            {
                peak = std::abs (left);
                peakAt = n;
            }
        }
        EXPECT_EQ (peakAt, c.expectedLatency) << "legacy " << c.legacy << " window " << c.window;
    }
}

//==============================================================================
TEST (LoudnessRide, CutCurve)
{
    struct Case { double excessLu; double cutDb; };
    for (const auto& c : { Case { 4.0, 2.0 }, Case { 0.0, 0.25 }, Case { -2.0, 0.0 }, Case { 2.0, 1.0 },
                           Case { -1.0, 1.0 / 16.0 }, Case { 10.0, 5.0 }, Case { -30.0, 0.0 } })
        EXPECT_NEAR (LoudnessRide::cutDb (c.excessLu), c.cutDb, 1e-15) << c.excessLu;
}

// A stereo 1 kHz tone whose weighted level (from the closed-form response of the weighting
// sections) sits K LU above lvl -14 settles on the ride's curve.
TEST (LoudnessRide, SettlesTwoToOneAboveTheKnee)
{
    BiquadCoefficients shelf, highPass;
    designHighShelf (shelf, rate, 1500.0, 4.0, 0.7071);
    designHighPass (highPass, rate, 38.0, 0.5);
    const double weighting = shelf.magnitudeAt (1000.0, rate) * highPass.magnitudeAt (1000.0, rate);

    for (const auto& [excess, expectedCut] : { std::pair { 4.0, 2.0 }, std::pair { 0.0, 0.25 }, std::pair { -2.0, 0.0 } })
    {
        LoudnessRide ride;
        ride.prepare (rate);
        ride.setThreshold (-14.0, true);
        // Two channels of a sine with weighted amplitude a sum to a mean square of a^2.
        const double amplitude = dbToGain (excess - 14.0 + 0.691) / weighting;
        for (int n = 0; n < 2 * (int) rate; ++n)
        {
            double left = amplitude * std::sin (2.0 * pi * 1000.0 * n / rate), right = left;
            ride.process (left, right);
        }
        EXPECT_NEAR (ride.getCutDb(), expectedCut, 0.02) << excess;
    }

    LoudnessRide ride;
    ride.setThreshold (-14.0, false);
    EXPECT_FALSE (ride.isEnabled());
    ride.setThreshold (50.0, true);
    EXPECT_FALSE (ride.isEnabled());
}

TEST (OutputStage, RideRunsOnlyInTheDefaultStage)
{
    for (const bool legacy : { false, true })
    {
        OutputStageLayout layout;
        layout.legacy = legacy;
        OutputStageSettings settings = ceilingOnly (-1.0);
        settings.loudnessThresholdLufs = -30.0;
        auto stage = makeStage (layout, settings);
        EXPECT_EQ (stage.getLoudnessRide().isEnabled(), ! legacy);
    }
}

//==============================================================================
TEST (BandSplitClipper, FullBandCurve)
{
    struct Case { double x; double expected; double tolerance; };
    const Case cases[] = {
        { 0.89, 0.89, 0.0 },
        { 0.5, 0.5, 0.0 },
        { 0.95, 0.89 + 0.11 * std::tanh (0.06 / 0.11), 1e-15 },
        { -0.95, -(0.89 + 0.11 * std::tanh (0.06 / 0.11)), 1e-15 },
        { 10.0, 1.0, 1e-15 },
        { -10.0, -1.0, 1e-15 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (BandSplitClipper::clipFullBand (c.x, 1.0, 0.89), c.expected, c.tolerance) << c.x;
    EXPECT_NEAR (BandSplitClipper::clipFullBand (0.95, 1.0, 0.89), 0.9447, 1e-4);

    // Slope 1 at the knee, below 1 past it, and never reaching P.
    const double h = 1e-7;
    EXPECT_NEAR ((BandSplitClipper::clipFullBand (0.89 + h, 1.0, 0.89) - 0.89) / h, 1.0, 1e-6);
    EXPECT_LT (BandSplitClipper::clipFullBand (1.2, 1.0, 0.89), 1.0);
}

// With the low part at 0.9 P only 0.1 P would remain; the floor keeps 0.25 P for the residual,
// and soft clipping starts at 0.89 x 0.25 P = 0.2225 P.
TEST (BandSplitClipper, ResidualKeepsAQuarterOfTheClipLevel)
{
    const double level = 1.2;
    const double low = 0.9 * level;
    struct Case { double residual; double expectedResidual; };
    const Case cases[] = {
        { 0.2225 * level, 0.2225 * level },
        { -0.2225 * level, -0.2225 * level },
        { 0.3 * level, 0.2225 * level + 0.0275 * level * std::tanh ((0.3 - 0.2225) / 0.0275) },
        { -5.0, -0.25 * level },
        { 50.0, 0.25 * level },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (BandSplitClipper::clipResidual (low + c.residual, low, level, 0.89) - low, c.expectedResidual, 1e-12)
            << c.residual;

    // A quiet low part leaves P - |low| for the residual.
    EXPECT_NEAR (BandSplitClipper::clipResidual (0.2 + 50.0, 0.2, 1.0, 0.89) - 0.2, 0.8, 1e-12);
    EXPECT_EQ (BandSplitClipper::clipResidual (0.2 + 0.712, 0.2, 1.0, 0.89), 0.2 + 0.712);
    // The low part is never clipped, even above P.
    EXPECT_NEAR (BandSplitClipper::clipResidual (1.5, 1.5, 1.0, 0.89), 1.5, 0.0);
}

//==============================================================================
// The ceiling holds for loud material: every sample of every configuration is within the clamp,
// and the limiter alone already keeps them at 0.15 dB below the ceiling.
TEST (OutputStage, CeilingHoldsOnLoudMaterial)
{
    struct Config { const char* name; bool legacy; bool truePeak; int window; double lvl; bool fullBandClip; };
    const Config configs[] = {
        { "default", false, false, 1, 100.0, false },
        { "default with ride", false, false, 1, -10.0, false },
        { "default, true peak, 24-sample window", false, true, 24, -14.0, false },
        { "legacy", true, false, 1, 100.0, false },
        { "legacy full-band clip", true, false, 1, 100.0, true },
    };
    const StereoSignal sources[] = { noiseBursts (2 * (int) rate, 1.0, 21), generatedMix (2 * (int) rate, 22) };

    const double clamp = dbToGain (-1.0);
    const double limit = dbToGain (-1.15) * (1.0 + 1e-9);
    for (const auto& config : configs)
        for (const auto& source : sources)
            for (const double pushDb : { 12.0, 24.0 })
            {
                OutputStageLayout layout;
                layout.legacy = config.legacy;
                layout.truePeakDetection = config.truePeak;
                layout.smoothLimiterWindow = config.window;
                OutputStageSettings settings = ceilingOnly (-1.0);
                settings.loudnessThresholdLufs = config.lvl;
                settings.fullBandClip = config.fullBandClip;
                auto stage = makeStage (layout, settings);

                auto signal = scaled (source, pushDb);
                run (stage, signal);
                double peak = 0.0;
                for (size_t i = 0; i < signal.left.size(); ++i)
                    peak = std::max ({ peak, std::abs (signal.left[i]), std::abs (signal.right[i]) });
                EXPECT_LE (peak, clamp) << config.name << " +" << pushDb;
                EXPECT_LE (peak, limit) << config.name << " +" << pushDb;
                EXPECT_GT (peak, dbToGain (-3.0)) << config.name << " +" << pushDb;  // limited, not silenced
            }
}

TEST (OutputStage, ResetAfterHugeInputEqualsFreshStage)
{
    for (const bool legacy : { false, true })
    {
        OutputStageLayout layout;
        layout.legacy = legacy;
        layout.smoothLimiterWindow = 5;
        OutputStageSettings settings = ceilingOnly (-1.0);
        settings.loudnessThresholdLufs = -16.0;
        auto used = makeStage (layout, settings);
        auto fresh = makeStage (layout, settings);

        auto huge = noiseBursts (20000, 1000.0, 31);
        run (used, huge);
        used.reset();
        used.resetMeterValues();

        auto a = generatedMix (20000, 32), b = a;
        run (used, a);
        run (fresh, b);
        EXPECT_EQ (a.left, b.left) << legacy;
        EXPECT_EQ (a.right, b.right) << legacy;
        EXPECT_EQ (used.getOutputLimiterMinGain(), fresh.getOutputLimiterMinGain());
    }
}

// A real song through the default stage: set ZEM_TEST_SONG to raw interleaved float32 stereo
// at 48 kHz (for example decoded from a game-music package). Skipped when unset.
TEST (OutputStage, CeilingHoldsOnARealSong)
{
    const char* path = std::getenv ("ZEM_TEST_SONG");
    if (path == nullptr)
        GTEST_SKIP() << "ZEM_TEST_SONG not set";

    StereoSignal song;
    if (FILE* file = std::fopen (path, "rb"))
    {
        float frame[2];
        while (std::fread (frame, sizeof (float), 2, file) == 2)
        {
            song.left.push_back (frame[0]);
            song.right.push_back (frame[1]);
        }
        std::fclose (file);
    }
    ASSERT_GT (song.left.size(), 48000u);

    for (const double pushDb : { 0.0, 12.0, 24.0 })
    {
        OutputStageSettings settings = ceilingOnly (-1.0);
        settings.loudnessThresholdLufs = -9.0;
        auto stage = makeStage ({}, settings);
        auto signal = scaled (song, pushDb);
        run (stage, signal);
        double peak = 0.0;
        for (size_t i = 0; i < signal.left.size(); ++i)
            peak = std::max ({ peak, std::abs (signal.left[i]), std::abs (signal.right[i]) });
        std::printf ("song +%.0f dB: output peak %.4f dBFS, ride max cut %.2f dB, limiter max reduction %.2f dB\n",
                     pushDb, amplitudeToDb (peak), stage.getLoudnessRideMaxCutDb(), -amplitudeToDb (stage.getOutputLimiterMinGain()));
        EXPECT_LE (peak, dbToGain (-1.15) * (1.0 + 1e-9)) << pushDb;
    }
}
