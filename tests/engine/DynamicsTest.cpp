#include "engine/AutoSub.h"
#include "engine/GlueCompressor.h"
#include "engine/InternalDynamics.h"
#include "engine/Levels.h"
#include "engine/LookaheadLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

struct StereoSignal
{
    std::vector<double> left, right;
};

StereoSignal loudNoise (int length, double peak, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> uniform (-peak, peak);
    StereoSignal s;
    for (int i = 0; i < length; ++i)
    {
        // Bursts: silence, then loud stretches, so attack, hold and release all happen.
        const double envelope = ((i / 700) % 3 == 0) ? 0.0 : 1.0;
        s.left.push_back (envelope * uniform (random));
        s.right.push_back (envelope * uniform (random));
    }
    return s;
}

void runLimiter (LookaheadLimiter& limiter, StereoSignal& s)
{
    for (size_t i = 0; i < s.left.size(); ++i)
        limiter.process (s.left[i], s.right[i], std::max (std::abs (s.left[i]), std::abs (s.right[i])));
}
} // namespace

//==============================================================================
struct ImpulseCase
{
    int requestedDelay;
    int requestedHold;
    int delay;   // after the block's floors
    int hold;
};

class LookaheadImpulse : public testing::TestWithParam<ImpulseCase> {};

// The detector is fed separately from the audio: the right channel carries a constant 1 so its
// output shows the applied gain on every sample, the left carries the impulse itself.
TEST_P (LookaheadImpulse, RampsOverDelayPlusOneHoldsAndReleases)
{
    const auto [requestedDelay, requestedHold, delay, effectiveHold] = GetParam();
    LookaheadLimiter limiter;
    limiter.configure (requestedDelay, requestedHold);
    ASSERT_EQ (limiter.getDelayLength(), delay);
    limiter.setLimit (amplitudeToDb (0.5), 0.0, true);
    limiter.setReleaseCoefficient (0.01);

    const int impulseAt = 2 * delay + 10;
    const int length = impulseAt + delay + effectiveHold + 50;
    std::vector<double> impulseOut, gainOut;
    for (int t = 0; t < length; ++t)
    {
        double left = (t == impulseAt) ? 1.0 : 0.0;
        double right = 1.0;
        limiter.process (left, right, left);
        impulseOut.push_back (left);
        gainOut.push_back (right);
    }

    const double target = dbToGain (amplitudeToDb (0.5));
    EXPECT_DOUBLE_EQ (impulseOut[(size_t) (impulseAt + delay)], 0.5);

    // Untouched before the ramp, linear ramp over delay + 1 samples ending at the target.
    EXPECT_EQ (gainOut[(size_t) impulseAt - 1], 1.0);
    for (int k = 0; k <= delay; ++k)
        EXPECT_NEAR (gainOut[(size_t) (impulseAt + k)], 1.0 - (k + 1) * (1.0 - target) / (delay + 1), 1e-12) << k;

    // Exactly the target for hold + 1 samples, then releasing.
    for (int k = 0; k <= effectiveHold; ++k)
        EXPECT_EQ (gainOut[(size_t) (impulseAt + delay + k)], gainOut[(size_t) (impulseAt + delay)]) << k;
    EXPECT_GT (gainOut[(size_t) (impulseAt + delay + effectiveHold + 1)], target);
    EXPECT_DOUBLE_EQ (limiter.getMinGain(), 0.5);
}

INSTANTIATE_TEST_SUITE_P (Sizes, LookaheadImpulse,
                          testing::Values (ImpulseCase { 1, 0, 1, 0 }, ImpulseCase { 8, 5, 8, 5 },
                                           ImpulseCase { 192, 288, 192, 288 }, ImpulseCase { 4, -3, 4, 0 },
                                           ImpulseCase { 0, 2, 1, 2 }));

