/*
 * Runs the background loop that tops up the capture store while recording, carries out postponed
 * capture resets and starts a solve once a request falls due. A solve cycle gathers the goals, may
 * publish a quick preview, then computes the full result and hands it over as pending. An epoch
 * read before the request ties each result to the state it was made for, and outdated ones are
 * dropped. captureLock guards the store and tuning, resultLock the results and their goals.
 */
#include "plugin/PluginProcessor.h"

#include "analysis/Solver.h"

namespace
{
constexpr int workerTickMs = 20;

/** Due when the wrapping millisecond clock has reached `due`. */
bool isDue (uint32_t now, uint32_t due) noexcept
{
    // The signed difference survives the wrap: with due = 4294967291 and now = 5 it is 10, so due;
    // with due = 100 and now = 90 it is -10, not yet. This holds for times less than 2^31 ms
    // apart.
    return (int32_t) (now - due) >= 0;
}
} // namespace

SolveGoals ZIDevevoVodidavad::readGoals() const
{
    // Each parameter is loaded on its own, so a change made during the read can land in some goals
    // and not in others.
    auto value = [this] (const char* id) { return parameters.getRawParameterValue (id)->load(); };
    auto on = [&value] (const char* id) { return value (id) > 0.5f; };

    SolveGoals g;
    g.target = value (parameterId::target);
    g.ceiling = value (parameterId::ceiling);
    g.density = value (parameterId::density);
    g.ai = on (parameterId::character);
    g.tone = value (parameterId::tone) / 100.0;
    g.autoEq = value (parameterId::autoEq) / 100.0;
    g.width = value (parameterId::width) / 100.0;
    g.sag = on (parameterId::sag);
    // The choice arrives as a float, so it is rounded rather than truncated: 1.9999 must give 2.
    g.charMode = (int) std::lround (value (parameterId::charMode));
    g.noise = on (parameterId::noise);
    g.glue = on (parameterId::glue);
    g.autoSub = false;
    g.refOn = on (parameterId::refOn);
    g.match = value (parameterId::match) / 100.0;
    g.refBal = on (parameterId::refBal);
    g.refDen = on (parameterId::refDen);
    g.refPump = on (parameterId::refPump);
    g.refWid = on (parameterId::refWid);
    g.refPhase = on (parameterId::refPhase);
    g.refLoud = on (parameterId::refLoud);
    return g;
}

// Hands a result and the goals it was made from over together, under one lock, so that quickUpdate
// can later compare like with like. On false nothing has been changed, and the caller must not
// publish the result to the meters either.
bool ZIDevevoVodidavad::storePending (const MasterResult& r, const SolveGoals& g, uint32_t epoch)
{
    const std::lock_guard<std::mutex> lock (resultLock);
    if (resultEpoch.load() != epoch)
        return false;   // a REC or a restore came after this cycle began

    pendingResult = r;
    resultGoals = g;
    pendingReady.store (true);
    return true;
}

void ZIDevevoVodidavad::runSolveCycle (uint32_t epoch)
{
    // Cleared before the goals are read, so a request made from here on stays set and brings
    // another cycle.
    solveRequested.store (false);
    abortSolve.store (false);

    SolveGoals goals = readGoals();
    goals.reference = reference.profile();
    EngineTuning tuning;
    {
        const std::lock_guard<std::mutex> lock (captureLock);
        tuning = engineTuning;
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
                // A result still pending is newer than the live one, so the preview builds on it.
                previous = pendingReady.load() ? pendingResult : liveResult;
                previousGoals = resultGoals;
            }
            auto preview = quickUpdate (previous, previousGoals, goals, sampleRate, tuning);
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
               tuning);
        // Must come before the reset below, which does nothing while `solving` is set.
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
        result = quickUpdate (previous, previousGoals, goals, sampleRate, tuning);
        result.valid = true;
    }

    // An aborted cycle leaves the mode alone and drops its result; a preview stored earlier stays.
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
        // Without a valid result only Solving falls back to Recording; a re-solve begun in
        // Mastered stays there.
        mode.compare_exchange_strong (expected, Recording);
    }
}

void ZIDevevoVodidavad::performDeferredCaptureReset (bool solveCycleEnded)
{
    // Never while recording (the audio thread writes the chunks), while solving
    // (the solver reads them) or while a requested solve waits to read them.
    const int m = mode.load();
    // At the end of a cycle the mode is still Solving, because it changes only after this call;
    // the flag tells that case from a solve still waiting to start.
    const bool storeIsFree = m == Idle || m == Mastered || (solveCycleEnded && m == Solving);
    if (captureResetDeferred.load() && storeIsFree && ! solving.load())
    {
        const std::lock_guard<std::mutex> lock (captureLock);
        resetCaptureLocked();
    }
}

void ZIDevevoVodidavad::run()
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

        // Sets the pace: a due solve or a top-up is noticed within about 20 ms, unless a solve is
        // occupying this thread.
        wait (workerTickMs);
    }
}
