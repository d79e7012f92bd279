#pragma once

#include "engine/LaneMath.h"

#include <algorithm>
#include <cmath>

// The one place where levels are converted between linear and decibel values, and where samples
// that are not finite are kept out.

/** Linear values are floored here before the logarithm so silence maps to a finite level. */
constexpr double levelFloor = 1e-30;

/** Marks a level in dB, LUFS or dBTP that has not been measured. Readers treat below -150 as absent. */
constexpr double unmeasuredLevel = -200.0;

/** Amplitude (linear, >= 0) to dB: 20 log10 (max (x, 1e-30)). */
inline double amplitudeToDb (double amplitude) noexcept
{
    return 20.0 * std::log10 (std::max (amplitude, levelFloor));
}

/** Power or mean square (linear, >= 0) to dB: 10 log10 (max (p, 1e-30)). */
inline double powerToDb (double power) noexcept
{
    return 10.0 * std::log10 (std::max (power, levelFloor));
}

/** Power to dB over an additive floor: 10 log10 (p + floor). Detectors and gates use this
    form, which stays smooth near silence. */
inline double powerToDbAbove (double power, double floor) noexcept
{
    return 10.0 * std::log10 (power + floor);
}

/** Amplitude to dB over an additive floor: 20 log10 (x + floor). */
inline double amplitudeToDbAbove (double amplitude, double floor) noexcept
{
    return 20.0 * std::log10 (amplitude + floor);
}

// exp is twice as fast as pow and within an ulp or two of it: far inside any audible or
// measurable difference, and the limiters call it every sample.
constexpr double ln10 = 2.302585092994045684017991454684364208;

/** dB to power: 10^(dB / 10). */
inline double dbToPower (double decibels) noexcept
{
    return std::exp (decibels * (ln10 / 10.0));
}

/** dB to linear amplitude gain: 10^(dB / 20). */
inline double dbToGain (double decibels) noexcept
{
    return std::exp (decibels * (ln10 / 20.0));
}

//==============================================================================
// The same conversions over arrays, two values at a time (four where the CPU runs AVX2), for
// stages that convert on every sample. Within a few ulps of the scalar forms above; `in` and `out` may be the same array.

// The conversions on a vector of either width.
struct DbToGainLanes
{
    template <typename V>
    __attribute__ ((always_inline)) V operator() (V decibels) const noexcept { return lanes::exp (decibels * (ln10 / 20.0)); }
};
struct AmplitudeToDbLanes
{
    template <typename V>
    __attribute__ ((always_inline)) V operator() (V amplitudes) const noexcept { return (20.0 / ln10) * lanes::log (amplitudes); }
};
struct PowerToDbAboveLanes
{
    double floor;
    template <typename V>
    __attribute__ ((always_inline)) V operator() (V powers) const noexcept { return (10.0 / ln10) * lanes::log (powers + floor); }
};

/** dB to linear amplitude gain for `count` values: 10^(dB / 20). */
inline void dbToGains (const double* decibels, double* gains, int count) noexcept
{
    lanes::forEach (decibels, gains, count, DbToGainLanes {});
}

/** 20 log10 (x) for `count` amplitudes; each must be positive. */
inline void amplitudesToDb (const double* amplitudes, double* decibels, int count) noexcept
{
    lanes::forEach (amplitudes, decibels, count, AmplitudeToDbLanes {});
}

/** 10 log10 (p + floor) for `count` powers, as powerToDbAbove. */
inline void powersToDbAbove (const double* powers, double floor, double* decibels, int count) noexcept
{
    lanes::forEach (powers, decibels, count, PowerToDbAboveLanes { floor });
}

/** Zeroes NaN and infinity in place, so no filter state, meter or recording downstream can hold one. */
inline void zeroNonFinite (float* samples, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        if (! std::isfinite (samples[i]))
            samples[i] = 0.0f;
}
