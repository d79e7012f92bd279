// The output gain's response on the solve's render, and its interpolation for a new target.

#include "analysis/GainResponse.h"

#include "analysis/SolverPasses.h"
#include "engine/LookaheadLimiter.h"

#include <algorithm>
#include <cmath>

namespace
{
// The target's range: the table reaches from where a target of -24 LUFS plays to where one of
// -6 LUFS does.
constexpr double lowestTargetLufs = -24.0;
constexpr double loudestTargetLufs = -6.0;

// Monotone cubic interpolation over points 1.5 dB apart stays within 0.009 LU of the curve
// measured every 0.25 dB on two real songs (0.016 at 2 dB, 0.03 at 2.5 dB); the output limiter
// bends it smoothly.
constexpr double largestStepDb = 1.5;
// Below the limiter's reduction at the solve's own gain by this much, the limiter rests.
constexpr double restMarginDb = 0.5;
// Beyond the loudest target, as far as the limiter would have to pull at most.
constexpr double largestOffsetDb = 30.0;

bool isFinite (const GainResponse::Point& p) noexcept
{
    return std::isfinite (p.offsetDb) && std::isfinite (p.lufs) && std::isfinite (p.truePeakDb)
        && std::isfinite (p.limiterReductionDb);
}

/** Fritsch-Carlson slopes of the loudness at point i, so the cubic never overshoots between points. */
double loudnessSlope (const GainResponse& r, int i) noexcept
{
    auto secant = [&r] (int k) {
        return (r.points[k + 1].lufs - r.points[k].lufs) / (r.points[k + 1].offsetDb - r.points[k].offsetDb);
    };
    if (i == 0)
        return secant (0);
    if (i == r.count - 1)
        return secant (i - 1);
    const double before = secant (i - 1), after = secant (i);
    if (before * after <= 0.0)
        return 0.0;
    const double hBefore = r.points[i].offsetDb - r.points[i - 1].offsetDb;
    const double hAfter = r.points[i + 1].offsetDb - r.points[i].offsetDb;
    const double w1 = 2.0 * hAfter + hBefore, w2 = hAfter + 2.0 * hBefore;
    return (w1 + w2) / (w1 / before + w2 / after);
}

double loudnessInSegment (const GainResponse& r, int i, double offsetDb) noexcept
{
    const auto& a = r.points[i];
    const auto& b = r.points[i + 1];
    const double h = b.offsetDb - a.offsetDb;
    const double t = (offsetDb - a.offsetDb) / h;
    const double t2 = t * t, t3 = t2 * t;
    return (2.0 * t3 - 3.0 * t2 + 1.0) * a.lufs + (t3 - 2.0 * t2 + t) * h * loudnessSlope (r, i)
         + (-2.0 * t3 + 3.0 * t2) * b.lufs + (t3 - t2) * h * loudnessSlope (r, i + 1);
}
} // namespace

bool GainResponse::isUsable() const noexcept
{
    if (count < 2 || count > maxPoints || ! std::isfinite (baseOutGainDb) || ! std::isfinite (baseRideLufs))
        return false;
    for (int i = 0; i < count; ++i)
    {
        if (! isFinite (points[i]))
            return false;
        if (i > 0 && ! (points[i].offsetDb > points[i - 1].offsetDb && points[i].lufs > points[i - 1].lufs))
            return false;
    }
    return true;
}

bool GainResponse::offsetForLoudness (double lufs, double& offsetDb) const noexcept
{
    if (! isUsable() || ! std::isfinite (lufs))
        return false;

    const auto& lowest = points[0];
    if (lufs < lowest.lufs)
    {
        if (! linearBelow)
            return false;
        offsetDb = lowest.offsetDb + (lufs - lowest.lufs);
        return true;
    }

    for (int i = 0; i + 1 < count; ++i)
    {
        if (lufs > points[i + 1].lufs)
            continue;

        // The cubic rises monotonically through the segment: halve it down to a hair.
        double low = points[i].offsetDb, high = points[i + 1].offsetDb;
        for (int step = 0; step < 40; ++step)
        {
            const double mid = 0.5 * (low + high);
            (loudnessInSegment (*this, i, mid) < lufs ? low : high) = mid;
        }
        offsetDb = 0.5 * (low + high);
        return true;
    }
    return false;
}

GainResponse::Point GainResponse::at (double offsetDb) const noexcept
{
    Point p;
    p.offsetDb = offsetDb;
    if (count < 1)
        return p;

    const auto& lowest = points[0];
    if (count == 1 || offsetDb <= lowest.offsetDb)
    {
        p.lufs = lowest.lufs + (offsetDb - lowest.offsetDb);
        p.truePeakDb = lowest.truePeakDb + (offsetDb - lowest.offsetDb);
        p.limiterReductionDb = lowest.limiterReductionDb;
        return p;
    }

    int i = 0;
    while (i + 2 < count && offsetDb > points[i + 1].offsetDb)
        ++i;
    const auto& a = points[i];
    const auto& b = points[i + 1];
    const double t = std::clamp ((offsetDb - a.offsetDb) / (b.offsetDb - a.offsetDb), 0.0, 1.0);
    p.lufs = loudnessInSegment (*this, i, a.offsetDb + t * (b.offsetDb - a.offsetDb));
    p.truePeakDb = a.truePeakDb + t * (b.truePeakDb - a.truePeakDb);
    p.limiterReductionDb = a.limiterReductionDb + t * (b.limiterReductionDb - a.limiterReductionDb);
    return p;
}

