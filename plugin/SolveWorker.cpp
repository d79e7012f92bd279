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

void SolveWorker::stop()
{
    abortSolve.store (true);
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
    solveDue.store ((int64_t) (uint32_t) (clock() + delayMs));
    solveRequested.store (true);
}

void SolveWorker::startNewTake()
{
    abortSolve.store (true);
    solveRequested.store (false);
    resultEpoch.fetch_add (1);

    if (captureResetDeferred.load())
    {
        // A sample-rate change arrived during a solve: the aborted solve lets go
        // of the store within milliseconds, then the recording starts at the new rate.
        for (int i = 0; i < 400 && solving.load(); ++i)
            juce::Thread::sleep (5);
        const std::lock_guard<std::mutex> lock (captureLock);
        if (! solving.load())
            resetCaptureLocked();
    }

    engineReady.store (false);
}

void SolveWorker::restoreResult (const MasterResult& result, const SolveGoals& goals)
{
    abortSolve.store (true);
    solveRequested.store (false);
    resultEpoch.fetch_add (1);

    const std::lock_guard<std::mutex> lock (resultLock);
    pendingResult = result;
    resultGoals = goals;
    liveResult = result;
    pendingReady.store (true);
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

void SolveWorker::runSolveCycle (uint32_t epoch)
{
    solveRequested.store (false);
    abortSolve.store (false);

    const SolveGoals goals = readGoals();
    double rate;
    EngineTuning solveTuning;
    {
        const std::lock_guard<std::mutex> lock (captureLock);
        rate = sampleRate;
        solveTuning = tuning;
    }

    MasterResult result;

    if (capture.hasEnoughToSolve())
    {
        if (engineReady.load() && mode.load() == Mastered)
        {
            MasterResult previous;
            SolveGoals previousGoals;
            {
                const std::lock_guard<std::mutex> lock (resultLock);
                previous = pendingReady.load() ? pendingResult : liveResult;
                previousGoals = resultGoals;
            }
            auto preview = quickUpdate (previous, previousGoals, goals, rate, solveTuning);
            preview.valid = true;
            if (storePending (preview, goals, epoch))
                meters.publishResult (preview);
        }

        {
            // Under the capture lock so a sample-rate reset never frees chunks under the solver.
            const std::lock_guard<std::mutex> lock (captureLock);
            solving.store (true);
        }
        meters.solveProgress.store (0.0f);
        solve (result, capture, goals, abortSolve, [this] (double fraction) { meters.solveProgress.store ((float) fraction); },
               solveTuning);
        solving.store (false);
        performDeferredCaptureReset (true);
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
        result = quickUpdate (previous, previousGoals, goals, rate, solveTuning);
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
        }
    }
    else
    {
        mode.compare_exchange_strong (expected, Recording);
    }
}

void SolveWorker::performDeferredCaptureReset (bool solveCycleEnded)
{
    // Never while recording (the audio thread writes the chunks), while solving
    // (the solver reads them) or while a requested solve waits to read them.
    const int m = mode.load();
    const bool storeIsFree = m == Idle || m == Mastered || (solveCycleEnded && m == Solving);
    if (captureResetDeferred.load() && storeIsFree && ! solving.load())
    {
        const std::lock_guard<std::mutex> lock (captureLock);
        resetCaptureLocked();
    }
}

void SolveWorker::run()
{
    while (! threadShouldExit())
    {
        performDeferredCaptureReset (false);

        if (mode.load() == Recording && capture.needsTopUp())
        {
            const std::lock_guard<std::mutex> lock (captureLock);
            capture.topUp (CaptureStore::chunksAheadOnTopUp);
        }

        // The epoch is read before the request, so a REC or restore that clears
        // the request after this point is still seen at publishing time.
        const auto epoch = resultEpoch.load();
        if (solveRequested.load() && isDue (clock(), (uint32_t) solveDue.load()))
            runSolveCycle (epoch);

        wait (workerTickMs);
    }
}
