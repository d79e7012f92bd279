#pragma once

#include <cstdint>

/** How a master's integrated loudness answers its output gain, measured on the solve's render,
    so a later change of the target can land on it without the recording. Each point is one
    pass of the output stage at the solve's controls with the output gain and the loudness ride's
    threshold moved by the same offset: the ride then works alike at every point, and what bends
    the curve is the output limiter alone. Empty (count 0) when never measured, as in projects
    saved before it, or when the controls it was measured with have changed since. */
struct GainResponse
{
    static constexpr int maxPoints = 16;

    struct Point
    {
        double offsetDb = 0.0;            // from baseOutGainDb (and baseRideLufs)
        double lufs = -200.0;             // integrated loudness of the master
        double truePeakDb = -200.0;       // the higher of ours and the common meters' reading
        double limiterReductionDb = 0.0;  // largest output-limiter reduction, positive
    };

    double baseOutGainDb = 0.0;   // the solve's own outGain
    double baseRideLufs = 100.0;  // the solve's own lvl
    /** The lowest point's limiter never acted: below it the loudness follows the gain 1:1. */
    bool linearBelow = false;
    int count = 0;
    Point points[maxPoints];

    /** At least two points, offsets and loudness rising strictly, every figure finite. */
    bool isUsable() const noexcept;

    /** The offset whose interpolated loudness is `lufs`; false outside the measured range (below
        the lowest point only when linearBelow). */
    bool offsetForLoudness (double lufs, double& offsetDb) const noexcept;

    /** Interpolated figures at `offsetDb` (monotone cubic for the loudness, linear for the
        rest); only meaningful where offsetForLoudness could have returned it. */
    Point at (double offsetDb) const noexcept;
};

namespace solverdetail
{
class RenderBuffer;
}

struct EngineControls;
struct EngineTuning;
struct SolveInterruption;

namespace solverdetail
{
/** Measures `response` on a render `frames` long (the engine's `latency` of lead-in first) for `controls`,
    the settings of a finished solve whose own output pass measured `solvedLufs`, `solvedTruePeakDb`
    and `solvedReductionDb`. Points reach down to where the output limiter rests (or to the lowest
    target) and up until the master reaches the loudest target, at most 1.5 dB apart. False when
    aborted. */
bool measureGainResponse (GainResponse& response, const RenderBuffer& render, uint64_t frames, int latency,
                          double sampleRate, const EngineTuning& tuning, const EngineControls& controls,
                          double solvedLufs, double solvedTruePeakDb, double solvedReductionDb,
                          const SolveInterruption& abort);
} // namespace solverdetail