//==============================================================================
namespace solverdetail
{
namespace
{
/** One output-stage pass at `offsetDb`, measured as the solve measures its own (the file's loudness
    without the engine's lead-in; the true peak the higher of our reading and the common meters'). */
bool measurePoint (GainResponse::Point& point, double offsetDb, const RenderBuffer& render, uint64_t frames,
                   int latency, double sampleRate, const EngineTuning& tuning, EngineControls controls,
                   const SolveInterruption& abort)
{
    controls.outGain += offsetDb;
    if (isStageThresholdActive (controls.lvl))
        controls.lvl += offsetDb;

    OutputPass pass;
    if (! runOutputPass (pass, render, frames, latency, sampleRate, tuning, controls, abort, false))
        return false;
    point.offsetDb = offsetDb;
    point.lufs = pass.lufs;
    // The solve's ceiling receipt is not run here: a point the common meters read over the ceiling
    // says so, and a re-target there asks for a new solve.
    point.truePeakDb = std::max (pass.truePeakDb, pass.commonMeterTruePeakDb);
    point.limiterReductionDb = std::max (0.0, pass.limiterReductionDb);
    return true;
}

/** Offsets spread evenly over (from, to], at most largestStepDb apart. */
int evenSteps (double from, double to) noexcept
{
    return std::max (1, (int) std::ceil ((to - from) / largestStepDb - 1e-9));
}
} // namespace

bool measureGainResponse (GainResponse& response, const RenderBuffer& render, uint64_t frames, int latency,
                          double sampleRate, const EngineTuning& tuning, const EngineControls& controls,
                          double solvedLufs, double solvedTruePeakDb, double solvedReductionDb,
                          const SolveInterruption& abort)
{
    const ScopedFlushDenormals flushDenormals;
    response = GainResponse();
    response.baseOutGainDb = controls.outGain;
    response.baseRideLufs = controls.lvl;

    GainResponse::Point solved;
    solved.lufs = solvedLufs;
    solved.truePeakDb = solvedTruePeakDb;
    solved.limiterReductionDb = std::max (0.0, solvedReductionDb);
    if (! std::isfinite (solvedLufs) || solvedLufs <= unmeasuredLevel)
        return true;   // nothing to measure against: stays empty

    // A limit the solve raised into its unused headroom fits the gain it was measured at only:
    // every point, the solved one too, is measured with the limiter at its margin, as a re-target plays it.
    EngineControls atMargin = controls;
    if (atMargin.limTrim < 0.0)
    {
        atMargin.limTrim = 0.0;
        if (! measurePoint (solved, 0.0, render, frames, latency, sampleRate, tuning, atMargin, abort))
            return false;
    }

    GainResponse::Point below[GainResponse::maxPoints], above[GainResponse::maxPoints];
    int belowCount = 0, aboveCount = 0;

    // Downwards, to where the limiter rests (its reduction follows the gain about 1:1), but no
    // lower than the quietest target needs.
    constexpr int mostBelow = GainResponse::maxPoints / 2;
    const double quietestOffset = lowestTargetLufs - solvedLufs - restMarginDb;
    double reached = 0.0, reduction = solved.limiterReductionDb;
    while (reduction > 0.0 && reached > quietestOffset && belowCount < mostBelow)
    {
        const double restOffset = std::max (quietestOffset, reached - (reduction + restMarginDb));
        const int steps = std::min (evenSteps (restOffset, reached), mostBelow - belowCount);
        const double step = (reached - restOffset) / steps;
        for (int k = 1; k <= steps; ++k)
        {
            if (! measurePoint (below[belowCount], reached - k * step, render, frames, latency, sampleRate, tuning, atMargin, abort))
                return false;
            ++belowCount;
        }
        reached = below[belowCount - 1].offsetDb;
        reduction = below[belowCount - 1].limiterReductionDb;
    }

    // Upwards, until the master plays at the loudest target.
    double loudest = solvedLufs;
    for (double offset = 0.0; loudest < loudestTargetLufs && belowCount + 1 + aboveCount < GainResponse::maxPoints
                              && offset < largestOffsetDb;)
    {
        offset += largestStepDb;
        if (! measurePoint (above[aboveCount], offset, render, frames, latency, sampleRate, tuning, atMargin, abort))
            return false;
        loudest = above[aboveCount++].lufs;
    }

    // Lowest first.
    for (int k = belowCount - 1; k >= 0; --k)
        response.points[response.count++] = below[k];
    response.points[response.count++] = solved;
    for (int k = 0; k < aboveCount; ++k)
        response.points[response.count++] = above[k];
    response.linearBelow = response.points[0].limiterReductionDb <= 0.0;

    if (! response.isUsable())
        response = GainResponse();
    return true;
}
} // namespace solverdetail
