// The true-peak estimator against two independent yardsticks: a long band-limited
// reconstruction (tests/support/TruePeakReference.h) and libebur128.
#include "engine/Levels.h"
#include "engine/TruePeakInterpolator.h"
#include "support/TruePeakReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;

/** The estimator may differ from the reconstruction by this much either way. */
constexpr double referenceToleranceDb = 0.15;
/** ... and may read below libebur128 by at most this much. */
constexpr double ebur128ShortfallDb = 0.02;

using Signal = std::vector<double>;

struct Stereo
{
    std::vector<float> left, right;
    size_t size() const { return left.size(); }
};

/** Raised-cosine fade in and out over `fade` samples at each end: the signal stays band-limited. */
double gate (size_t i, size_t n, double fade)
{
    const double edge = (double) std::min (i, n - 1 - i);
    return edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos (pi * edge / fade);
}

Signal gated (Signal x, double rate, double fadeSeconds)
{
    for (size_t i = 0; i < x.size(); ++i)
        x[i] *= gate (i, x.size(), fadeSeconds * rate);
    return x;
}

Signal sine (double rate, double frequency, double amplitude, double offsetSamples, double seconds)
{
    Signal x ((size_t) std::lround (rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = amplitude * std::sin (2.0 * pi * frequency * ((double) i + offsetSamples) / rate);
    return x;
}

/** Odd harmonics up to 20 kHz with 1/k amplitudes, scaled so the continuous waveform peaks at `peak`. */
Signal bandLimitedSquare (double rate, double fundamental, double peak, double seconds)
{
    auto wave = [fundamental] (double t) {
        double sum = 0.0;
        for (int k = 1; k * fundamental <= 20000.0; k += 2)
            sum += std::sin (2.0 * pi * k * fundamental * t) / k;
        return sum;
    };
    double largest = 0.0;
    const int grid = 200000;   // points over one period: finer than 1/1000 of the top harmonic's period
    for (int j = 0; j < grid; ++j)
        largest = std::max (largest, std::abs (wave (j / (grid * fundamental))));

    Signal x ((size_t) std::lround (rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = peak / largest * wave ((double) i / rate);
    return x;
}

/** Nine partials from 55 Hz to 18.5 kHz with fixed random phases, peak about 1. */
Signal bandLimitedMix (double rate, double seconds)
{
    const double frequencies[] = { 55.0, 110.0, 440.0, 1250.0, 3300.0, 6100.0, 9700.0, 14200.0, 18500.0 };
    const double amplitudes[] = { 0.30, 0.25, 0.20, 0.15, 0.12, 0.09, 0.07, 0.05, 0.04 };
    std::mt19937 random (20240611u);
    std::uniform_real_distribution<double> phase (0.0, 2.0 * pi);
    double phases[9];
    for (double& p : phases)
        p = phase (random);

    Signal x ((size_t) std::lround (rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        for (int k = 0; k < 9; ++k)
            x[i] += amplitudes[k] * std::sin (2.0 * pi * frequencies[k] * (double) i / rate + phases[k]);
    return x;
}

/** Gaussian white noise, flat up to the Nyquist frequency: the hardest case for a short interpolator. */
Signal whiteNoise (double rate, double sigma, double seconds)
{
    std::mt19937 random (424242u);
    std::normal_distribution<double> normal (0.0, sigma);
    Signal x ((size_t) std::lround (rate * seconds));
    for (double& v : x)
        v = normal (random);
    return x;
}

Signal hardClipped (Signal x, double gain)
{
    for (double& v : x)
        v = std::clamp (gain * v, -1.0, 1.0);
    return x;
}

/** A Gaussian pulse (sigma 1.5 samples, so it is band-limited to 1e-5) centred between two of
    the last samples: only a flushed estimator sees it. Its reconstruction peaks at `height`. */
Signal gaussianPulseAtTheEnd (double rate, double height)
{
    Signal x ((size_t) std::lround (0.02 * rate));
    const double centre = (double) x.size() - 6.5, sigma = 1.5;
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = height * std::exp (-0.5 * std::pow (((double) i - centre) / sigma, 2.0));
    return x;
}

/** The signal on one channel, and 6 dB down and inverted on the other, so a case is read from
    either channel. */
Stereo stereoOf (const Signal& x, bool loudOnRight)
{
    Stereo s;
    for (double v : x)
    {
        s.left.push_back ((float) (loudOnRight ? -0.5 * v : v));
        s.right.push_back ((float) (loudOnRight ? v : -0.5 * v));
    }
    return s;
}

struct AccuracyCase
{
    std::string name;
    double rate;
    Stereo signal;
};

std::vector<AccuracyCase> accuracyCases()
{
    std::vector<AccuracyCase> cases;
    const double fade = 0.005;
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        auto add = [&] (std::string name, const Signal& x) {
            cases.push_back ({ std::move (name), rate, stereoOf (x, cases.size() % 2 == 1) });
        };
        for (const int divisor : { 4, 6, 8 })
            for (const double offset : { 0.0, 0.25, 0.5, 0.75 })
                add ("sine fs/" + std::to_string (divisor) + " +" + std::to_string (offset).substr (0, 4),
                     gated (sine (rate, rate / divisor, 0.9, offset, 0.1), rate, fade));
        add ("square 997 Hz", gated (bandLimitedSquare (rate, 997.0, 0.95, 0.1), rate, fade));
        add ("square 2503 Hz", gated (bandLimitedSquare (rate, 2503.0, 0.95, 0.1), rate, fade));
        add ("clipped sine +6 dB", hardClipped (gated (sine (rate, 997.0, 1.0, 0.0, 0.1), rate, 0.01), 2.0));
        add ("clipped mix +8 dB", hardClipped (gated (bandLimitedMix (rate, 0.2), rate, 0.01), 2.5));
        add ("pulse in the last samples", gaussianPulseAtTheEnd (rate, 0.9));
        add ("white noise", gated (whiteNoise (rate, 0.25, 0.2), rate, fade));
        add ("clipped noise +12 dB", hardClipped (gated (whiteNoise (rate, 0.25, 0.2), rate, fade), 4.0));
    }
    return cases;
}

double referenceOf (const Stereo& s) { return referenceTruePeak (s.left.data(), s.right.data(), s.size()); }
} // namespace

//==============================================================================
TEST (TruePeakReference, AgreesWithClosedForms)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        // A sine's true peak is its amplitude, wherever its samples fall.
        const auto tone = gated (sine (rate, 997.0, 0.5, 0.0, 0.5), rate, 0.01);
        EXPECT_NEAR (amplitudeToDb (referenceTruePeak (tone.data(), tone.size())), amplitudeToDb (0.5), 0.01) << rate;

        // fs/4 at 45 degrees: every sample is +-0.354, every crest lies midway between two.
        const auto quarter = gated (sine (rate, rate / 4.0, 0.5, 0.5, 0.5), rate, 0.01);
        EXPECT_NEAR (std::abs (quarter[quarter.size() / 2]), 0.5 * std::sqrt (0.5), 1e-9);
        EXPECT_NEAR (amplitudeToDb (referenceTruePeak (quarter.data(), quarter.size())), amplitudeToDb (0.5), 0.01) << rate;

        // A band-limited pulse between samples reads its height, not its samples.
        const auto pulse = gaussianPulseAtTheEnd (rate, 0.9);
        EXPECT_NEAR (amplitudeToDb (referenceTruePeak (pulse.data(), pulse.size())), amplitudeToDb (0.9), 0.01) << rate;
    }

    // Skipping stretches that cannot win changes nothing.
    const auto clipped = hardClipped (gated (bandLimitedMix (48000.0, 0.2), 48000.0, 0.05), 2.5);
    const auto everyStretch = referenceStretchPeaks<double> ({ clipped.data() }, clipped.size());
    EXPECT_EQ (referenceTruePeak (clipped.data(), clipped.size()), everyStretch.overall());
    EXPECT_GT (everyStretch.overall(), 1.05);   // clipping at full scale overshoots between samples
}

TEST (TruePeakEstimator, ReadsCloseToTheReconstructionAndNotBelowLibebur128)
{
    std::printf ("%-26s %6s %9s %9s %9s %8s %8s\n", "case (dBTP)", "rate", "estimator", "reference", "libebur128",
                 "est-ref", "est-ebu");
    for (const auto& c : accuracyCases())
    {
        const auto& s = c.signal;
        const double estimator = amplitudeToDb (measureTruePeak (s.left.data(), s.right.data(), (long long) s.size(), c.rate));
        const double reference = amplitudeToDb (referenceOf (s));
        const double ebur128 = amplitudeToDb (ebur128TruePeak (s.left.data(), s.right.data(), s.size(), c.rate));
        std::printf ("%-26s %6.0f %9.3f %9.3f %9.3f %+8.3f %+8.3f\n", c.name.c_str(), c.rate, estimator, reference,
                     ebur128, estimator - reference, estimator - ebur128);

        EXPECT_NEAR (estimator, reference, referenceToleranceDb) << c.name << " at " << c.rate;
        // Where libebur128 itself reads above the reconstruction (near Nyquist at 44.1 kHz its
        // filter has gain), the reconstruction is the floor.
        EXPECT_GE (estimator, std::min (ebur128, reference) - ebur128ShortfallDb) << c.name << " at " << c.rate;
    }
}

TEST (TruePeakEstimator, AnImpulseAppearsAlignmentDelaySamplesLater)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        TruePeakInterpolator estimator;
        estimator.prepare (rate);
        std::vector<double> readings;
        for (int k = 0; k < 3 * TruePeakInterpolator::alignmentDelaySamples; ++k)
            readings.push_back (estimator.push (k == 0 ? 0.8 : 0.0, 0.0));

        const auto loudest = std::max_element (readings.begin(), readings.end());
        EXPECT_EQ (loudest - readings.begin(), TruePeakInterpolator::alignmentDelaySamples) << rate;
        EXPECT_NEAR (*loudest, 0.8, 1e-7) << rate;   // the sample point itself, in single precision
    }
}

