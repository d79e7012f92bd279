/*
 * Checks the biquad designs, the sections that run them, a two-band crossover and the block-wise
 * cascade against independently obtained results. Designs are measured by running an impulse
 * through a section and summing its spectrum, then compared with analogue prototypes in closed
 * form. The two stereo forms are held against the difference equation in long double, and the
 * wavefront against the same cascade fed one sample at a time. Comparisons are exact where both
 * sides must do the same arithmetic and have a tolerance where rounding may differ. Random input
 * comes from fixed seeds, so a failure repeats.
 */
#include "engine/Biquad.h"
#include "engine/BiquadWavefront.h"
#include "engine/Levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double internalRate = 96000.0;
using Complex = std::complex<double>;

//==============================================================================
// Biquad designs against the analogue prototypes they are the bilinear transforms of
// (frequency pre-warped at the design frequency), evaluated in closed form.

enum class Design { lowPass, highPass, peak, lowShelf, highShelf, bandPass, allPass };

// One design with its arguments. The gain matters for the peak and the shelves; the other designs
// ignore it, and the table gives them 0.
struct DesignCase
{
    Design design;
    double rate, frequency, gainDb, q;
};

// Note the argument order: designs that take a gain expect it before Q, and both are doubles, so a
// swap would compile.
void designInto (BiquadSection& section, const DesignCase& c)
{
    switch (c.design)
    {
        case Design::lowPass:   designLowPass (section, c.rate, c.frequency, c.q); break;
        case Design::highPass:  designHighPass (section, c.rate, c.frequency, c.q); break;
        case Design::peak:      designPeak (section, c.rate, c.frequency, c.gainDb, c.q); break;
        case Design::lowShelf:  designLowShelf (section, c.rate, c.frequency, c.gainDb, c.q); break;
        case Design::highShelf: designHighShelf (section, c.rate, c.frequency, c.gainDb, c.q); break;
        case Design::bandPass:  designBandPass (section, c.rate, c.frequency, c.q); break;
        case Design::allPass:   designAllPass (section, c.rate, c.frequency, c.q); break;
    }
}

