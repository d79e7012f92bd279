#include "plugin/SolveWorker.h"

#include "analysis/Solver.h"

namespace
{
constexpr int workerTickMs = 20;

/** Due when the wrapping millisecond clock has reached `due`. */
bool isDue (uint32_t now, uint32_t due) noexcept
{
    return (int32_t) (now - due) >= 0;
}
} // namespace

SolveWorker::SolveWorker (CaptureStore& captureToUse, std::atomic<int>& modeToUse, PublishedMeters& metersToUse,
                          std::function<SolveGoals()> readGoalsToUse)
    : juce::Thread ("ZE.DEDIRU worker"),
      capture (captureToUse),
      mode (modeToUse),
      meters (metersToUse),
      readGoals (std::move (readGoalsToUse))
{
}

SolveWorker::~SolveWorker()
{
    stop();
}

void SolveWorker::raiseAbort() noexcept
{
    // Counted before it is raised: see runSolveCycle.
    abortsRaised.fetch_add (1);
    abortSolve.store (true);
}

void SolveWorker::stop()
{
    raiseAbort();
    stopThread (4000);
}

void SolveWorker::start()
{
    startThread (juce::Thread::Priority::low);
}

void SolveWorker::prepare (double newRate, const EngineTuning& newTuning)
{
    // Compared with the store's own rate: a reset skipped during a solve is
    // carried out later (worker or REC), never under a running solve.
    const std::lock_guard<std::mutex> lock (captureLock);
    const bool rateChanged = std::abs (newRate - capture.getSampleRate()) > 0.5;
    sampleRate = newRate;
    tuning = newTuning;

    if (rateChanged || capture.getFramesWritten() == 0 || capture.getMaxChunks() <= 1)
    {
        if (mode.load() == Solving || solving.load())
            captureResetDeferred.store (true);
        else
            resetCaptureLocked();
    }
}

void SolveWorker::resetCaptureLocked()
{
    capture.reset (sampleRate);
    captureResetDeferred.store (false);
}

//==============================================================================
void SolveWorker::requestSolve (uint32_t delayMs)
{
    // A burst of changes makes one solve after the last, but steady automation may not
    // put it off for longer than this after the first.
    constexpr uint32_t longestPutOffMs = 2000;
    const uint32_t now = clock();
    if (! solveRequested.load())
        firstPendingRequest.store (now);
    uint32_t due = now + delayMs;
    const uint32_t latest = firstPendingRequest.load() + longestPutOffMs;
    if ((int32_t) (due - latest) > 0)
        due = latest;
    solveDue.store ((int64_t) due);
    requestCount.fetch_add (1);
    solveRequested.store (true);
}

void SolveWorker::startNewTake()
{
    raiseAbort();
    solveRequested.store (false);
    resultEpoch.fetch_add (1);

    // A result not yet handed over belongs to the old take: neither played nor saved.
    {
        const std::lock_guard<std::mutex> lock (resultLock);
        pendingReady.store (false);
    }
    engineReady.store (false);

    // A rate change that arrived during a solve resets the recording on the worker once
    // the aborted solve lets go of it; until then the audio thread records nothing.
    notify();
}

void SolveWorker::restoreResult (const MasterResult& result, const SolveGoals& goals)
{
    raiseAbort();
    solveRequested.store (false);
    resultEpoch.fetch_add (1);

    const std::lock_guard<std::mutex> lock (resultLock);
    pendingResult = result;
    resultGoals = goals;
    liveResult = result;
    pendingReady.store (true);
}

void SolveWorker::endRestore() noexcept
{
    solveRequested.store (false);
    withdrawnRequests.store (requestCount.load());
    restoring.store (false);
}

void SolveWorker::offerResult (const MasterResult& result, const SolveGoals& goals)
{
    const std::lock_guard<std::mutex> lock (resultLock);
    pendingResult = result;
    resultGoals = goals;
    pendingReady.store (true);
}

void SolveWorker::showResultForDisplay (const MasterResult& result)
{
    {
        const std::lock_guard<std::mutex> lock (resultLock);
        pendingResult = result;
        liveResult = result;
    }
    engineReady.store (true);
}

