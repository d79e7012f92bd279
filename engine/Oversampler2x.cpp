#include "engine/Oversampler2x.h"

#include "engine/KaiserWindow.h"

#include <algorithm>
#include <iterator>

namespace
{
/** 2x prototype: cut-off 0.46 pi at the internal rate (0.46 x the base rate in Hz), Kaiser beta 9. */
constexpr double oversamplerCutoff = 0.46;
constexpr double oversamplerKaiserBeta = 9.0;
} // namespace

Oversampler2x::Oversampler2x() noexcept
{
    downTaps = kaiser::lowPass<prototypeLength> (oversamplerCutoff, (prototypeLength - 1) / 2.0, oversamplerKaiserBeta);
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
inline __attribute__ ((always_inline)) ZEM_AVX2_FMA PairOfPairs loadPairs (const void* p) noexcept
{
    PairOfPairs v;
    __builtin_memcpy (&v, p, sizeof (v));
    return v;
}
inline __attribute__ ((always_inline)) ZEM_AVX2_FMA PairOfPairs splatPairs (double v) noexcept { return PairOfPairs { v, v, v, v }; }
} // namespace

ZEM_AVX2_FMA void Oversampler2x::upsampleChunkWide (const double* left, const double* right, double* internalLeft,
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

ZEM_AVX2_FMA void Oversampler2x::downsampleChunkWide (const double* internalLeft, const double* internalRight,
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
