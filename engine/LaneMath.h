#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// exp and log on two doubles at once (SSE2, present on every x86-64), for the block stages
// that convert a level on every sample. Both stay within two ulps of libm's results: far
// inside anything a meter or a listener could tell, at a fraction of two scalar calls.

namespace lanes
{
using Doubles = double __attribute__ ((vector_size (16)));
using Bits = int64_t __attribute__ ((vector_size (16)));

inline Doubles load (const double* p) noexcept
{
    Doubles v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

inline void store (double* p, Doubles v) noexcept { std::memcpy (p, &v, sizeof (v)); }

inline Bits asBits (Doubles v) noexcept { return reinterpret_cast<Bits> (v); }
inline Doubles asDoubles (Bits v) noexcept { return reinterpret_cast<Doubles> (v); }
inline Doubles select (Bits mask, Doubles whenSet, Doubles otherwise) noexcept
{
    return asDoubles ((asBits (whenSet) & mask) | (asBits (otherwise) & ~mask));
}

/** e^x. Below -708 it reads 0 and above 708 infinity, as libm's underflow and overflow do
    (within a factor of 2^-1022 of them); a NaN stays a NaN. */
inline Doubles exp (Doubles x) noexcept
{
    constexpr double log2e = 1.4426950408889634074;
    constexpr double ln2High = 6.93147180369123816490e-01;  // few enough bits that k ln2High is exact
    constexpr double ln2Low = 1.90821492927058770002e-10;
    constexpr double roundingShift = 0x1.8p52;              // adding it rounds to an integer in the low bits
    const Doubles limit = { 708.0, 708.0 };

    const Bits isNan = x != x;
    const Bits overflows = x > limit, underflows = x < -limit;
    x = x > limit ? limit : x;
    x = x < -limit ? -limit : x;

    // x = k ln2 + r with |r| <= ln2 / 2.
    const Doubles shifted = x * log2e + roundingShift;
    const Doubles k = shifted - roundingShift;
    const Doubles r = (x - k * ln2High) - k * ln2Low;

    // e^r by its Taylor series to r^13: the first term left out is below 2^-55 of the sum.
    Doubles p = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;

    // Times 2^k: k sits in the low bits of `shifted`; move it into the exponent field.
    const Doubles scaled = asDoubles (asBits (p) + (asBits (shifted) << 52));
    const Doubles limited = select (underflows, Doubles {}, select (overflows, Doubles { HUGE_VAL, HUGE_VAL }, scaled));
    return select (isNan, x, limited);
}

/** Natural logarithm of positive, finite, normal x; any other lane goes through libm. */
inline Doubles log (Doubles x) noexcept
{
    constexpr double ln2High = 6.93147180369123816490e-01;
    constexpr double ln2Low = 1.90821492927058770002e-10;
    constexpr double sqrt2 = 1.41421356237309504880;
    constexpr int64_t mantissaBits = 0x000fffffffffffffLL;
    constexpr int64_t exponentOfOne = 0x3ff0000000000000LL;
    constexpr double twoTo52 = 0x1p52;

    const Bits bits = asBits (x);
    // The biased exponent as a double: placed under 2^52's exponent, then 2^52 taken off.
    const Doubles biased = asDoubles ((bits >> 52) | asBits (Doubles { twoTo52, twoTo52 })) - twoTo52;
    Doubles m = asDoubles ((bits & mantissaBits) | exponentOfOne); // [1, 2)

    // Centre the mantissa on 1: [sqrt(1/2), sqrt(2)).
    const Bits high = m > sqrt2;
    m = select (high, m * 0.5, m);
    const Doubles e = biased - 1023.0 + select (high, Doubles { 1.0, 1.0 }, Doubles {});

    // log(1 + f) = f - f^2 / 2 + s (f^2 / 2 + R(s^2)), s = f / (2 + f): the classic minimax form.
    const Doubles f = m - 1.0;
    const Doubles s = f / (2.0 + f);
    const Doubles z = s * s;
    const Doubles w = z * z;
    const Doubles odd = w * (3.999999999940941908e-01 + w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const Doubles even = z * (6.666666666666735130e-01 + w * (2.857142874366239149e-01
                                                         + w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const Doubles halfSquare = 0.5 * f * f;
    Doubles result = e * ln2High + (f - (halfSquare - (s * (halfSquare + (odd + even)) + e * ln2Low)));

    const Bits normal = (x >= 0x1p-1022) & (x <= 0x1.fffffffffffffp1023);
    if (__builtin_expect ((normal[0] & normal[1]) == 0, 0))
        for (int lane = 0; lane < 2; ++lane)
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
} // namespace lanes
