/*
 * Derives second-order filter coefficients from a frequency, a Q and, for peaks and shelves, a
 * gain. Each design gets its cosine and alpha from designQuantities, forms six raw coefficients
 * and has setNormalised divide them by a0. Only the coefficients are written, so a section can be
 * redesigned between samples without losing its state. The crossover is built from the same
 * low-pass and high-pass designs.
 */
#include "engine/Biquad.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;

/** Low-pass clamp: keeps the pole pair clear of Nyquist where the bilinear design degenerates. */
constexpr double lowPassMaxFraction = 0.49;

struct DesignQuantities
{
    double cosW0, alpha;
};

// For 1000 Hz at 48000 Hz and Q 0.7071, w0 is 0.1309, the cosine 0.9914 and alpha about 0.0923. A
// positive q and a frequency strictly between 0 and half the rate keep alpha positive, which the
// designs need for stable poles.
DesignQuantities designQuantities (double rateHz, double frequencyHz, double q) noexcept
{
    const double w0 = 2.0 * pi * frequencyHz / rateHz;
    return { std::cos (w0), std::sin (w0) / (2.0 * q) };
}

void setNormalised (BiquadCoefficients& target, double b0, double b1, double b2, double a0, double a1, double a2) noexcept
{
    target.b0 = b0 / a0;
    target.b1 = b1 / a0;
    target.b2 = b2 / a0;
    target.a1 = a1 / a0;
    target.a2 = a2 / a0;
}

// Dividing by 40 gives the square root of the linear gain, because the peak and shelf formulas
// reach this value squared: 6 dB gives about 1.4125, whose square is 1.995.
double shelfAmplitude (double gainDb) noexcept { return std::pow (10.0, gainDb / 40.0); }
} // namespace

//==============================================================================
double BiquadCoefficients::magnitudeAt (double frequencyHz, double rateHz) const noexcept
{
    const double w = 2.0 * pi * frequencyHz / rateHz;
    // These are the one-sample and two-sample delays on the unit circle. At 0 Hz both are 1, so
    // the result is the sum of the b terms over 1 + a1 + a2.
    const std::complex<double> z1 = std::polar (1.0, -w), z2 = std::polar (1.0, -2.0 * w);
    return std::abs ((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

void designLowPass (BiquadCoefficients& target, double rateHz, double frequencyHz, double q) noexcept
{
    const auto d = designQuantities (rateHz, std::min (frequencyHz, lowPassMaxFraction * rateHz), q);
    const double c = d.cosW0;
    // The b terms sum to the same 2 - 2c as the a terms, so the gain at 0 Hz is 1; at Nyquist they
    // cancel to 0.
    setNormalised (target, (1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + d.alpha, -2.0 * c, 1.0 - d.alpha);
}

void designHighPass (BiquadCoefficients& target, double rateHz, double frequencyHz, double q) noexcept
{
    const auto d = designQuantities (rateHz, frequencyHz, q);
    const double c = d.cosW0;
    setNormalised (target, (1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + d.alpha, -2.0 * c, 1.0 - d.alpha);
}

void designPeak (BiquadCoefficients& target, double rateHz, double frequencyHz, double gainDb, double q) noexcept
{
    const auto d = designQuantities (rateHz, frequencyHz, q);
    const double a = shelfAmplitude (gainDb), c = d.cosW0, alpha = d.alpha;
    // At the centre the gain is a over 1/a, which is a squared. Negating gainDb swaps a with 1/a,
    // so a cut exactly mirrors the boost of the same size.
    setNormalised (target, 1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

void designLowShelf (BiquadCoefficients& target, double rateHz, double frequencyHz, double gainDb, double q) noexcept
{
    const auto d = designQuantities (rateHz, frequencyHz, q);
    const double a = shelfAmplitude (gainDb), c = d.cosW0;
    const double twoRootAAlpha = 2.0 * std::sqrt (a) * d.alpha;
    // The gain is a squared at 0 Hz and 1 at Nyquist, so only the low end is moved.
    setNormalised (target,
                   a * ((a + 1.0) - (a - 1.0) * c + twoRootAAlpha),
                   2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                   a * ((a + 1.0) - (a - 1.0) * c - twoRootAAlpha),
                   (a + 1.0) + (a - 1.0) * c + twoRootAAlpha,
                   -2.0 * ((a - 1.0) + (a + 1.0) * c),
                   (a + 1.0) + (a - 1.0) * c - twoRootAAlpha);
}

void designHighShelf (BiquadCoefficients& target, double rateHz, double frequencyHz, double gainDb, double q) noexcept
{
    const auto d = designQuantities (rateHz, frequencyHz, q);
    const double a = shelfAmplitude (gainDb), c = d.cosW0;
    const double twoRootAAlpha = 2.0 * std::sqrt (a) * d.alpha;
    // The low shelf with the sign of each cosine term and of both middle coefficients flipped,
    // which puts the a squared gain at Nyquist and unity at 0 Hz.
    setNormalised (target,
                   a * ((a + 1.0) + (a - 1.0) * c + twoRootAAlpha),
                   -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                   a * ((a + 1.0) + (a - 1.0) * c - twoRootAAlpha),
                   (a + 1.0) - (a - 1.0) * c + twoRootAAlpha,
                   2.0 * ((a - 1.0) - (a + 1.0) * c),
                   (a + 1.0) - (a - 1.0) * c - twoRootAAlpha);
}

void designBandPass (BiquadCoefficients& target, double rateHz, double frequencyHz, double q) noexcept
{
    const auto d = designQuantities (rateHz, frequencyHz, q);
    setNormalised (target, d.alpha, 0.0, -d.alpha, 1.0 + d.alpha, -2.0 * d.cosW0, 1.0 - d.alpha);
}

void designAllPass (BiquadCoefficients& target, double rateHz, double frequencyHz, double q) noexcept
{
    const auto d = designQuantities (rateHz, frequencyHz, q);
    const double c = d.cosW0;
    // The numerator is the denominator in reverse order, so the magnitude is 1 at every frequency
    // and only the phase turns.
    setNormalised (target, 1.0 - d.alpha, -2.0 * c, 1.0 + d.alpha, 1.0 + d.alpha, -2.0 * c, 1.0 - d.alpha);
}

//==============================================================================
void LinkwitzRileyCrossover::design (double rateHz, double crossoverHz) noexcept
{
    // Each section is about 3 dB down at the crossover, so a cascaded pair is 6 dB down and the
    // two halves add back to full level. Both sections of a pair must therefore keep identical
    // coefficients.
    BiquadCoefficients low, high;
    designLowPass (low, rateHz, crossoverHz, linkwitzRileyQ);
    designHighPass (high, rateHz, crossoverHz, linkwitzRileyQ);
    for (auto& s : lowPass)
        s.setCoefficients (low);
    for (auto& s : highPass)
        s.setCoefficients (high);
}

void LinkwitzRileyCrossover::reset() noexcept
{
    for (auto& s : lowPass)
        s.reset();
    for (auto& s : highPass)
        s.reset();
}