// Response of the prototype at a digital frequency, which must lie below half the rate because the
// tangent has its pole there.
Complex analogueResponse (const DesignCase& c, double frequency)
{
    // The bilinear transform maps a frequency to tan (pi f / rate). Dividing by the same term for
    // the design frequency puts that frequency at omega = 1, where for example the low pass gives
    // 1 / (j / q), a magnitude of exactly q.
    const double omega = std::tan (pi * frequency / c.rate) / std::tan (pi * c.frequency / c.rate);
    const Complex s (0.0, omega);
    // The divisor is 40 because a is the square root of the linear gain: at omega = 1 the peak's
    // ratio is (a / q) / (1 / (a q)) = a * a. For 6 dB, a is about 1.413 and a * a about 1.995.
    const double q = c.q, a = std::pow (10.0, c.gainDb / 40.0), rootA = std::sqrt (a);
    switch (c.design)
    {
        case Design::lowPass:   return 1.0 / (s * s + s / q + 1.0);
        case Design::highPass:  return s * s / (s * s + s / q + 1.0);
        case Design::peak:      return (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
        // At s = 0 this gives a * a, the full gain, and far above the design frequency it tends to
        // 1; the high shelf is the mirror image.
        case Design::lowShelf:  return a * (s * s + (rootA / q) * s + a) / (a * s * s + (rootA / q) * s + 1.0);
        case Design::highShelf: return a * (a * s * s + (rootA / q) * s + 1.0) / (s * s + (rootA / q) * s + a);
        case Design::bandPass:  return (s / q) / (s * s + s / q + 1.0);
        case Design::allPass:   return (s * s - s / q + 1.0) / (s * s + s / q + 1.0);
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return 0.0;
}

/** Frequency response of the running section, from its impulse response (long enough to decay). */
Complex measuredResponse (BiquadSection section, double rate, double frequency)
{
    // The section is a copy, so clearing its state and running it leaves the caller's section
    // untouched.
    section.reset();
    Complex sum = 0.0;
    const double w = 2.0 * pi * frequency / rate;
    // Sums h[n] * e^(-jwn), the Fourier transform of the impulse response. Cutting it off is
    // harmless only once the response has died away: the slowest case, the 30 Hz high pass at 48
    // kHz, decays with a time constant of about 360 samples, so 65536 samples leave nothing
    // measurable.
    for (int n = 0; n < 65536; ++n)
        sum += section.process (n == 0 ? 1.0 : 0.0) * std::polar (1.0, -w * n);
    return sum;
}

TEST (BiquadDesign, ResponsesMatchClosedFormPrototypes)
{
    // Columns are design, rate, design frequency, gain in dB and Q. A new case with a very low
    // frequency or a high Q rings longer and has to fit the length of the measured impulse
    // response.
    const DesignCase cases[] = {
        { Design::lowPass, 48000.0, 1000.0, 0.0, 0.7071 },
        { Design::lowPass, 96000.0, 18000.0, 0.0, 2.0 },
        { Design::highPass, 48000.0, 30.0, 0.0, 0.7071 },
        { Design::highPass, 44100.0, 2500.0, 0.0, 0.5 },
        { Design::peak, 48000.0, 3000.0, 6.0, 1.4 },
        { Design::peak, 88200.0, 120.0, -9.5, 0.7 },
        { Design::lowShelf, 48000.0, 150.0, 4.0, 0.7071 },
        { Design::lowShelf, 96000.0, 800.0, -2.5, 0.5 },
        { Design::highShelf, 48000.0, 8000.0, -2.5, 0.7071 },
        { Design::highShelf, 44100.0, 4000.0, 4.0, 0.9 },
        { Design::bandPass, 48000.0, 500.0, 0.0, 3.0 },
        { Design::allPass, 96000.0, 700.0, 0.0, 0.7 },
    };

    for (const auto& c : cases)
    {
        BiquadSection section;
        designInto (section, c);
        for (double probe : { c.frequency, c.frequency / 3.0, c.frequency * 2.5, 0.3 * c.rate, 20.0 })
        {
            // The closed form holds below half the rate. The highest probe from this table is 2.5
            // * 18000 = 45000 Hz at 96 kHz, just under the limit of 48000 Hz.
            if (probe >= 0.5 * c.rate)
                continue;
            const Complex expected = analogueResponse (c, probe);
            const Complex measured = measuredResponse (section, c.rate, probe);
            SCOPED_TRACE (testing::Message() << "design " << (int) c.design << " f0 " << c.frequency << " probe " << probe);
            // The tolerance grows with the response above 1 but stays absolute below it, since
            // deep in a stop band a relative bound would ask for more than rounding allows.
            EXPECT_NEAR (std::abs (measured), std::abs (expected), 1e-9 * std::max (1.0, std::abs (expected)));
            // The distance between the complex values covers phase too. The all-pass depends on
            // this check, because its magnitude is 1 at any frequency.
            EXPECT_NEAR (std::abs (measured - expected), 0.0, 1e-8 * std::max (1.0, std::abs (expected)));
            EXPECT_NEAR (section.magnitudeAt (probe, c.rate), std::abs (expected), 1e-9 * std::max (1.0, std::abs (expected)));
        }
    }
}

TEST (BiquadDesign, QIsTakenLiterally)
{
    // Q 0.7071 is not 1/sqrt(2): the low pass peaks at exactly Q at its design frequency.
    BiquadSection section;
    designLowPass (section, 48000.0, 1000.0, 0.7071);
    EXPECT_NEAR (section.magnitudeAt (1000.0, 48000.0), 0.7071, 1e-12);
    // Worked by hand from alpha = sin (w) / (2 Q), where 2 * 0.7071 = 1.4142; the coefficients are
    // divided by 1 + alpha so that the leading feedback coefficient becomes 1.
    const double c = std::cos (2.0 * pi * 1000.0 / 48000.0), alpha = std::sin (2.0 * pi * 1000.0 / 48000.0) / 1.4142;
    EXPECT_DOUBLE_EQ (section.a2, (1.0 - alpha) / (1.0 + alpha));
    EXPECT_DOUBLE_EQ (section.a1, -2.0 * c / (1.0 + alpha));
}

TEST (BiquadDesign, LowPassAboveLimitEqualsDesignAtLimit)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        BiquadSection clamped, atLimit;
        // At 48 kHz this asks for 33600 Hz and must be brought down to 0.49 * 48000 = 23520 Hz.
        // Both calls then compute from the same frequency, so the coefficients can be compared
        // exactly.
        designLowPass (clamped, rate, 0.7 * rate, 0.7071);
        designLowPass (atLimit, rate, 0.49 * rate, 0.7071);
        EXPECT_EQ (clamped.b0, atLimit.b0);
        EXPECT_EQ (clamped.b1, atLimit.b1);
        EXPECT_EQ (clamped.b2, atLimit.b2);
        EXPECT_EQ (clamped.a1, atLimit.a1);
        EXPECT_EQ (clamped.a2, atLimit.a2);
    }
    // The high pass is not clamped.
    BiquadSection highAbove, highAtLimit;
    designHighPass (highAbove, 48000.0, 0.45 * 48000.0, 0.7071);
    designHighPass (highAtLimit, 48000.0, 0.49 * 48000.0, 0.7071);
    EXPECT_NE (highAbove.a1, highAtLimit.a1);
}