bool SolveWorker::resultToKeep (MasterResult& result, SolveGoals& goals) const
{
    const std::lock_guard<std::mutex> lock (resultLock);
    goals = resultGoals;
    if (pendingReady.load())
        result = pendingResult;
    else if (engineReady.load())
        result = liveResult;
    else
        return false;
    return true;
}

MasterResult SolveWorker::newestResult() const
{
    const std::lock_guard<std::mutex> lock (resultLock);
    return pendingResult;
}

EngineControls SolveWorker::liveControls() const
{
    const std::lock_guard<std::mutex> lock (resultLock);
    return liveResult.controls;
}

//==============================================================================
bool SolveWorker::storePending (const MasterResult& r, const SolveGoals& g, uint32_t epoch)
{
    const std::lock_guard<std::mutex> lock (resultLock);
    if (resultEpoch.load() != epoch)
        return false;   // a REC or a restore came after this cycle began

    pendingResult = r;
    resultGoals = g;
    pendingReady.store (true);
    return true;
}

SolveWorker::Setting SolveWorker::currentSetting()
{
    const std::lock_guard<std::mutex> lock (captureLock);
    return { sampleRate, tuning };
}

bool SolveWorker::readPrevious (MasterResult& previous, SolveGoals& previousGoals) const
{
    const std::lock_guard<std::mutex> lock (resultLock);
    previous = pendingReady.load() ? pendingResult : liveResult;
    previousGoals = resultGoals;
    return previous.valid;
}

void SolveWorker::publishPreviewOfChange (uint32_t epoch)
{
    if (restoring.load())
        return;   // its changes are withdrawn when it ends

    const auto requests = requestCount.load();
    if (requests == previewedRequests)
        return;
    previewedRequests = requests;
    if (requests == withdrawnRequests.load())
        return;   // the last changes were a restore's own

    if (! (engineReady.load() && mode.load() == Mastered))
        return;   // no master playing to preview from

    MasterResult previous;
    SolveGoals previousGoals;
    if (! readPrevious (previous, previousGoals))
        return;

    const auto goals = readGoals();
    const auto setting = currentSetting();
    auto preview = quickUpdate (previous, previousGoals, goals, setting.sampleRate, setting.tuning);
    preview.valid = true;

    const float progress = meters.solveProgress.load();
    if (storePending (preview, goals, epoch))
    {
        meters.publishResult (preview);
        if (solving.load())
            meters.solveProgress.store (progress);   // the solve under way goes on
    }
}

void SolveWorker::betweenChunks (uint32_t epoch)
{
    if (everyTick)
        everyTick();
    publishPreviewOfChange (epoch);

    // A due change restarts the solve with the newest goals, unless this solve is itself
    // such a restart: then it finishes, so steady automation still gets full solves.
    if (! solveIsRestart && engineReady.load() && solveRequested.load() && isDue (clock(), (uint32_t) solveDue.load()))
    {
        restartNext = true;
        abortSolve.store (true);
    }
}

