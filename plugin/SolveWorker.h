#pragma once

#include "analysis/CaptureStore.h"
#include "analysis/MasterResult.h"
#include "engine/EngineTuning.h"
#include "plugin/PublishedMeters.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

struct SolveMemo;

/** Transport state of the processor. */
enum ProcessorMode : int
{
    Idle = 0,
    Recording = 1,
    Solving = 2,
    Mastered = 3
};

/** The background solver. Its thread ("ZE.DEDIRU worker") tops up the recording, solves a
    master when one is requested and due, and stores the result for the audio thread, which
    takes it over at the start of a block without waiting.

    It also guards the recording's memory: the store is reset for a new rate only when no
    solve reads it. */
class SolveWorker : private juce::Thread
{
public:
    /** The worker records into and solves from `capture`, moves `mode` from Solving to
        Mastered (or back to Recording), publishes its figures in `meters`, and asks
        `readGoals` for the goals of each solve. */
    SolveWorker (CaptureStore& capture, std::atomic<int>& mode, PublishedMeters& meters,
                 std::function<SolveGoals()> readGoals);
    ~SolveWorker() override;

    /** Starts the thread, once whatever it reads exists. */
    void start();
    /** Aborts a running solve and stops the thread, before what it reads goes away. */
    void stop();

    /** Takes the host rate and the developer tuning (message thread, at prepare). The
        recording is reset for a new rate, or later when a solve still reads it. */
    void prepare (double sampleRate, const EngineTuning&);

    //==============================================================================
    /** Asks for a solve `delayMs` from now; a newer request replaces an older one, but a
        request waiting is never put off beyond 2 s after it came. */
    void requestSolve (uint32_t delayMs);
    void cancelRequest() noexcept { solveRequested.store (false); }
    /** A project restore: the parameter changes it makes are the project's own values, not a
        change by the user, so none of them previews or solves; endRestore() withdraws them. */
    void beginRestore() noexcept { restoring.store (true); }
    void endRestore() noexcept;
    /** Asks a running solve to stop; it publishes nothing. */
    void abort() noexcept { raiseAbort(); }

    bool isSolveRequested() const noexcept { return solveRequested.load(); }
    /** When the requested solve falls due, on `clock`. */
    int64_t dueTime() const noexcept { return solveDue.load(); }
    bool isSolving() const noexcept { return solving.load(); }
    bool isAbortRequested() const noexcept { return abortSolve.load(); }
    /** Full solves that ran to the end, to tell them from previews. */
    uint32_t finishedSolves() const noexcept { return finishedSolveCount.load(); }

    /** REC: abandons any solve and any result not yet handed over. Never waits: a reset of
        the recording for a new rate, if one is due, follows on the worker. The engine counts
        as empty until the next result. */
    void startNewTake();
    /** Audio thread: false while the recording waits for its reset to a new rate; nothing
        is recorded meanwhile. */
    bool captureIsWritable() const noexcept { return ! captureResetDeferred.load(); }
    /** A restored project: `result` becomes the pending and the live result, and a running
        solve is abandoned so it cannot publish over it. */
    void restoreResult (const MasterResult&, const SolveGoals&);
    /** The tuning a solve runs with, as the last prepare set it. */
    EngineTuning solveTuning() { return currentSetting().tuning; }
    /** Stores `result`, solved for `goals`, for hand-over as a finished solve would. */
    void offerResult (const MasterResult&, const SolveGoals& goals = {});

    //==============================================================================
    /** Whether a result is live in the engine. */
    bool hasLiveResult() const noexcept { return engineReady.load(); }
    bool hasPendingResult() const noexcept { return pendingReady.load(); }

    /** The result that is or will be live, with the goals it was solved for: a result still
        waiting for hand-over counts. False when there is none. */
    bool resultToKeep (MasterResult&, SolveGoals&) const;
    /** The newest result stored, handed over or not. */
    MasterResult newestResult() const;
    /** The controls of the live result (message thread). */
    EngineControls liveControls() const;

