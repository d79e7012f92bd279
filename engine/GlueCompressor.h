#pragma once

#include "engine/Biquad.h"
#include "engine/OnePole.h"

#include <algorithm>

/** Gentle RMS bus compressor with a fixed high-frequency lift, at the internal rate.
    The threshold falls from -17.5 to -24.5 dB as the amount rises from 0 to 1; above it an
    8 dB soft knee leads into 2:1, and the reduction never exceeds 8 dB. The lift (+1 dB at
    8.5 kHz, +2 dB near the top) is part of the stage and present whenever it runs. */
class GlueCompressor
{
public:
    /** Amounts at or below this leave the stage out of the chain. */
    static constexpr double minimumActiveAmount = 0.001;

    /** Coefficients and shelves for internalRateHz; clears the state. */
    void prepare (double internalRateHz) noexcept;

    /** Amount in 0..1 (clamped); sets the threshold. Keeps the state. */
    void setAmount (double amount) noexcept;
    double getAmount() const noexcept { return amount; }
    double getThresholdDb() const noexcept { return thresholdDb; }

    /** Whether the owner should run the stage: amount above minimumActiveAmount. */
    bool isActive() const noexcept { return amount > minimumActiveAmount; }

    /** Level 0, gain 1, minimum gain 1, shelves cleared. */
    void reset() noexcept;

    /** Internal-rate stereo samples in place. */
    void processBlock (double* left, double* right, int count) noexcept;
    void process (double& left, double& right) noexcept { processBlock (&left, &right, 1); }

    static constexpr double kneeHalfWidthDb = 4.0;    // 8 dB soft knee centred on the threshold
    static constexpr double maximumCutDb = 8.0;       // glue, not limiting

    /** Static reduction in dB (0..8) for a level in dB relative to the threshold. Free of branches. */
    static double cutDb (double over) noexcept
    {
        const double inKnee = (over + kneeHalfWidthDb) * (over + kneeHalfWidthDb) / (8.0 * kneeHalfWidthDb);
        const double above = std::min (0.5 * over, maximumCutDb);
        return over <= -kneeHalfWidthDb ? 0.0 : (over < kneeHalfWidthDb ? inKnee : above);
    }

    double getGain() const noexcept { return gain; }

    /** Smallest gain (linear) since the last resetMinGain or reset. */
    double getMinGain() const noexcept { return minGain; }
    void resetMinGain() noexcept { minGain = 1.0; }

private:
    /** Blocks run in chunks of at most this many samples, their levels and gains on the stack. */
    static constexpr int chunkLength = 256;
    void processChunk (double* left, double* right, int count) noexcept;

    double rate = 96000.0;
    double levelCoefficient = 1.0, levelKeep = 0.0;
    Follower gainFollower; // the gain falls with the attack and rises with the release
    double amount = 0.0;
    double thresholdDb = -17.5;

    double meanSquare = 0.0;
    double gain = 1.0;
    double minGain = 1.0;

    StereoBiquad presenceShelf, airShelf;
};
