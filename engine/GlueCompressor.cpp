#include "engine/GlueCompressor.h"

#include "engine/Levels.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr double levelSeconds = 0.005;
    constexpr double attackSeconds = 0.01;
    constexpr double releaseSeconds = 0.25;

    constexpr double thresholdAtZeroDb = -17.5;
    constexpr double thresholdRangeDb = 7.0;   // full amount lowers the threshold by this much

    constexpr double kneeHalfWidthDb = 4.0;    // 8 dB soft knee centred on the threshold
    constexpr double maximumCutDb = 8.0;       // glue, not limiting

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
    attackCoefficient = smoothingCoefficient (attackSeconds, rate);
    releaseCoefficient = smoothingCoefficient (releaseSeconds, rate);

    for (int channel = 0; channel < 2; ++channel)
    {
        designHighShelf (presenceShelf[channel], rate, presenceShelfHz, presenceShelfGainDb, shelfQ);
        designHighShelf (airShelf[channel], rate, std::min (airShelfRateFraction * rate, airShelfHz), airShelfGainDb, shelfQ);
    }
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
    for (int channel = 0; channel < 2; ++channel)
    {
        presenceShelf[channel].reset();
        airShelf[channel].reset();
    }
}

double GlueCompressor::cutDb (double over) noexcept
{
    if (over <= -kneeHalfWidthDb)
        return 0.0;
    if (over < kneeHalfWidthDb)
        return (over + kneeHalfWidthDb) * (over + kneeHalfWidthDb) / (8.0 * kneeHalfWidthDb);
    return std::min (0.5 * over, maximumCutDb);
}

void GlueCompressor::process (double& left, double& right) noexcept
{
    meanSquare += (0.5 * (left * left + right * right) - meanSquare) * levelCoefficient;
    const double over = powerToDbAbove (meanSquare, meanSquareFloor) - thresholdDb;
    const double target = dbToGain (-cutDb (over));
    gain += (target - gain) * (target < gain ? attackCoefficient : releaseCoefficient);
    minGain = std::min (minGain, gain);

    left = airShelf[0].process (presenceShelf[0].process (left * gain));
    right = airShelf[1].process (presenceShelf[1].process (right * gain));
}