TEST (TruePeakEstimator, EachPushCoversTheStretchItNames)
{
    // Push k covers [k - D, k - D + 1): compared stretch by stretch with the reconstruction on the
    // estimator's own grid (a stretch's peak on a steep edge depends on the grid), on a burst whose
    // every stretch carries sound, and on through the flush.
    for (const double rate : { 48000.0, 96000.0 })
        for (const bool finer : { false, true })
        {
            TruePeakInterpolator estimator;
            estimator.prepare (rate, finer);
            const auto s = stereoOf (gated (bandLimitedSquare (rate, 997.0, 0.95, 0.05), rate, 0.005), true);
            const auto reference = referenceStretchPeaks<float> ({ s.left.data(), s.right.data() }, s.size(),
                                                                 estimator.getOversamplingFactor());
            const double floor = 0.05 * reference.overall();

            const long long pushes = (long long) s.size() + TruePeakInterpolator::flushSamples;
            for (long long k = 0; k < pushes; ++k)
            {
                const bool inside = k < (long long) s.size();
                const double reading = estimator.push (inside ? s.left[(size_t) k] : 0.0f, inside ? s.right[(size_t) k] : 0.0f);
                const double expected = reference.at (k - TruePeakInterpolator::alignmentDelaySamples);
                const double tolerance = (dbToGain (referenceToleranceDb) - 1.0) * std::max (expected, floor);
                ASSERT_NEAR (reading, expected, tolerance) << "push " << k << " at " << rate << (finer ? ", finer" : "");
            }
        }
}

