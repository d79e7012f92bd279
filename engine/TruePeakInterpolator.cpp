#include "engine/TruePeakInterpolator.h"

#include "engine/KaiserWindow.h"
#include "engine/Simd.h"

#include <cmath>
#include <cstring>

namespace
{
constexpr double truePeakHalfBandBeta = 9.0;
constexpr double truePeakFineBeta = 5.0;

/** Kaiser-windowed sinc (cut-off at half the rate it interpolates) at offset t samples from
    the point it interpolates, over a window of half-width halfWidth samples. */
double windowedSinc (double t, double halfWidth, double beta) noexcept
{
    const double sinc = t == 0.0 ? 1.0 : std::sin (kaiser::pi * t) / (kaiser::pi * t);
    return sinc * kaiser::window (t, halfWidth, beta);
}

using lanes::Octet;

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
    return (Octet) ((lanes::OctetBits) v & 0x7fffffff);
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

ZEM_AVX2_FMA void TruePeakInterpolator::blockAvx2 (double* peaks, int count) noexcept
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

void TruePeakInterpolator::prepare (double sampleRateHz, bool finer) noexcept
{
    finePhases = (sampleRateHz >= fourTimesFromRateHz ? maxFinePhases / 4 : maxFinePhases / 2) * (finer ? 2 : 1);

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