TEST (BiquadDesign, ZeroGainPeakAndShelvesAreIdentities)
{
    std::mt19937 random (7);
    std::uniform_real_distribution<double> sample (-1.0, 1.0);
    for (int design = 0; design < 3; ++design)
    {
        BiquadSection section;
        if (design == 0) designPeak (section, 48000.0, 1234.0, 0.0, 0.8);
        if (design == 1) designLowShelf (section, 48000.0, 90.0, 0.0, 0.7071);
        if (design == 2) designHighShelf (section, 48000.0, 9000.0, 0.0, 0.7071);
        // At 0 dB numerator and denominator are the same polynomial, so the output equals the
        // input apart from rounding. A long random run would also show an error that builds up in
        // the state.
        for (int n = 0; n < 2000; ++n)
        {
            const double x = sample (random);
            ASSERT_NEAR (section.process (x), x, 1e-14) << "design " << design;
        }
    }
}

TEST (BiquadSection, FreshIsIdentityAndResetKeepsCoefficients)
{
    BiquadSection section;
    // A section that was never designed passes samples through unchanged.
    EXPECT_EQ (section.process (0.25), 0.25);
    EXPECT_EQ (section.process (-3.0), -3.0);

    designPeak (section, 48000.0, 1000.0, 6.0, 1.0);
    // Copied after the design but before any sample is processed, as the record of the
    // coefficients that reset() has to keep.
    const BiquadSection fresh = section;
    std::vector<double> first;
    // The large impulse leaves large values in the state, so anything surviving the reset would
    // stand out.
    for (int n = 0; n < 64; ++n)
        first.push_back (section.process (n == 0 ? 1e6 : 0.0));
    section.reset();
    EXPECT_EQ (section.s1, 0.0);
    EXPECT_EQ (section.s2, 0.0);
    EXPECT_EQ (section.b0, fresh.b0);
    EXPECT_EQ (section.a2, fresh.a2);
    // Equal coefficients and a cleared state repeat the same operations, so the second run must
    // match bit for bit.
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ (section.process (n == 0 ? 1e6 : 0.0), first[(size_t) n]);
}

