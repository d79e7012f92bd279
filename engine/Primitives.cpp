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
    wide = lanes::cpuHasAvx2Fma;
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
    {
        const int n = std::min (chunkLength, count - start);
        if (wide)
            upsampleChunkWide (left + start, right + start, internalLeft + 2 * start, internalRight + 2 * start, n);
        else
            upsampleChunk (left + start, right + start, internalLeft + 2 * start, internalRight + 2 * start, n);
    }
}

void Oversampler2x::downsample (const double* internalLeft, const double* internalRight, double* left, double* right,
                                int count) noexcept
{
    for (int start = 0; start < count; start += chunkLength)
    {
        const int n = std::min (chunkLength, count - start);
        if (wide)
            downsampleChunkWide (internalLeft + 2 * start, internalRight + 2 * start, left + start, right + start, n);
        else
            downsampleChunk (internalLeft + 2 * start, internalRight + 2 * start, left + start, right + start, n);
    }
}

void Oversampler2x::storeInternal (Pair even, Pair odd, double* internalLeft, double* internalRight) noexcept
{
    internalLeft[0] = even[0];
    internalRight[0] = even[1];
    internalLeft[1] = odd[0];
    internalRight[1] = odd[1];
}

// Inlined into each chunk loop: compiled with it (fused multiply-adds in the AVX2 one), a block's
// last inputs are summed exactly as the ones before.
inline __attribute__ ((always_inline)) void Oversampler2x::upsampleOne (const Pair* w, double* internalLeft,
                                                                       double* internalRight) const noexcept
{
    // Window w[0..23], oldest first, ends at the new sample. The even phase weighs w[j] by
    // upEven[23 - j] and the odd phase by upOdd[23 - j]; the prototype's symmetry makes the
    // first upEven[j] (so w[j] and w[23 - j] share a tap) and the second upOdd[j - 1] for
    // j >= 1 (w[j] and w[24 - j] share one; w[0] meets the zero tap).
    Pair even {}, odd {};
    for (int j = 0; j < phaseLength / 2; ++j)
        even += upEven[(size_t) j] * (w[j] + w[phaseLength - 1 - j]);
    for (int j = 1; j < phaseLength / 2; ++j)
        odd += upOdd[(size_t) (j - 1)] * (w[j] + w[phaseLength - j]);
    odd += upOdd[phaseLength / 2 - 1] * w[phaseLength / 2];
    storeInternal (even, odd, internalLeft, internalRight);
}

