#pragma once

#include "engine/Simd.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// exp and log on two doubles at once (SSE2, present on every x86-64), or four in code compiled
// for AVX2 and FMA, for the block stages that convert a level on every sample. Both stay within
// two ulps of libm's results: far inside anything a meter or a listener could tell, at a fraction
// of the scalar calls. Code compiled with fused multiply-adds rounds a little differently.

namespace lanes
{
template <typename V> struct Width;
template <> struct Width<Doubles> { using Mask = Bits; static constexpr int lanes = 2; };
template <> struct Width<Quad> { using Mask = QuadBits; static constexpr int lanes = 4; };
template <typename V> using MaskOf = typename Width<V>::Mask;

inline Doubles load (const double* p) noexcept
{
    Doubles v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

inline void store (double* p, Doubles v) noexcept { std::memcpy (p, &v, sizeof (v)); }

template <typename V>
inline __attribute__ ((always_inline)) V splat (double value) noexcept
{
    V v;
    for (int lane = 0; lane < Width<V>::lanes; ++lane)
        v[lane] = value;
    return v;
}
template <typename V>
inline __attribute__ ((always_inline)) MaskOf<V> asBits (V v) noexcept { return reinterpret_cast<MaskOf<V>> (v); }
template <typename V>
inline __attribute__ ((always_inline)) V asDoubles (MaskOf<V> v) noexcept { return reinterpret_cast<V> (v); }
template <typename V>
inline __attribute__ ((always_inline)) V select (MaskOf<V> mask, V whenSet, V otherwise) noexcept
{
    return asDoubles<V> ((asBits (whenSet) & mask) | (asBits (otherwise) & ~mask));
}

/** e^x. Below -708 it reads 0 and above 708 infinity, as libm's underflow and overflow do
    (within a factor of 2^-1022 of them); a NaN stays a NaN. */
template <typename V>
inline __attribute__ ((always_inline)) V exp (V x) noexcept
{
    constexpr double log2e = 1.4426950408889634074;
    constexpr double ln2High = 6.93147180369123816490e-01;  // few enough bits that k ln2High is exact
    constexpr double ln2Low = 1.90821492927058770002e-10;
    constexpr double roundingShift = 0x1.8p52;              // adding it rounds to an integer in the low bits
    const V limit = splat<V> (708.0);

    const MaskOf<V> isNan = x != x;
    const MaskOf<V> overflows = x > limit, underflows = x < -limit;
    x = x > limit ? limit : x;
    x = x < -limit ? -limit : x;

    // x = k ln2 + r with |r| <= ln2 / 2.
    const V shifted = x * log2e + roundingShift;
    const V k = shifted - roundingShift;
    const V r = (x - k * ln2High) - k * ln2Low;

    // e^r by its Taylor series to r^13: the first term left out is below 2^-55 of the sum. The
    // terms go in pairs, the pairs by powers of r^2 (Estrin's scheme): four multiply-adds deep
    // where one after another they would be thirteen.
    const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    const V pair01 = r + 1.0;
    const V pair23 = r * (1.0 / 6.0) + 0.5;
    const V pair45 = r * (1.0 / 120.0) + 1.0 / 24.0;
    const V pair67 = r * (1.0 / 5040.0) + 1.0 / 720.0;
    const V pair89 = r * (1.0 / 362880.0) + 1.0 / 40320.0;
    const V pair1011 = r * (1.0 / 39916800.0) + 1.0 / 3628800.0;
    const V pair1213 = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
    const V low = (pair23 * r2 + pair01) + (pair67 * r2 + pair45) * r4;
    const V high = (pair1011 * r2 + pair89) + pair1213 * r4;
    const V p = high * r8 + low;

    // Times 2^k: k sits in the low bits of `shifted`; move it into the exponent field.
    const V scaled = asDoubles<V> (asBits (p) + (asBits (shifted) << 52));
    const V limited = select<V> (underflows, V {}, select<V> (overflows, splat<V> (HUGE_VAL), scaled));
    return select<V> (isNan, x, limited);
}

/** Natural logarithm of positive, finite, normal x; any other lane goes through libm. */
template <typename V>
inline __attribute__ ((always_inline)) V log (V x) noexcept
{
    constexpr double ln2High = 6.93147180369123816490e-01;
    constexpr double ln2Low = 1.90821492927058770002e-10;
    constexpr double sqrt2 = 1.41421356237309504880;
    constexpr int64_t mantissaBits = 0x000fffffffffffffLL;
    constexpr int64_t exponentOfOne = 0x3ff0000000000000LL;
    constexpr double twoTo52 = 0x1p52;

    const MaskOf<V> bits = asBits (x);
    // The biased exponent as a double: placed under 2^52's exponent, then 2^52 taken off.
    const V biased = asDoubles<V> ((bits >> 52) | asBits (splat<V> (twoTo52))) - twoTo52;
    V m = asDoubles<V> ((bits & mantissaBits) | exponentOfOne); // [1, 2)

    // Centre the mantissa on 1: [sqrt(1/2), sqrt(2)).
    const MaskOf<V> high = m > sqrt2;
    m = select<V> (high, m * 0.5, m);
    const V e = biased - 1023.0 + select<V> (high, splat<V> (1.0), V {});

    // log(1 + f) = f - f^2 / 2 + s (f^2 / 2 + R(s^2)), s = f / (2 + f): the classic minimax form.
    const V f = m - 1.0;
    const V s = f / (2.0 + f);
    const V z = s * s;
    const V w = z * z;
    const V odd = w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const V even = z * (6.666666666666735130e-01 + w * (2.857142874366239149e-01
                                                     + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const V halfSquare = 0.5 * f * f;
    V result = e * ln2High + (f - (halfSquare - (s * (halfSquare + (odd + even)) + e * ln2Low)));

    const MaskOf<V> normal = (x >= 0x1p-1022) & (x <= 0x1.fffffffffffffp1023);
    int64_t allNormal = normal[0];
    for (int lane = 1; lane < Width<V>::lanes; ++lane)
        allNormal &= normal[lane];
    if (__builtin_expect (allNormal == 0, 0))
        for (int lane = 0; lane < Width<V>::lanes; ++lane)
            if (normal[lane] == 0)
                result[lane] = std::log (x[lane]);
    return result;
}

/** out[i] = function (in[i]) for `count` values, two at a time; the last of an odd count
    goes through a pair of its own. `in` and `out` may be the same array. */
template <typename LaneFunction>
inline void forEachPair (const double* in, double* out, int count, LaneFunction function) noexcept
{
    int i = 0;
    for (; i + 1 < count; i += 2)
        store (out + i, function (load (in + i)));
    if (i < count)
        out[i] = function (Doubles { in[i], in[i] })[0];
}

/** v = function (v), always inlined. Code compiled for AVX2 hands a Quad over by reference:
    Clang refuses to pass one by value into a function compiled without AVX, even one inlined. */
template <typename LaneFunction, typename V>
inline __attribute__ ((always_inline)) void applyInPlace (const LaneFunction& function, V& v) noexcept
{
    v = function (v);
}

/** forEachPair four values at a time, for CPUs with AVX2 and fused multiply-add; each lane's result
    is within a rounding of forEachPair's, and the same wherever a block ends. */
template <typename LaneFunction>
ZEM_AVX2_FMA void forEachQuad (const double* in, double* out, int count, LaneFunction function) noexcept
{
    int i = 0;
    for (; i + 3 < count; i += 4)
    {
        Quad v;
        std::memcpy (&v, in + i, sizeof (v));
        applyInPlace (function, v);
        std::memcpy (out + i, &v, sizeof (v));
    }
    if (i < count)
    {
        // The last values through a Quad too, padded with the last one: every value goes
        // through the same instructions wherever a block ends, whatever a compiler fuses.
        const int remaining = count - i;
        Quad v;
        for (int lane = 0; lane < 4; ++lane)
            v[lane] = in[i + (lane < remaining ? lane : remaining - 1)];
        applyInPlace (function, v);
        for (int lane = 0; lane < remaining; ++lane)
            out[i + lane] = v[lane];
    }
}

/** forEachQuad where `wide` (by default: where the CPU runs AVX2 and FMA), forEachPair elsewhere. */
template <typename LaneFunction>
inline void forEach (const double* in, double* out, int count, LaneFunction function, bool wide = cpuHasAvx2Fma) noexcept
{
    // GCC cannot see that a caller's first `count` values are written before this reads them.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    if (wide)
    {
        forEachQuad (in, out, count, function);
        return;
    }
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    forEachPair (in, out, count, function);
}
} // namespace lanes