    /** Audio thread: when a result waits and its lock is free, makes it live and calls
        `apply (result, firstResult)` under the lock. Never waits. */
    template <typename Apply>
    void handOver (Apply&& apply) noexcept
    {
        if (! pendingReady.load())
            return;

        std::unique_lock<std::mutex> lock (resultLock, std::try_to_lock);
        if (! lock.owns_lock())
            return;

        liveResult = pendingResult;
        pendingReady.store (false);
        apply (liveResult, ! engineReady.load());
        engineReady.store (true);
    }

    //==============================================================================
    /** Runs on the worker at every tick and between a running solve's chunks, so it is
        never held up by a long solve; set before start(). */
    std::function<void()> everyTick;

    /** Milliseconds on a 32-bit wrapping clock; tests may replace it. */
    std::function<uint32_t()> clock = [] { return juce::Time::getMillisecondCounter(); };

    /** Shows `result` as live without an engine or a hand-over, for views drawn in tests and benchmarks. */
    void showResultForDisplay (const MasterResult&);
    /** Shows a solve as running, for views drawn in tests. */
    void showSolvingForDisplay (bool on) noexcept { solving.store (on); }
    /** Holds the result lock as a save in progress would, to show the audio thread never waits for it. */
    std::unique_lock<std::mutex> holdResultLock() { return std::unique_lock<std::mutex> (resultLock); }

private:
    struct Setting
    {
        double sampleRate;
        EngineTuning tuning;
    };

    void run() override;
    void runSolveCycle (uint32_t epoch, uint32_t abortsBeforeDue);
    void raiseAbort() noexcept;
    Setting currentSetting();
    bool readPrevious (MasterResult&, SolveGoals&) const;
    /** Publishes at once the quick update of the live master to goals changed since the last
        preview; called every tick and between the chunks of a running solve. */
    void publishPreviewOfChange (uint32_t epoch);
    void betweenChunks (uint32_t epoch);
    bool storePending (const MasterResult&, const SolveGoals&, uint32_t epoch);
    /** After a solve's result is out: measures its GainResponse on the render `memo` kept and adds
        it to that result, if it is still the one stored. Previews and restarts go on meanwhile. */
    void measureResponseOf (const MasterResult& solved, const SolveMemo& memo, const EngineTuning&, uint32_t epoch);
    void resetCaptureLocked();
    void performDeferredCaptureReset (bool solveCycleEnded);

    CaptureStore& capture;
    std::atomic<int>& mode;
    PublishedMeters& meters;
    std::function<SolveGoals()> readGoals;

    /** Guards the recording's memory against a reset while the worker reads or tops it up,
        and the rate and tuning the worker solves with. */
    std::mutex captureLock;
    double sampleRate = 48000.0;
    EngineTuning tuning = EngineTuning::fromEnvironment();
    std::atomic<bool> captureResetDeferred { false };   // a rate change arrived while a solve read the store

    mutable std::mutex resultLock;
    MasterResult liveResult, pendingResult;
    SolveGoals resultGoals;

    std::atomic<bool> pendingReady { false }, engineReady { false }, solveRequested { false },
        abortSolve { false }, solving { false };
    std::atomic<uint32_t> abortsRaised { 0 };   // every abort from outside a solve cycle
    std::atomic<int64_t> solveDue { 0 };
    std::atomic<uint32_t> firstPendingRequest { 0 };   // clock time of the oldest request not yet served
    std::atomic<uint32_t> requestCount { 0 };   // raised by every request
    std::atomic<uint32_t> finishedSolveCount { 0 };
    std::atomic<bool> restoring { false };
    std::atomic<uint32_t> withdrawnRequests { 0 };   // requestCount when a restore ended

    // Worker thread only.
    uint32_t previewedRequests = 0;
    bool solveIsRestart = false, restartNext = false;
    /** Raised by REC and by a restore (after clearing the request): a solve cycle that
        began under an older value publishes nothing. */
    std::atomic<uint32_t> resultEpoch { 0 };

    JUCE_DECLARE_NON_COPYABLE (SolveWorker)
};
