/*
 * Checks the in-place forward transform against a directly summed DFT and against a cosine whose
 * spectrum is known in closed form. A transform is prepared for its size first, then overwrites
 * the buffer it is given with the spectrum, so the comparison tests keep an untouched copy of the
 * input for the reference sum. Small sizes are compared on every bin, while at 8192 the slow
 * reference is evaluated only for chosen bins.
 */
#include "analysis/Fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{
std::complex<double> naiveDftBin (const std::vector<std::complex<double>>& x, int k)
{
    const int n = (int) x.size();
    std::complex<double> sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        // Reduce k * i first so the angle stays small and exact.
        const double angle = -2.0 * M_PI * (double) (((long long) k * i) % n) / n;
        sum += x[(size_t) i] * std::complex<double> (std::cos (angle), std::sin (angle));
    }
    return sum;
}

std::vector<std::complex<double>> randomSignal (int size, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> dist (-1.0, 1.0);
    std::vector<std::complex<double>> x ((size_t) size);
    for (auto& v : x)
        v = { dist (rng), dist (rng) };
    return x;
}
} // namespace

TEST (Fft, MatchesNaiveDftOnEveryBinOfSmallSizes)
{
    for (int size : { 2, 4, 8, 64 })
    {
        const auto input = randomSignal (size, 7u + (unsigned) size);
        auto output = input;
        Fft fft;
        fft.prepare (size);
        fft.forward (output.data());

        for (int k = 0; k < size; ++k)
        {
            const auto expected = naiveDftBin (input, k);
            EXPECT_NEAR (output[(size_t) k].real(), expected.real(), 1e-12) << "size " << size << " bin " << k;
            EXPECT_NEAR (output[(size_t) k].imag(), expected.imag(), 1e-12) << "size " << size << " bin " << k;
        }
    }
}

TEST (Fft, MatchesNaiveDftOnSelectedBinsAt8192)
{
    constexpr int size = 8192;
    const auto input = randomSignal (size, 1234u);
    auto output = input;
    Fft fft;
    fft.prepare (size);
    fft.forward (output.data());

    // The list covers DC, both neighbours of the Nyquist bin 4096, and 8191, the last bin before
    // the spectrum wraps.
    for (int k : { 0, 1, 5, 171, 1024, 4095, 4096, 4097, 6000, 8191 })
    {
        const auto expected = naiveDftBin (input, k);
        EXPECT_NEAR (output[(size_t) k].real(), expected.real(), 1e-9) << "bin " << k;
        EXPECT_NEAR (output[(size_t) k].imag(), expected.imag(), 1e-9) << "bin " << k;
    }
}

TEST (Fft, UnnormalisedCosineGivesHalfSizeInItsTwoBins)
{
    constexpr int size = 8192;
    constexpr int bin = 300;
    std::vector<std::complex<double>> x ((size_t) size);
    for (int i = 0; i < size; ++i)
        x[(size_t) i] = std::cos (2.0 * M_PI * bin * i / size);

    Fft fft;
    fft.prepare (size);
    fft.forward (x.data());

    // A real cosine is two conjugate exponentials of half amplitude, so without scaling bins 300
    // and 7892 each collect 8192 / 2 = 4096.
    EXPECT_NEAR (std::abs (x[bin]), size / 2.0, 1e-8);
    EXPECT_NEAR (std::abs (x[size - bin]), size / 2.0, 1e-8);
    // Exactly 300 cycles fit the buffer, so nothing leaks into the neighbouring bin.
    EXPECT_NEAR (std::abs (x[bin + 1]), 0.0, 1e-8);
}
