/*
 * Checks one-pole smoothing and DC removal sample by sample against closed-form results or a
 * plainly written recurrence. The smoothing tests first pin down the coefficients, then feed them
 * to a follower whose state the caller keeps and passes back in at each step. The DC test runs one
 * blocker twice, with a reset between the runs so the step's tail cannot leak into the sine
 * measurement.
 */
#include "engine/Levels.h"
#include "engine/OnePole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;

TEST (Smoothing, CoefficientReachesOneOverEAfterTheTimeConstant)
{
    const struct { double seconds, rate; } cases[] = { { 0.01, 48000.0 }, { 0.4, 96000.0 }, { 0.025, 44100.0 } };
    for (const auto& c : cases)
    {
        const double k = smoothingCoefficient (c.seconds, c.rate);
        // 0.025 s at 44100 Hz is 1102.5 samples, so the expected value below uses the rounded
        // count, not exactly 1 - 1/e.
        const int steps = (int) std::lround (c.seconds * c.rate);
        double y = 0.0;
        for (int n = 0; n < steps; ++n)
            y += (1.0 - y) * k;
        EXPECT_NEAR (y, 1.0 - std::exp (-steps / (c.seconds * c.rate)), 1e-9);
        EXPECT_EQ (guardedSmoothingCoefficient (c.seconds, c.rate), k);
    }
    // The guarded form treats anything shorter than one sample as one sample: half a sample and
    // zero both give about 0.632. Unguarded, zero gives 1, a jump straight to the input.
    EXPECT_DOUBLE_EQ (guardedSmoothingCoefficient (1.0 / 96000.0, 48000.0), 1.0 - std::exp (-1.0));
    EXPECT_DOUBLE_EQ (guardedSmoothingCoefficient (1.0 / 48000.0, 48000.0), 1.0 - std::exp (-1.0));
    EXPECT_DOUBLE_EQ (guardedSmoothingCoefficient (0.0, 48000.0), 1.0 - std::exp (-1.0));
    EXPECT_EQ (smoothingCoefficient (0.0, 48000.0), 1.0);
}

TEST (Smoothing, FollowerStepsWithTheRisingCoefficientAboveItsStateAndTheFallingOneElsewhere)
{
    // Against the textbook step y += (x - y) k, with k chosen by the input's side of the state.
    const double rising = smoothingCoefficient (0.025, 96000.0), falling = smoothingCoefficient (0.4, 96000.0);
    // Both orders are needed: picking the larger of the two steps would pass when rising is faster
    // and fail when falling is.
    for (const bool risesFaster : { true, false })
    {
        Follower follower;
        const double up = risesFaster ? rising : falling, down = risesFaster ? falling : rising;
        follower.setCoefficients (up, down);
        std::mt19937 random (11);
        std::uniform_real_distribution<double> uniform (0.0, 1.0);
        double state = 0.0, expected = 0.0;
        for (int n = 0; n < 20000; ++n)
        {
            // Alternates 2500 loud samples with 2500 at a hundredth of the level, so both
            // coefficients get used.
            const double input = n % 5000 < 2500 ? uniform (random) : 0.01 * uniform (random);
            state = follower.step (state, input);
            expected += (input - expected) * (input > expected ? up : down);
            ASSERT_NEAR (state, expected, 1e-12) << n;
        }
    }
    EXPECT_EQ (smoothTowards (0.0, 0.0, 0.3, 0.7), 0.0); // silence stays exactly silent
}

//==============================================================================
TEST (DcBlocker, StepDecaysWithTheFourHertzPole)
{
    constexpr double rate = 96000.0;
    DcBlocker blocker;
    blocker.prepare (rate);
    const double pole = std::exp (-2.0 * pi * 4.0 / rate);
    // Step response of (1 - z^-1) / (1 - R z^-1) is R^n.
    for (int n = 0; n < 50000; ++n)
        ASSERT_NEAR (blocker.process (1.0), std::pow (pole, n), 1e-12) << n;

    // Passes the audio band: 1 kHz at unity within 0.001 dB once settled.
    blocker.reset();
    double peak = 0.0;
    for (int n = 0; n < 200000; ++n)
    {
        const double y = blocker.process (std::sin (2.0 * pi * 1000.0 * n / rate));
        // Skips the settling; at 96 samples per cycle the sampled peak lies close to the true
        // crest.
        if (n > 150000)
            peak = std::max (peak, std::abs (y));
    }
    EXPECT_NEAR (amplitudeToDb (peak), 0.0, 0.001);
}
} // namespace
