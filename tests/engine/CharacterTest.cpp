#include "engine/Character.h"
#include "engine/EngineTuning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace
{
    constexpr double pi = 3.141592653589793;
    constexpr double internalRate = 96000.0;

    CharacterBlock makeBlock (int mode, bool noise = false, double rate = internalRate)
    {
        CharacterBlock block;
        block.prepare (rate, PreparationSizes::compute (rate / 2.0).characterBaseDelay);
        block.setMode (mode);
        block.setNoise (noise);
        return block;
    }

    /** Amplitude of the component at frequency (Hz) over a whole number of periods (naive DFT). */
    double amplitudeAt (const std::vector<double>& x, double frequency, double rate)
    {
        std::complex<double> sum;
        for (size_t n = 0; n < x.size(); ++n)
            sum += x[n] * std::polar (1.0, -2.0 * pi * frequency * (double) n / rate);
        return 2.0 * std::abs (sum) / (double) x.size();
    }

    /** Runs a quadrature sine pair (constant stereo power A^2 / 2) and returns the mean of
        L^2 + R^2 over the last `measured` samples. */
    double quadraturePower (CharacterBlock& block, double amplitude, double frequency, int total, int measured)
    {
        double sum = 0.0;
        for (int n = 0; n < total; ++n)
        {
            const double phase = 2.0 * pi * frequency * n / internalRate;
            double l = amplitude * std::sin (phase), r = amplitude * std::cos (phase);
            block.process (l, r);
            if (n >= total - measured)
                sum += l * l + r * r;
        }
        return sum / measured;
    }
}

TEST (SagStage, HarmonicsFollowTheLevelCurve)
{
    // L = A sin, R = A cos keeps (L^2 + R^2) / 2 constant, so the detector settles exactly at
    // A^2 / 2 and y = g s + k (g s)^2 leaves a fundamental g A and a second harmonic k g^2 A^2 / 2.
    struct Case { double amplitude, gain, curve; };
    const auto quietRms = 0.2 / std::sqrt (2.0);
    const Case cases[] = {
        { 0.2, 1.0 - 0.45 * 0.14 * quietRms, 0.018 * (1.0 + 10.0 * quietRms) },
        { 0.8, 0.976375, 0.0855 },
        { 0.75, 0.976375, 0.0855 }, // r = 0.53: already past the meeting point at 0.375
    };
    const double frequency = 1000.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.amplitude);
        SagStage sag;
        sag.prepare (internalRate);
        std::vector<double> left;
        const int total = 144000, measured = 9600; // 1.5 s, last 100 ms
        for (int n = 0; n < total; ++n)
        {
            const double phase = 2.0 * pi * frequency * n / internalRate;
            double l = c.amplitude * std::sin (phase), r = c.amplitude * std::cos (phase);
            sag.process (l, r);
            if (n >= total - measured)
                left.push_back (l);
        }
        // The DC blocker's own response at 1 kHz: (1 - z^-1) / (1 - R z^-1) with R = exp(-2 pi 4 / rate).
        const auto z1 = std::polar (1.0, -2.0 * pi * frequency / internalRate);
        const double blockerGain = std::abs ((1.0 - z1) / (1.0 - std::exp (-2.0 * pi * 4.0 / internalRate) * z1));
        EXPECT_NEAR (amplitudeAt (left, frequency, internalRate), blockerGain * c.gain * c.amplitude, 1e-6);
        const double second = c.curve * c.gain * c.gain * c.amplitude * c.amplitude / 2.0;
        EXPECT_NEAR (amplitudeAt (left, 2.0 * frequency, internalRate), second, 1e-3 * second);
        // The DC blocker has removed the offset of the square.
        double mean = 0.0;
        for (double v : left)
            mean += v;
        EXPECT_NEAR (mean / measured, 0.0, 1e-6);
    }
}

TEST (CharacterBlock, OffIsAnExactDelayOfTheBaseDelay)
{
    struct Case { double rate; int delay, ring; };
    for (const auto& c : { Case { 96000.0, 38, 84 }, Case { 88200.0, 36, 80 }, Case { 192000.0, 78, 164 } })
    {
        auto block = makeBlock (characterOff, true, c.rate); // noise on has no effect when OFF
        EXPECT_EQ (block.getBaseDelay(), c.delay);
        EXPECT_EQ (block.getRingLength(), c.ring);
        std::mt19937 random (7);
        std::uniform_real_distribution<double> dist (-1.0, 1.0);
        std::vector<double> inL, inR;
        for (int n = 0; n < 500; ++n)
        {
            inL.push_back (dist (random));
            inR.push_back (dist (random));
            double l = inL.back(), r = inR.back();
            block.process (l, r);
            const int source = n - c.delay;
            ASSERT_EQ (l, source >= 0 ? inL[(size_t) source] : 0.0) << n;
            ASSERT_EQ (r, source >= 0 ? inR[(size_t) source] : 0.0) << n;
        }
    }
}

