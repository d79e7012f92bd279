// The solver's decision rules (declared in SolverDetail.h): plain formulas on measured figures.

#include "analysis/SolverDetail.h"

#include <algorithm>
#include <cmath>

namespace solverdetail
{
// Starts from the goals as asked and lowers density only when a smaller value covers the peak
// excess. With loudRms -10, lufs -12, target -9, ceiling -1 and crest 12, the loudest passage
// lands at -7, leaving 6 dB for peaks; 12 - 6 - 3 gives a candidate of 3 dB. Against a requested
// density of 5 that sets autoDrive.
DriveDecision decideAutoDrive (const SongAnalysis& input, const SolveGoals& goals) noexcept
{
    DriveDecision decision { goals.density, baseGlueAmount (goals), false };

    const bool referenceSetsDensity = goals.referenceActive() && goals.refDen;
    if (! input.valid || input.loudRms < unmeasuredRmsDb || referenceSetsDensity)
        return decision;

    // The loudest passage at the target must fit under the ceiling; this many dB of its crest do not.
    constexpr double crestAllowanceDb = 3.0;
    const double loudestAtTarget = input.loudRms - input.lufs + goals.target;
    const double excess = std::max (0.0, input.crest - (goals.ceiling - loudestAtTarget) - crestAllowanceDb);
    // The requested density is the upper limit, so this rule can only lower it.
    const double candidate = std::min (excess, goals.density);

    // Dense songs (small peak spread) need less glue.
    constexpr double spreadForFullGlue = 8.5, spreadRange = 3.0, glueCut = 0.7;
    // A spread of 0 is also the default, so it leaves the glue alone. A spread of 7.0 gives u =
    // 0.5 and scales glue by 0.65; from 5.5 down the factor stays at 0.3.
    if (input.pkSpread > 0.0)
    {
        const double u = (spreadForFullGlue - input.pkSpread) / spreadRange;
        if (u >= 0.0)
            decision.glueAmount *= 1.0 - glueCut * std::min (u, 1.0);
    }

    constexpr double densityMarginDb = 0.1;
    if (candidate < goals.density - densityMarginDb)
    {
        decision.autoDrive = true;
        decision.density = candidate;
    }

    return decision;
}

double matchedWidth (double candidateWidthPercent, double referenceWidthPercent, double goalWidth, double match) noexcept
{
    constexpr double minimumWidthPercent = 1.0, maximumShare = 0.95;
    constexpr double minimumWidth = 0.4, maximumWidth = 2.0;   // the widest WIDTH sets

    // Written as a negated test so that a NaN width also falls back to the goal.
    if (! (candidateWidthPercent > minimumWidthPercent && referenceWidthPercent > minimumWidthPercent))
        return goalWidth;

    // Side-to-mid amplitude ratio for a side share s of the signal: sqrt (s^2 / (1 - s^2)).
    const double r = std::min (referenceWidthPercent / 100.0, maximumShare);
    // The 0.95 cap keeps 1 - c * c above zero. With a reference of 60 % and a candidate of 80 %,
    // the ratios are 0.75 and 1.333, so the factor is 0.5625.
    const double c = std::min (candidateWidthPercent / 100.0, maximumShare);
    const double factor = std::sqrt ((r * r / (1.0 - r * r)) / (c * c / (1.0 - c * c)));
    const double matched = std::clamp (factor * goalWidth, minimumWidth, maximumWidth);
    return goalWidth + (matched - goalWidth) * match;
}

double matchedGlue (const SongAnalysis& candidate, const SongAnalysis& reference, double base, double match) noexcept
{
    constexpr double crestMarginDb = 4.0, pumpScale = 0.5, pumpOffset = 0.5;

    // A reference with at least 4 dB more crest than the candidate leaves the base glue unchanged.
    if (! (reference.crest < candidate.crest + crestMarginDb))
        return base;

    // Equal pump asks for 0.5; a reference pumping 1 dB more asks for 1, and 1 dB less for 0.
    const double wanted = std::clamp ((reference.pump - candidate.pump) * pumpScale + pumpOffset, 0.0, 1.0);
    return base + (wanted - base) * match;
}

std::size_t loudestWindowStart (const std::vector<double>& blockEnergies, std::size_t windowBlocks) noexcept
{
    if (windowBlocks == 0 || blockEnergies.size() < windowBlocks)
        return 0;

    double sum = 0.0;
    for (std::size_t i = 0; i < windowBlocks; ++i)
        sum += blockEnergies[i];

    // Sums are recomputed per window rather than slid, so rounding cannot break a tie.
    double bestSum = sum;
    std::size_t best = 0;
    for (std::size_t start = 1; start + windowBlocks <= blockEnergies.size(); ++start)
    {
        sum = 0.0;
        for (std::size_t i = start; i < start + windowBlocks; ++i)
            sum += blockEnergies[i];

        // The strict comparison makes the earliest of equally loud windows win.
        if (sum > bestSum)
        {
            bestSum = sum;
            best = start;
        }
    }

    return best;
}

// A secant step: the last two passes estimate how much loudness one dB of gain buys. If going from
// 4 to 6 dB raised loudness from -12 to -11, the slope is 0.5, and a target of -10 needs 2 dB
// more, giving 8.
double nextOutputGain (double gainDb, double outLufs, bool hasPrevious, double previousGainDb, double previousLufs,
                       double target) noexcept
{
    constexpr double minimumGainStepDb = 0.001, minimumSlope = 0.08, maximumSlope = 1.0, maximumRiseDb = 12.0;

    double slope = 1.0;
    // Nearly equal gains would divide by almost zero, so the slope stays 1. The lower clamp also
    // covers loudness that stalls or falls as gain rises.
    if (hasPrevious && std::abs (gainDb - previousGainDb) > minimumGainStepDb)
        slope = std::clamp ((outLufs - previousLufs) / (gainDb - previousGainDb), minimumSlope, maximumSlope);

    return std::min (gainDb + maximumRiseDb, gainDb + (target - outLufs) / slope);
}

// One-sided: a result above the target is not reported here.
bool targetOutOfReach (double outLufs, double target) noexcept
{
    constexpr double toleranceLu = 0.3;
    return outLufs < target - toleranceLu;
}

double internalThreshold (double peakReferenceDb, double density) noexcept
{
    constexpr double minimumDensityDb = 0.05;
    return density > minimumDensityDb ? peakReferenceDb - density : stageOffDb;
}
} // namespace solverdetail
