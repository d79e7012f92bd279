/*
 * Checks audio building blocks sample by sample against results worked out another way. Biquad
 * designs are held against analogue closed forms, the stereo biquads against the bare difference
 * equation, the oversampler against brute-force filtering, and the decibel conversions against the
 * maths library. Frequency responses are measured by feeding in an impulse and summing the output
 * against a rotating exponential. Tests share helper functions but no objects, and the random
 * inputs use fixed seeds, so a failing sample can be reproduced. Exact comparisons are used where
 * two runs must do the same arithmetic, and tolerances where rounding may differ.
 */
#include "engine/Levels.h"
#include "engine/Primitives.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <complex>
#include <random>
#include <vector>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;
using Complex = std::complex<double>;

//==============================================================================
// Biquad designs against the analogue prototypes they are the bilinear transforms of
// (frequency pre-warped at the design frequency), evaluated in closed form.

enum class Design { lowPass, highPass, peak, lowShelf, highShelf, bandPass, allPass };

struct DesignCase
{
    Design design;
    // Rate and frequency share one unit, since only their ratio enters the formulas. The gain
    // matters only to the peak and the two shelves; the other designs never use it.
    double rate, frequency, gainDb, q;
};

void designInto (BiquadSection& section, const DesignCase& c)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators will point
    // here when a design is added.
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

