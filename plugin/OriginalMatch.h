#pragma once

#include "analysis/MasterResult.h"
#include "engine/Levels.h"

#include <algorithm>

/** How loud A/B ORIGINAL plays the recording so that the comparison with the master is
    fair: at the master's loudness, but never pushing the recording's peak over 0 dBFS. */
struct OriginalMatch
{
    double gainDb = 0.0;        ///< applied to the original
    double shortfallLu = 0.0;   ///< how far the peak limit keeps it below the master, >= 0

    static OriginalMatch of (const MasterResult& r) noexcept
    {
        OriginalMatch match;
        if (! (r.outLufs > -150.0 && r.inLufs > -150.0))
            return match;   // a result without both loudnesses has nothing to match

        const double wantedDb = r.outLufs - r.inLufs;
        const double headroomDb = r.inPeak > 0.0 ? -amplitudeToDb (r.inPeak) : wantedDb;
        match.gainDb = std::min (wantedDb, headroomDb);
        match.shortfallLu = wantedDb - match.gainDb;
        return match;
    }
};
