#pragma once

#include <complex>
#include <vector>

/** In-place iterative radix-2 complex FFT for one power-of-two size.

    `prepare` builds the twiddle and bit-reversal tables; `forward` then runs
    without allocating. The transform is unnormalised:
    X[k] = sum over n of x[n] exp(-2 pi i k n / size).
*/
class Fft
{
public:
    /** Sizes the tables for `size` points; size must be a power of two >= 2. */
    void prepare (int size);

    int getSize() const noexcept { return size; }

    /** Transforms `getSize()` values in place. */
    void forward (std::complex<double>* data) const noexcept;

private:
    int size = 0;
    std::vector<std::complex<double>> twiddles;   // exp(-2 pi i k / size), k < size / 2
    std::vector<int> bitReversed;
};