TEST (TruePeakEstimator, AnyBlockLengthsGiveTheSameEstimatesAsOneSampleAtATime)
{
    // Blocks are cut into groups of eight points and a remainder; every cut must sum each
    // point alike, in both code paths.
    std::mt19937 random (5u);
    std::normal_distribution<double> normal (0.0, 0.4);
    std::vector<double> left (3000), right (3000);
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = normal (random);
        right[i] = normal (random);
    }

    for (const bool portable : { false, true })
        for (const double rate : { 48000.0, 96000.0 })
        {
            auto fresh = [&]
            {
                TruePeakInterpolator estimator;
                estimator.prepare (rate);
                if (portable)
                    estimator.usePortableCode();
                return estimator;
            };
            auto bySample = fresh();
            std::vector<double> expected (left.size());
            for (size_t i = 0; i < left.size(); ++i)
                expected[i] = bySample.push (left[i], right[i]);

            for (const int blockLength : { 2, 7, 8, 9, 17, 128, 129, 1000 })
            {
                auto byBlock = fresh();
                std::vector<double> peaks (left.size());
                for (size_t start = 0; start < left.size(); start += (size_t) blockLength)
                {
                    const int count = (int) std::min<size_t> ((size_t) blockLength, left.size() - start);
                    byBlock.process (left.data() + start, right.data() + start, peaks.data() + start, count);
                }
                ASSERT_EQ (peaks, expected) << "blocks of " << blockLength << " at " << rate << (portable ? ", portable" : "");
            }
        }
}