TEST (LookaheadLimiter, DisabledIsAnExactDelayAndStillReleases)
{
    // 48: an average of 49 entries, whose sum times 1 / 49 is not exactly 1.
    for (const int delay : { 1, 7, 48, 144 })
    {
        LookaheadLimiter limiter;
        limiter.configure (delay, 30);
        limiter.setLimit (-6.0, 0.0, false);
        limiter.setReleaseCoefficient (0.01);
        auto signal = loudNoise (5000, 4.0, 1);
        const auto input = signal;
        runLimiter (limiter, signal);
        for (size_t i = 0; i < input.left.size(); ++i)
        {
            const double expectedLeft = i >= (size_t) delay ? input.left[i - (size_t) delay] : 0.0;
            const double expectedRight = i >= (size_t) delay ? input.right[i - (size_t) delay] : 0.0;
            ASSERT_EQ (signal.left[i], expectedLeft) << delay << " at " << i;
            ASSERT_EQ (signal.right[i], expectedRight) << delay << " at " << i;
        }
        EXPECT_EQ (limiter.getMinGain(), 1.0);
    }

    // Switched off while limiting: the gain goes back to 1 instead of freezing.
    LookaheadLimiter limiter;
    limiter.configure (10, 10);
    limiter.setLimit (-12.0, 0.0, true);
    limiter.setReleaseCoefficient (0.01);
    auto loud = loudNoise (3000, 1.0, 2);
    runLimiter (limiter, loud);
    limiter.setLimit (-12.0, 0.0, false);
    double left = 0.0, right = 0.0;
    for (int i = 0; i < 5000; ++i)
    {
        left = 1.0;
        right = 1.0;
        limiter.process (left, right, 1.0);
    }
    EXPECT_NEAR (left, 1.0, 1e-12);
}

TEST (LookaheadLimiter, KneeCuts)
{
    struct Case { double kneeDb; double overDb; double expectedCutDb; };
    const Case cases[] = {
        { 3.0, 1.5, 1.5 }, { 3.0, 0.0, 0.375 }, { 3.0, -1.5, 0.0 }, { 3.0, 6.0, 6.0 },
        { 3.0, -0.5, 1.0 / 6.0 }, { 1.0, 0.0, 0.125 }, { 1.0, 0.5, 0.5 },
        { 0.0, 2.0, 2.0 }, { 0.0, -0.01, 0.0 },
    };
    for (const auto& c : cases)
    {
        LookaheadLimiter limiter;
        limiter.setLimit (-3.0, c.kneeDb, true);
        EXPECT_NEAR (-amplitudeToDb (limiter.targetGain (dbToGain (-3.0 + c.overDb))), c.expectedCutDb, 1e-12)
            << "knee " << c.kneeDb << " over " << c.overDb;
    }

    LookaheadLimiter limiter;
    limiter.setLimit (-3.0, 3.0, true);
    EXPECT_EQ (limiter.targetGain (1e-12), 1.0);  // silence never computes a gain
    EXPECT_EQ (limiter.targetGain (0.0), 1.0);
}

// The core promise: with the detector on the samples themselves no output exceeds the
// threshold, whatever the knee, including across the periodic re-summation of the average.
TEST (LookaheadLimiter, NeverOvershootsItsThreshold)
{
    for (const double knee : { 0.0, 1.0, 3.0 })
    {
        LookaheadLimiter limiter;
        limiter.configure (192, 288);
        limiter.setLimit (-6.0, knee, true);
        limiter.setReleaseCoefficient (guardedSmoothingCoefficient (0.008, 96000.0));
        auto signal = loudNoise (30000, 16.0, 3);
        runLimiter (limiter, signal);
        const double limit = dbToGain (-6.0) * (1.0 + 1e-12);
        for (size_t i = 0; i < signal.left.size(); ++i)
        {
            ASSERT_LE (std::abs (signal.left[i]), limit) << "knee " << knee << " at " << i;
            ASSERT_LE (std::abs (signal.right[i]), limit) << "knee " << knee << " at " << i;
        }
    }
}

TEST (LookaheadLimiter, ResetAfterLoudInputEqualsFreshBlock)
{
    LookaheadLimiter used, fresh;
    for (auto* l : { &used, &fresh })
    {
        l->configure (50, 40);
        l->setLimit (-10.0, 1.0, true);
        l->setReleaseCoefficient (0.001);
    }
    auto loud = loudNoise (5000, 100.0, 4);
    runLimiter (used, loud);
    used.reset();

    auto a = loudNoise (6000, 1.0, 5);
    auto b = a;
    runLimiter (used, a);
    runLimiter (fresh, b);
    EXPECT_EQ (a.left, b.left);
    EXPECT_EQ (a.right, b.right);
}

