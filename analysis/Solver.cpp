// The solve (measure, analyse, match, render, search the output gain) and the quick update.

#include "analysis/Solver.h"

#include "analysis/SolverPasses.h"
#include "engine/AutoEq.h"
#include "engine/MasteringEngine.h"

#include <algorithm>
#include <future>
#include <system_error>

using namespace solverdetail;

namespace
{
// Lengths and levels the search is built around.
constexpr double silentFrontLufs = -69.0;            // front-section loudness below this is silence
constexpr double frontSectionLufs = -18.0;           // the input gain brings the song here
constexpr double rideAboveTargetLu = 2.0;          // the loudness ride only catches passages 2 LU above the target
constexpr double unmeasuredSpectrumDb = -150.0;    // a balance band without bins (above Nyquist) reads far below
constexpr double unmeasuredPeakDb = -150.0;        // levels at -200 were never measured

// Progress reported after each phase.
constexpr double progressMeasured = 0.1, progressAnalysed = 0.3, progressMatched = 0.4, progressPeaksFound = 0.5,
                 progressRendered = 0.7;

// The output gain search. The promise is 0.03 LU on the written file; the search aims closer, so a
// delivery that is resampled (which moves the measured loudness by up to about 0.02 LU) keeps it.
constexpr double targetToleranceLu = 0.01;
constexpr int maxOutputPasses = 7;
constexpr int maxRenders = 8;                        // legacy mode: re-renders for clip and density
constexpr double progressPerOutputPass = 0.04;

// The ceiling receipt: a master measured over the ceiling is searched again with the output
// limiter lowered by the overshoot (and a hair more, so rounding cannot leave it on the line).
// The common meters' over-reading of broadband transients shrinks by less than the limiter is
// lowered, so it may take several steps; on real music it seldom takes any.
constexpr int maxCeilingCorrections = 4;
constexpr double ceilingCorrectionExtraDb = 0.01;
// A limited master that measured further under its aim than the tolerance is searched again
// with the limiter raised by the shortfall: its peaks rise with the limit, dB for dB. So a
// master ends 0.02 .. 0.035 dB under the ceiling; the aim keeps the meters' own differences (a
// few thousandths of a dB) clear of the line.
constexpr int maxCeilingRaises = 3;
constexpr double ceilingAimBelowDb = 0.02;
constexpr double ceilingRaiseToleranceDb = 0.015;

// Density matching in the default output stage: the output limiter is lowered by what the
// master's peak-to-loudness ratio still exceeds the aim, a few times, as each lowering also
// moves the loudness search.
constexpr int maxDensityRounds = 3;
constexpr double densityToleranceDb = 0.1;
constexpr double maxDensityTrimDb = 12.0;

// Legacy output decisions on the output limiter's reduction, dB.
constexpr double clipKeepReductionDb = 1.5;
constexpr double clipNeedReductionDb = 3.0;
constexpr double densityRaiseReductionDb = 1.5;
constexpr double densityRaiseFactor = 1.5;
constexpr double densityRaiseMinimumDb = 1.0;
constexpr double densityEqualDb = 0.05;
constexpr double legacyTooLoudReductionDb = 8.0;

void recordUsedSettings (MasterResult& result, const EngineControls& controls, double density, double target) noexcept
{
    result.mD = density;
    result.mG = controls.glue;
    result.mW = controls.width;
    result.mT = target;
    result.mP = controls.prot;
}

/** Searches the output gain on the stored render, starting at `gain`, until the master is within
    0.01 LU of the target, at most seven passes; false when aborted. Every pass measures the
    master in full, so the one that lands is the last. `passesDone` counts the passes of every
    search of one solve, so the progress they report only rises. */
bool searchGainOnce (MasterResult& result, double& commonMeterTruePeakDb, EngineControls controls, double gain,
                     const RenderBuffer& render, uint64_t frames, int latency, double sampleRate, const EngineTuning& tuning,
                     double target, const SolveInterruption& abort, const SolveProgress& progress, int& passesDone)
{
    double previousGain = 0.0, previousLufs = 0.0;
    result.outTp = unmeasuredLevel;

    for (int pass = 0; pass < maxOutputPasses; ++pass)
    {
        controls.outGain = gain;
        OutputPass measured;
        if (! runOutputPass (measured, render, frames, latency, sampleRate, tuning, controls, abort))
            return false;

        result.outLufs = measured.lufs;
        result.outTp = measured.truePeakDb;
        commonMeterTruePeakDb = measured.commonMeterTruePeakDb;
        result.limGr = measured.limiterReductionDb;
        result.controls.outGain = gain;
        result.OUTM = measured.analysis;
        report (progress, progressRendered + progressPerOutputPass * std::min (passesDone++, maxOutputPasses - 1));

        if (std::abs (result.outLufs - target) < targetToleranceLu || isAborted (abort))
            break;

        const double next = nextOutputGain (gain, result.outLufs, pass > 0, previousGain, previousLufs, target);
        previousGain = gain;
        previousLufs = result.outLufs;
        gain = next;
    }

    return ! isAborted (abort);
}

/** The output-gain search with the output limiter `limiterMarginDb` below its threshold, then the
    receipt on the master's measured true peak (the larger of our estimate and the common meters'
    reading): over the ceiling, the threshold is lowered by the overshoot and the gain searched
    again, at most four times; limited and further under the ceiling less the margin than the
    aim's tolerance, the threshold is raised by the shortfall (at most up to the ceiling less the
    margin) and the gain searched again, at most three times. A raise that comes out over is
    undone: the result is the last master measured within. The threshold is kept in the result's
    controls (limTrim). */
bool searchOutputGain (MasterResult& result, EngineControls controls, double renderLufs, const RenderBuffer& render,
                       uint64_t frames, int latency, double sampleRate, const EngineTuning& tuning, double target,
                       double limiterMarginDb, const SolveInterruption& abort,
                       const SolveProgress& progress)
{
    double gain = target - renderLufs;
    const double margin = std::max (0.0, limiterMarginDb);
    controls.limTrim = margin;
    const double highestLimitTrim = margin - SmoothLimiter::ceilingMarginDb;
    const double aimDb = controls.ceil - margin - ceilingAimBelowDb;

    MasterResult lastWithin;
    bool anyWithin = false;
    int corrections = 0, raises = 0, passesDone = 0;
    for (;;)
    {
        double commonMeterTruePeakDb = unmeasuredLevel;
        if (! searchGainOnce (result, commonMeterTruePeakDb, controls, gain, render, frames, latency, sampleRate, tuning,
                              target, abort, progress, passesDone))
            return false;
        result.controls.limTrim = controls.limTrim;
        gain = result.controls.outGain;
        if (! isStageThresholdActive (controls.ceil))
            return true;

        const double peakDb = std::max (result.outTp, commonMeterTruePeakDb);
        const double overshootDb = peakDb - controls.ceil;
        if (overshootDb > 0.0)
        {
            if (raises > 0 && anyWithin)
            {
                result = lastWithin;
                return true;
            }
            if (corrections++ == maxCeilingCorrections)
                return true;
            controls.limTrim += overshootDb + ceilingCorrectionExtraDb;
            continue;
        }

        lastWithin = result;
        anyWithin = true;
        const double shortfallDb = aimDb - peakDb;
        const bool limited = result.limGr > 0.0;
        if (! limited || shortfallDb <= ceilingRaiseToleranceDb || controls.limTrim <= highestLimitTrim
            || raises++ == maxCeilingRaises)
            return true;
        controls.limTrim = std::max (highestLimitTrim, controls.limTrim - shortfallDb);
    }
}

/** A song's highest sample peak over its integrated loudness, dB; NaN when either is unmeasured. */
double peakToLoudnessDb (const SongAnalysis& analysis) noexcept
{
    if (! analysis.valid || ! (analysis.peak > unmeasuredPeakDb) || ! (analysis.lufs > unmeasuredPeakDb))
        return std::nan ("");
    return analysis.peak - analysis.lufs;
}

/** searchOutputGain, and when `matchDensity`, the output limiter then lowered until the master's
    peak-to-loudness ratio has come the match's share of the way down to the reference's: at the
    target, a reference denser than the master is followed by limiting harder. Limiting only
    lowers the ratio, so a sparser reference (or one whose peak was never measured) leaves the
    master as it is. `densityTrimDb` receives how far the limiter went down for it. */
bool searchOutputGainMatchingDensity (MasterResult& result, double& densityTrimDb, const EngineControls& controls,
                                      double renderLufs, const RenderBuffer& render, uint64_t frames, int latency,
                                      double sampleRate, const EngineTuning& tuning, const SolveGoals& goals,
                                      bool matchDensity, const SolveInterruption& abort, const SolveProgress& progress)
{
    densityTrimDb = 0.0;
    double aimDb = 0.0;
    for (int round = 0;; ++round)
    {
        if (! searchOutputGain (result, controls, renderLufs, render, frames, latency, sampleRate, tuning, goals.target,
                                goals.limiterMarginDb + densityTrimDb, abort, progress))
            return false;
        const double masterDb = peakToLoudnessDb (result.OUTM);
        if (! matchDensity || ! std::isfinite (masterDb) || round == maxDensityRounds)
            return true;
        if (round == 0)
        {
            const double referenceDb = peakToLoudnessDb (goals.reference);
            if (! (referenceDb < masterDb))
                return true;
            aimDb = masterDb + (referenceDb - masterDb) * goals.match;
        }
        const double excessDb = masterDb - aimDb;
        if (! (excessDb > densityToleranceDb) || densityTrimDb >= maxDensityTrimDb)
            return true;
        densityTrimDb = std::min (maxDensityTrimDb, densityTrimDb + excessDb);
    }
}

/** Legacy output stage: after a render, decides whether the clipper or the density should
    change and the song be rendered again. */
class LegacyOutputDecision
{
public:
    /** True when the controls changed and the song must be rendered again. */
    bool wantsRenderAgain (MasterResult& result, EngineControls& controls, double& density, const SolveGoals& goals)
    {
        if (controls.clip)
        {
            if (! clipSwitchedOnHere && result.limGr > clipKeepReductionDb)
            {
                controls.clip = false;
                return true;
            }
        }
        else if (! clipSwitchedOnHere && result.limGr > clipNeedReductionDb)
        {
            if (density >= goals.density - densityEqualDb)
            {
                controls.clip = true;
                clipSwitchedOnHere = true;
                return true;
            }

            if (! result.autoDrive)
                return false;
        }

        const bool raiseDensity = result.autoDrive && result.limGr > densityRaiseReductionDb
                                  && density < goals.density - densityEqualDb;
        if (! raiseDensity)
            return false;

        density = std::min (goals.density,
                            density + std::max (densityRaiseMinimumDb,
                                                (result.limGr - densityRaiseReductionDb) * densityRaiseFactor));
        if (density >= goals.density - densityEqualDb)
        {
            density = goals.density;
            result.autoDrive = false;
        }

        controls.thr = internalThreshold (result.pkRef, density);
        recordUsedSettings (result, controls, density, goals.target);
        return true;
    }

private:
    bool clipSwitchedOnHere = false;
};

/** The tone curve's response at the band grid's centres, dB, relative to its mean over the bands
    a SongAnalysis::spec is relative to (250 Hz .. 4 kHz); of one section, or of all when `only` < 0. */
void toneBalanceDb (double balance[bandGridCount], const EngineControls& controls, double sampleRate,
                    const ApplyTuning& tuning, int only) noexcept
{
    BiquadCoefficients sections[toneSectionCount];
    designToneSections (sections, sampleRate, controls, tuning);
    double mean = 0.0;
    int meanBands = 0;
    for (int k = 0; k < bandGridCount; ++k)
    {
        const double hz = std::min (bandGridCentresHz[k], autoEqMaxFrequencyFraction * sampleRate);
        balance[k] = only < 0 ? cascadeResponseDb (sections, toneSectionCount, hz, sampleRate)
                              : cascadeResponseDb (sections + only, 1, hz, sampleRate);
        if (bandGridCentresHz[k] > 200.0 && bandGridCentresHz[k] < 6000.0)
        {
            mean += balance[k];
            ++meanBands;
        }
    }
    for (int k = 0; k < bandGridCount; ++k)
        balance[k] -= mean / meanBands;
}

/** TONE's shares and the auto-EQ gains for `spectrum`, the front analysis, which heard the song
    through the whole tone curve at `analysedTone`.

    The curve's low, presence and air shelves each keep the share of their lift (the full curve's)
    that the song's own balance lacks there beyond its own lean and the target's tolerance
    (deviationsFromTarget): none where the song sits within it or above, all of it where it lies
    the lift further below, so only a song that lacks the region gets it, a bright song no more
    air and a song dark by style no lift it never asked for. A band the analysis could not measure
    (above Nyquist) has no say; a region without one gets no lift. A matched balance takes the
    curve's place by the match: at MATCH 100 nothing of it is left. The auto EQ then fits the balance the bank will
    leave: the analysed one less the lifts the shares take away, and less the curve that gives way
    to a reference (TONE alone moved after the analysis refits nothing, as it always did). */
void fitToneAndAutoEq (EngineControls& controls, const double* spectrum, double analysedTone, const SolveGoals& goals,
                       double sampleRate, const ApplyTuning& tuning) noexcept
{
    constexpr int n = bandGridCount;
    const bool towardsReference = goals.referenceActive() && goals.refBal && goals.reference.hasSpec;

    EngineControls heard = controls;
    heard.tone = analysedTone;
    heard.toneLow = heard.tonePresence = heard.toneAir = 1.0;
    EngineControls fullCurve = heard;
    fullCurve.tone = 1.0;
    double heardDb[n], own[n];
    toneBalanceDb (heardDb, heard, sampleRate, tuning, -1);
    for (int k = 0; k < n; ++k)
        own[k] = spectrum[k] - heardDb[k];

    struct Region
    {
        int section, firstBand, lastBand;
        double EngineControls::*share;
    };
    constexpr Region regions[] = { { 0, 0, 1, &EngineControls::toneLow },
                                   { 2, 6, 7, &EngineControls::tonePresence },
                                   { 3, 8, 9, &EngineControls::toneAir } };
    double lacking[n];
    deviationsFromTarget (lacking, own);
    for (const auto& region : regions)
    {
        double lift[n];
        toneBalanceDb (lift, fullCurve, sampleRate, tuning, region.section);
        // The share of the lift curve that fills what the own balance lacks beyond its lean and
        // the target's tolerance, by least squares over the region's measured bands.
        double filled = 0.0, whole = 0.0;
        for (int k = region.firstBand; k <= region.lastBand; ++k)
        {
            if (! (spectrum[k] > unmeasuredSpectrumDb))
                continue;
            filled += lift[k] * lacking[k];
            whole += lift[k] * lift[k];
        }
        controls.*region.share = whole > 1e-9 ? std::clamp (filled / whole, 0.0, 1.0) : 0.0;
    }
    controls.tone = towardsReference ? goals.tone * (1.0 - goals.match) : goals.tone;

    // Exactly the analysed balance where nothing of the curve goes.
    EngineControls leaving = controls;
    if (! towardsReference)
        leaving.tone = analysedTone;
    const bool curveChanges = leaving.tone != heard.tone
                              || (leaving.tone != 0.0
                                  && (leaving.toneLow != 1.0 || leaving.tonePresence != 1.0 || leaving.toneAir != 1.0));
    double left[n], fitted[n];
    toneBalanceDb (left, leaving, sampleRate, tuning, -1);
    for (int k = 0; k < n; ++k)
        fitted[k] = curveChanges ? spectrum[k] + (left[k] - heardDb[k]) : spectrum[k];
    fitAutoEq (controls.autoEq, fitted, towardsReference ? goals.reference.spec : nullptr, sampleRate, goals.autoEq,
               goals.match);
}

/** The controls a solve starts from, before the analysis decides anything. */
EngineControls firstControls (const SolveGoals& goals) noexcept
{
    EngineControls controls {};
    controls.tone = goals.tone;
    controls.ai = goals.ai;
    controls.width = goals.width;
    controls.ceil = goals.ceiling;
    controls.sag = goals.sag;
    controls.cm = goals.charMode;
    controls.noise = goals.noise;
    controls.glue = baseGlueAmount (goals);
    controls.prot = phaseRotationWanted (goals);
    controls.clip = true;
    controls.thr = stageOffDb;
    controls.lvl = stageOffDb;
    return controls;
}
} // namespace

