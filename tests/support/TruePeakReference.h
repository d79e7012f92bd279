#pragma once

// Yardsticks for true peak and loudness that share no code with the plug-in: a long
// band-limited reconstruction written for clarity, and libebur128.

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

namespace truepeak_reference
{
/** Reconstruction grid: 16 points per sample period, the sample itself included. */
constexpr int oversampling = 16;
/** Base-rate samples on each side of a reconstructed point. */
constexpr int halfWidthSamples = 64;
/** Prototype length at 16x: +-64 samples of sinc, both ends included (2,049 taps). */
constexpr int prototypeLength = 2 * halfWidthSamples * oversampling + 1;
constexpr double kaiserBeta = 9.0;
/** Samples of the signal that reach one stretch [s, s + 1): s - 63 .. s + 64. */
constexpr int windowLength = 2 * halfWidthSamples;

/** Modified Bessel function of the first kind, order 0, by its power series. */
inline double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; term > 1e-17 * sum; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

/** Phase tables of the prototype: taps[j][p] weighs sample s - 63 + j for the point s + p / 16.
    h(t) = sinc(t) * Kaiser(beta 9) over t in [-64, 64], cut-off at half the sample rate. */
struct Kernel
{
    std::array<std::array<double, oversampling>, windowLength> taps {};
    /** Largest sum of |taps| over a phase: |point| <= this x the window's largest |sample|. */
    double largestL1 = 0.0;

    Kernel()
    {
        const double pi = 3.14159265358979323846;
        const int half = (prototypeLength - 1) / 2;
        const double windowNorm = besselI0 (kaiserBeta);
        auto prototype = [&] (int k) {   // k in 1/16 samples from the point
            if (k % oversampling == 0)
                return k == 0 ? 1.0 : 0.0; // exact zeros, so sample points pass unchanged
            const double t = (double) k / oversampling;
            const double r = (double) k / half;
            const double window = besselI0 (kaiserBeta * std::sqrt (std::max (0.0, 1.0 - r * r))) / windowNorm;
            return std::sin (pi * t) / (pi * t) * window;
        };

        std::array<double, oversampling> l1 {};
        for (int j = 0; j < windowLength; ++j)
            for (int p = 0; p < oversampling; ++p)
            {
                // Point s + p/16 minus sample s - 63 + j = 63 - j + p/16.
                const int k = (halfWidthSamples - 1 - j) * oversampling + p;
                taps[j][p] = std::abs (k) <= half ? prototype (k) : 0.0;
                l1[p] += std::abs (taps[j][p]);
            }
        largestL1 = *std::max_element (l1.begin(), l1.end());
    }
};

inline const Kernel& kernel()
{
    static const Kernel k;
    return k;
}

/** The signal with enough zeros on both sides for every stretch that can ring. */
struct PaddedSignal
{
    static constexpr long long pad = 2 * halfWidthSamples;
    std::vector<double> samples;
    long long length = 0;

    template <typename Sample>
    PaddedSignal (const Sample* x, size_t n) : samples (n + 2 * pad, 0.0), length ((long long) n)
    {
        for (size_t i = 0; i < n; ++i)
            samples[(size_t) pad + i] = (double) x[i];
    }

    /** Stretches [s, s + 1) that can be non-zero: s = -64 .. n + 63. */
    long long firstStretch() const { return -halfWidthSamples; }
    long long endStretch() const { return length + halfWidthSamples; }

    /** Largest |reconstruction| on the grid points of [s, s + 1), the sample s included: all 16,
        or every `step`-th of them (step 2 for an 8x grid, 4 for a 4x grid). */
    double stretchPeak (long long s, int step = 1) const
    {
        const double* window = samples.data() + pad + s - (halfWidthSamples - 1);
        const auto& taps = kernel().taps;
        std::array<double, oversampling> acc {};
        for (int j = 0; j < windowLength; ++j)
            for (int p = 0; p < oversampling; ++p)
                acc[(size_t) p] += taps[(size_t) j][(size_t) p] * window[j];
        double peak = 0.0;
        for (int p = 0; p < oversampling; p += step)
            peak = std::max (peak, std::abs (acc[(size_t) p]));
        return peak;
    }

    /** An upper bound of stretchPeak (s) that costs a few comparisons: the largest |sample| of the
        64-sample blocks its window touches, times the kernel's largest L1 gain. */
    double stretchBound (long long s, const std::vector<double>& blockMax) const
    {
        const long long first = (pad + s - (halfWidthSamples - 1)) / blockSize;
        const long long last = (pad + s + halfWidthSamples) / blockSize;
        double m = 0.0;
        for (long long b = first; b <= last; ++b)
            m = std::max (m, blockMax[(size_t) b]);
        return m * kernel().largestL1 * (1.0 + 1e-9); // margin for rounding in the sums
    }

