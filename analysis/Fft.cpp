/*
 * Computes a discrete Fourier transform by putting the input into bit-reversed order and then
 * merging blocks of 2, 4, 8 and so on up to the full size. prepare must run before forward, which
 * only reads the tables and so changes nothing but the caller's data.
 */
#include "analysis/Fft.h"

#include <cassert>
#include <cmath>
#include <utility>

void Fft::prepare (int newSize)
{
    assert (newSize >= 2 && (newSize & (newSize - 1)) == 0);
    size = newSize;

    // Twiddles from sin/cos directly rather than a multiplication recurrence:
    // the recurrence's rounding error grows with the transform length.
    const double step = -2.0 * M_PI / size;
    // Half a turn is enough, as the second half of each butterfly uses the same factor negated.
    twiddles.resize ((size_t) size / 2);
    for (int k = 0; k < size / 2; ++k)
        twiddles[(size_t) k] = { std::cos (step * k), std::sin (step * k) };

    int bits = 0;
    while ((1 << bits) < size)
        ++bits;

    bitReversed.resize ((size_t) size);
    for (int i = 0; i < size; ++i)
    {
        int reversed = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b))
                reversed |= 1 << (bits - 1 - b);
        // For size 8, index 1 (001) maps to 4 (100).
        bitReversed[(size_t) i] = reversed;
    }
}

void Fft::forward (std::complex<double>* data) const noexcept
{
    for (int i = 0; i < size; ++i)
    {
        const int j = bitReversed[(size_t) i];
        // Each pair is swapped once; without this test the second visit would undo it.
        if (i < j)
            std::swap (data[i], data[j]);
    }

    for (int length = 2; length <= size; length <<= 1)
    {
        const int half = length / 2;
        // One table serves every stage: at size 8 and length 4 the stride is 2, giving factors 1
        // and -i.
        const int twiddleStride = size / length;

        for (int start = 0; start < size; start += length)
        {
            for (int k = 0; k < half; ++k)
            {
                const auto& w = twiddles[(size_t) (k * twiddleStride)];
                auto& even = data[start + k];
                auto& odd = data[start + k + half];
                // Written out: std::complex's operator* checks for NaN/inf and is slow.
                const double oddRe = odd.real() * w.real() - odd.imag() * w.imag();
                const double oddIm = odd.real() * w.imag() + odd.imag() * w.real();
                const std::complex<double> rotated { oddRe, oddIm };
                // Must precede the update of even, whose old value it needs.
                odd = even - rotated;
                even += rotated;
            }
        }
    }
}
