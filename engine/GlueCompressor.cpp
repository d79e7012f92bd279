#include "engine/GlueCompressor.h"

#include "engine/Levels.h"
#include "engine/Simd.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr double levelSeconds = 0.005;
    constexpr double attackSeconds = 0.01;
    constexpr double releaseSeconds = 0.25;

    constexpr double thresholdAtZeroDb = -17.5;
    constexpr double thresholdRangeDb = 7.0;   // full amount lowers the threshold by this much

    /** Keeps the level's logarithm finite in silence. */
    constexpr double meanSquareFloor = 1e-12;

    constexpr double presenceShelfHz = 8500.0;
    constexpr double presenceShelfGainDb = 1.0;
    constexpr double airShelfHz = 16000.0;
    constexpr double airShelfRateFraction = 0.45;  // keeps the air shelf below Nyquist at low rates
    constexpr double airShelfGainDb = 2.0;
    constexpr double shelfQ = 0.7;
}

void GlueCompressor::prepare (double internalRateHz) noexcept
{
    rate = internalRateHz;
    levelCoefficient = smoothingCoefficient (levelSeconds, rate);
    levelKeep = 1.0 - levelCoefficient;
    gainFollower.setCoefficients (smoothingCoefficient (releaseSeconds, rate), smoothingCoefficient (attackSeconds, rate));

    BiquadCoefficients design;
    designHighShelf (design, rate, presenceShelfHz, presenceShelfGainDb, shelfQ);
    presenceShelf.setCoefficients (design);
    designHighShelf (design, rate, std::min (airShelfRateFraction * rate, airShelfHz), airShelfGainDb, shelfQ);
    airShelf.setCoefficients (design);
    reset();
}

void GlueCompressor::setAmount (double newAmount) noexcept
{
    amount = std::clamp (newAmount, 0.0, 1.0);
    thresholdDb = thresholdAtZeroDb - thresholdRangeDb * amount;
}

void GlueCompressor::reset() noexcept
{
    meanSquare = 0.0;
    gain = 1.0;
    minGain = 1.0;
    presenceShelf.reset();
    airShelf.reset();
}

void GlueCompressor::processBlock (double* left, double* right, int count) noexcept
{
    for (int start = 0; start < count; start += chunkLength)
        processChunk (left + start, right + start, std::min (chunkLength, count - start));
}

ZEM_CLONED_FOR_AVX2 void GlueCompressor::processChunk (double* left, double* right, int count) noexcept
{
    // The detector hears the input only, so its levels and target gains for the whole chunk
    // come first (the conversions two at a time); the gain's ballistics then follow sample
    // by sample. The states live in locals: stores through the sample pointers could alias them.
    double levels[chunkLength];
    double power = meanSquare;
    for (int n = 0; n < count; ++n)
    {
        power = smoothTowards (power, 0.5 * (left[n] * left[n] + right[n] * right[n]), levelCoefficient, levelKeep);
        levels[n] = power;
    }
    meanSquare = power;

    powersToDbAbove (levels, meanSquareFloor, levels, count);
    for (int n = 0; n < count; ++n)
        levels[n] = -cutDb (levels[n] - thresholdDb);
    dbToGains (levels, levels, count);

    double current = gain, smallest = minGain;
    const Follower follower = gainFollower;
    auto presence = presenceShelf;
    auto air = airShelf;
    for (int n = 0; n < count; ++n)
    {
        current = follower.step (current, levels[n]);
        smallest = std::min (smallest, current);
        const lanes::Doubles y = air.process (presence.process (lanes::Doubles { left[n], right[n] } * current));
        left[n] = y[0];
        right[n] = y[1];
    }
    gain = current;
    minGain = smallest;
    presenceShelf = presence;
    airShelf = air;
}
