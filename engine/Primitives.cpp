#include "engine/Primitives.h"

#include <algorithm>
#include <complex>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;

/** Low-pass clamp: keeps the pole pair clear of Nyquist where the bilinear design degenerates. */
constexpr double lowPassMaxFraction = 0.49;

/** Terms of the I0 power series after the leading 1; enough for double precision up to beta 9. */
constexpr int besselSeriesTerms = 39;

/** Zeroth-order modified Bessel function of the first kind, by its power series
    1 + sum ((x/2)^k / k!)^2, each term a running product of (x / (2k))^2. */
double besselI0 (double x) noexcept
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= besselSeriesTerms; ++k)
    {
        const double factor = x / (2.0 * k);
        term *= factor * factor;
        sum += term;
    }
    return sum;
}

/** Kaiser window at offset m from the centre of a window with half-length halfLength. */
double kaiserWindow (double m, double halfLength, double beta) noexcept
{
    const double ratio = m / halfLength;
    const double argument = 1.0 - ratio * ratio;
    if (! (argument > 0.0))
        return 0.0;
    return besselI0 (beta * std::sqrt (argument)) / besselI0 (beta);
}

/** Windowed-sinc low pass with cut-off `cutoff` x pi rad/sample, centred at `centre`, normalised to unity DC gain. */
template <size_t Length>
std::array<double, Length> kaiserLowPass (double cutoff, double centre, double beta) noexcept
{
    std::array<double, Length> taps {};
    double sum = 0.0;
    for (size_t n = 0; n < Length; ++n)
    {
        const double m = (double) n - centre;
        const double sinc = (m == 0.0) ? cutoff : std::sin (cutoff * pi * m) / (pi * m);
        taps[n] = sinc * kaiserWindow (m, centre, beta);
        sum += taps[n];
    }
    for (auto& t : taps)
        t /= sum;
    return taps;
}

struct DesignQuantities
{
    double cosW0, alpha;
};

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

double shelfAmplitude (double gainDb) noexcept { return std::pow (10.0, gainDb / 40.0); }
} // namespace

