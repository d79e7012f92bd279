#pragma once

#include "analysis/MasterResult.h"
#include "analysis/SongAnalysis.h"
#include "engine/EngineControls.h"
#include "engine/EngineTuning.h"
#include "analysis/CaptureStore.h"

#include <atomic>
#include <functional>
#include <memory>

/** Receives the solve's progress, 0..1. */
using SolveProgress = std::function<void (double)>;

/** What a solve asks between chunks: first it lets its owner act (the worker publishes the
    preview of a change there, before the next chunk is read), then whether to stop. A plain
    stop flag converts to one. */
struct SolveInterruption
{
    SolveInterruption (const std::atomic<bool>& stopFlag, std::function<void()> betweenChunksToUse = {})
        : stop (stopFlag), betweenChunks (std::move (betweenChunksToUse))
    {
    }

    bool stopRequested() const
    {
        if (betweenChunks)
            betweenChunks();
        return stop.load (std::memory_order_relaxed);
    }

    const std::atomic<bool>& stop;
    std::function<void()> betweenChunks;
};

/** The full search: measures the recording in `store`, renders it through a
    private engine and brings the master to the goals. `result` stays invalid
    when the song is shorter than three seconds or silent, when the render buffer
    (4 bytes per frame) cannot be allocated, or when `abort` is raised (polled on
    every 4096-frame chunk, so the solve stops within milliseconds). `tuning` holds the
    developer overrides its engines run with. Progress runs
    0.1, 0.3, 0.4, 0.5, 0.7, then 0.7 + 0.04 k per output pass, then 1.0.
    Reads the store's chunks throughout: nothing may reset or free it meanwhile. */
void solve (MasterResult& result, const CaptureStore& store, const SolveGoals& goals,
            const SolveInterruption& abort, const SolveProgress& progress, const EngineTuning& tuning = {});

/** What a solve keeps for the next solve of the same recording with the same goals but a lower
    output limiter (SolveGoals::limiterMarginDb), as offline delivery masters again for a lossy
    codec: the render before the output stage and the result up to it. The next solve then only
    searches the output gain again; the front analysis, the decisions and the render are the
    same. Kept only by the default output stage (the legacy one may render again). */
struct SolveMemo
{
    SolveMemo();
    ~SolveMemo();
    SolveMemo (SolveMemo&&) noexcept;
    SolveMemo& operator= (SolveMemo&&) noexcept;

    /** A later solve starts from scratch. */
    void clear() noexcept;
    bool holdsRender() const noexcept;

    struct Kept;
    std::unique_ptr<Kept> kept;
};

/** As solve, but with `memo` (which must only ever see this recording and these goals, but
    for limiterMarginDb): when it holds a render of a recording as long at the same rate, target
    and ceiling, only the output gain is searched again; otherwise the solve runs in full and
    leaves its render in `memo`. */
void solve (MasterResult& result, const CaptureStore& store, const SolveGoals& goals, const SolveInterruption& abort,
            const SolveProgress& progress, const EngineTuning& tuning, SolveMemo& memo);

/** The recording in `store` as a solve with `goals` analyses it before deciding anything:
    after the front section at unity gain (MasterResult::INM), without the rest of the work.
    Invalid when the song is shorter than three seconds or `abort` is raised. */
SongAnalysis analyseFrontOfRecording (const CaptureStore& store, const SolveGoals& goals, const SolveInterruption& abort,
                                      const EngineTuning& tuning = {});

/** Renders a stereo excerpt (left and right unchanged) through temporary engines with
    `controls`, the internal limiter set `density` dB below the excerpt's front-section
    peaks and the output gain bringing it to `target` LUFS, and returns the analysis of the
    master. Returns an invalid analysis when `abort` is raised (polled every 4096 frames). */
SongAnalysis evaluateCandidate (const float* left, const float* right, int numFrames, double sampleRate,
                                double density, double target, EngineControls controls,
                                const SolveInterruption& abort, const EngineTuning& tuning = {});

/** After a solve that left its render in `memo`: measures how `result`'s loudness answers its
    output gain (MasterResult::response). Several output-stage passes over the render, so run
    once the result is out; false when aborted or when `memo` holds no render of it. */
bool measureGainResponse (GainResponse& response, const SolveMemo& memo, const MasterResult& result,
                          const SolveInterruption& abort, const EngineTuning& tuning = {});

/** Re-targets `previous` (made for `previousGoals`; only its target, ceiling and
    density are read) to `goals` without rendering: a preview for the moment until
    the full solve ends. When only the target changed and `previous` holds a measured
    GainResponse reaching it, the output gain is the one that response says plays the target,
    and outLufs, outTp and limGr are read from it; otherwise measurements other than outLufs
    stay as in `previous`, and the result is marked predicted unless its controls are the
    previous ones. The caller marks the result valid. */
MasterResult quickUpdate (const MasterResult& previous, const SolveGoals& previousGoals, const SolveGoals& goals,
                          double sampleRate, const EngineTuning& tuning = {});
