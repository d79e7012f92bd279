#pragma once

#include <array>
#include <cmath>
#include <cstddef>

// The Kaiser window and the windowed-sinc low pass built on it, for the FIR designs of the
// oversampler and the true-peak estimator. Run once per design, never per sample.

namespace kaiser
{
constexpr double pi = 3.141592653589793238462643383279502884;

/** Terms of the I0 power series after the leading 1; enough for double precision up to beta 9. */
constexpr int besselSeriesTerms = 39;

/** Zeroth-order modified Bessel function of the first kind, by its power series
    1 + sum ((x/2)^k / k!)^2, each term a running product of (x / (2k))^2. */
inline double besselI0 (double x) noexcept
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
inline double window (double m, double halfLength, double beta) noexcept
{
    const double ratio = m / halfLength;
    const double argument = 1.0 - ratio * ratio;
    if (! (argument > 0.0))
        return 0.0;
    return besselI0 (beta * std::sqrt (argument)) / besselI0 (beta);
}

/** Windowed-sinc low pass with cut-off `cutoff` x pi rad/sample, centred at `centre`, normalised to unity DC gain. */
template <size_t Length>
inline std::array<double, Length> lowPass (double cutoff, double centre, double beta) noexcept
{
    std::array<double, Length> taps {};
    double sum = 0.0;
    for (size_t n = 0; n < Length; ++n)
    {
        const double m = (double) n - centre;
        const double sinc = (m == 0.0) ? cutoff : std::sin (cutoff * pi * m) / (pi * m);
        taps[n] = sinc * window (m, centre, beta);
        sum += taps[n];
    }
    for (auto& t : taps)
        t /= sum;
    return taps;
}
} // namespace kaiser