TEST (CharacterBlock, SamplerSettlesAtItsSoftClipLevel)
{
    auto block = makeBlock (characterSampler);
    double l = 0.0, r = 0.0;
    for (int n = 0; n < 20000; ++n)
    {
        l = 0.8;
        r = -0.8;
        block.process (l, r);
    }
    const double expected = 0.7 + 0.3 * std::tanh (1.0 / 3.0);
    EXPECT_NEAR (expected, 0.7965, 5e-5);
    EXPECT_NEAR (l, expected, 1e-9);
    EXPECT_NEAR (r, -expected, 1e-9);
}

TEST (CharacterBlock, VinylCompressorSettlesOnItsCurve)
{
    // The network ahead of the compressor is linear, so a quiet run measures its gain at 1 kHz;
    // the loud runs are then placed at a known level above -21 dB.
    const double frequency = 1000.0;
    auto quiet = makeBlock (characterVinyl);
    const double quietAmplitude = 0.001;
    const double networkGain = std::sqrt (quadraturePower (quiet, quietAmplitude, frequency, 96000, 9600)) / quietAmplitude;
    EXPECT_EQ (quiet.getVinylGain(), 1.0);

    struct Case { double overDb, cutDb; };
    for (const auto& c : { Case { 9.0, 5.4 }, Case { 20.0, 6.0 }, Case { 0.0, 0.6 * 9.0 / 12.0 }, Case { -3.0, 0.0 } })
    {
        SCOPED_TRACE (c.overDb);
        auto block = makeBlock (characterVinyl);
        const double power = std::pow (10.0, (c.overDb - 21.0) / 10.0); // (L^2 + R^2) / 2 after the network
        const double amplitude = std::sqrt (2.0 * power) / networkGain;
        const double out = quadraturePower (block, amplitude, frequency, 192000, 9600);
        const double cutDb = -10.0 * std::log10 (out / (networkGain * networkGain * amplitude * amplitude));
        EXPECT_NEAR (cutDb, c.cutDb, 0.01);
        EXPECT_NEAR (-20.0 * std::log10 (block.getVinylGain()), c.cutDb, 1e-4);
    }
}

TEST (CharacterBlock, TapeAdaptiveEqRisesWithLowLevelAndReturnsToItsResetDesign)
{
    auto block = makeBlock (characterTape);

    BiquadCoefficients expected[5];
    designHighPass (expected[0], internalRate, 13.0, 0.7);
    designPeak (expected[1], internalRate, 36.9, 4.85, 1.02);
    designPeak (expected[2], internalRate, 50.0, -2.53, 0.82);
    designHighShelf (expected[3], internalRate, 5072.0, 0.4, 0.7);
    designLowPass (expected[4], internalRate, 21000.0, 0.707);
    auto expectResetDesign = [&]
    {
        for (int i = 0; i < 5; ++i)
        {
            const auto& got = block.getTapeAdaptiveDesign (i);
            EXPECT_NEAR (got.b0, expected[i].b0, 1e-9) << i;
            EXPECT_NEAR (got.b1, expected[i].b1, 1e-9) << i;
            EXPECT_NEAR (got.b2, expected[i].b2, 1e-9) << i;
            EXPECT_NEAR (got.a1, expected[i].a1, 1e-9) << i;
            EXPECT_NEAR (got.a2, expected[i].a2, 1e-9) << i;
        }
    };
    expectResetDesign();

    // A loud 60 Hz tone pushes the low band well above -12 dB: the position heads for 1.
    for (int n = 0; n < 48000; ++n)
    {
        double l = 0.9 * std::sin (2.0 * pi * 60.0 * n / internalRate), r = l;
        block.process (l, r);
    }
    EXPECT_GT (block.getTapePosition(), 0.9);

    for (int n = 0; n < 3 * 96000; ++n) // the 300 ms level release needs about 2 s
    {
        double l = 0.0, r = 0.0;
        block.process (l, r);
    }
    EXPECT_LT (block.getTapePosition(), 1e-9);
    expectResetDesign();
}