//==============================================================================
TEST (StereoBiquad, BothFormsFollowTheDifferenceEquationOnEitherChannel)
{
    // The difference equation itself, in long double, against the transposed and the direct
    // form on independent channels, for sections from gentle shelves to a sharp low pass.
    struct Design { const char* name; void (*design) (BiquadCoefficients&); };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in the
    // struct.
    const Design designs[] = {
        { "low shelf", [] (BiquadCoefficients& c) { designLowShelf (c, 96000.0, 80.0, 4.0, 0.7); } },
        { "high shelf", [] (BiquadCoefficients& c) { designHighShelf (c, 96000.0, 6000.0, -6.0, 0.6); } },
        { "peak", [] (BiquadCoefficients& c) { designPeak (c, 48000.0, 1000.0, 9.0, 4.0); } },
        { "all-pass", [] (BiquadCoefficients& c) { designAllPass (c, 48000.0, 180.0, 0.6); } },
        { "low pass", [] (BiquadCoefficients& c) { designLowPass (c, 96000.0, 30.0, 0.9); } },
    };
    std::mt19937 random (5);
    std::uniform_real_distribution<double> uniform (-1.0, 1.0);
    for (const auto& d : designs)
    {
        SCOPED_TRACE (d.name);
        BiquadCoefficients c;
        d.design (c);
        StereoBiquad transposed;
        StereoDirectBiquad direct;
        transposed.setCoefficients (c);
        direct.setCoefficients (c);
        // The braces zero the history, matching the cleared state of new sections.
        long double history[2][4] {}; // x1, x2, y1, y2 per channel
        for (int n = 0; n < 4000; ++n)
        {
            // Resetting halfway, with the filters in full swing, shows that both forms clear their
            // state; the reference history has to be cleared at the same sample.
            if (n == 2000) // reset: both start over as fresh sections
            {
                transposed.reset();
                direct.reset();
                std::fill (&history[0][0], &history[0][0] + 8, 0.0L);
            }
            // The channels get different random values at different levels, so swapped or mixed
            // channels would show up.
            const lanes::Doubles x { uniform (random), 0.25 * uniform (random) };
            const lanes::Doubles fromTransposed = transposed.process (x), fromDirect = direct.process (x);
            for (int ch = 0; ch < 2; ++ch)
            {
                long double* h = history[ch];
                // Feedback terms are subtracted, so a1 and a2 carry the signs of the denominator 1
                // + a1 z^-1 + a2 z^-2.
                const long double y = c.b0 * (long double) x[ch] + c.b1 * h[0] + c.b2 * h[1] - c.a1 * h[2] - c.a2 * h[3];
                // The older value has to be moved first; writing h[0] before this would lose the
                // previous input. The outputs below follow the same order.
                h[1] = h[0];
                h[0] = x[ch];
                h[3] = h[2];
                h[2] = y;
                ASSERT_NEAR (fromTransposed[ch], (double) y, 1e-12) << "sample " << n << ", channel " << ch;
                ASSERT_NEAR (fromDirect[ch], (double) y, 1e-12) << "sample " << n << ", channel " << ch;
            }
        }
    }
}

TEST (LinkwitzRiley, BandsSumToUnityMagnitudeAndCrossAtMinusSixDb)
{
    constexpr double rate = 48000.0, crossover = 150.0;
    LinkwitzRileyCrossover split;
    split.design (rate, crossover);

    for (double probe : { 20.0, 80.0, 150.0, 300.0, 2000.0, 15000.0 })
    {
        // Steady-state response of low + high to a complex exponential, via the impulse responses.
        Complex low = 0.0, high = 0.0;
        // The same crossover serves all probes, and each impulse response has to start from a
        // cleared state.
        split.reset();
        const double w = 2.0 * pi * probe / rate;
        for (int n = 0; n < 65536; ++n)
        {
            double l, h;
            split.process (n == 0 ? 1.0 : 0.0, l, h);
            low += l * std::polar (1.0, -w * n);
            high += h * std::polar (1.0, -w * n);
        }
        // Q 0.7071 is a hair off 1/sqrt(2), so the sum is all-pass to within a few thousandths of a dB.
        EXPECT_NEAR (amplitudeToDb (std::abs (low + high)), 0.0, 0.005) << probe;
        if (probe == crossover)
        {
            // Each band runs two sections in series, each with gain 0.7071 at the crossover
            // frequency: 0.7071 * 0.7071 = 0.49999, about -6 dB.
            EXPECT_NEAR (std::abs (low), 0.5, 1e-3);
            EXPECT_NEAR (std::abs (high), 0.5, 1e-3);
        }
    }
}

TEST (LinkwitzRiley, OnlyTheLowPairIsClamped)
{
    // The crossover is 28800 Hz, above the low pass limit of 23520 Hz, so a clamped and an
    // unclamped design get different coefficients.
    constexpr double rate = 48000.0, crossover = 0.6 * rate;
    LinkwitzRileyCrossover split;
    split.design (rate, crossover);
    BiquadCoefficients lowAtLimit, highUnclamped;
    designLowPass (lowAtLimit, rate, 0.49 * rate, 0.7071);
    designHighPass (highUnclamped, rate, crossover, 0.7071);
    // a1 contains the cosine of the design frequency, so it is enough to tell which frequency a
    // section was designed for.
    for (const auto& s : split.lowPass)
        EXPECT_EQ (s.a1, lowAtLimit.a1);
    for (const auto& s : split.highPass)
        EXPECT_EQ (s.a1, highUnclamped.a1);
}