void Oversampler2x::upsampleChunk (const double* left, const double* right, double* internalLeft, double* internalRight,
                                   int count) noexcept
{
    constexpr int history = phaseLength - 1;
    Pair x[history + chunkLength];
    std::copy (std::begin (upHistory), std::end (upHistory), x);
    for (int n = 0; n < count; ++n)
        x[history + n] = Pair { left[n], right[n] };

    // Each input's window ends at it (see upsampleOne). Two outputs at once, each summed exactly
    // as alone: their chains of additions overlap.
    int n = 0;
    for (; n + 2 <= count; n += 2)
    {
        const Pair* w = x + n;
        Pair even0 {}, odd0 {}, even1 {}, odd1 {};
        for (int j = 0; j < phaseLength / 2; ++j)
        {
            even0 += upEven[(size_t) j] * (w[j] + w[phaseLength - 1 - j]);
            even1 += upEven[(size_t) j] * (w[j + 1] + w[phaseLength - j]);
        }
        for (int j = 1; j < phaseLength / 2; ++j)
        {
            odd0 += upOdd[(size_t) (j - 1)] * (w[j] + w[phaseLength - j]);
            odd1 += upOdd[(size_t) (j - 1)] * (w[j + 1] + w[phaseLength + 1 - j]);
        }
        odd0 += upOdd[phaseLength / 2 - 1] * w[phaseLength / 2];
        odd1 += upOdd[phaseLength / 2 - 1] * w[phaseLength / 2 + 1];
        storeInternal (even0, odd0, internalLeft + 2 * n, internalRight + 2 * n);
        storeInternal (even1, odd1, internalLeft + 2 * n + 2, internalRight + 2 * n + 2);
    }
    for (; n < count; ++n)
        upsampleOne (x + n, internalLeft + 2 * n, internalRight + 2 * n);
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
    // Four outputs at once, each summed exactly as alone: their chains of additions overlap.
    int n = 0;
    for (; n + 4 <= count; n += 4)
    {
        const Pair* w = x + 2 * n;
        Pair sum[4];
        for (int k = 0; k < 4; ++k)
            sum[k] = downTaps[centre] * w[2 * k + centre];
        for (int j = 0; j < centre; ++j)
            for (int k = 0; k < 4; ++k)
                sum[k] += downTaps[(size_t) j] * (w[2 * k + j] + w[2 * k + prototypeLength - 1 - j]);
        for (int k = 0; k < 4; ++k)
        {
            left[n + k] = sum[k][0];
            right[n + k] = sum[k][1];
        }
    }
    for (; n < count; ++n)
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

namespace
{
/** (left, right) of two neighbouring outputs. */
using PairOfPairs = lanes::Quad;

// Only the AVX2 code calls these, so they are compiled for it too (a 256-bit return needs it).
inline __attribute__ ((always_inline, target ("avx2,fma"))) PairOfPairs loadPairs (const void* p) noexcept
{
    PairOfPairs v;
    __builtin_memcpy (&v, p, sizeof (v));
    return v;
}
inline __attribute__ ((always_inline, target ("avx2,fma"))) PairOfPairs splatPairs (double v) noexcept { return PairOfPairs { v, v, v, v }; }
} // namespace

__attribute__ ((target ("avx2,fma"))) void Oversampler2x::upsampleChunkWide (const double* left, const double* right, double* internalLeft,
                                                                        double* internalRight, int count) noexcept
{
    constexpr int history = phaseLength - 1;
    Pair x[history + chunkLength];
    std::copy (std::begin (upHistory), std::end (upHistory), x);
    for (int n = 0; n < count; ++n)
        x[history + n] = Pair { left[n], right[n] };

    // As upsampleChunk, inputs n and n + 1 side by side: their windows are one pair apart.
    int n = 0;
    for (; n + 4 <= count; n += 4)
    {
        PairOfPairs even[2] {}, odd[2] {};
        for (int k = 0; k < 2; ++k)
        {
            const Pair* w = x + n + 2 * k;
            for (int j = 0; j < phaseLength / 2; ++j)
                even[k] += splatPairs (upEven[(size_t) j]) * (loadPairs (w + j) + loadPairs (w + phaseLength - 1 - j));
            for (int j = 1; j < phaseLength / 2; ++j)
                odd[k] += splatPairs (upOdd[(size_t) (j - 1)]) * (loadPairs (w + j) + loadPairs (w + phaseLength - j));
            odd[k] += splatPairs (upOdd[phaseLength / 2 - 1]) * loadPairs (w + phaseLength / 2);
        }
        for (int k = 0; k < 2; ++k)
            for (int m = 0; m < 2; ++m)
            {
                const int i = 2 * (n + 2 * k + m);
                internalLeft[i] = even[k][2 * m];
                internalRight[i] = even[k][2 * m + 1];
                internalLeft[i + 1] = odd[k][2 * m];
                internalRight[i + 1] = odd[k][2 * m + 1];
            }
    }
    for (; n < count; ++n)
        upsampleOne (x + n, internalLeft + 2 * n, internalRight + 2 * n);
    std::copy (x + count, x + count + history, upHistory);
}

__attribute__ ((target ("avx2,fma"))) void Oversampler2x::downsampleChunkWide (const double* internalLeft, const double* internalRight,
                                                                          double* left, double* right, int count) noexcept
{
    constexpr int history = prototypeLength - 1;
    constexpr int centre = prototypeLength / 2;
    // The window split into its even and odd points: outputs n and n + 1 then read neighbouring pairs.
    Pair even[history / 2 + chunkLength + 1], odd[history / 2 + chunkLength + 1];
    for (int m = 0; m < history / 2; ++m)
    {
        even[m] = downHistory[2 * m];
        odd[m] = downHistory[2 * m + 1];
    }
    for (int i = 0; i < count; ++i)
    {
        even[history / 2 + i] = Pair { internalLeft[2 * i], internalRight[2 * i] };
        odd[history / 2 + i] = Pair { internalLeft[2 * i + 1], internalRight[2 * i + 1] };
    }

    // As downsampleChunk: w[j] is even[n + j / 2] for even j and odd[n + (j - 1) / 2] for odd j.
    int n = 0;
    for (; n + 8 <= count; n += 8)
    {
        PairOfPairs sum[4];
        for (int k = 0; k < 4; ++k)
            sum[k] = splatPairs (downTaps[centre]) * loadPairs (odd + n + 2 * k + centre / 2);
        for (int j = 0; j < centre; ++j)
        {
            const Pair* a = (j % 2 == 0 ? even + j / 2 : odd + (j - 1) / 2) + n;
            const Pair* b = (j % 2 == 0 ? even + (prototypeLength - 1 - j) / 2 : odd + (prototypeLength - 2 - j) / 2) + n;
            const PairOfPairs tap = splatPairs (downTaps[(size_t) j]);
            for (int k = 0; k < 4; ++k)
                sum[k] += tap * (loadPairs (a + 2 * k) + loadPairs (b + 2 * k));
        }
        for (int k = 0; k < 4; ++k)
            for (int m = 0; m < 2; ++m)
            {
                left[n + 2 * k + m] = sum[k][2 * m];
                right[n + 2 * k + m] = sum[k][2 * m + 1];
            }
    }
    for (; n < count; ++n)
    {
        Pair sum = downTaps[centre] * odd[n + centre / 2];
        for (int j = 0; j < centre; ++j)
        {
            const Pair a = j % 2 == 0 ? even[n + j / 2] : odd[n + (j - 1) / 2];
            const Pair b = j % 2 == 0 ? even[n + (prototypeLength - 1 - j) / 2] : odd[n + (prototypeLength - 2 - j) / 2];
            sum += downTaps[(size_t) j] * (a + b);
        }
        left[n] = sum[0];
        right[n] = sum[1];
    }

    for (int m = 0; m < history / 2; ++m)
    {
        downHistory[2 * m] = even[count + m];
        downHistory[2 * m + 1] = odd[count + m];
    }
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

using Octet = float __attribute__ ((vector_size (32)));

// Every function taking or giving an Octet is inlined into code compiled for AVX2 or for any
// x86-64, so no 256-bit value crosses a call.

/** Eight floats from an address aligned to one float. Clang ignores a lowered alignment on a
    vector typedef and emits an aligned load, which faults; a copy becomes an unaligned load. */
inline __attribute__ ((always_inline)) Octet loadOctet (const float* p) noexcept
{
    Octet v;
    __builtin_memcpy (&v, p, sizeof (v));
    return v;
}

inline __attribute__ ((always_inline)) Octet absOctet (Octet v) noexcept
{
    using Bits = int __attribute__ ((vector_size (32)));
    return (Octet) ((Bits) v & 0x7fffffff);
}
inline __attribute__ ((always_inline)) Octet maxOctet (Octet x, Octet y) noexcept { return x > y ? x : y; }

/** Half-band points for `groups` x 8 neighbouring outputs of both channels: output i is
    sum_j taps[j] in[i + j]. The taps are symmetric, so the two samples that meet one tap are
    added before the product; the pairs are summed from the window's ends inwards, alternately
    into two sums, so the large taps near the middle come last and round least. The order is the
    same for every output, whatever group it falls in. */
template <int groups>
inline __attribute__ ((always_inline)) void halfBandGroups (const float (*taps)[8], const float* inLeft, const float* inRight,
                                                            float* outLeft, float* outRight) noexcept
{
    constexpr int last = TruePeakInterpolator::halfBandTaps - 1;
    static_assert (TruePeakInterpolator::halfBandTaps % 4 == 0);
    Octet leftEven[groups] {}, leftOdd[groups] {}, rightEven[groups] {}, rightOdd[groups] {};
    for (int j = 0; j < TruePeakInterpolator::halfBandTaps / 2; j += 2)
    {
        const Octet even = loadOctet (taps[j]), odd = loadOctet (taps[j + 1]);
        for (int g = 0; g < groups; ++g)
        {
            const float* l = inLeft + 8 * g;
            const float* r = inRight + 8 * g;
            leftEven[g] += even * (loadOctet (l + j) + loadOctet (l + last - j));
            leftOdd[g] += odd * (loadOctet (l + j + 1) + loadOctet (l + last - j - 1));
            rightEven[g] += even * (loadOctet (r + j) + loadOctet (r + last - j));
            rightOdd[g] += odd * (loadOctet (r + j + 1) + loadOctet (r + last - j - 1));
        }
    }
    for (int g = 0; g < groups; ++g)
    {
        const Octet left = leftEven[g] + leftOdd[g], right = rightEven[g] + rightOdd[g];
        __builtin_memcpy (outLeft + 8 * g, &left, sizeof (Octet));
        __builtin_memcpy (outRight + 8 * g, &right, sizeof (Octet));
    }
}

/** One fine phase's point from the 8 points of the doubled stream around it, oldest first:
    the outer taps first, as in the half-band. */
inline __attribute__ ((always_inline)) Octet finePoint (const float (*taps)[8], const Octet (&window)[TruePeakInterpolator::fineTaps]) noexcept
{
    Octet sum = loadOctet (taps[0]) * window[0];
    for (int j : { 7, 1, 6, 2, 5, 3, 4 })
        sum += loadOctet (taps[j]) * window[j];
    return sum;
}
} // namespace

inline __attribute__ ((always_inline)) void TruePeakInterpolator::blockBody (double* peaks, int count) noexcept
{
    const int groups = (count + lanes - 1) / lanes;
    for (auto& channel : input)
        std::fill (channel + halfBandTaps + count, channel + halfBandTaps + groups * lanes, 0.0f);

    // The half-band point after each of the samples halfBandTaps / 2 + 1 back: window [i, i + halfBandTaps).
    int g = 0;
    for (; g + 2 <= groups; g += 2)
        halfBandGroups<2> (halfBandCoefficients, input[0] + lanes * g, input[1] + lanes * g,
                           halfPoints[0] + halfPointHistory + lanes * g, halfPoints[1] + halfPointHistory + lanes * g);
    for (; g < groups; ++g)
        halfBandGroups<1> (halfBandCoefficients, input[0] + lanes * g, input[1] + lanes * g,
                           halfPoints[0] + halfPointHistory + lanes * g, halfPoints[1] + halfPointHistory + lanes * g);

    // Output i covers sample s = input[i + halfBandTaps - alignmentDelaySamples], the half-band
    // point after it (halfPoints[i + 2]) and the fine points in the two gaps between them and the
    // next sample. The doubled stream around them alternates samples (e) and half-band points (o).
    constexpr int sampleOffset = halfBandTaps - alignmentDelaySamples - 1;
    for (int i = 0; i < groups * lanes; i += lanes)
    {
        Octet peak {};
        for (int c = 0; c < 2; ++c)
        {
            const float* e = input[c] + i + sampleOffset;
            const float* o = halfPoints[c] + i;
            const Octet e0 = loadOctet (e), e1 = loadOctet (e + 1), e2 = loadOctet (e + 2), e3 = loadOctet (e + 3);
            const Octet o0 = loadOctet (o), o1 = loadOctet (o + 1), o2 = loadOctet (o + 2), o3 = loadOctet (o + 3),
                        o4 = loadOctet (o + 4);
            peak = maxOctet (peak, maxOctet (absOctet (e1), absOctet (o2)));

            for (int q = 0; q < finePhases - 1; ++q)
            {
                // The gap from the sample to its half-band point, then on to the next sample.
                const Octet before = finePoint (fineCoefficients[q], { o0, e0, o1, e1, o2, e2, o3, e3 });
                const Octet after = finePoint (fineCoefficients[q], { e0, o1, e1, o2, e2, o3, e3, o4 });
                peak = maxOctet (peak, maxOctet (absOctet (before), absOctet (after)));
            }
        }
        const int valid = std::min (lanes, count - i);
        for (int k = 0; k < valid; ++k)
            peaks[i + k] = (double) peak[k];
    }

    for (int c = 0; c < 2; ++c)
    {
        std::memmove (input[c], input[c] + count, halfBandTaps * sizeof (float));
        std::memmove (halfPoints[c], halfPoints[c] + count, halfPointHistory * sizeof (float));
    }
}

void TruePeakInterpolator::blockPortable (double* peaks, int count) noexcept
{
    blockBody (peaks, count);
}

__attribute__ ((target ("avx2,fma"))) void TruePeakInterpolator::blockAvx2 (double* peaks, int count) noexcept
{
    blockBody (peaks, count);
}

TruePeakInterpolator::TruePeakInterpolator() noexcept
{
    double taps[halfBandTaps], sum = 0.0;
    for (int j = 0; j < halfBandTaps; ++j)
    {
        taps[j] = windowedSinc (j - (halfBandTaps - 1) / 2.0, halfBandTaps / 2.0, truePeakHalfBandBeta);
        sum += taps[j];
    }
    for (int j = 0; j < halfBandTaps / 2; ++j)
        std::fill_n (halfBandCoefficients[j], lanes, (float) (taps[j] / sum));

    if (lanes::cpuHasAvx2Fma)
        blockFunction = &TruePeakInterpolator::blockAvx2;
    prepare (48000.0);
}

void TruePeakInterpolator::prepare (double sampleRateHz) noexcept
{
    finePhases = sampleRateHz >= fourTimesFromRateHz ? maxFinePhases / 2 : maxFinePhases;

    // Phase q sits (q + 1) / finePhases of the way across a gap of the doubled stream; its taps
    // reach fineTaps / 2 points back and forth.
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
        for (int j = 0; j < fineTaps; ++j)
            std::fill_n (fineCoefficients[q][j], lanes, (float) taps[j]);
    }
    reset();
}