//==============================================================================
SongAnalysis analyseFrontOfRecording (const CaptureStore& store, const SolveGoals& goals, const SolveInterruption& abort,
                                      const EngineTuning& tuning)
{
    const ScopedFlushDenormals flushDenormals;

    SongAnalysis analysis;
    if (! store.hasEnoughToSolve())
        return analysis;
    if (! analyseFrontSection (analysis, store, store.getFramesWritten(), store.getSampleRate(), tuning, firstControls (goals), abort))
        return {};
    return analysis;
}

struct SolveMemo::Kept
{
    RenderBuffer render;
    uint64_t recorded = 0, renderFrames = 0;
    int latency = 0;
    double sampleRate = 0.0, target = 0.0, ceiling = 0.0, renderLufs = unmeasuredLevel;
    double densityTrimDb = 0.0;   // the output limiter's lowering for a reference's density
    EngineControls controls;
    MasterResult upToOutput;
};

SolveMemo::SolveMemo() = default;
SolveMemo::~SolveMemo() = default;
SolveMemo::SolveMemo (SolveMemo&&) noexcept = default;
SolveMemo& SolveMemo::operator= (SolveMemo&&) noexcept = default;
void SolveMemo::clear() noexcept { kept.reset(); }
bool SolveMemo::holdsRender() const noexcept { return kept != nullptr; }

