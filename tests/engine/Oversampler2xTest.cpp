/*
 * Checks a two-times stereo oversampler against plain reference arithmetic. The helpers build a
 * Kaiser-windowed low pass, a brute-force interpolator and seeded noise without calling the
 * oversampler, so both sides of a comparison are computed separately. Signals go up to the double
 * rate and back down in blocks of varied length, on the portable and on the default code path, and
 * the results are compared with the references and between block lengths. The oversampler carries
 * filter history from block to block, so a test that needs silence as its past starts from a fresh
 * or reset object.
 */
#include "engine/Levels.h"
#include "engine/Oversampler2x.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;

//==============================================================================
// Polyphase blocks against naive zero-stuffed FIR filtering with independently computed prototypes.

std::vector<double> referenceKaiserLowPass (int length, double cutoff, double beta)
{
    const double centre = (length - 1) / 2.0;
    std::vector<double> taps ((size_t) length);
    double sum = 0.0;
    for (int n = 0; n < length; ++n)
    {
        const double m = n - centre;
        // At m = 0 the quotient would be 0/0, so its limit, the cutoff itself, is used. The cutoff
        // is a fraction of half the high rate: 0.46 there is 0.92 of half the base rate.
        const double sinc = m == 0.0 ? cutoff : std::sin (cutoff * pi * m) / (pi * m);
        const double r = 1.0 - (m / centre) * (m / centre);
        const double window = r > 0.0 ? std::cyl_bessel_i (0.0, beta * std::sqrt (r)) / std::cyl_bessel_i (0.0, beta) : 0.0;
        taps[(size_t) n] = sinc * window;
        sum += taps[(size_t) n];
    }
    // Dividing by the sum gives unity gain at DC whatever the window did to the level.
    for (auto& t : taps)
        t /= sum;
    return taps;
}

/** Zero-stuffs by `factor`, filters with gain x factor, and returns the whole high-rate sequence. */
std::vector<double> naiveInterpolate (const std::vector<double>& input, const std::vector<double>& taps, int factor)
{
    std::vector<double> output (input.size() * (size_t) factor, 0.0);
    // Output m takes only the taps that land on a real sample: for factor 2 and m = 5, taps 1, 3
    // and 5 meet inputs 2, 1 and 0. The bound j <= m treats everything before the first sample as
    // silence.
    for (size_t m = 0; m < output.size(); ++m)
        for (size_t j = 0; j < taps.size() && j <= m; ++j)
            if ((m - j) % (size_t) factor == 0)
                output[m] += factor * taps[j] * input[(m - j) / (size_t) factor];
    return output;
}

std::vector<double> randomSignal (size_t length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> sample (-1.0, 1.0);
    std::vector<double> signal (length);
    for (auto& s : signal)
        s = sample (random);
    return signal;
}

TEST (Oversampler2x, PrototypeIsTheKaiserWindowedSinc)
{
    const Oversampler2x oversampler;
    const auto expected = referenceKaiserLowPass (47, 0.46, 9.0);
    for (int n = 0; n < 47; ++n)
        EXPECT_NEAR (oversampler.downTaps[(size_t) n], expected[(size_t) n], 1e-15) << n;
    // Splitting 47 taps into two phases leaves 24 even and 23 odd ones, so the last odd slot
    // (index 2 x 23 + 1 = 47, past the end) has to be zero padding.
    for (int k = 0; k < 24; ++k)
    {
        EXPECT_EQ (oversampler.upEven[(size_t) k], 2.0 * oversampler.downTaps[(size_t) (2 * k)]);
        EXPECT_EQ (oversampler.upOdd[(size_t) k], k < 23 ? 2.0 * oversampler.downTaps[(size_t) (2 * k + 1)] : 0.0);
    }
}

TEST (Oversampler2x, UpAndDownMatchNaiveFilteringPerChannel)
{
    const auto taps = referenceKaiserLowPass (47, 0.46, 9.0);
    const size_t length = 300;
    const std::vector<double> input[2] = { randomSignal (length, 1), randomSignal (length, 2) };
    const std::vector<double> interpolated[2] = { naiveInterpolate (input[0], taps, 2), naiveInterpolate (input[1], taps, 2) };

    // Decimating the naive interpolation keeps the even (first) samples' phase.
    std::vector<double> decimated[2];
    for (int c = 0; c < 2; ++c)
        for (size_t n = 0; n < length; ++n)
        {
            double y = 0.0;
            for (size_t k = 0; k < taps.size() && k <= 2 * n; ++k)
                y += taps[k] * interpolated[c][2 * n - k];
            decimated[c].push_back (y);
        }

    // Any split into blocks gives the same samples, chunk boundaries included, on either code
    // path (the AVX2 one runs several outputs per register with fused multiply-adds).
    std::vector<double> firstOutput[2][2]; // [portable][channel], in blocks of one
    // Length 1 must stay first in the list, because its output is stored as the reference that the
    // later lengths are compared with.
    for (const int blockLength : { 1, 7, 8, 9, 128, 129, 300 })
        for (const bool portable : { true, false })
        {
            Oversampler2x oversampler;
            if (portable)
                oversampler.usePortableCode();
            std::vector<double> internal[2] = { std::vector<double> (2 * length), std::vector<double> (2 * length) };
            std::vector<double> output[2] = { std::vector<double> (length), std::vector<double> (length) };
            for (size_t start = 0; start < length; start += (size_t) blockLength)
            {
                // The last block is cut to what remains: blocks of 129 run as 129, 129 and 42.
                const int count = (int) std::min ((size_t) blockLength, length - start);
                oversampler.upsample (input[0].data() + start, input[1].data() + start, internal[0].data() + 2 * start,
                                      internal[1].data() + 2 * start, count);
                oversampler.downsample (internal[0].data() + 2 * start, internal[1].data() + 2 * start,
                                        output[0].data() + start, output[1].data() + start, count);
            }
            for (int c = 0; c < 2; ++c)
            {
                for (size_t n = 0; n < length; ++n)
                {
                    ASSERT_NEAR (internal[c][2 * n], interpolated[c][2 * n], 1e-12) << blockLength << " " << n;
                    ASSERT_NEAR (internal[c][2 * n + 1], interpolated[c][2 * n + 1], 1e-12) << blockLength << " " << n;
                    ASSERT_NEAR (output[c][n], decimated[c][n], 1e-12) << blockLength << " " << n;
                }
                // Equality is exact here, but kept separate for each code path, since fused
                // multiply-adds round differently from separate ones.
                if (blockLength == 1)
                    firstOutput[portable][c] = output[c];
                else
                    ASSERT_EQ (output[c], firstOutput[portable][c]) << "blocks of " << blockLength << (portable ? ", portable" : "");
            }
        }
}

