/*
 * Turns time constants and the DC blocker's pole frequency into one-pole coefficients through
 * exponentials.
 */
#include "engine/OnePole.h"

#include <cmath>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;
} // namespace

double smoothingCoefficient (double timeSeconds, double rateHz) noexcept
{
    const double samples = timeSeconds * rateHz;
    // Negated so that a NaN product also returns 1.
    if (! (samples > 0.0))
        return 1.0;
    return 1.0 - std::exp (-1.0 / samples);
}

double guardedSmoothingCoefficient (double timeSeconds, double rateHz) noexcept
{
    const double samples = timeSeconds * rateHz;
    // Zero, negative and NaN products take the -1 branch too, giving about 0.632.
    return 1.0 - std::exp (samples > 1.0 ? -1.0 / samples : -1.0);
}

//==============================================================================
void DcBlocker::prepare (double rateHz) noexcept
{
    // About 0.99948 at 48 kHz.
    pole = std::exp (-2.0 * pi * poleHz / rateHz);
    reset();
}