//==============================================================================
TEST (InternalDynamics, OffIsAnExactWindowDelay)
{
    InternalDynamics dynamics;
    dynamics.prepare (96000.0, 192, 288, 960, 288, 150.0, false);
    dynamics.applySettings ({});  // threshold 100: off
    EXPECT_EQ (dynamics.getDelayInternalSamples(), 192);

    auto signal = loudNoise (2000, 3.0, 6);
    const auto input = signal;
    for (size_t i = 0; i < signal.left.size(); ++i)
        dynamics.process (signal.left[i], signal.right[i]);
    for (size_t i = 192; i < signal.left.size(); ++i)
    {
        ASSERT_EQ (signal.left[i], input.left[i - 192]);
        ASSERT_EQ (signal.right[i], input.right[i - 192]);
    }
}

// The detector shelf makes the full-band limiter hear bass 2.5 dB quieter: a 30 Hz tone 1.5 dB
// over the threshold passes untouched, a 5 kHz tone at the same level is limited.
TEST (InternalDynamics, FullBandDetectorGoesEasyOnBass)
{
    const double rate = 96000.0;
    for (const auto& [frequency, expectLimited] : { std::pair { 30.0, false }, std::pair { 5000.0, true } })
    {
        InternalDynamics dynamics;
        dynamics.prepare (rate, 192, 288, 960, 288, 150.0, false);
        InternalDynamicsSettings settings;
        settings.thresholdDb = -10.0;
        settings.fastLimiter = true;
        dynamics.applySettings (settings);

        const double amplitude = dbToGain (-8.5);
        for (int i = 0; i < (int) rate; ++i)
        {
            double left = amplitude * std::sin (2.0 * pi * frequency * i / rate);
            double right = left;
            dynamics.process (left, right);
            if (i == (int) rate / 2)
                dynamics.resetMinGains();  // skip the shelf's start-up transient
        }
        if (expectLimited)
            EXPECT_LT (dynamics.getMinGain(), dbToGain (-1.0)) << frequency;
        else
            EXPECT_EQ (dynamics.getMinGain(), 1.0) << frequency;
    }
}

// DC lives entirely in the low band once the crossover has settled, so the low band's smoothed
// gain must reach the static curve: ratio 3, knee 12 dB.
TEST (InternalDynamics, SoftCompressorSettlesOnItsCurve)
{
    struct Case { double overDb; double expectedCutDb; };
    const Case cases[] = { { 20.0, 20.0 * 2.0 / 3.0 }, { 0.0, 1.0 }, { 3.0, 2.0 / 3.0 * 81.0 / 24.0 }, { -7.0, 0.0 } };
    for (const auto& c : cases)
    {
        InternalDynamics dynamics;
        dynamics.prepare (96000.0, 192, 288, 960, 288, 150.0, false);
        InternalDynamicsSettings settings;
        settings.thresholdDb = -20.0;
        settings.softCompressorRequested = true;
        dynamics.applySettings (settings);
        ASSERT_TRUE (dynamics.isSoftCompressorActive());
        EXPECT_EQ (dynamics.getDelayInternalSamples(), 0);

        const double level = dbToGain (-20.0 + c.overDb) - 1e-9;  // the detector adds 1e-9
        double left = 0.0, right = 0.0;
        for (int i = 0; i < 96000; ++i)
        {
            left = right = level;
            dynamics.process (left, right);
        }
        EXPECT_NEAR (amplitudeToDb (left / level), -c.expectedCutDb, 1e-4) << c.overDb;
        EXPECT_NEAR (dynamics.getSoftBand (0).gainDb, -c.expectedCutDb, 1e-6) << c.overDb;

        // Only construction clears the smoothed gains.
        const double before = dynamics.getSoftBand (0).gainDb;
        dynamics.reset();
        EXPECT_EQ (dynamics.getSoftBand (0).gainDb, before);
    }
}

TEST (InternalDynamics, SoftModeNeedsAnActiveThreshold)
{
    InternalDynamics dynamics;
    dynamics.prepare (96000.0, 192, 288, 960, 288, 150.0, true);
    InternalDynamicsSettings settings;
    settings.softCompressorRequested = true;
    settings.thresholdDb = 50.0;
    dynamics.applySettings (settings);
    EXPECT_FALSE (dynamics.isSoftCompressorActive());
    EXPECT_EQ (dynamics.getDelayInternalSamples(), 192);
    settings.thresholdDb = 49.9;
    dynamics.applySettings (settings);
    EXPECT_TRUE (dynamics.isSoftCompressorActive());
}