/** One stereo sample through up and down; the internal pair of the left channel out. */
double upAndDown (Oversampler2x& oversampler, double left, double right, double& outLeft, double& outRight,
                  double* leftPair = nullptr)
{
    double internalLeft[2], internalRight[2];
    oversampler.upsample (&left, &right, internalLeft, internalRight, 1);
    oversampler.downsample (internalLeft, internalRight, &outLeft, &outRight, 1);
    if (leftPair != nullptr)
        std::copy (internalLeft, internalLeft + 2, leftPair);
    return outLeft;
}

TEST (Oversampler2x, ImpulseReturnsBandLimitedAndDelayedByTwentyThree)
{
    Oversampler2x oversampler;
    std::vector<double> response;
    for (int n = 0; n < 64; ++n)
    {
        double left, right;
        response.push_back (upAndDown (oversampler, n == 0 ? 1.0 : 0.0, 0.0, left, right));
        EXPECT_EQ (right, 0.0);
    }
    // Each filter is symmetric about tap 23, so the two together delay by 46 high-rate samples,
    // which is 23 at the base rate.
    EXPECT_NEAR (response[23], 0.8742, 1e-4);
    EXPECT_NEAR (response[22], 0.1199, 1e-4);
    EXPECT_NEAR (response[24], 0.1199, 1e-4);
    for (int k = 1; k <= 23; ++k)
        EXPECT_NEAR (response[(size_t) (23 - k)], response[(size_t) (23 + k)], 1e-15) << k;
    // Up and down reach back 46 high-rate samples each, 92 in all or 46 base samples, so from 47
    // on only zeros remain in the sums and the result is exact.
    for (size_t n = 47; n < response.size(); ++n)
        EXPECT_EQ (response[n], 0.0);
    EXPECT_EQ (Oversampler2x::latencySamples, 23);
}

TEST (Oversampler2x, DcPassesWithUnityGain)
{
    Oversampler2x oversampler;
    double pair[2] {}, out = 0.0, right = 0.0;
    for (int n = 0; n < 100; ++n)
        upAndDown (oversampler, 1.0, 1.0, out, right, pair);
    // The even and odd taps do not sum to quite the same value, so the two phases differ slightly
    // around 1. Going down weights each phase by its own sum: (0.99997^2 + 1.00003^2) / 2 is 1 +
    // 9e-10.
    EXPECT_NEAR (pair[0], 0.99997, 5e-6);
    EXPECT_NEAR (pair[1], 1.00003, 5e-6);
    EXPECT_NEAR (amplitudeToDb (pair[0]), 0.0, 0.0003);
    EXPECT_NEAR (amplitudeToDb (pair[1]), 0.0, 0.0003);
    // Down sums the two phases weighted by their own tap sums: 1 + 9e-10.
    EXPECT_NEAR (out, 1.0, 1e-8);
    EXPECT_EQ (right, out);
}

TEST (Oversampler2x, ResetAfterHugeInputEqualsFresh)
{
    Oversampler2x used, fresh;
    double left, right;
    // The left input cycles through -1e9, 0 and 1e9. At that size even a tiny remnant left behind
    // by reset would break the exact comparisons below.
    for (int n = 0; n < 37; ++n)
        upAndDown (used, 1e9 * (n % 3 - 1), -1e9, left, right);
    used.reset();
    const auto input = randomSignal (200, 5);
    for (double x : input)
    {
        double usedPair[2], freshPair[2], freshLeft, freshRight;
        upAndDown (used, x, -x, left, right, usedPair);
        upAndDown (fresh, x, -x, freshLeft, freshRight, freshPair);
        ASSERT_EQ (usedPair[0], freshPair[0]);
        ASSERT_EQ (usedPair[1], freshPair[1]);
        ASSERT_EQ (left, freshLeft);
        ASSERT_EQ (right, freshRight);
    }
}
} // namespace