//==============================================================================
double BiquadCoefficients::magnitudeAt (double frequencyHz, double rateHz) const noexcept
{
    const double w = 2.0 * pi * frequencyHz / rateHz;
    const std::complex<double> z1 = std::polar (1.0, -w), z2 = std::polar (1.0, -2.0 * w);
    return std::abs ((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

void designLowPass (BiquadCoefficients& target, double rateHz, double frequencyHz, double q) noexcept
{
    const auto d = designQuantities (rateHz, std::min (frequencyHz, lowPassMaxFraction * rateHz), q);
    const double c = d.cosW0;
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
    setNormalised (target, 1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

void designLowShelf (BiquadCoefficients& target, double rateHz, double frequencyHz, double gainDb, double q) noexcept
{
    const auto d = designQuantities (rateHz, frequencyHz, q);
    const double a = shelfAmplitude (gainDb), c = d.cosW0;
    const double twoRootAAlpha = 2.0 * std::sqrt (a) * d.alpha;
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
    setNormalised (target, 1.0 - d.alpha, -2.0 * c, 1.0 + d.alpha, 1.0 + d.alpha, -2.0 * c, 1.0 - d.alpha);
}

//==============================================================================
void LinkwitzRileyCrossover::design (double rateHz, double crossoverHz) noexcept
{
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

//==============================================================================
double smoothingCoefficient (double timeSeconds, double rateHz) noexcept
{
    const double samples = timeSeconds * rateHz;
    if (! (samples > 0.0))
        return 1.0;
    return 1.0 - std::exp (-1.0 / samples);
}

double guardedSmoothingCoefficient (double timeSeconds, double rateHz) noexcept
{
    const double samples = timeSeconds * rateHz;
    return 1.0 - std::exp (samples > 1.0 ? -1.0 / samples : -1.0);
}

//==============================================================================
void DcBlocker::prepare (double rateHz) noexcept
{
    pole = std::exp (-2.0 * pi * poleHz / rateHz);
    reset();
}

//==============================================================================
namespace
{
/** 2x prototype: cut-off 0.46 pi at the internal rate (0.46 x the base rate in Hz), Kaiser beta 9. */
constexpr double oversamplerCutoff = 0.46;
constexpr double oversamplerKaiserBeta = 9.0;
} // namespace

Oversampler2x::Oversampler2x() noexcept
{
    downTaps = kaiserLowPass<prototypeLength> (oversamplerCutoff, (prototypeLength - 1) / 2.0, oversamplerKaiserBeta);
    for (int k = 0; k < phaseLength; ++k)
    {
        upEven[k] = 2.0 * downTaps[2 * k];
        upOdd[k] = (2 * k + 1 < prototypeLength) ? 2.0 * downTaps[2 * k + 1] : 0.0;
    }
}

void Oversampler2x::reset() noexcept
{
    std::fill (std::begin (upHistory), std::end (upHistory), Pair {});
    std::fill (std::begin (downHistory), std::end (downHistory), Pair {});
}

void Oversampler2x::upsample (const double* left, const double* right, double* internalLeft, double* internalRight,
                              int count) noexcept
{
    for (int start = 0; start < count; start += chunkLength)
        upsampleChunk (left + start, right + start, internalLeft + 2 * start, internalRight + 2 * start,
                       std::min (chunkLength, count - start));
}

void Oversampler2x::downsample (const double* internalLeft, const double* internalRight, double* left, double* right,
                                int count) noexcept
{
    for (int start = 0; start < count; start += chunkLength)
        downsampleChunk (internalLeft + 2 * start, internalRight + 2 * start, left + start, right + start,
                         std::min (chunkLength, count - start));
}

void Oversampler2x::upsampleChunk (const double* left, const double* right, double* internalLeft, double* internalRight,
                                   int count) noexcept
{
    constexpr int history = phaseLength - 1;
    Pair x[history + chunkLength];
    std::copy (std::begin (upHistory), std::end (upHistory), x);
    for (int n = 0; n < count; ++n)
        x[history + n] = Pair { left[n], right[n] };

    // Window w[0..23], oldest first, ends at the new sample. The even phase weighs w[j] by
    // upEven[23 - j] and the odd phase by upOdd[23 - j]; the prototype's symmetry makes the
    // first upEven[j] (so w[j] and w[23 - j] share a tap) and the second upOdd[j - 1] for
    // j >= 1 (w[j] and w[24 - j] share one; w[0] meets the zero tap).
    for (int n = 0; n < count; ++n)
    {
        const Pair* w = x + n;
        Pair even {}, odd {};
        for (int j = 0; j < phaseLength / 2; ++j)
            even += upEven[(size_t) j] * (w[j] + w[phaseLength - 1 - j]);
        for (int j = 1; j < phaseLength / 2; ++j)
            odd += upOdd[(size_t) (j - 1)] * (w[j] + w[phaseLength - j]);
        odd += upOdd[phaseLength / 2 - 1] * w[phaseLength / 2];

        internalLeft[2 * n] = even[0];
        internalRight[2 * n] = even[1];
        internalLeft[2 * n + 1] = odd[0];
        internalRight[2 * n + 1] = odd[1];
    }
    std::copy (x + count, x + count + history, upHistory);
}

void Oversampler2x::downsampleChunk (const double* internalLeft, const double* internalRight, double* left, double* right,
                                     int count) noexcept
{
    constexpr int history = prototypeLength - 1;
    constexpr int centre = prototypeLength / 2;
    Pair x[history + 2 * chunkLength];
    std::copy (std::begin (downHistory), std::end (downHistory), x);
    for (int i = 0; i < 2 * count; ++i)
        x[history + i] = Pair { internalLeft[i], internalRight[i] };

    // Each output's window of 47 ends at the first of its pair; symmetric taps share a product.
    for (int n = 0; n < count; ++n)
    {
        const Pair* w = x + 2 * n;
        Pair sum = downTaps[centre] * w[centre];
        for (int j = 0; j < centre; ++j)
            sum += downTaps[(size_t) j] * (w[j] + w[prototypeLength - 1 - j]);
        left[n] = sum[0];
        right[n] = sum[1];
    }
    std::copy (x + 2 * count, x + 2 * count + history, downHistory);
}

//==============================================================================
namespace
{
constexpr double truePeakHalfBandBeta = 9.0;
constexpr double truePeakFineBeta = 5.0;

/** Kaiser-windowed sinc (cut-off at half the rate it interpolates) at offset t samples from
    the point it interpolates, over a window of half-width halfWidth samples. */
double windowedSinc (double t, double halfWidth, double beta) noexcept
{
    const double sinc = t == 0.0 ? 1.0 : std::sin (pi * t) / (pi * t);
    return sinc * kaiserWindow (t, halfWidth, beta);
}

using Quad = float __attribute__ ((vector_size (16)));
using Octet = float __attribute__ ((vector_size (32)));

/** Eight floats from an address aligned to one float. Clang ignores a lowered alignment on a
    vector typedef and emits an aligned load, which faults; a copy becomes an unaligned load. */
inline __attribute__ ((always_inline)) Octet loadOctet (const float* p) noexcept
{
    Octet v;
    __builtin_memcpy (&v, p, sizeof (v));
    return v;
}

Quad absQuad (Quad v) noexcept { return Quad { std::abs (v[0]), std::abs (v[1]), std::abs (v[2]), std::abs (v[3]) }; }
Quad maxQuad (Quad x, Quad y) noexcept { return x > y ? x : y; }
/** (l0, r0, l1, r1) -> (l0 + l1, r0 + r1) in both halves. */
Quad foldPairs (Quad v) noexcept { return v + __builtin_shufflevector (v, v, 2, 3, 0, 1); }
} // namespace

inline __attribute__ ((always_inline)) Quad TruePeakInterpolator::pushFine (float left, float right) noexcept
{
    // The window shifts by one (left, right) point in registers: a vector load over a scalar
    // just stored would stall on store forwarding.
    Quad* x = fineWindow;
    x[0] = __builtin_shufflevector (x[0], x[1], 2, 3, 4, 5);
    x[1] = __builtin_shufflevector (x[1], x[2], 2, 3, 4, 5);
    x[2] = __builtin_shufflevector (x[2], x[3], 2, 3, 4, 5);
    x[3] = Quad { x[3][2], x[3][3], left, right };

    // The point fineTaps / 2 - 1 is the second half of x[1].
    Quad peak = absQuad (__builtin_shufflevector (x[1], x[1], 2, 3, 2, 3));
    for (int q = 0; q < finePhases - 1; ++q)
    {
        const Quad* taps = finePairs[q];
        const Quad sum = (taps[0] * x[0] + taps[1] * x[1]) + (taps[2] * x[2] + taps[3] * x[3]);
        peak = maxQuad (peak, absQuad (foldPairs (sum)));
    }
    return peak;
}

inline __attribute__ ((always_inline)) double TruePeakInterpolator::pushBody (double left, double right) noexcept
{
    // The window is read before the new sample is stored (store forwarding again): it ends one
    // sample back, which alignmentDelaySamples counts.
    const auto* taps = reinterpret_cast<const float*> (halfBandPairs);
    const float* x = halfRing + 2 * halfIndex; // oldest .. newest
    Octet a {}, b {}, c {}, d {};
    for (int j = 0; j < halfBandTaps / 4; j += 4)
    {
        a += loadOctet (taps + 8 * j) * loadOctet (x + 8 * j);
        b += loadOctet (taps + 8 * (j + 1)) * loadOctet (x + 8 * (j + 1));
        c += loadOctet (taps + 8 * (j + 2)) * loadOctet (x + 8 * (j + 2));
        d += loadOctet (taps + 8 * (j + 3)) * loadOctet (x + 8 * (j + 3));
    }
    const Octet octet = (a + b) + (c + d);
    const Quad low { octet[0], octet[1], octet[2], octet[3] }, high { octet[4], octet[5], octet[6], octet[7] };
    const Quad sum = foldPairs (low + high);
    const float* centre = halfRing + 2 * halfIndex + 2 * (halfBandTaps / 2 - 1);
    const float centreLeft = centre[0], centreRight = centre[1];

    float* slot = halfRing + 2 * halfIndex;
    slot[0] = slot[2 * halfBandTaps] = (float) left;
    slot[1] = slot[2 * halfBandTaps + 1] = (float) right;
    halfIndex = (halfIndex + 1 == halfBandTaps) ? 0 : halfIndex + 1;

    const Quad atSample = pushFine (centreLeft, centreRight); // the sample first: order matters
    const Quad peaks = maxQuad (atSample, pushFine (sum[0], sum[1]));
    return (double) std::max (std::max (peaks[0], peaks[1]), std::max (peaks[2], peaks[3]));
}

double TruePeakInterpolator::pushPortable (double left, double right) noexcept
{
    return pushBody (left, right);
}

__attribute__ ((target ("avx2,fma"))) double TruePeakInterpolator::pushAvx2 (double left, double right) noexcept
{
    return pushBody (left, right);
}

TruePeakInterpolator::TruePeakInterpolator() noexcept
{
    double taps[halfBandTaps], sum = 0.0;
    for (int j = 0; j < halfBandTaps; ++j)
    {
        taps[j] = windowedSinc (j - (halfBandTaps - 1) / 2.0, halfBandTaps / 2.0, truePeakHalfBandBeta);
        sum += taps[j];
    }
    for (int k = 0; k < halfBandTaps / 2; ++k)
    {
        const auto even = (float) (taps[2 * k] / sum), odd = (float) (taps[2 * k + 1] / sum);
        halfBandPairs[k] = Quad { even, even, odd, odd };
    }

    __builtin_cpu_init();
    if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma"))
        pushFunction = &TruePeakInterpolator::pushAvx2;
    prepare (48000.0);
}

void TruePeakInterpolator::prepare (double sampleRateHz) noexcept
{
    finePhases = sampleRateHz >= fourTimesFromRateHz ? maxFinePhases / 2 : maxFinePhases;

    // The fine window holds the doubled stream's points fineTaps / 2 - 1 .. fineTaps / 2 - 1 - (fineTaps - 1)
    // around the gap; phase q sits (q + 1) / finePhases of the way across it.
    for (int q = 0; q < maxFinePhases - 1; ++q)
    {
        double taps[fineTaps] {}, sum = 0.0;
        if (q < finePhases - 1)
        {
            const double fraction = (q + 1) / (double) finePhases;
            for (int j = 0; j < fineTaps; ++j)
            {
                taps[j] = windowedSinc (j - (fineTaps / 2 - 1) - fraction, fineTaps / 2.0, truePeakFineBeta);
                sum += taps[j];
            }
            for (auto& tap : taps)
                tap /= sum;
        }
        for (int k = 0; k < fineTaps / 2; ++k)
        {
            const auto even = (float) taps[2 * k], odd = (float) taps[2 * k + 1];
            finePairs[q][k] = Quad { even, even, odd, odd };
        }
    }
    reset();
}

void TruePeakInterpolator::reset() noexcept
{
    std::fill (std::begin (halfRing), std::end (halfRing), 0.0f);
    std::fill (std::begin (fineWindow), std::end (fineWindow), Quad {});
    halfIndex = 0;
}

double TruePeakInterpolator::flush() noexcept
{
    double peak = 0.0;
    for (int i = 0; i < flushSamples; ++i)
        peak = std::max (peak, push (0.0, 0.0));
    return peak;
}

double measureTruePeak (const float* left, const float* right, long long numSamples, double sampleRateHz) noexcept
{
    TruePeakInterpolator estimator;
    estimator.prepare (sampleRateHz);
    double peak = 0.0;
    for (long long i = 0; i < numSamples; ++i)
        peak = std::max (peak, estimator.push (left[i], right[i]));
    return std::max (peak, estimator.flush());
}

double measureTruePeak (const float* const* channels, int numChannels, long long numSamples, double sampleRateHz) noexcept
{
    double peak = 0.0;
    for (int c = 0; c < numChannels; c += 2)
        peak = std::max (peak, measureTruePeak (channels[c], channels[std::min (c + 1, numChannels - 1)], numSamples, sampleRateHz));
    return peak;
}