Complex analogueResponse (const DesignCase& c, double frequency)
{
    // The bilinear transform maps a digital frequency f to tan(pi f / rate). Dividing by the same
    // value at the design frequency puts that frequency at omega = 1, where the prototypes below
    // are normalised.
    const double omega = std::tan (pi * frequency / c.rate) / std::tan (pi * c.frequency / c.rate);
    const Complex s (0.0, omega);
    // Here a is the square root of the amplitude gain, because the peak and shelf formulas apply
    // it twice. For 6 dB, a is 1.4125 and the peak at omega = 1 reaches (a / q) / (1 / (a q)) = a
    // squared = 1.9953.
    const double q = c.q, a = std::pow (10.0, c.gainDb / 40.0), rootA = std::sqrt (a);
    switch (c.design)
    {
        case Design::lowPass:   return 1.0 / (s * s + s / q + 1.0);
        case Design::highPass:  return s * s / (s * s + s / q + 1.0);
        case Design::peak:      return (s * s + s * (a / q) + 1.0) / (s * s + s / (a * q) + 1.0);
        case Design::lowShelf:  return a * (s * s + (rootA / q) * s + a) / (a * s * s + (rootA / q) * s + 1.0);
        case Design::highShelf: return a * (a * s * s + (rootA / q) * s + 1.0) / (s * s + (rootA / q) * s + a);
        case Design::bandPass:  return (s / q) / (s * s + s / q + 1.0);
        case Design::allPass:   return (s * s - s / q + 1.0) / (s * s + s / q + 1.0);
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return 0.0;
}

/** Frequency response of the running section, from its impulse response (long enough to decay). */
Complex measuredResponse (BiquadSection section, double rate, double frequency)
{
    // The section came in by value, so clearing and running it here leaves the caller's state
    // alone and the same section can serve one probe after another.
    section.reset();
    Complex sum = 0.0;
    const double w = 2.0 * pi * frequency / rate;
    // This is the Fourier sum of the impulse response, cut off after 65536 terms. The slowest case
    // in the table, the 30 Hz high pass at 48 kHz, shrinks by about e^-0.0028 per sample, so
    // roughly e^-182 is left at the cut.
    for (int n = 0; n < 65536; ++n)
        sum += section.process (n == 0 ? 1.0 : 0.0) * std::polar (1.0, -w * n);
    return sum;
}

TEST (BiquadDesign, ResponsesMatchClosedFormPrototypes)
{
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
        // The probes sit on the design frequency, on either side of it, high in the band and near
        // its bottom, so an error in one coefficient has little room to hide.
        for (double probe : { c.frequency, c.frequency / 3.0, c.frequency * 2.5, 0.3 * c.rate, 20.0 })
        {
            // The tangent mapping runs to infinity at half the rate, so a probe there has no
            // usable reference. The present table skips nothing: its closest probe is 45000 Hz
            // against a limit of 48000.
            if (probe >= 0.5 * c.rate)
                continue;
            const Complex expected = analogueResponse (c, probe);
            const Complex measured = measuredResponse (section, c.rate, probe);
            SCOPED_TRACE (testing::Message() << "design " << (int) c.design << " f0 " << c.frequency << " probe " << probe);
            // The tolerance is relative for magnitudes above 1 and absolute below, so deep
            // stop-band values are not asked for more digits than the sum can give.
            EXPECT_NEAR (std::abs (measured), std::abs (expected), 1e-9 * std::max (1.0, std::abs (expected)));
            // The complex difference also catches phase errors. For the all-pass, whose magnitude
            // is 1 everywhere, this is the check that tells a right design from a wrong one.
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
    // Alpha is sin(w) / (2Q), with 2 x 0.7071 = 1.4142 written out. Using the square root of 2
    // instead would move the coefficients by far more than the few units in the last place that
    // EXPECT_DOUBLE_EQ allows.
    const double c = std::cos (2.0 * pi * 1000.0 / 48000.0), alpha = std::sin (2.0 * pi * 1000.0 / 48000.0) / 1.4142;
    EXPECT_DOUBLE_EQ (section.a2, (1.0 - alpha) / (1.0 + alpha));
    EXPECT_DOUBLE_EQ (section.a1, -2.0 * c / (1.0 + alpha));
}

TEST (BiquadDesign, LowPassAboveLimitEqualsDesignAtLimit)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        BiquadSection clamped, atLimit;
        // At 48 kHz this asks for 33600 Hz and must give the same coefficients as 23520 Hz. The
        // comparison is exact, so the limit has to be the same product, 0.49 times the rate.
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
    // At 0 dB the gain factor is 1 and numerator and denominator become the same polynomial. The
    // filter still runs its recursion, so the output matches the input only up to rounding, hence
    // the tolerance.
    for (int design = 0; design < 3; ++design)
    {
        BiquadSection section;
        if (design == 0) designPeak (section, 48000.0, 1234.0, 0.0, 0.8);
        if (design == 1) designLowShelf (section, 48000.0, 90.0, 0.0, 0.7071);
        if (design == 2) designHighShelf (section, 48000.0, 9000.0, 0.0, 0.7071);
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
    EXPECT_EQ (section.process (0.25), 0.25);
    EXPECT_EQ (section.process (-3.0), -3.0);

    designPeak (section, 48000.0, 1000.0, 6.0, 1.0);
    // The copy is taken before any sample is processed, so it records the coefficients that reset
    // must leave in place.
    const BiquadSection fresh = section;
    std::vector<double> first;
    for (int n = 0; n < 64; ++n)
        first.push_back (section.process (n == 0 ? 1e6 : 0.0));
    section.reset();
    EXPECT_EQ (section.s1, 0.0);
    EXPECT_EQ (section.s2, 0.0);
    EXPECT_EQ (section.b0, fresh.b0);
    EXPECT_EQ (section.a2, fresh.a2);
    // Replaying the same impulse must give identical values. With an input of 1e6, state that
    // survived the reset would show clearly.
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ (section.process (n == 0 ? 1e6 : 0.0), first[(size_t) n]);
}

//==============================================================================
TEST (StereoBiquad, BothFormsFollowTheDifferenceEquationOnEitherChannel)
{
    // The difference equation itself, in long double, against the transposed and the direct
    // form on independent channels, for sections from gentle shelves to a sharp low pass.
    struct Design { const char* name; void (*design) (BiquadCoefficients&); };
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in the struct. The 30 Hz low pass at 96 kHz is the hardest row: its poles lie about 0.001
    // inside the unit circle and its b0 is near 1e-6, so rounding errors build up most.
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
        // Both channels keep their own row, so the reference cannot mix them. Where long double is
        // wider than double, its own rounding stays well below the tolerance.
        long double history[2][4] {}; // x1, x2, y1, y2 per channel
        for (int n = 0; n < 4000; ++n)
        {
            // The reference history has to be cleared at the same sample as the two filters,
            // otherwise the three would follow different pasts from here on.
            if (n == 2000) // reset: both start over as fresh sections
            {
                transposed.reset();
                direct.reset();
                std::fill (&history[0][0], &history[0][0] + 8, 0.0L);
            }
            // The channels get different draws at different scales, so swapped or mixed lanes
            // would fail. Braced initialisers are evaluated left to right, so channel 0 takes the
            // first draw.
            const lanes::Doubles x { uniform (random), 0.25 * uniform (random) };
            const lanes::Doubles fromTransposed = transposed.process (x), fromDirect = direct.process (x);
            for (int ch = 0; ch < 2; ++ch)
            {
                long double* h = history[ch];
                const long double y = c.b0 * (long double) x[ch] + c.b1 * h[0] + c.b2 * h[1] - c.a1 * h[2] - c.a2 * h[3];
                // The older value moves up before the newer one is overwritten; in the other order
                // both slots would hold the current sample.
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
        // One crossover serves all the probes, so the tail of the previous impulse must be cleared
        // before the next is sent in.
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
        // Comparing doubles for equality works because the probe list holds the same literal as
        // the crossover constant.
        if (probe == crossover)
        {
            // At the crossover frequency a section with Q 0.7071 has a gain of 0.7071, and two in
            // a row give 0.49999, about -6 dB.
            EXPECT_NEAR (std::abs (low), 0.5, 1e-3);
            EXPECT_NEAR (std::abs (high), 0.5, 1e-3);
        }
    }
}

TEST (LinkwitzRiley, OnlyTheLowPairIsClamped)
{
    constexpr double rate = 48000.0, crossover = 0.6 * rate;
    LinkwitzRileyCrossover split;
    split.design (rate, crossover);
    BiquadCoefficients lowAtLimit, highUnclamped;
    // The crossover asked for is 28800 Hz, beyond the low pass limit of 23520 Hz, so the low
    // sections must equal a design made at that limit.
    designLowPass (lowAtLimit, rate, 0.49 * rate, 0.7071);
    designHighPass (highUnclamped, rate, crossover, 0.7071);
    for (const auto& s : split.lowPass)
        EXPECT_EQ (s.a1, lowAtLimit.a1);
    for (const auto& s : split.highPass)
        EXPECT_EQ (s.a1, highUnclamped.a1);
}

//==============================================================================
TEST (Smoothing, CoefficientReachesOneOverEAfterTheTimeConstant)
{
    const struct { double seconds, rate; } cases[] = { { 0.01, 48000.0 }, { 0.4, 96000.0 }, { 0.025, 44100.0 } };
    for (const auto& c : cases)
    {
        const double k = smoothingCoefficient (c.seconds, c.rate);
        // The step count is rounded, as 0.025 s at 44100 Hz is 1102.5 samples. The expected value
        // below therefore uses the rounded count over the exact product instead of assuming one
        // whole time constant.
        const int steps = (int) std::lround (c.seconds * c.rate);
        double y = 0.0;
        for (int n = 0; n < steps; ++n)
            y += (1.0 - y) * k;
        EXPECT_NEAR (y, 1.0 - std::exp (-steps / (c.seconds * c.rate)), 1e-9);
        // For times longer than one sample the guard must change nothing, down to the last bit.
        EXPECT_EQ (guardedSmoothingCoefficient (c.seconds, c.rate), k);
    }
    // Half a sample, one sample and zero all give 1 - 1/e, about 0.632, so the guarded form never
    // uses a time constant shorter than one sample. The plain form reaches 1 at zero seconds,
    // where the state jumps to the input in one step.
    EXPECT_DOUBLE_EQ (guardedSmoothingCoefficient (1.0 / 96000.0, 48000.0), 1.0 - std::exp (-1.0));
    EXPECT_DOUBLE_EQ (guardedSmoothingCoefficient (1.0 / 48000.0, 48000.0), 1.0 - std::exp (-1.0));
    EXPECT_DOUBLE_EQ (guardedSmoothingCoefficient (0.0, 48000.0), 1.0 - std::exp (-1.0));
    EXPECT_EQ (smoothingCoefficient (0.0, 48000.0), 1.0);
}

TEST (Smoothing, FollowerStepsWithTheRisingCoefficientAboveItsStateAndTheFallingOneElsewhere)
{
    // Against the textbook step y += (x - y) k, with k chosen by the input's side of the state.
    const double rising = smoothingCoefficient (0.025, 96000.0), falling = smoothingCoefficient (0.4, 96000.0);
    // Running with the faster coefficient on either side shows that the choice follows the
    // direction of movement and not which coefficient is larger.
    for (const bool risesFaster : { true, false })
    {
        Follower follower;
        const double up = risesFaster ? rising : falling, down = risesFaster ? falling : rising;
        follower.setCoefficients (up, down);
        std::mt19937 random (11);
        std::uniform_real_distribution<double> uniform (0.0, 1.0);
        double state = 0.0, expected = 0.0;
        for (int n = 0; n < 20000; ++n)
        {
            // Loud and hundredfold quieter stretches of 2500 samples take turns, so the state is
            // driven both up and down, four times over in the run.
            const double input = n % 5000 < 2500 ? uniform (random) : 0.01 * uniform (random);
            state = follower.step (state, input);
            expected += (input - expected) * (input > expected ? up : down);
            ASSERT_NEAR (state, expected, 1e-12) << n;
        }
    }
    EXPECT_EQ (smoothTowards (0.0, 0.0, 0.3, 0.7), 0.0); // silence stays exactly silent
}

//==============================================================================
TEST (DcBlocker, StepDecaysWithTheFourHertzPole)
{
    constexpr double rate = 96000.0;
    DcBlocker blocker;
    blocker.prepare (rate);
    // The pole is about 0.99974, so the step of 1 has fallen to roughly 2e-6 by the last of the
    // 50000 samples.
    const double pole = std::exp (-2.0 * pi * 4.0 / rate);
    // Step response of (1 - z^-1) / (1 - R z^-1) is R^n.
    for (int n = 0; n < 50000; ++n)
        ASSERT_NEAR (blocker.process (1.0), std::pow (pole, n), 1e-12) << n;

    // Passes the audio band: 1 kHz at unity within 0.001 dB once settled.
    blocker.reset();
    double peak = 0.0;
    // The start-up transient is down to about e^-39 when measuring begins at sample 150000. A
    // cycle spans 96 samples and the pole shifts the phase by only about 0.004 radians, so one
    // sample per crest still falls close enough for the 0.001 dB bound.
    for (int n = 0; n < 200000; ++n)
    {
        const double y = blocker.process (std::sin (2.0 * pi * 1000.0 * n / rate));
        if (n > 150000)
            peak = std::max (peak, std::abs (y));
    }
    EXPECT_NEAR (amplitudeToDb (peak), 0.0, 0.001);
}

//==============================================================================
// Polyphase blocks against naive zero-stuffed FIR filtering with independently computed prototypes.

std::vector<double> referenceKaiserLowPass (int length, double cutoff, double beta)
{
    const double centre = (length - 1) / 2.0;
    std::vector<double> taps ((size_t) length);
    double sum = 0.0;
    for (int n = 0; n < length; ++n)
    {
        const double m = n - centre;
        const double sinc = m == 0.0 ? cutoff : std::sin (cutoff * pi * m) / (pi * m);
        // At both ends m / centre is 1 and r is 0, so the branch below makes the first and last
        // taps zero; it also keeps a negative rounding result out of the square root. A length of
        // 1 would make centre zero, so the function needs at least two taps.
        const double r = 1.0 - (m / centre) * (m / centre);
        const double window = r > 0.0 ? std::cyl_bessel_i (0.0, beta * std::sqrt (r)) / std::cyl_bessel_i (0.0, beta) : 0.0;
        taps[(size_t) n] = sinc * window;
        sum += taps[(size_t) n];
    }
    for (auto& t : taps)
        t /= sum;
    return taps;
}

/** Zero-stuffs by `factor`, filters with gain x factor, and returns the whole high-rate sequence. */
std::vector<double> naiveInterpolate (const std::vector<double>& input, const std::vector<double>& taps, int factor)
{
    // Stuffing zeros between samples divides the average level by the factor, which is why each
    // product below is multiplied by it again.
    std::vector<double> output (input.size() * (size_t) factor, 0.0);
    for (size_t m = 0; m < output.size(); ++m)
        for (size_t j = 0; j < taps.size() && j <= m; ++j)
            if ((m - j) % (size_t) factor == 0)
                output[m] += factor * taps[j] * input[(m - j) / (size_t) factor];
    return output;
}

std::vector<double> randomSignal (size_t length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> sample (-1.0, 1.0);
    std::vector<double> signal (length);
    for (auto& s : signal)
        s = sample (random);
    return signal;
}

TEST (Oversampler2x, PrototypeIsTheKaiserWindowedSinc)
{
    const Oversampler2x oversampler;
    const auto expected = referenceKaiserLowPass (47, 0.46, 9.0);
    for (int n = 0; n < 47; ++n)
        EXPECT_NEAR (oversampler.downTaps[(size_t) n], expected[(size_t) n], 1e-15) << n;
    // Even outputs meet taps 0, 2, ... 46 and odd outputs taps 1, 3, ... 45. The doubling makes up
    // for the stuffed zeros, and the spare 24th odd slot is padded with zero.
    for (int k = 0; k < 24; ++k)
    {
        EXPECT_EQ (oversampler.upEven[(size_t) k], 2.0 * oversampler.downTaps[(size_t) (2 * k)]);
        EXPECT_EQ (oversampler.upOdd[(size_t) k], k < 23 ? 2.0 * oversampler.downTaps[(size_t) (2 * k + 1)] : 0.0);
    }
}

TEST (Oversampler2x, UpAndDownMatchNaiveFilteringPerChannel)
{
    const auto taps = referenceKaiserLowPass (47, 0.46, 9.0);
    const size_t length = 300;
    const std::vector<double> input[2] = { randomSignal (length, 1), randomSignal (length, 2) };
    const std::vector<double> interpolated[2] = { naiveInterpolate (input[0], taps, 2), naiveInterpolate (input[1], taps, 2) };

    // Decimating the naive interpolation keeps the even (first) samples' phase.
    std::vector<double> decimated[2];
    for (int c = 0; c < 2; ++c)
        for (size_t n = 0; n < length; ++n)
        {
            double y = 0.0;
            // Stopping at k = 2n gives the reference the same silent past that a new oversampler
            // has, so the first outputs can be compared too.
            for (size_t k = 0; k < taps.size() && k <= 2 * n; ++k)
                y += taps[k] * interpolated[c][2 * n - k];
            decimated[c].push_back (y);
        }

    // Any split into blocks gives the same samples, chunk boundaries included, on either code
    // path (the AVX2 one runs several outputs per register with fused multiply-adds).
    std::vector<double> firstOutput[2][2]; // [portable][channel], in blocks of one
    for (const int blockLength : { 1, 7, 8, 9, 128, 129, 300 })
        for (const bool portable : { true, false })
        {
            // Each combination of block length and code path needs its own object; history from an
            // earlier run would spoil the first 46 outputs.
            Oversampler2x oversampler;
            if (portable)
                oversampler.usePortableCode();
            std::vector<double> internal[2] = { std::vector<double> (2 * length), std::vector<double> (2 * length) };
            std::vector<double> output[2] = { std::vector<double> (length), std::vector<double> (length) };
            for (size_t start = 0; start < length; start += (size_t) blockLength)
            {
                const int count = (int) std::min ((size_t) blockLength, length - start);
                // Internal buffers run at the double rate, so base sample `start` begins at 2 *
                // start there, and `count` is given in base-rate samples for both calls.
                oversampler.upsample (input[0].data() + start, input[1].data() + start, internal[0].data() + 2 * start,
                                      internal[1].data() + 2 * start, count);
                oversampler.downsample (internal[0].data() + 2 * start, internal[1].data() + 2 * start,
                                        output[0].data() + start, output[1].data() + start, count);
            }
            for (int c = 0; c < 2; ++c)
            {
                for (size_t n = 0; n < length; ++n)
                {
                    ASSERT_NEAR (internal[c][2 * n], interpolated[c][2 * n], 1e-12) << blockLength << " " << n;
                    ASSERT_NEAR (internal[c][2 * n + 1], interpolated[c][2 * n + 1], 1e-12) << blockLength << " " << n;
                    ASSERT_NEAR (output[c][n], decimated[c][n], 1e-12) << blockLength << " " << n;
                }
                // The first index is the boolean itself, 0 for the default path and 1 for the
                // portable one. Block length 1 fills the slot that the later lengths read.
                if (blockLength == 1)
                    firstOutput[portable][c] = output[c];
                else
                    ASSERT_EQ (output[c], firstOutput[portable][c]) << "blocks of " << blockLength << (portable ? ", portable" : "");
            }
        }
}

/** One stereo sample through up and down; the internal pair of the left channel out. */
double upAndDown (Oversampler2x& oversampler, double left, double right, double& outLeft, double& outRight,
                  double* leftPair = nullptr)
{
    // One base-rate sample becomes two internal ones per channel, and these must exist before the
    // down filter can run. Its history is in the object, so calls have to follow sample order.
    double internalLeft[2], internalRight[2];
    oversampler.upsample (&left, &right, internalLeft, internalRight, 1);
    oversampler.downsample (internalLeft, internalRight, &outLeft, &outRight, 1);
    if (leftPair != nullptr)
        std::copy (internalLeft, internalLeft + 2, leftPair);
    return outLeft;
}

TEST (Oversampler2x, ImpulseReturnsBandLimitedAndDelayedByTwentyThree)
{
    Oversampler2x oversampler;
    std::vector<double> response;
    for (int n = 0; n < 64; ++n)
    {
        double left, right;
        response.push_back (upAndDown (oversampler, n == 0 ? 1.0 : 0.0, 0.0, left, right));
        // The right input is silent throughout, so a value other than zero would mean the channels
        // leak into each other.
        EXPECT_EQ (right, 0.0);
    }
    EXPECT_NEAR (response[23], 0.8742, 1e-4);
    EXPECT_NEAR (response[22], 0.1199, 1e-4);
    EXPECT_NEAR (response[24], 0.1199, 1e-4);
    // Two symmetric filters in a row stay symmetric, so values at equal distance from the peak at
    // 23 may differ only by rounding.
    for (int k = 1; k <= 23; ++k)
        EXPECT_NEAR (response[(size_t) (23 - k)], response[(size_t) (23 + k)], 1e-15) << k;
    for (size_t n = 47; n < response.size(); ++n)
        EXPECT_EQ (response[n], 0.0);
    EXPECT_EQ (Oversampler2x::latencySamples, 23);
}

TEST (Oversampler2x, DcPassesWithUnityGain)
{
    Oversampler2x oversampler;
    double pair[2] {}, out = 0.0, right = 0.0;
    // A hundred samples outlast the 46 base samples that up and down reach back together, so the
    // last pass shows the settled values.
    for (int n = 0; n < 100; ++n)
        upAndDown (oversampler, 1.0, 1.0, out, right, pair);
    EXPECT_NEAR (pair[0], 0.99997, 5e-6);
    EXPECT_NEAR (pair[1], 1.00003, 5e-6);
    EXPECT_NEAR (amplitudeToDb (pair[0]), 0.0, 0.0003);
    EXPECT_NEAR (amplitudeToDb (pair[1]), 0.0, 0.0003);
    // Down sums the two phases weighted by their own tap sums: 1 + 9e-10.
    EXPECT_NEAR (out, 1.0, 1e-8);
    EXPECT_EQ (right, out);
}

TEST (Oversampler2x, ResetAfterHugeInputEqualsFresh)
{
    Oversampler2x used, fresh;
    double left, right;
    for (int n = 0; n < 37; ++n)
        upAndDown (used, 1e9 * (n % 3 - 1), -1e9, left, right);
    used.reset();
    const auto input = randomSignal (200, 5);
    // Both objects get the same samples with opposite signs on the two channels. The internal
    // pairs are compared as well as the outputs, which tests the up and the down history
    // separately.
    for (double x : input)
    {
        double usedPair[2], freshPair[2], freshLeft, freshRight;
        upAndDown (used, x, -x, left, right, usedPair);
        upAndDown (fresh, x, -x, freshLeft, freshRight, freshPair);
        ASSERT_EQ (usedPair[0], freshPair[0]);
        ASSERT_EQ (usedPair[1], freshPair[1]);
        ASSERT_EQ (left, freshLeft);
        ASSERT_EQ (right, freshRight);
    }
}

TEST (TruePeakInterpolator, QuarterRateSineAtFortyFiveDegreesReadsItsCrest)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        TruePeakInterpolator meter;
        meter.prepare (rate);
        // Samples at +-0.707; every crest of 1 lies midway between two of them.
        double estimate = 0.0;
        // The first 300 pushes are left out so that the sudden start of the sine does not count.
        // Without interpolation the largest reading would be 0.707, which is 3 dB too low.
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
    // The same noise goes through the left of one meter and the right of another. Equal readings
    // at each step show that both channels are treated alike.
    const auto x = randomSignal (300, 11);
    TruePeakInterpolator leftOnly, rightOnly;
    for (double v : x)
        ASSERT_EQ (leftOnly.push (v, 0.0), rightOnly.push (0.0, v));

    // This meter still holds 300 samples of noise, so matching a new one exactly requires that its
    // whole history is cleared.
    leftOnly.reset();
    TruePeakInterpolator fresh;
    for (int n = 0; n < 100; ++n)
        ASSERT_EQ (leftOnly.push (std::cos (0.3 * n), -0.5), fresh.push (std::cos (0.3 * n), -0.5)) << n;
}

//==============================================================================
TEST (Levels, FlooredLogarithms)
{
    EXPECT_DOUBLE_EQ (amplitudeToDb (1.0), 0.0);
    EXPECT_DOUBLE_EQ (amplitudeToDb (0.1), -20.0);
    // The floors correspond to a smallest input of 1e-30: 20 x -30 is -600 for amplitudes and 10 x
    // -30 is -300 for powers. A negative power lands on the same floor instead of giving NaN.
    EXPECT_DOUBLE_EQ (amplitudeToDb (0.0), -600.0);
    EXPECT_DOUBLE_EQ (powerToDb (0.01), -20.0);
    EXPECT_DOUBLE_EQ (powerToDb (0.0), -300.0);
    EXPECT_DOUBLE_EQ (powerToDb (-1.0), -300.0);
    EXPECT_NEAR (dbToGain (-6.0), 0.5011872336272722, 1e-15);
    EXPECT_DOUBLE_EQ (dbToGain (amplitudeToDb (0.3)), 0.3);
}

/** Distance between a and the libm value `reference`, in units in the last place of it. */
double ulpsFrom (double a, double reference)
{
    // The spacing is taken just above the absolute value, so the sign of the reference does not
    // matter. The reference must be finite, as infinity minus infinity would give NaN.
    const double magnitude = std::abs (reference);
    return std::abs (a - reference) / (std::nextafter (magnitude, INFINITY) - magnitude);
}

TEST (Levels, ArrayConversionsAgreeWithLibm)
{
    // Odd count: the last value goes through a lane of its own.
    constexpr int count = 20001;
    std::mt19937_64 random (5);
    std::uniform_real_distribution<double> decibels (-150.0, 150.0), exponent (-300.0, 300.0);
    std::vector<double> db (count), amplitudes (count), gains (count), levels (count), powerLevels (count);
    for (int i = 0; i < count; ++i)
    {
        // Index 0 is pinned to 0 dB and to amplitude 1 for the exact unity checks further down;
        // the others range over +-150 dB and from 1e-30 to 1e30.
        db[i] = i == 0 ? 0.0 : decibels (random);
        amplitudes[i] = i == 0 ? 1.0 : std::pow (10.0, exponent (random) / 10.0);
    }

    dbToGains (db.data(), gains.data(), count);
    amplitudesToDb (amplitudes.data(), levels.data(), count);
    // The same numbers are read as powers here, with 1e-12 added before the logarithm, so tiny
    // inputs level out near -120 dB.
    powersToDbAbove (amplitudes.data(), 1e-12, powerLevels.data(), count);
    for (int i = 0; i < count; ++i)
    {
        // Two units in the last place are allowed against exp(dB x ln 10 / 20), which is 10^(dB /
        // 20) in another form.
        ASSERT_LE (ulpsFrom (gains[i], std::exp (db[i] * (std::log (10.0) / 20.0))), 2.0) << db[i];
        ASSERT_LE (std::abs (levels[i] - 20.0 * std::log10 (amplitudes[i])), 1e-15 * std::max (1.0, std::abs (levels[i])))
            << amplitudes[i];
        ASSERT_LE (std::abs (powerLevels[i] - 10.0 * std::log10 (amplitudes[i] + 1e-12)),
                   1e-15 * std::max (1.0, std::abs (powerLevels[i]))) << amplitudes[i];
    }
    // What the stages rely on: 0 dB is exactly unity and unity exactly 0 dB.
    EXPECT_EQ (gains[0], 1.0);
    EXPECT_EQ (levels[0], 0.0);

    // Values outside the fast path's range still convert as libm does.
    const double edges[] = { 0.0, 4.9e-320, INFINITY, NAN };
    double edgeLevels[4];
    amplitudesToDb (edges, edgeLevels, 4);
    // Unlike the scalar amplitudeToDb, the array form has no floor: zero gives minus infinity, so
    // a caller that needs a finite level must bound the input itself.
    EXPECT_EQ (edgeLevels[0], -INFINITY);
    EXPECT_NEAR (edgeLevels[1], 20.0 * std::log10 (4.9e-320), 1e-9);
    EXPECT_EQ (edgeLevels[2], INFINITY);
    EXPECT_TRUE (std::isnan (edgeLevels[3]));
    // And gains past the double range end as libm's do: a cut of infinity mutes.
    const double edgeDb[] = { NAN, -INFINITY, -20000.0, INFINITY };
    double edgeGains[4];
    // At -20000 dB the gain would be 10^-1000, far below the smallest double, so it must come out
    // as exactly 0.
    dbToGains (edgeDb, edgeGains, 4);
    EXPECT_TRUE (std::isnan (edgeGains[0]));
    EXPECT_EQ (edgeGains[1], 0.0);
    EXPECT_EQ (edgeGains[2], 0.0);
    EXPECT_EQ (edgeGains[3], INFINITY);
}

TEST (Levels, FourLanesAgreeWithTwoLanesAndGiveTheSameBitsWhereverABlockEnds)
{
    // The four-lane loops below use instructions that would stop the program on a processor
    // without them.
    if (! lanes::cpuHasAvx2Fma)
        GTEST_SKIP() << "this CPU has no AVX2";

    // Wide random values, the range ends and the special values at every lane position.
    constexpr int count = 20003;
    std::mt19937_64 random (9);
    std::uniform_real_distribution<double> wide (-800.0, 800.0);
    const double specials[] = { 0.0, -0.0, 4.9e-320, -4.9e-320, 0x1p-1022, DBL_MAX, INFINITY, -INFINITY, NAN, 708.0, -708.0 };
    std::vector<double> in (count);
    // Every seventh value is a special one. Seven and the list's eleven entries share no factor
    // with four, so each special value passes through all four lane positions as the index
    // advances.
    for (int i = 0; i < count; ++i)
        in[(size_t) i] = i % 7 == 3 ? specials[(size_t) (i / 7) % std::size (specials)] : wide (random);
    std::vector<double> positive (in);
    // Inputs below 400 in size become amplitudes between 1e-20 and 1e20, and the rest keep their
    // absolute value; NaN fails the comparison and stays NaN. Zeros and subnormals turn into about
    // 1 here, so only the last check, on the raw input, covers them as amplitudes.
    for (double& x : positive)
        x = std::abs (x) < 400.0 ? std::pow (10.0, x / 20.0) : std::abs (x);

    auto check = [&] (const std::vector<double>& values, auto function, const char* name)
    {
        SCOPED_TRACE (name);
        std::vector<double> two (values.size()), four (values.size());
        // The count of 20003 leaves one value over for pairs and three for quads, so both loops
        // also have to handle an incomplete last register.
        lanes::forEachPair (values.data(), two.data(), count, function);
        lanes::forEachQuad (values.data(), four.data(), count, function);
        // The four-lane code fuses multiply-adds: a rounding apart, special values alike.
        for (size_t i = 0; i < values.size(); ++i)
        {
            // NaN never equals itself, so these results are compared as bytes, which also holds
            // the sign of an infinity to account.
            if (std::isnan (two[i]) || std::isinf (two[i]))
                ASSERT_TRUE (std::memcmp (&two[i], &four[i], sizeof (double)) == 0) << values[i];
            else
                ASSERT_NEAR (four[i], two[i], 1e-15 * std::max (1.0, std::abs (two[i]))) << values[i];
        }

        // Blocks of any length, the last values of each padded into a whole register.
        std::vector<double> pieces (values.size());
        // Lengths cycle from 1 to 9 and the last piece is trimmed to fit. The start has to advance
        // by the old length before the length changes, otherwise pieces would overlap or leave
        // gaps.
        for (int start = 0, length = 1; start < count; start += length, length = length % 9 + 1)
            lanes::forEachQuad (values.data() + start, pieces.data() + start, std::min (length, count - start), function);
        // Bytes are compared so that NaN results count as equal and a single differing bit in a
        // padded tail is noticed.
        EXPECT_TRUE (std::memcmp (pieces.data(), four.data(), four.size() * sizeof (double)) == 0);
    };
    check (in, DbToGainLanes {}, "dB to gain");
    check (positive, AmplitudeToDbLanes {}, "amplitude to dB");
    check (positive, PowerToDbAboveLanes { 1e-12 }, "power to dB");
    // Negative amplitudes have no real logarithm; what matters here is that both lane widths give
    // the same answer for them.
    check (in, AmplitudeToDbLanes {}, "amplitude to dB of any sign");
}
} // namespace