namespace
{
void solveWithMemo (MasterResult& result, const CaptureStore& store, const SolveGoals& goals, const SolveInterruption& abort,
                    const SolveProgress& progress, const EngineTuning& tuning, SolveMemo* memo);
} // namespace

void solve (MasterResult& result, const CaptureStore& store, const SolveGoals& goals,
            const SolveInterruption& abort, const SolveProgress& progress, const EngineTuning& tuning)
{
    solveWithMemo (result, store, goals, abort, progress, tuning, nullptr);
}

void solve (MasterResult& result, const CaptureStore& store, const SolveGoals& goals, const SolveInterruption& abort,
            const SolveProgress& progress, const EngineTuning& tuning, SolveMemo& memo)
{
    const auto* kept = memo.kept.get();
    if (kept == nullptr || tuning.legacyOutput || kept->recorded != store.getFramesWritten()
        || kept->sampleRate != store.getSampleRate() || kept->target != goals.target || kept->ceiling != goals.ceiling)
    {
        memo.clear();
        solveWithMemo (result, store, goals, abort, progress, tuning, &memo);
        return;
    }

    const ScopedFlushDenormals flushDenormals;
    result = kept->upToOutput;
    report (progress, progressRendered);
    if (! searchOutputGain (result, kept->controls, kept->renderLufs, kept->render, kept->renderFrames, kept->latency,
                            kept->sampleRate, tuning, goals.target, goals.limiterMarginDb + kept->densityTrimDb, abort,
                            progress))
    {
        result = MasterResult();
        return;
    }
    auto controls = kept->controls;
    controls.outGain = result.controls.outGain;
    controls.limTrim = result.controls.limTrim;
    result.tooLoud = targetOutOfReach (result.outLufs, goals.target);
    result.valid = true;
    result.controls = controls;
    report (progress, 1.0);
}

