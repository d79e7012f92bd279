#include "engine/Levels.h"
#include "engine/OutputStage.h"
#include "support/TruePeakReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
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

/** True peak (dB) of s from sample `from` on, by the independent reconstruction. The stretch is
    tapered in and out over 5 ms first: a cut mid-signal is a step, and a step rings. */
double truePeakFromDb (const StereoSignal& s, size_t from)
{
    std::vector<double> left (s.left.begin() + (long) from, s.left.end());
    std::vector<double> right (s.right.begin() + (long) from, s.right.end());
    const size_t n = left.size(), taper = std::min (n / 2, (size_t) (0.005 * rate));
    for (size_t i = 0; i < taper; ++i)
    {
        const double g = 0.5 - 0.5 * std::cos (pi * (double) i / (double) taper);
        left[i] *= g;
        right[i] *= g;
        left[n - 1 - i] *= g;
        right[n - 1 - i] *= g;
    }
    return amplitudeToDb (referenceTruePeak (left.data(), right.data(), n));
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
// The limiter alone, ceil -1, one-sample window and no hold (so no delay), the detector fed the
// sample peak: the overshooting sample lands exactly on the limit, then the reduction follows
// max(fast, medium, slow) of three exponentials, computed here in closed form (fast 0.3 ms at
// 48 kHz = 14.4 samples, medium 25 ms at 0.3, slow 300 ms at 0.1).
TEST (SmoothLimiter, OvershootLandsOnTheLimitThenReleasesInThreeStages)
{
    SmoothLimiter limiter;
    limiter.configure (1, 0, rate, 0.0003, 0.3);
    limiter.setCeiling (-1.0);
    ASSERT_EQ (limiter.getLookAhead(), 0);
    const double limit = dbToGain (-1.15);

    std::vector<double> out;
    for (int n = 0; n < 30000; ++n)
    {
        double left = (n == 0) ? dbToGain (-0.5) : 0.5, right = 0.0;
        limiter.process (left, right, 0.0);
        out.push_back (left);
        if (n == 0)
        {
            EXPECT_NEAR (limiter.getFastHoldDb(), 0.65, 1e-12);
            EXPECT_NEAR (limiter.getMediumHoldDb(), 0.195, 1e-12);
            EXPECT_NEAR (limiter.getSlowHoldDb(), 0.065, 1e-12);
        }
    }
    EXPECT_NEAR (out[0], limit, 1e-15);
    EXPECT_NEAR (limiter.getMinGain(), dbToGain (-0.65), 1e-12);

    for (const int n : { 1, 2, 5, 10, 17, 20, 100, 431, 1000, 3000, 20000 })
    {
        const double reductionDb = std::max ({ 0.65 * std::exp (-n / 14.4), 0.195 * std::exp (-n / 1200.0),
                                               0.065 * std::exp (-n / 14400.0) });
        EXPECT_NEAR (out[(size_t) n], 0.5 * dbToGain (-reductionDb), 1e-12) << n;
    }
}

// A trim moves the limit from ceiling - 0.15 dB: down when positive, up when negative, but
// never above the ceiling itself.
TEST (SmoothLimiter, TrimMovesTheLimitButNeverAboveTheCeiling)
{
    for (const auto& [trimDb, expectedDb] : { std::pair { 0.0, -1.15 }, std::pair { 0.4, -1.55 }, std::pair { -0.1, -1.05 },
                                              std::pair { -0.15, -1.0 }, std::pair { -2.0, -1.0 } })
    {
        SmoothLimiter limiter;
        limiter.setCeiling (-1.0, trimDb);
        EXPECT_NEAR (amplitudeToDb (limiter.getCeilingLinear()), expectedDb, 1e-12) << trimDb;
    }
}

// The gain ramps down over the window and stays at the full reduction for the hold either side
// of the peak, so the samples that shape the reconstruction around it are scaled alike.
TEST (SmoothLimiter, RampsOverTheWindowAndHoldsAroundThePeak)
{
    constexpr int window = 4, hold = 2;
    SmoothLimiter limiter;
    limiter.configure (window, hold, rate, 0.0003, 0.3);
    limiter.setCeiling (-1.0);
    ASSERT_EQ (limiter.getLookAhead(), window - 1 + hold);

    // A steady 0.5 with one sample whose true peak is 6 dB over the limit.
    constexpr int peakAt = 20;
    const double overshootDb = 6.0;
    std::vector<double> gains;
    for (int n = 0; n < 60; ++n)
    {
        double left = 0.5, right = 0.5;
        limiter.process (left, right, n == peakAt ? dbToGain (-1.15 + overshootDb) : 0.0);
        if (n >= limiter.getLookAhead())
            gains.push_back (amplitudeToDb (left / 0.5));   // gain applied to sample n - look-ahead
    }
    // Full reduction from hold samples before the peak to hold samples after it ...
    for (int k = peakAt - hold; k <= peakAt + hold; ++k)
        EXPECT_NEAR (gains[(size_t) k], -overshootDb, 1e-9) << k;
    // ... a ramp of window - 1 steps before that, and nothing earlier.
    for (int step = 1; step < window; ++step)
        EXPECT_NEAR (gains[(size_t) (peakAt - hold - step)], -overshootDb * (window - step) / window, 1e-9) << step;
    EXPECT_EQ (gains[(size_t) (peakAt - hold - window)], 0.0);
}

// Samples at +-0.8 of a quarter-rate sine at 45 degrees stay below the 0.876 limit, but the
// waveform between them peaks at 1.13: the limiter hears the true peak and brings the
// reconstruction, measured by the independent reference, under the ceiling.
TEST (OutputStage, InterSamplePeaksAreLimited)
{
    for (const bool legacy : { false, true })
    {
        OutputStageLayout layout;
        layout.legacy = legacy;
        auto stage = makeStage (layout, ceilingOnly (-1.0));
        const double amplitude = 0.8 * std::sqrt (2.0);
        StereoSignal out;
        for (int n = 0; n < 4800; ++n)
        {
            double left = amplitude * std::sin (pi * n / 2.0 + pi / 4.0), right = left;
            stage.process (left, right);
            out.left.push_back (left);
            out.right.push_back (right);
        }
        // The default stage's limiter alone takes the whole 2.2 dB; the legacy stage clips first.
        if (! legacy)
            EXPECT_LT (stage.getOutputLimiterMinGain(), dbToGain (-2.2));
        EXPECT_LE (truePeakFromDb (out, 2400), -1.1) << legacy;
    }
}

TEST (OutputStage, CeilingAndLevelOffIsAPureDelay)
{
    auto stage = makeStage ({}, ceilingOnly (100.0));
    auto signal = noiseBursts (5000, 5.0, 11);
    const auto input = signal;
    run (stage, signal);
    // The true-peak estimator's alignment, then the limiter's 5-sample ramp less one, and its hold of 2.
    const int delay = TruePeakInterpolator::alignmentDelaySamples + 4 + 2;
    EXPECT_EQ (stage.getLatencySamples(), delay);
    for (size_t i = 0; i < signal.left.size(); ++i)
    {
        ASSERT_EQ (signal.left[i], i >= delay ? input.left[i - delay] : 0.0) << i;
        ASSERT_EQ (signal.right[i], i >= delay ? input.right[i - delay] : 0.0) << i;
    }
    EXPECT_EQ (stage.getOutputLimiterMinGain(), 1.0);
    EXPECT_EQ (stage.getLoudnessRideMaxCutDb(), 0.0);
    EXPECT_EQ (stage.getClampLevel(), 1e9);
}

// An impulse must come out exactly where the reported latency says.
TEST (OutputStage, ImpulseLandsAtTheReportedLatency)
{
    constexpr int alignment = TruePeakInterpolator::alignmentDelaySamples;
    struct Case { bool legacy; int window; int expectedLatency; };
    for (const auto& c : { Case { false, 1, alignment + 2 }, Case { false, 24, alignment + 23 + 2 },
                           Case { true, 1, 23 + alignment + 144 } })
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
    struct Config { const char* name; bool legacy; int window; double lvl; bool fullBandClip; };
    const Config configs[] = {
        { "default", false, 5, 100.0, false },
        { "default with ride", false, 5, -10.0, false },
        { "default, 1-sample window", false, 1, 100.0, false },
        { "default, 1 ms window", false, 48, -14.0, false },
        { "legacy", true, 5, 100.0, false },
        { "legacy full-band clip", true, 5, 100.0, true },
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

                // Between the samples too, by the independent reconstruction (within its 0.1 dB
                // tolerance), once the release stages are running. Only up to 12 dB of limiting:
                // pushed 24 dB, the gain's own fast movement adds peaks of its own, which the
                // solver's receipt lowers the threshold for. White noise is not music: its
                // sample peaks suffice.
                if (&source != &sources[0] && config.window > 1 && pushDb <= 12.0)
                    EXPECT_LE (truePeakFromDb (signal, signal.left.size() / 2), -1.0 + 0.1) << config.name << " +" << pushDb;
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

TEST (OutputStage, ANaNComesOutAsSilence)
{
    for (const bool legacy : { false, true })
    {
        OutputStageLayout layout;
        layout.legacy = legacy;
        auto stage = makeStage (layout, ceilingOnly (-1.0));
        double left = std::numeric_limits<double>::quiet_NaN(), right = left;
        for (int i = 0; i < stage.getLatencySamples() + 4; ++i)
        {
            left = right = std::numeric_limits<double>::quiet_NaN();
            stage.process (left, right);
            EXPECT_EQ (left, 0.0) << legacy << " sample " << i;
            EXPECT_EQ (right, 0.0) << legacy << " sample " << i;
        }
    }
}

// A real song through the default stage: a minute of machine_wars.mp3 from the asc-music
// package (scripts/install-deps.sh installs it and ffmpeg), decoded by ffmpeg to 48 kHz; or
// ZEM_TEST_SONG, raw interleaved float32 stereo at 48 kHz, when set.
TEST (OutputStage, CeilingHoldsOnARealSong)
{
    const char* own = std::getenv ("ZEM_TEST_SONG");
    const std::string songPath = "/usr/share/games/asc/music/machine_wars.mp3";
    const std::string command = own != nullptr
                                  ? "cat '" + std::string (own) + "'"
                                  : "ffmpeg -v error -nostdin -ss 20 -t 60 -i '" + songPath + "' -f f32le -ac 2 -ar 48000 -";

    StereoSignal decoded;
    if (FILE* pipe = popen (command.c_str(), "r"))
    {
        float frame[2];
        while (std::fread (frame, sizeof (float), 2, pipe) == 2)
        {
            decoded.left.push_back (frame[0]);
            decoded.right.push_back (frame[1]);
        }
        pclose (pipe);
    }
    ASSERT_GT (decoded.left.size(), 48000u) << "nothing decoded by: " << command
                                            << " (install asc-music and ffmpeg: scripts/install-deps.sh)";

    for (const double pushDb : { 0.0, 12.0, 24.0 })
    {
        OutputStageSettings settings = ceilingOnly (-1.0);
        settings.loudnessThresholdLufs = -9.0;
        auto stage = makeStage ({}, settings);
        auto signal = scaled (decoded, pushDb);
        run (stage, signal);
        double peak = 0.0;
        for (size_t i = 0; i < signal.left.size(); ++i)
            peak = std::max ({ peak, std::abs (signal.left[i]), std::abs (signal.right[i]) });
        std::printf ("song +%.0f dB: output peak %.4f dBFS, ride max cut %.2f dB, limiter max reduction %.2f dB\n",
                     pushDb, amplitudeToDb (peak), stage.getLoudnessRideMaxCutDb(), -amplitudeToDb (stage.getOutputLimiterMinGain()));
        EXPECT_LE (peak, dbToGain (-1.15) * (1.0 + 1e-9)) << pushDb;
    }
}