void SolveWorker::runSolveCycle (uint32_t epoch, uint32_t abortsBeforeDue)
{
    // The flag may still hold the last cycle's restart. An abort raised since run() found the
    // request due (a REC or a restore in between) is counted before it is raised: either the
    // count shows it here, or the flag is raised again after this clear.
    abortSolve.store (false);
    if (abortsRaised.load() != abortsBeforeDue)
        return;
    solveRequested.store (false);
    solveIsRestart = restartNext;
    restartNext = false;

    const auto requestsAtStart = requestCount.load();
    SolveGoals goals = readGoals();
    const auto setting = currentSetting();

    MasterResult result;
    SolveMemo memo;   // keeps the render for the gain response, measured once the result is out
    bool resultIsTheSolve = false;

    if (capture.hasEnoughToSolve())
    {
        {
            // Under the capture lock so a sample-rate reset never frees chunks under the solver.
            const std::lock_guard<std::mutex> lock (captureLock);
            solving.store (true);
        }
        // A request that raced with REC would read the new take as it is written. The mode is
        // read after the flag, so the audio thread either sees the flag or the solve sees REC.
        if (mode.load() == Recording)
        {
            solving.store (false);
            performDeferredCaptureReset (true);
            return;
        }
        meters.solveProgress.store (0.0f);
        solve (result, capture, goals, SolveInterruption (abortSolve, [this, epoch] { betweenChunks (epoch); }),
               [this] (double fraction) { meters.solveProgress.store ((float) fraction); }, setting.tuning, memo);
        solving.store (false);
        performDeferredCaptureReset (true);
        if (! abortSolve.load())
            finishedSolveCount.fetch_add (1);

        // Goals that changed during the solve are already previewed: the full result is
        // brought to them too, rather than stepping back to the goals it began with.
        if (result.valid && ! abortSolve.load() && requestCount.load() != requestsAtStart)
        {
            const auto newest = readGoals();
            result = quickUpdate (result, goals, newest, setting.sampleRate, setting.tuning);
            result.valid = true;
            goals = newest;
        }
        else
        {
            resultIsTheSolve = true;
        }
    }
    else if (engineReady.load())
    {
        MasterResult previous;
        SolveGoals previousGoals;
        {
            const std::lock_guard<std::mutex> lock (resultLock);
            previous = liveResult;
            previousGoals = resultGoals;
        }
        result = quickUpdate (previous, previousGoals, goals, setting.sampleRate, setting.tuning);
        result.valid = true;
    }

    if (abortSolve.load())
        return;

    // Compare-and-exchange so a REC press made meanwhile is never overwritten.
    int expected = Solving;
    if (result.valid)
    {
        if (storePending (result, goals, epoch))
        {
            meters.publishResult (result);
            mode.compare_exchange_strong (expected, Mastered);
            if (resultIsTheSolve)
                measureResponseOf (result, memo, setting.tuning, epoch);
        }
    }
    else
    {
        mode.compare_exchange_strong (expected, Recording);
    }
}

void SolveWorker::measureResponseOf (const MasterResult& solved, const SolveMemo& memo, const EngineTuning& solveTuning,
                                     uint32_t epoch)
{
    // A solve that falls due meanwhile goes first: its result replaces this one.
    auto betweenPasses = [this, epoch]
    {
        if (everyTick)
            everyTick();
        publishPreviewOfChange (epoch);
        if (solveRequested.load() && isDue (clock(), (uint32_t) solveDue.load()))
            abortSolve.store (true);
    };

    GainResponse response;
    if (! measureGainResponse (response, memo, solved, SolveInterruption (abortSolve, betweenPasses), solveTuning)
        || abortSolve.load())
        return;

    // Only to the solve's own result: a preview or a restore may have replaced it meanwhile.
    const std::lock_guard<std::mutex> lock (resultLock);
    if (resultEpoch.load() != epoch)
        return;
    for (auto* kept : { &pendingResult, &liveResult })
        if (kept->valid && kept->controls == solved.controls && kept->mT == solved.mT)
            kept->response = response;
}

void SolveWorker::performDeferredCaptureReset (bool solveCycleEnded)
{
    // Never while solving (the solver reads the chunks) or while a requested solve waits to
    // read them. While the reset waits the audio thread records nothing, so a new take may
    // begin before it. Checked again under the lock: a REC may come between.
    auto storeIsFree = [this, solveCycleEnded] {
        const int m = mode.load();
        return captureResetDeferred.load() && ! solving.load()
            && (m != Solving || solveCycleEnded);
    };
    if (! storeIsFree())
        return;

    const std::lock_guard<std::mutex> lock (captureLock);
    if (storeIsFree())
        resetCaptureLocked();
}

void SolveWorker::run()
{
    while (! threadShouldExit())
    {
        if (everyTick)
            everyTick();
        performDeferredCaptureReset (false);

        if (mode.load() == Recording)
        {
            // The check reads the store's layout too, which prepare may reset meanwhile.
            const std::lock_guard<std::mutex> lock (captureLock);
            if (capture.needsTopUp())
                capture.topUp (CaptureStore::chunksAheadOnTopUp);
        }

        // The epoch is read before the request, so a REC or restore that clears
        // the request after this point is still seen at publishing time.
        const auto epoch = resultEpoch.load();
        publishPreviewOfChange (epoch);
        const auto aborts = abortsRaised.load();
        if (solveRequested.load() && isDue (clock(), (uint32_t) solveDue.load()))
            runSolveCycle (epoch, aborts);

        wait (workerTickMs);
    }
}