namespace
{
void solveWithMemo (MasterResult& result, const CaptureStore& store, const SolveGoals& goals, const SolveInterruption& abort,
                    const SolveProgress& progress, const EngineTuning& tuning, SolveMemo* memo)
{
    const ScopedFlushDenormals flushDenormals;

    result = MasterResult();
    const double sampleRate = store.getSampleRate();
    const uint64_t recorded = store.getFramesWritten();
    result.secs = (double) recorded / sampleRate;

    if (! store.hasEnoughToSolve())
        return;

    ChunkBuffers buffers;

    // The raw recording is measured on a thread of its own beside the input analysis after the
    // front section at unity gain, which does not depend on it. That thread only heeds the stop
    // flag: the caller's between-chunks work runs on the solving thread alone.
    std::vector<double> secondEnergies;
    const SolveInterruption stopOnly (abort.stop);
    auto measure = [&]
    {
        const ScopedFlushDenormals flushHere;
        return measureInput (result, secondEnergies, store, recorded, sampleRate, buffers, stopOnly);
    };
    std::future<bool> measuringInput;
    try
    {
        measuringInput = std::async (std::launch::async, measure);
    }
    catch (const std::system_error&)
    {
        measuringInput = std::async (std::launch::deferred, measure);   // no thread to spare: after the analysis
    }
    EngineControls controls = firstControls (goals);
    const bool analysed = analyseFrontSection (result.INM, store, recorded, sampleRate, tuning, controls, abort);
    if (! measuringInput.get())
        return;
    report (progress, progressMeasured);
    if (! analysed || isAborted (abort))
        return;
    std::copy (std::begin (result.INM.spec), std::end (result.INM.spec), std::begin (result.spectrum));
    result.hasSpec = result.INM.hasSpec;
    result.aLufs = result.INM.lufs;

    if (result.aLufs < silentFrontLufs)
        return;
    report (progress, progressAnalysed);

    // Decisions from the analysis.
    if (result.hasSpec)
        fitToneAndAutoEq (controls, result.spectrum, goals.tone, goals, sampleRate, tuning.apply);

    const DriveDecision drive = decideAutoDrive (result.INM, goals);
    double density = drive.density;
    result.autoDrive = drive.autoDrive;
    controls.inGain = frontSectionLufs - result.aLufs;
    controls.width = goals.width;
    controls.glue = drive.glueAmount;

    if (goals.referenceActive() && (goals.refDen || goals.refPump || goals.refWid))
        matchReference (controls, density, store, recorded, sampleRate, tuning, secondEnergies, goals, abort);

    if (isAborted (abort))
        return;

    // Auto-sub is offered to the host but never solved for: its bands stay empty.
    controls.asub = goals.autoSub;

    // Front-section peak reference, for the internal limiter's threshold: the default output
    // stage switches that limiter off, so only the legacy stage measures it (pkRef stays 0).
    report (progress, progressMatched);
    const bool legacyOutput = tuning.legacyOutput;
    if (legacyOutput)
    {
        if (! measurePeakReference (result.pkRef, store, recorded, sampleRate, tuning, controls, buffers, abort))
            return;
        controls.thr = internalThreshold (result.pkRef, density);
    }
    else if (isAborted (abort))
    {
        return;
    }
    recordUsedSettings (result, controls, density, goals.target);

    // Render set-up.
    report (progress, progressPeaksFound);
    const int latency = makeEngine (sampleRate, tuning, controls)->getLatency();
    const uint64_t renderFrames = recorded + (uint64_t) std::max (0, latency);
    RenderBuffer render;
    if (! render.allocate (renderFrames))
        return;

    controls.clip = true;
    if (! legacyOutput)
    {
        // The default output stage rides the loudness instead of limiting inside the chain.
        result.autoDrive = false;
        density = 0.0;
        controls.thr = stageOffDb;
        controls.lvl = goals.target + rideAboveTargetLu;
        controls.asub = false;
        controls.clip = false;
        recordUsedSettings (result, controls, density, goals.target);
    }

    LegacyOutputDecision legacyDecision;
    // The default output stage follows a reference's density with its own limiter.
    const bool matchDensity = ! legacyOutput && goals.referenceActive() && goals.refDen;

    for (int rendersLeft = maxRenders;;)
    {
        double renderLufs = unmeasuredLevel;
        if (! renderSong (renderLufs, render, store, recorded, renderFrames, sampleRate, tuning, controls, abort))
            return;
        report (progress, progressRendered);

        // What the output stage starts from, for a memo: the render is moved into it at the end.
        MasterResult upToOutput;
        if (memo != nullptr && ! legacyOutput)
            upToOutput = result;
        double densityTrimDb = 0.0;
        if (! searchOutputGainMatchingDensity (result, densityTrimDb, controls, renderLufs, render, renderFrames, latency,
                                               sampleRate, tuning, goals, matchDensity, abort, progress))
            return;
        if (memo != nullptr && ! legacyOutput)
        {
            memo->kept = std::make_unique<SolveMemo::Kept>();
            auto& kept = *memo->kept;
            kept.recorded = recorded;
            kept.renderFrames = renderFrames;
            kept.latency = latency;
            kept.sampleRate = sampleRate;
            kept.target = goals.target;
            kept.ceiling = goals.ceiling;
            kept.renderLufs = renderLufs;
            kept.controls = controls;
            kept.upToOutput = upToOutput;
            kept.densityTrimDb = densityTrimDb;
        }
        controls.outGain = result.controls.outGain;
        controls.limTrim = result.controls.limTrim;

        if (! legacyOutput)
        {
            result.tooLoud = targetOutOfReach (result.outLufs, goals.target);
            break;
        }

        if (legacyDecision.wantsRenderAgain (result, controls, density, goals) && --rendersLeft > 0)
            continue;

        result.tooLoud = targetOutOfReach (result.outLufs, goals.target) || result.limGr > legacyTooLoudReductionDb;
        break;
    }

    result.valid = true;
    result.controls = controls;
    if (memo != nullptr && memo->kept != nullptr)
        memo->kept->render = std::move (render);
    report (progress, 1.0);
}
} // namespace