TEST (CharacterBlock, NoiseIsDeterministicAndShapedPerMode)
{
    const int length = 20000;
    auto run = [&] (CharacterBlock& block, std::vector<double>& left, std::vector<double>& right)
    {
        left.clear();
        right.clear();
        for (int n = 0; n < length; ++n)
        {
            double l = 0.0, r = 0.0;
            block.process (l, r);
            left.push_back (l);
            right.push_back (r);
        }
    };

    std::vector<double> l1, r1, l2, r2;
    for (int mode : { characterCassette, characterSampler, characterVinyl })
    {
        SCOPED_TRACE (mode);
        auto a = makeBlock (mode, true);
        auto b = makeBlock (mode, true);
        run (a, l1, r1);
        run (b, l2, r2);
        EXPECT_EQ (l1, l2);
        EXPECT_EQ (r1, r2);

        double energy = 0.0;
        for (double v : l1)
            energy += v * v;
        EXPECT_GT (energy, 0.0);

        // Reset reseeds: the same sequence again.
        a.reset();
        run (a, l2, r2);
        EXPECT_EQ (l1, l2);

        if (mode == characterSampler)
            EXPECT_EQ (l1, r1);
        else
            EXPECT_NE (l1, r1);
    }

    for (int mode : { characterOff, characterTape })
    {
        auto block = makeBlock (mode, true);
        run (block, l1, r1);
        for (int n = 0; n < length; ++n)
            ASSERT_TRUE (l1[(size_t) n] == 0.0 && r1[(size_t) n] == 0.0) << mode;
    }
}

TEST (CharacterBlock, ModeChangeResetsButTheSameModeDoesNot)
{
    auto block = makeBlock (characterVinyl);
    for (int n = 0; n < 1000; ++n)
    {
        double l = 0.9, r = 0.9;
        block.process (l, r);
    }
    const double gainBefore = block.getVinylGain();
    EXPECT_LT (gainBefore, 1.0);
    block.setMode (characterVinyl);
    EXPECT_EQ (block.getVinylGain(), gainBefore);
    block.setMode (characterTape);
    block.setMode (characterVinyl);
    EXPECT_EQ (block.getVinylGain(), 1.0);
}

TEST (CharacterBlock, WowAndFlutterSwingTheDelayByTheirDepth)
{
    // The filters add a constant phase delay to a steady sine, so every change in the lag
    // between input and output zero crossings is the modulated delay: peak to peak
    // 2 (wow + flutter) amplitudes, in internal-rate samples.
    struct Case { int mode; double seconds, swingSamples; };
    const Case cases[] = {
        { characterCassette, 2.0, 2.0 * internalRate * (0.00027283704530039197 + 9.794150344116635e-6) },
        { characterVinyl, 2.5, 2.0 * internalRate * 0.00014468631190172303 },
    };
    const double frequency = 200.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        auto block = makeBlock (c.mode);
        double previousIn = 0.0, previousOut = 0.0;
        std::vector<double> inCrossings, outCrossings;
        const int total = (int) (c.seconds * internalRate);
        for (int n = 0; n < total; ++n)
        {
            const double x = 0.05 * std::sin (2.0 * pi * frequency * n / internalRate);
            double l = x, r = x;
            block.process (l, r);
            if (n > 0 && previousIn < 0.0 && x >= 0.0)
                inCrossings.push_back (n - 1 + previousIn / (previousIn - x));
            if (n > 0 && previousOut < 0.0 && l >= 0.0)
                outCrossings.push_back (n - 1 + previousOut / (previousOut - l));
            previousIn = x;
            previousOut = l;
        }
        // Skip the first crossings while the filters settle; pair each output crossing with the
        // input crossing it lags by less than one period.
        double lowest = 1e9, highest = -1e9;
        const double period = internalRate / frequency;
        for (size_t k = 20; k < outCrossings.size(); ++k)
        {
            const auto in = std::upper_bound (inCrossings.begin(), inCrossings.end(), outCrossings[k]);
            const double lag = outCrossings[k] - *(in - 1);
            ASSERT_LT (lag, period);
            lowest = std::min (lowest, lag);
            highest = std::max (highest, lag);
        }
        EXPECT_NEAR (highest - lowest, c.swingSamples, 0.5);
    }
}