TEST (BiquadWavefront, MatchesTheSampleBySampleCascadeAtAnyLengthOnBothCodePaths)
{
    // Cascades of 1 to 8 sections cut into blocks around the cascade's length: the wavefront
    // must give the plain cascade's samples exactly, on either code path.
    std::mt19937 random (3);
    std::uniform_real_distribution<double> uniform (-1.0, 1.0);
    // 700 is a multiple of neither 64 nor 300, so those runs end in a shorter block, of 60 and 100
    // samples.
    std::vector<double> inLeft (700), inRight (700);
    for (size_t n = 0; n < inLeft.size(); ++n)
    {
        inLeft[n] = uniform (random);
        inRight[n] = uniform (random);
    }

    // The count arrives as a type, because it sizes the arrays below and must be a compile-time
    // constant. The wavefront call is given no count; it has to come from the pointer array's own
    // length.
    auto check = [&] (auto numSections)
    {
        constexpr int count = decltype (numSections)::value;
        auto run = [&] (bool wide, int blockLength, std::vector<double>& left, std::vector<double>& right)
        {
            // Built anew for each run, so every run starts from cleared state and the outputs can
            // be compared.
            StereoBiquad sections[count];
            StereoBiquad* pointers[count];
            for (int k = 0; k < count; ++k)
            {
                BiquadCoefficients c;
                // Each section gets its own frequency, gain and Q, so one that is skipped or
                // applied twice changes the result.
                designPeak (c, internalRate, 100.0 * (k + 1), 3.0 - k, 0.7 + 0.1 * k);
                sections[k].setCoefficients (c);
                pointers[k] = &sections[k];
            }
            // Processing is in place, so each run works on fresh copies of the input.
            left = inLeft;
            right = inRight;
            // The sections keep their state from block to block; where the signal is cut must not
            // be audible in the output.
            for (size_t start = 0; start < left.size(); start += (size_t) blockLength)
            {
                const int n = (int) std::min (left.size() - start, (size_t) blockLength);
                processBiquadWavefront (pointers, left.data() + start, right.data() + start, n, wide);
            }
        };

        // Each code path gives its own sample-by-sample cascade exactly; the AVX2 path's fused
        // multiply-adds round differently, far below anything audible.
        std::vector<double> portableLeft, portableRight;
        run (false, 1, portableLeft, portableRight);
        // On a CPU without AVX2 and FMA both entries are false: the portable path is checked twice
        // and the wide one is not entered.
        for (bool wide : { false, lanes::cpuHasAvx2Fma })
        {
            std::vector<double> expectedLeft, expectedRight;
            // Blocks of one sample cannot overlap work on several samples, which makes this run
            // the plain cascade for the chosen path.
            run (wide, 1, expectedLeft, expectedRight);
            for (size_t n = 0; n < expectedLeft.size(); ++n)
            {
                ASSERT_NEAR (expectedLeft[n], portableLeft[n], 1e-12) << n;
                ASSERT_NEAR (expectedRight[n], portableRight[n], 1e-12) << n;
            }
            // Covers blocks shorter than the cascade, equal to it, one longer and much longer. The
            // max is needed for a single section: count - 1 would be 0, and the loop in run()
            // would never advance.
            for (int blockLength : { std::max (1, count - 1), count, count + 1, 64, 300 })
            {
                SCOPED_TRACE (std::to_string (count) + " sections in blocks of " + std::to_string (blockLength)
                              + (wide ? ", AVX2" : ""));
                std::vector<double> left, right;
                run (wide, blockLength, left, right);
                // Vector comparison is exact, with no tolerance: block length may change the order
                // of the work but not a single rounding.
                EXPECT_EQ (left, expectedLeft);
                EXPECT_EQ (right, expectedRight);
            }
        }
    };
    // Each call instantiates the check for one cascade length, since a runtime loop could not
    // supply the constant.
    check (std::integral_constant<int, 1> {});
    check (std::integral_constant<int, 2> {});
    check (std::integral_constant<int, 3> {});
    check (std::integral_constant<int, 4> {});
    check (std::integral_constant<int, 5> {});
    check (std::integral_constant<int, 6> {});
    check (std::integral_constant<int, 7> {});
    check (std::integral_constant<int, 8> {});
}
} // namespace