void TruePeakInterpolator::reset() noexcept
{
    for (auto& channel : input)
        std::fill (std::begin (channel), std::end (channel), 0.0f);
    for (auto& channel : halfPoints)
        std::fill (std::begin (channel), std::end (channel), 0.0f);
}

double TruePeakInterpolator::flush() noexcept
{
    const float zeros[flushSamples] {};
    return processPeak (zeros, zeros, flushSamples);
}

double measureTruePeak (const float* left, const float* right, long long numSamples, double sampleRateHz) noexcept
{
    TruePeakInterpolator estimator;
    estimator.prepare (sampleRateHz);
    double peak = 0.0;
    for (long long start = 0; start < numSamples; start += TruePeakInterpolator::maxBlockLength)
    {
        const int n = (int) std::min<long long> (TruePeakInterpolator::maxBlockLength, numSamples - start);
        peak = std::max (peak, estimator.processPeak (left + start, right + start, n));
    }
    return std::max (peak, estimator.flush());
}

double measureTruePeak (const float* const* channels, int numChannels, long long numSamples, double sampleRateHz) noexcept
{
    double peak = 0.0;
    for (int c = 0; c < numChannels; c += 2)
        peak = std::max (peak, measureTruePeak (channels[c], channels[std::min (c + 1, numChannels - 1)], numSamples, sampleRateHz));
    return peak;
}
