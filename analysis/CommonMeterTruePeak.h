#pragma once

#include "engine/Simd.h"

#include <array>

/** The true peak as the widely used open-source meters read it: 4x oversampling below 96 kHz
    and 2x below 192 kHz by a 49-tap Hann-windowed sinc, the sample peak from there on.

    Its short filter's phases gain a little on loud low frequencies, so it reads up to about
    0.2 dB above the signal's reconstruction where a high part rides on a loud low end. Our own
    estimator reads the reconstruction; the ceiling receipt answers to both, so a master is
    within its ceiling by the meters users check it with too. */
class CommonMeterTruePeak
{
public:
    static constexpr int filterLength = 49;

    void prepare (double sampleRateHz) noexcept;
    void reset() noexcept;

    void process (const float* left, const float* right, int count) noexcept;

    /** Linear; over both channels and everything since the last reset. */
    double peak() const noexcept { return largest; }

private:
    static constexpr int maxFactor = 4;
    /** Base-rate samples the longest phase reaches (2x: 25 taps of the 49). */
    static constexpr int maxWindow = filterLength / 2 + 1;

    void push (int channel, float x) noexcept;

    // Four phases in one SSE register; float is ample for a reading to a thousandth of a dB.
    using Phases = lanes::Floats;

    int factor = maxFactor;
    int window = 0;
    /** taps[i][p] = h[p + i * factor]: one multiply-add per base-rate sample serves every phase.
        Phase 0 is the sample itself (the sinc's zeros); unused lanes and the taps past the
        window stay zero. */
    std::array<Phases, maxWindow + 1> taps {};
    /** The largest sum of absolute coefficients of a phase: no interpolated point exceeds the
        largest sample in its window by more. */
    double largestPhaseGain = 1.0;

    /** Per channel, the newest samples twice over, so a window is always one contiguous read. */
    std::array<std::array<float, 2 * maxWindow>, 2> history {};
    int position = 0;
    /** Pushes left until no loud sample lies in the window; the phases are only evaluated then. */
    std::array<int, 2> loudCountdown {};
    double largest = 0.0;
};
