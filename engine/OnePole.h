#pragma once

// One-pole blocks: the smoothing coefficient every stage's ballistics go through, the smoother's
// step, the two-speed follower and the DC blocker. Noexcept and allocation-free.

/** One-pole coefficient k = 1 - exp(-1 / (T x rate)) for y += (x - y) * k.
    A non-positive T x rate gives k = 1 (the smoother follows instantly). */
double smoothingCoefficient (double timeSeconds, double rateHz) noexcept;

/** As smoothingCoefficient, but when T x rate is not greater than 1 it uses exp(-1),
    so very short times never give a coefficient above 1 - exp(-1). */
double guardedSmoothingCoefficient (double timeSeconds, double rateHz) noexcept;

/** One step of a one-pole smoother with coefficient k, as y (1 - k) + k x given `keep` = 1 - k:
    the state's dependency chain is one multiply-add, where y += (x - y) k is three operations
    long and bounds any loop that runs it per sample. */
inline double smoothTowards (double state, double input, double coefficient, double keep) noexcept
{
    return state * keep + coefficient * input;
}

/** A one-pole follower with one coefficient while its input is above the state (`rising`) and
    another otherwise, each step as smoothTowards. */
struct Follower
{
    double rising = 1.0, falling = 1.0;
    double keepRising = 0.0, keepFalling = 0.0;

    void setCoefficients (double risingCoefficient, double fallingCoefficient) noexcept
    {
        rising = risingCoefficient;
        falling = fallingCoefficient;
        keepRising = 1.0 - rising;
        keepFalling = 1.0 - falling;
    }

    double step (double state, double input) const noexcept
    {
        return input > state ? smoothTowards (state, input, rising, keepRising)
                             : smoothTowards (state, input, falling, keepFalling);
    }
};

//==============================================================================
/** First-order DC blocker for one channel: y[n] = x[n] - x[n-1] + R y[n-1], R = exp(-2 pi 4 / rate). */
struct DcBlocker
{
    static constexpr double poleHz = 4.0;

    double pole = 0.0;
    double previousInput = 0.0;
    double previousOutput = 0.0;

    /** Sets the 4 Hz pole for rateHz and clears the state. */
    void prepare (double rateHz) noexcept;
    void reset() noexcept { previousInput = 0.0; previousOutput = 0.0; }

    double process (double x) noexcept
    {
        const double y = x - previousInput + pole * previousOutput;
        previousInput = x;
        previousOutput = y;
        return y;
    }
};