// Two bands limited separately never exceed their own thresholds; with the crossover summing
// back flat the output stays within the two thresholds' sum.
TEST (InternalDynamics, MultibandLimitsEachBand)
{
    InternalDynamics dynamics;
    dynamics.prepare (96000.0, 192, 288, 960, 288, 150.0, true);
    InternalDynamicsSettings settings;
    settings.thresholdDb = -12.0;
    settings.lowBandOffsetDb = 62.0;  // low band off: -12 + 62 >= 50
    dynamics.applySettings (settings);
    EXPECT_FALSE (dynamics.getLowBandLimiter().isEnabled());
    EXPECT_TRUE (dynamics.getHighBandLimiter().isEnabled());

    // A loud 40 Hz tone lives in the low band, so nothing is limited.
    for (int i = 0; i < 48000; ++i)
    {
        double left = 2.0 * std::sin (2.0 * pi * 40.0 * i / 96000.0), right = left;
        dynamics.process (left, right);
    }
    EXPECT_EQ (dynamics.getMinGain(), 1.0);

    // The same level at 3 kHz is limited by the high band.
    for (int i = 0; i < 48000; ++i)
    {
        double left = 2.0 * std::sin (2.0 * pi * 3000.0 * i / 96000.0), right = left;
        dynamics.process (left, right);
    }
    EXPECT_LT (dynamics.getHighBandLimiter().getMinGain(), dbToGain (-17.0));
}

//==============================================================================
// Constant input: detection and shelves have settled (a high shelf passes DC at unity), so the
// output is input x gain and the gain sits on the static curve.
TEST (GlueCompressor, SettlesOnItsCurveWithAnEightDbCap)
{
    struct Case { double amount; double overDb; double expectedCutDb; };
    const Case cases[] = {
        { 0.5, 10.0, 5.0 }, { 0.5, 20.0, 8.0 }, { 1.0, 30.0, 8.0 }, { 0.0, 0.0, 0.5 },
        { 0.5, 4.0, 2.0 }, { 0.5, -4.0, 0.0 }, { 0.2, -2.0, 0.125 },
    };
    for (const auto& c : cases)
    {
        GlueCompressor glue;
        glue.prepare (96000.0);
        glue.setAmount (c.amount);
        EXPECT_DOUBLE_EQ (glue.getThresholdDb(), -17.5 - 7.0 * c.amount);
        const double level = std::sqrt (std::pow (10.0, (glue.getThresholdDb() + c.overDb) / 10.0) - 1e-12);
        double left = 0.0, right = 0.0;
        for (int i = 0; i < 2 * 96000; ++i)
        {
            left = right = level;
            glue.process (left, right);
        }
        EXPECT_NEAR (-amplitudeToDb (glue.getGain()), c.expectedCutDb, 1e-6) << c.overDb;
        EXPECT_NEAR (left / level, glue.getGain(), 1e-6);
        EXPECT_NEAR (glue.getMinGain(), glue.getGain(), 1e-6);
    }
}

TEST (GlueCompressor, AmountIsClampedAndGatesTheStage)
{
    GlueCompressor glue;
    glue.setAmount (3.0);
    EXPECT_EQ (glue.getThresholdDb(), -24.5);
    glue.setAmount (-1.0);
    EXPECT_EQ (glue.getThresholdDb(), -17.5);
    EXPECT_FALSE (glue.isActive());
    glue.setAmount (0.001);
    EXPECT_FALSE (glue.isActive());
    glue.setAmount (0.0011);
    EXPECT_TRUE (glue.isActive());
    EXPECT_NEAR (glue.getThresholdDb(), -17.5077, 1e-9);
}

//==============================================================================
namespace
{
struct SubBands
{
    double hz[AutoSub::maximumBands];
    double thresholdDb[AutoSub::maximumBands];
};

std::vector<double> runSine (AutoSub& sub, double frequency, double amplitude, double rate, int length)
{
    std::vector<double> out;
    for (int i = 0; i < length; ++i)
    {
        double left = amplitude * std::sin (2.0 * pi * frequency * i / rate), right = left;
        sub.process (left, right);
        out.push_back (left);
    }
    return out;
}

double peakOfTail (const std::vector<double>& v, size_t tail)
{
    double peak = 0.0;
    for (size_t i = v.size() - tail; i < v.size(); ++i)
        peak = std::max (peak, std::abs (v[i]));
    return peak;
}
} // namespace

