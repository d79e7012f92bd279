#include "CodecSafety.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace
{
/** Secant steps are kept this share of the bracket away from its ends: an encoder's jitter can
    make the secant land on an end, and a step that lands there learns nothing. */
constexpr double bracketGuard = 0.15;
/** A bracket narrower than this is jitter, not a slope: the margin that held is taken. */
constexpr double narrowestBracketDb = 0.05;
} // namespace

bool CodecSafety::nextTry (double overshootDb)
{
    const double margin = limiterLoweredDb;
    seen.push_back ({ margin, overshootDb });
    const bool holds = overshootDb <= 0.0;
    if (holds && (overshootDb >= -holdBandDb || margin <= 0.0))
        return false;
    if (tries >= maxTries)
        return false;

    const double next = nextMargin (overshootDb, tries == maxTries - 1);
    if (std::abs (next - margin) < 1e-9 || (! holds && margin >= maxLoweringDb && next >= margin))
        return false;
    limiterLoweredDb = next;
    ++tries;
    return true;
}

double CodecSafety::nextMargin (double overshootDb, bool lastTry) const
{
    const double margin = limiterLoweredDb;
    // The least margin that held, and the most that was still over below it.
    std::optional<Point> held, over;
    for (const auto& p : seen)
        if (p.overshootDb <= 0.0 && (! held || p.marginDb < held->marginDb))
            held = p;
    for (const auto& p : seen)
        if (p.overshootDb > 0.0 && (! held || p.marginDb < held->marginDb) && (! over || p.marginDb > over->marginDb))
            over = p;

    // The last try keeps a master that holds, or goes back to the least margin that held.
    if (lastTry && held)
        return overshootDb <= 0.0 ? margin : held->marginDb;

    // Aimed at the middle of the band; a last try with nothing held yet aims at its far end.
    const double aimDb = lastTry ? -holdBandDb : -0.5 * holdBandDb;
    if (held && over)
    {
        const double width = held->marginDb - over->marginDb;
        if (width < narrowestBracketDb)
            return held->marginDb;
        const double secant = over->marginDb + (over->overshootDb - aimDb) * width / (over->overshootDb - held->overshootDb);
        return std::clamp (secant, over->marginDb + bracketGuard * width, held->marginDb - bracketGuard * width);
    }
    if (held)
    {
        // Nothing over below the least margin that held: go back to it when it was close
        // enough, else raise from it towards no margin at a response of one.
        if (held->overshootDb >= -holdBandDb)
            return held->marginDb;
        return std::max (0.0, held->marginDb + held->overshootDb - aimDb);
    }

    // Only over so far: step by the response shown over the whole way down (one before any); two
    // neighbouring masters can differ by more than the trend, on a dense master by a dB or more.
    double response = 1.0;
    if (seen.size() >= 2)
    {
        const auto& first = seen.front();
        const auto& last = seen.back();
        if (last.marginDb != first.marginDb)
            response = std::clamp ((first.overshootDb - last.overshootDb) / (last.marginDb - first.marginDb), leastResponse, mostResponse);
    }
    return std::min (maxLoweringDb, margin + (overshootDb - aimDb) / response);
}