    static constexpr long long blockSize = 64;
    std::vector<double> blockMaxima() const
    {
        std::vector<double> m ((samples.size() + blockSize - 1) / blockSize, 0.0);
        for (size_t i = 0; i < samples.size(); ++i)
            m[i / blockSize] = std::max (m[i / blockSize], std::abs (samples[i]));
        return m;
    }
};

/** Per-stretch peaks of one or more channels (largest over the channels). */
struct StretchPeaks
{
    long long firstStretch = 0;    // sample index the first entry starts at (negative: ringing before)
    std::vector<double> peaks;     // peaks[i] covers [firstStretch + i, firstStretch + i + 1)

    /** The stretch starting at sample s; 0 where nothing can ring. */
    double at (long long s) const
    {
        const long long i = s - firstStretch;
        return i >= 0 && i < (long long) peaks.size() ? peaks[(size_t) i] : 0.0;
    }
    double overall() const { return peaks.empty() ? 0.0 : *std::max_element (peaks.begin(), peaks.end()); }
};
} // namespace truepeak_reference

//==============================================================================
/** True peak (linear) of one channel by the reference reconstruction: the largest |x(t)| on a
    16x grid, sample points included, from 64 samples before the signal to 64 after it (zero
    padding, so the ringing after the end counts). Stretches that provably cannot beat the
    running maximum are skipped, so the result equals a full evaluation. */
template <typename Sample>
double referenceTruePeak (const Sample* x, size_t n)
{
    using namespace truepeak_reference;
    const PaddedSignal signal (x, n);
    const auto blockMax = signal.blockMaxima();
    double peak = 0.0;
    for (size_t i = 0; i < n; ++i)
        peak = std::max (peak, std::abs ((double) x[i]));
    for (long long s = signal.firstStretch(); s < signal.endStretch(); ++s)
        if (signal.stretchBound (s, blockMax) > peak)
            peak = std::max (peak, signal.stretchPeak (s));
    return peak;
}

/** Largest of both channels' reference true peaks (linear). */
template <typename Sample>
double referenceTruePeak (const Sample* left, const Sample* right, size_t n)
{
    return std::max (referenceTruePeak (left, n), referenceTruePeak (right, n));
}

/** Every stretch's reference peak, largest over the channels, without skipping any; on the full
    16x grid or a coarser one (pointsPerSample 1, 2, 4 or 8) to compare an estimator point for point. */
template <typename Sample>
truepeak_reference::StretchPeaks referenceStretchPeaks (const std::vector<const Sample*>& channels, size_t n,
                                                        int pointsPerSample = truepeak_reference::oversampling)
{
    using namespace truepeak_reference;
    StretchPeaks result;
    result.firstStretch = -halfWidthSamples;
    result.peaks.assign (n + 2 * halfWidthSamples, 0.0);
    for (const Sample* x : channels)
    {
        const PaddedSignal signal (x, n);
        for (long long s = signal.firstStretch(); s < signal.endStretch(); ++s)
        {
            double& p = result.peaks[(size_t) (s - result.firstStretch)];
            p = std::max (p, signal.stretchPeak (s, oversampling / pointsPerSample));
        }
    }
    return result;
}

//==============================================================================
namespace truepeak_reference
{
struct Ebur128Deleter
{
    void operator() (ebur128_state* state) const { ebur128_destroy (&state); }
};
using Ebur128State = std::unique_ptr<ebur128_state, Ebur128Deleter>;

/** libebur128 fed with a stereo float buffer in the given mode. */
inline Ebur128State runEbur128 (const float* left, const float* right, size_t n, double rateHz, int mode)
{
    Ebur128State state (ebur128_init (2, (unsigned long) std::lround (rateHz), mode));
    std::vector<float> interleaved (2 * n);
    for (size_t i = 0; i < n; ++i)
    {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    if (state != nullptr)
        ebur128_add_frames_float (state.get(), interleaved.data(), n);
    return state;
}
} // namespace truepeak_reference

/** libebur128's true peak (linear), the larger of its two channels; -1 if it refuses the rate. */
inline double ebur128TruePeak (const float* left, const float* right, size_t n, double rateHz)
{
    auto state = truepeak_reference::runEbur128 (left, right, n, rateHz, EBUR128_MODE_TRUE_PEAK);
    if (state == nullptr)
        return -1.0;
    double l = 0.0, r = 0.0;
    ebur128_true_peak (state.get(), 0, &l);
    ebur128_true_peak (state.get(), 1, &r);
    return std::max (l, r);
}

/** libebur128's integrated loudness (LUFS, -HUGE_VAL for silence); NaN if it refuses the rate. */
inline double ebur128Integrated (const float* left, const float* right, size_t n, double rateHz)
{
    auto state = truepeak_reference::runEbur128 (left, right, n, rateHz, EBUR128_MODE_I);
    double lufs = std::nan ("");
    if (state != nullptr)
        ebur128_loudness_global (state.get(), &lufs);
    return lufs;
}
