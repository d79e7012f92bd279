#include "engine/Levels.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{
TEST (Levels, FlooredLogarithms)
{
    EXPECT_DOUBLE_EQ (amplitudeToDb (1.0), 0.0);
    EXPECT_DOUBLE_EQ (amplitudeToDb (0.1), -20.0);
    EXPECT_DOUBLE_EQ (amplitudeToDb (0.0), -600.0);
    EXPECT_DOUBLE_EQ (powerToDb (0.01), -20.0);
    EXPECT_DOUBLE_EQ (powerToDb (0.0), -300.0);
    EXPECT_DOUBLE_EQ (powerToDb (-1.0), -300.0);
    EXPECT_NEAR (dbToGain (-6.0), 0.5011872336272722, 1e-15);
    EXPECT_DOUBLE_EQ (dbToGain (amplitudeToDb (0.3)), 0.3);
}

/** Distance between a and the libm value `reference`, in units in the last place of it. */
double ulpsFrom (double a, double reference)
{
    const double magnitude = std::abs (reference);
    return std::abs (a - reference) / (std::nextafter (magnitude, INFINITY) - magnitude);
}

TEST (Levels, ArrayConversionsAgreeWithLibm)
{
    // Odd count: the last value goes through a lane of its own.
    constexpr int count = 20001;
    std::mt19937_64 random (5);
    std::uniform_real_distribution<double> decibels (-150.0, 150.0), exponent (-300.0, 300.0);
    std::vector<double> db (count), amplitudes (count), gains (count), levels (count), powerLevels (count);
    for (int i = 0; i < count; ++i)
    {
        db[i] = i == 0 ? 0.0 : decibels (random);
        amplitudes[i] = i == 0 ? 1.0 : std::pow (10.0, exponent (random) / 10.0);
    }

    dbToGains (db.data(), gains.data(), count);
    amplitudesToDb (amplitudes.data(), levels.data(), count);
    powersToDbAbove (amplitudes.data(), 1e-12, powerLevels.data(), count);
    for (int i = 0; i < count; ++i)
    {
        ASSERT_LE (ulpsFrom (gains[i], std::exp (db[i] * (std::log (10.0) / 20.0))), 2.0) << db[i];
        ASSERT_LE (std::abs (levels[i] - 20.0 * std::log10 (amplitudes[i])), 1e-15 * std::max (1.0, std::abs (levels[i])))
            << amplitudes[i];
        ASSERT_LE (std::abs (powerLevels[i] - 10.0 * std::log10 (amplitudes[i] + 1e-12)),
                   1e-15 * std::max (1.0, std::abs (powerLevels[i]))) << amplitudes[i];
    }
    // What the stages rely on: 0 dB is exactly unity and unity exactly 0 dB.
    EXPECT_EQ (gains[0], 1.0);
    EXPECT_EQ (levels[0], 0.0);

    // Values outside the fast path's range still convert as libm does.
    const double edges[] = { 0.0, 4.9e-320, INFINITY, NAN };
    double edgeLevels[4];
    amplitudesToDb (edges, edgeLevels, 4);
    EXPECT_EQ (edgeLevels[0], -INFINITY);
    EXPECT_NEAR (edgeLevels[1], 20.0 * std::log10 (4.9e-320), 1e-9);
    EXPECT_EQ (edgeLevels[2], INFINITY);
    EXPECT_TRUE (std::isnan (edgeLevels[3]));
    // And gains past the double range end as libm's do: a cut of infinity mutes.
    const double edgeDb[] = { NAN, -INFINITY, -20000.0, INFINITY };
    double edgeGains[4];
    dbToGains (edgeDb, edgeGains, 4);
    EXPECT_TRUE (std::isnan (edgeGains[0]));
    EXPECT_EQ (edgeGains[1], 0.0);
    EXPECT_EQ (edgeGains[2], 0.0);
    EXPECT_EQ (edgeGains[3], INFINITY);
}

TEST (Levels, FourLanesAgreeWithTwoLanesAndGiveTheSameBitsWhereverABlockEnds)
{
    if (! lanes::cpuHasAvx2Fma)
        GTEST_SKIP() << "this CPU has no AVX2";

    // Wide random values, the range ends and the special values at every lane position.
    constexpr int count = 20003;
    std::mt19937_64 random (9);
    std::uniform_real_distribution<double> wide (-800.0, 800.0);
    const double specials[] = { 0.0, -0.0, 4.9e-320, -4.9e-320, 0x1p-1022, DBL_MAX, INFINITY, -INFINITY, NAN, 708.0, -708.0 };
    std::vector<double> in (count);
    for (int i = 0; i < count; ++i)
        in[(size_t) i] = i % 7 == 3 ? specials[(size_t) (i / 7) % std::size (specials)] : wide (random);
    std::vector<double> positive (in);
    for (double& x : positive)
        x = std::abs (x) < 400.0 ? std::pow (10.0, x / 20.0) : std::abs (x);

    auto check = [&] (const std::vector<double>& values, auto function, const char* name)
    {
        SCOPED_TRACE (name);
        std::vector<double> two (values.size()), four (values.size());
        lanes::forEachPair (values.data(), two.data(), count, function);
        lanes::forEachQuad (values.data(), four.data(), count, function);
        // The four-lane code fuses multiply-adds: a rounding apart, special values alike.
        for (size_t i = 0; i < values.size(); ++i)
        {
            if (std::isnan (two[i]) || std::isinf (two[i]))
                ASSERT_TRUE (std::memcmp (&two[i], &four[i], sizeof (double)) == 0) << values[i];
            else
                ASSERT_NEAR (four[i], two[i], 1e-15 * std::max (1.0, std::abs (two[i]))) << values[i];
        }

        // Blocks of any length, the last values of each padded into a whole register.
        std::vector<double> pieces (values.size());
        for (int start = 0, length = 1; start < count; start += length, length = length % 9 + 1)
            lanes::forEachQuad (values.data() + start, pieces.data() + start, std::min (length, count - start), function);
        EXPECT_TRUE (std::memcmp (pieces.data(), four.data(), four.size() * sizeof (double)) == 0);
    };
    check (in, DbToGainLanes {}, "dB to gain");
    check (positive, AmplitudeToDbLanes {}, "amplitude to dB");
    check (positive, PowerToDbAboveLanes { 1e-12 }, "power to dB");
    check (in, AmplitudeToDbLanes {}, "amplitude to dB of any sign");
}
} // namespace