TEST (AutoSub, ClampsTheCutAtFourDb)
{
    const double rate = 48000.0;
    AutoSub sub;
    sub.prepare (rate);
    // The envelope of |sin| stays above 0.6 x the amplitude, so it is more than 7 dB over a
    // threshold 12 dB below the amplitude: 3:1 asks for well over 4 dB and gets 4.
    const SubBands bands { { 60.0, 0.0, 0.0 }, { amplitudeToDb (0.5) - 12.0, 0.0, 0.0 } };
    sub.setBands (true, 1, bands.hz, bands.thresholdDb);
    ASSERT_TRUE (sub.isEnabled());

    const auto out = runSine (sub, 60.0, 0.5, rate, 2 * (int) rate);
    EXPECT_NEAR (sub.getCutDb (0), 4.0, 1e-9);
    EXPECT_NEAR (sub.getMaxCutDb(), 4.0, 1e-9);
    // At the band centre the band pass is the identity, so the tone drops by the cut.
    EXPECT_NEAR (amplitudeToDb (peakOfTail (out, 4800) / 0.5), -4.0, 0.02);
}

TEST (AutoSub, BandsBeyondTheCountNeverAct)
{
    const double rate = 48000.0;
    AutoSub sub;
    sub.prepare (rate);
    // Bands 0 and 1 never reach their threshold; band 2 would cut hard but subN is 2.
    const SubBands bands { { 40.0, 50.0, 100.0 }, { 200.0, 200.0, -100.0 } };
    sub.setBands (true, 2, bands.hz, bands.thresholdDb);

    std::vector<double> out;
    for (int i = 0; i < 24000; ++i)
    {
        const double x = 0.7 * std::sin (2.0 * pi * 100.0 * i / rate);
        double left = x, right = -x;
        sub.process (left, right);
        ASSERT_EQ (left, x);
        ASSERT_EQ (right, -x);
    }
    EXPECT_EQ (sub.getMaxCutDb(), 0.0);

    sub.setBands (false, 3, bands.hz, bands.thresholdDb);
    EXPECT_FALSE (sub.isEnabled());
    sub.setBands (true, 0, bands.hz, bands.thresholdDb);
    EXPECT_FALSE (sub.isEnabled());
}

//==============================================================================
// Every stage: reset after a huge input must behave exactly like a freshly prepared one.
TEST (DynamicsStages, ResetAfterHugeInputEqualsFreshStage)
{
    auto huge = loudNoise (20000, 1000.0, 7);
    auto probe = loudNoise (20000, 0.8, 8);

    auto check = [&] (auto makeStage, const char* name)
    {
        auto used = makeStage();
        auto fresh = makeStage();
        auto h = huge;
        for (size_t i = 0; i < h.left.size(); ++i)
            used.process (h.left[i], h.right[i]);
        used.reset();
        auto a = probe, b = probe;
        for (size_t i = 0; i < a.left.size(); ++i)
        {
            used.process (a.left[i], a.right[i]);
            fresh.process (b.left[i], b.right[i]);
        }
        EXPECT_EQ (a.left, b.left) << name;
        EXPECT_EQ (a.right, b.right) << name;
    };

    check ([] {
        InternalDynamics d;
        d.prepare (96000.0, 192, 288, 960, 288, 150.0, false);
        InternalDynamicsSettings s;
        s.thresholdDb = -6.0;
        d.applySettings (s);
        return d;
    }, "full-band limiter");
    check ([] {
        InternalDynamics d;
        d.prepare (96000.0, 192, 288, 960, 288, 150.0, true);
        InternalDynamicsSettings s;
        s.thresholdDb = -6.0;
        s.fastLimiter = false;
        d.applySettings (s);
        return d;
    }, "two-band limiter");
    check ([] {
        GlueCompressor g;
        g.prepare (96000.0);
        g.setAmount (1.0);
        return g;
    }, "glue");
    check ([] {
        AutoSub a;
        a.prepare (48000.0);
        const SubBands b { { 50.0, 80.0, 0.0 }, { -30.0, -20.0, 0.0 } };
        a.setBands (true, 2, b.hz, b.thresholdDb);
        return a;
    }, "auto-sub");
}