//==============================================================================
bool measureGainResponse (GainResponse& response, const SolveMemo& memo, const MasterResult& result,
                          const SolveInterruption& abort, const EngineTuning& tuning)
{
    response = GainResponse();
    const auto* kept = memo.kept.get();
    if (kept == nullptr || ! kept->render.holdsAudio() || ! result.valid || tuning.legacyOutput)
        return false;
    return solverdetail::measureGainResponse (response, kept->render, kept->renderFrames, kept->latency, kept->sampleRate, tuning,
                                              result.controls, result.outLufs, result.outTp, result.limGr, abort);
}

namespace
{
/** Every control but the output gain and the loudness ride's threshold, which a GainResponse moves.
    A saved project keeps the auto EQ to four decimals and the spectrum the tone fit reads to three,
    so a refit there differs in the last places: the auto EQ may differ by a hundredth of a dB and
    the tone shares by a two-hundredth, far below anything the loudness would show. */
bool sameControlsButOutputLevel (const EngineControls& a, EngineControls b) noexcept
{
    constexpr double autoEqRoundingDb = 0.01, toneShareRounding = 0.005;
    b.outGain = a.outGain;
    b.lvl = a.lvl;
    for (int k = 0; k < bandGridCount; ++k)
    {
        if (std::abs (a.autoEq[k] - b.autoEq[k]) > autoEqRoundingDb)
            return false;
        b.autoEq[k] = a.autoEq[k];
    }
    for (auto share : { &EngineControls::toneLow, &EngineControls::tonePresence, &EngineControls::toneAir })
    {
        if (std::abs (a.*share - b.*share) > toneShareRounding)
            return false;
        b.*share = a.*share;
    }
    return a == b;
}

/** Brings `updated` to `target` by its measured GainResponse; false (and nothing changed) when
    the response does not reach the target or reads the master there over the ceiling. */
bool retargetByResponse (MasterResult& updated, double target) noexcept
{
    const auto& response = updated.response;
    double offset = 0.0;
    if (! response.offsetForLoudness (target, offset))
        return false;
    const auto point = response.at (offset);
    if (isStageThresholdActive (updated.controls.ceil) && point.truePeakDb > updated.controls.ceil)
        return false;
    updated.controls.outGain = response.baseOutGainDb + offset;
    updated.controls.limTrim = std::max (0.0, updated.controls.limTrim);   // as the response was measured
    if (isStageThresholdActive (response.baseRideLufs))
        updated.controls.lvl = response.baseRideLufs + offset;
    updated.outLufs = point.lufs;
    updated.outTp = point.truePeakDb;
    updated.limGr = point.limiterReductionDb;
    updated.tooLoud = targetOutOfReach (point.lufs, target);
    return true;
}
} // namespace

