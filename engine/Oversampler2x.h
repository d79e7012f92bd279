#pragma once

#include "engine/Simd.h"

#include <array>

/** Stereo 2x polyphase resampler around a 47-tap Kaiser (beta 9) low pass with cut-off at
    0.46 x the base rate. Up and down together are linear phase with a delay of 23 base-rate samples.
    Both channels run side by side in one vector register, and each output folds the
    symmetric taps' two samples before multiplying: half the products of a plain convolution. */
class Oversampler2x
{
public:
    static constexpr int prototypeLength = 47;
    static constexpr int phaseLength = 24;
    /** Combined delay of upsample followed by downsample, in base-rate samples. */
    static constexpr int latencySamples = 23;

    /** Builds the prototype; the history starts cleared. */
    Oversampler2x() noexcept;

    void reset() noexcept;

    /** `count` base-rate stereo samples in; 2 count internal-rate samples per channel out, the
        earlier of each pair first. Any count. */
    void upsample (const double* left, const double* right, double* internalLeft, double* internalRight, int count) noexcept;

    /** 2 count internal-rate stereo samples in; `count` base-rate samples out, keeping the
        phase of the first of each pair. Any count. */
    void downsample (const double* internalLeft, const double* internalRight, double* left, double* right, int count) noexcept;

    /** Runs the code for any x86-64 even where AVX2 is available; the two agree within a rounding. */
    void usePortableCode() noexcept { wide = false; }

    /** The prototype h[0..46] (decimation taps) and its even and odd polyphase branches, each x 2. */
    std::array<double, prototypeLength> downTaps {};
    std::array<double, phaseLength> upEven {};
    std::array<double, phaseLength> upOdd {};

private:
    static constexpr int chunkLength = 128;
    using Pair = lanes::Doubles;   // (left, right)

    /** Both internal points of the input whose window (oldest first) starts at w. */
    void upsampleOne (const Pair* w, double* internalLeft, double* internalRight) const noexcept;
    static void storeInternal (Pair even, Pair odd, double* internalLeft, double* internalRight) noexcept;
    void upsampleChunk (const double* left, const double* right, double* internalLeft, double* internalRight, int count) noexcept;
    void downsampleChunk (const double* internalLeft, const double* internalRight, double* left, double* right, int count) noexcept;
    // Two neighbouring outputs per AVX2 register, each summed with the same operations (no FMA).
    void upsampleChunkWide (const double* left, const double* right, double* internalLeft, double* internalRight, int count) noexcept;
    void downsampleChunkWide (const double* internalLeft, const double* internalRight, double* left, double* right, int count) noexcept;

    bool wide = false;   // AVX2 present, chosen once

    // Each input's last samples, oldest first: the newest window always reaches back into them.
    Pair upHistory[phaseLength - 1] {};
    Pair downHistory[prototypeLength - 1] {};
};
