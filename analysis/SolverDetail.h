#pragma once

#include "analysis/MasterResult.h"
#include "analysis/SongAnalysis.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The solver's decisions as plain formulas on measured figures, kept apart from the
// rendering so each rule can be checked on its own.
namespace solverdetail
{
/** The solver works on the recording in blocks of this many frames. */
constexpr int chunkFrames = 4096;

/** Threshold value that switches a stage off (anything from 50 up does). */
constexpr double stageOffDb = 100.0;

/** A loudness below this was never measured (silence). */
constexpr double unmeasuredRmsDb = -150.0;

/** Glue amount when the glue goal is on. */
constexpr double glueGoalAmount = 0.5;

/** Glue amount before any automatic adjustment. */
inline double baseGlueAmount (const SolveGoals& goals) noexcept
{
    return goals.glue ? glueGoalAmount : 0.0;
}

/** Phase rotation follows a strongly matched reference that asks for it. */
inline bool phaseRotationWanted (const SolveGoals& goals) noexcept
{
    return goals.referenceActive() && goals.refPhase && goals.match >= 0.5;
}

/** Density, glue and the auto-drive flag after the automatic density cap. */
struct DriveDecision
{
    double density = 0.0;      // dB
    double glueAmount = 0.0;   // 0..1
    bool autoDrive = false;
};

/** Caps the density so that the loudest passage of `input` (the front-section analysis),
    once at the target, fits under the ceiling with 3 dB to spare; lowers glue on songs with
    little peak spread. Not applied to unmeasured songs or when the reference sets density. */
DriveDecision decideAutoDrive (const SongAnalysis& input, const SolveGoals& goals) noexcept;

/** Width that moves the side-to-mid ratio of a candidate towards the reference's by `match`.
    Widths of the analyses are in percent; goal and result are factors, the matched one
    limited to 0.4 .. 2. Returns the goal when either width is 1 % or less. */
double matchedWidth (double candidateWidthPercent, double referenceWidthPercent, double goalWidth,
                     double match) noexcept;

/** Glue that moves towards the reference's pump by `match`; `base` when the reference is
    not at least 4 dB less dense than the candidate. */
double matchedGlue (const SongAnalysis& candidate, const SongAnalysis& reference, double base,
                    double match) noexcept;

/** Index of the first block that starts the run of `windowBlocks` consecutive blocks with the
    largest summed energy; 0 when fewer than windowBlocks blocks exist. */
std::size_t loudestWindowStart (const std::vector<double>& blockEnergies, std::size_t windowBlocks) noexcept;

/** Secant step of the output gain search, dB. `previousGainDb` and `previousLufs` are used
    only when `hasPrevious` and the two gains differ by more than 0.001 dB. The slope is
    limited to 0.08 .. 1 and the step to at most +12 dB. */
double nextOutputGain (double gainDb, double outLufs, bool hasPrevious, double previousGainDb,
                       double previousLufs, double target) noexcept;

/** The master stayed more than 0.3 LU below the target: the target was out of reach. */
bool targetOutOfReach (double outLufs, double target) noexcept;

/** Internal limiter threshold for a density: density dB below the front-section peak reference,
    off (100) for densities of 0.05 dB or less. */
double internalThreshold (double peakReferenceDb, double density) noexcept;
} // namespace solverdetail
