#pragma once

#include "analysis/MasterResult.h"
#include "engine/Levels.h"

#include <algorithm>

/** How loud A/B ORIGINAL plays the recording so that the comparison with the master is
    fair: at the master's loudness, but never pushing the recording's peak over 0 dBFS. */
struct OriginalMatch
{
    /** However the figures read, the original moves no further than this either way. */
    static constexpr double mostGainDb = 40.0;

    double gainDb = 0.0;        ///< applied to the original
    double shortfallLu = 0.0;   ///< how far the peak limit keeps it below the master, >= 0

    static OriginalMatch of (const MasterResult& r) noexcept
    {
        OriginalMatch match;
        if (! (r.outLufs > -150.0 && r.outLufs < 150.0 && r.inLufs > -150.0 && r.inLufs < 150.0))
            return match;   // a result without both loudnesses has nothing to match

        const double wantedDb = r.outLufs - r.inLufs;
        // Without the recording's peak nothing says how far it may rise: it is not raised.
        const double headroomDb = r.inPeak > 0.0 && r.inPeak < 1.0e6 ? -amplitudeToDb (r.inPeak) : 0.0;
        match.gainDb = std::clamp (std::min (wantedDb, headroomDb), -mostGainDb, mostGainDb);
        match.shortfallLu = std::max (0.0, wantedDb - match.gainDb);
        return match;
    }
};