MasterResult quickUpdate (const MasterResult& previous, const SolveGoals& previousGoals, const SolveGoals& goals,
                          double sampleRate, const EngineTuning& tuning)
{
    MasterResult updated = previous;
    const bool referenceActive = goals.referenceActive();
    const bool phase = phaseRotationWanted (goals);
    double width = goals.width;

    const DriveDecision drive = decideAutoDrive (previous.INM, goals);
    double density = drive.density;
    double glueAmount = drive.glueAmount;
    updated.autoDrive = drive.autoDrive;

    // Unchanged loudness goals: the previous solve's density choice stands.
    const bool sameLoudnessGoals = goals.target == previousGoals.target && goals.ceiling == previousGoals.ceiling
                                   && goals.density == previousGoals.density;
    if (sameLoudnessGoals && ! referenceActive)
    {
        density = previous.mD;
        updated.autoDrive = previous.autoDrive;
    }

    // Matched values need renders; until the full solve, the previous ones stand.
    if (referenceActive)
    {
        if (goals.refDen)
            density = previous.mD;
        if (goals.refPump)
            glueAmount = previous.mG;
        if (goals.refWid)
            width = previous.mW;
    }

    auto& controls = updated.controls;
    controls.prot = phase;
    controls.width = width;
    controls.sag = goals.sag;
    controls.cm = goals.charMode;
    controls.ai = goals.ai;
    controls.noise = goals.noise;
    controls.tone = goals.tone;
    controls.toneLow = controls.tonePresence = controls.toneAir = 1.0;
    controls.glue = glueAmount;
    controls.ceil = goals.ceiling;
    controls.outGain = previous.controls.outGain + (goals.target - previous.mT);
    controls.asub = goals.autoSub && previous.controls.subN > 0;
    if (previous.hasSpec)
        fitToneAndAutoEq (controls, previous.spectrum, previousGoals.tone, goals, sampleRate, tuning.apply);
    controls.thr = internalThreshold (previous.pkRef, density);

    updated.outLufs = previous.outLufs + (goals.target - previous.mT);

    if (! tuning.legacyOutput)
    {
        updated.autoDrive = false;
        controls.thr = stageOffDb;
        controls.asub = false;
        controls.clip = false;
        controls.lvl = goals.target + rideAboveTargetLu;
        density = 0.0;
    }

    // Only unchanged controls play what was measured; a new target alone plays what the measured
    // response says, within its range. A limiter raised on the solve's measurement goes back to its
    // margin for anything else until the full solve measures again.
    const bool onlyTargetMoved = ! tuning.legacyOutput && sameControlsButOutputLevel (controls, previous.controls);
    if (! onlyTargetMoved)
        updated.response = GainResponse();
    if (controls != previous.controls)
        controls.limTrim = std::max (0.0, controls.limTrim);
    updated.predicted = previous.predicted || controls != previous.controls;
    if (onlyTargetMoved && goals.target != previous.mT)
    {
        // The controls that play (a saved project keeps the refit's inputs rounded) with the gain
        // the response measured.
        MasterResult byResponse = updated;
        byResponse.controls = previous.controls;
        if (retargetByResponse (byResponse, goals.target))
        {
            byResponse.predicted = false;
            updated = byResponse;
        }
    }

    updated.mP = phase;
    updated.mD = density;
    updated.mG = glueAmount;
    updated.mW = width;
    updated.mT = goals.target;
    return updated;
}