TEST (TruePeakEstimator, ResetAfterLoudInputEqualsAFreshEstimator)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        TruePeakInterpolator used, fresh;
        used.prepare (rate);
        fresh.prepare (rate);
        std::mt19937 random (7u);
        std::uniform_real_distribution<double> loud (-8.0, 8.0);
        for (int k = 0; k < 500; ++k)
            used.push (loud (random), loud (random));
        used.reset();

        const auto probe = bandLimitedSquare (rate, 997.0, 0.5, 0.01);
        for (size_t k = 0; k < probe.size(); ++k)
            ASSERT_EQ (used.push (probe[k], -probe[k]), fresh.push (probe[k], -probe[k])) << k << " at " << rate;
    }
}

TEST (TruePeakEstimator, OversamplesEightTimesBelow88200HzAndFourTimesFromThere)
{
    EXPECT_EQ (TruePeakInterpolator().getOversamplingFactor(), 8);   // prepared for 48 kHz

    const struct { double rate; int factor; } cases[] = {
        { 22050.0, 8 }, { 44100.0, 8 }, { 48000.0, 8 }, { 88199.0, 8 }, { 88200.0, 4 }, { 96000.0, 4 }, { 192000.0, 4 },
    };
    TruePeakInterpolator estimator;
    for (const auto& c : cases)
    {
        estimator.prepare (c.rate);
        EXPECT_EQ (estimator.getOversamplingFactor(), c.factor) << c.rate;
    }
    estimator.prepare (48000.0);   // and back again
    EXPECT_EQ (estimator.getOversamplingFactor(), 8);

    // The finer grid a master is measured on: twice the limiter's.
    for (const auto& c : cases)
    {
        estimator.prepare (c.rate, true);
        EXPECT_EQ (estimator.getOversamplingFactor(), 2 * c.factor) << c.rate;
    }
}

TEST (TruePeakEstimator, PortableCodeAgreesWithTheWideVectors)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        TruePeakInterpolator chosen, portable;
        chosen.prepare (rate);
        portable.prepare (rate);
        portable.usePortableCode();
        std::mt19937 random (99u);
        std::normal_distribution<double> normal (0.0, 0.3);
        for (int k = 0; k < 2000; ++k)
        {
            const double left = normal (random), right = normal (random);
            const double expected = portable.push (left, right);
            ASSERT_NEAR (chosen.push (left, right), expected, 1e-6 * std::max (1.0, expected)) << k << " at " << rate;
        }
    }
}

//==============================================================================
namespace
{
std::vector<double> randomSignal (size_t length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> sample (-1.0, 1.0);
    std::vector<double> signal (length);
    for (auto& s : signal)
        s = sample (random);
    return signal;
}
} // namespace

TEST (TruePeakInterpolator, QuarterRateSineAtFortyFiveDegreesReadsItsCrest)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        TruePeakInterpolator meter;
        meter.prepare (rate);
        // Samples at +-0.707; every crest of 1 lies midway between two of them.
        double estimate = 0.0;
        for (int n = 0; n < 400; ++n)
        {
            const double x = std::sin (0.5 * pi * n + 0.25 * pi);
            const double pushed = meter.push (x, x);
            if (n >= 300)
                estimate = std::max (estimate, pushed);
        }
        EXPECT_NEAR (estimate, 1.0, 0.002) << rate;
    }
}

TEST (TruePeakInterpolator, ChannelsAreIndependentAndResetForgetsTheHistory)
{
    const auto x = randomSignal (300, 11);
    TruePeakInterpolator leftOnly, rightOnly;
    for (double v : x)
        ASSERT_EQ (leftOnly.push (v, 0.0), rightOnly.push (0.0, v));

    leftOnly.reset();
    TruePeakInterpolator fresh;
    for (int n = 0; n < 100; ++n)
        ASSERT_EQ (leftOnly.push (std::cos (0.3 * n), -0.5), fresh.push (std::cos (0.3 * n), -0.5)) << n;
}
