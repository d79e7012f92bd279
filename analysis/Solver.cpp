#include "analysis/Solver.h"

#include "analysis/LoudnessMeter.h"
#include "analysis/SolverDetail.h"
#include "analysis/SongAnalyzer.h"
#include "engine/AutoEq.h"
#include "engine/EngineTuning.h"
#include "engine/Levels.h"
#include "engine/MasteringEngine.h"
#include "engine/Primitives.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#if defined(__SSE__) || defined(__x86_64__)
 #include <xmmintrin.h>
#endif

using namespace solverdetail;

namespace
{
// Lengths and levels the search is built around.
constexpr double silentFrontLufs = -69.0;            // front-section loudness below this is silence
constexpr double frontSectionLufs = -18.0;           // the input gain brings the song here
constexpr double shortTermSeconds = 1.5;             // time constant of the input's short-term RMS
constexpr double shortTermPowerFloor = 1e-20;
constexpr double peakBlockSeconds = 0.01;            // 10-ms peak blocks for the peak reference
constexpr double peakListFloor = 1e-6;               // quieter blocks say nothing about peaks
constexpr double peakReferencePercent = 99.9;
constexpr double excerptSeconds = 20.0;              // reference matching works on the loudest 20 s
constexpr double excerptHopSeconds = 1.0;
constexpr double rideAboveTargetLu = 2.0;          // the loudness ride only catches passages 2 LU above the target


// Progress reported after each phase.
constexpr double progressMeasured = 0.1, progressAnalysed = 0.3, progressMatched = 0.4, progressPeaksFound = 0.5,
                 progressRendered = 0.7;

// The output gain search.
constexpr double targetToleranceLu = 0.03;
constexpr int maxOutputPasses = 7;
constexpr int maxRenders = 8;                        // legacy mode: re-renders for clip and density
constexpr double progressPerOutputPass = 0.04;

// The ceiling receipt: a master measured over the ceiling is searched again with the output
// limiter lowered by the overshoot (and a hair more, so rounding cannot leave it on the line).
constexpr int maxCeilingCorrections = 2;
constexpr double ceilingCorrectionExtraDb = 0.01;

// Density matching by bisection.
constexpr double densitySearchLowDb = 0.0;
constexpr double densitySearchHighDb = 14.0;
constexpr int densitySearchSteps = 5;

// Legacy output decisions on the output limiter's reduction, dB.
constexpr double clipKeepReductionDb = 1.5;
constexpr double clipNeedReductionDb = 3.0;
constexpr double densityRaiseReductionDb = 1.5;
constexpr double densityRaiseFactor = 1.5;
constexpr double densityRaiseMinimumDb = 1.0;
constexpr double densityEqualDb = 0.05;
constexpr double legacyTooLoudReductionDb = 8.0;

/** Flush-to-zero and denormals-are-zero for the scope: the offline renders then behave like
    the live chain, which runs with both set, and decaying tails cost nothing extra. */
class ScopedFlushDenormals
{
public:
#if defined(__SSE__) || defined(__x86_64__)
    ScopedFlushDenormals() noexcept : saved (_mm_getcsr()) { _mm_setcsr (saved | 0x8040u); }
    ~ScopedFlushDenormals() { _mm_setcsr (saved); }

private:
    unsigned int saved;
#endif
};

bool isAborted (const std::atomic<bool>& abort) noexcept
{
    return abort.load (std::memory_order_relaxed);
}

void report (const SolveProgress& progress, double fraction)
{
    if (progress)
        progress (fraction);
}

std::unique_ptr<MasteringEngine> makeEngine (double sampleRate, const EngineTuning& tuning, const EngineControls& controls)
{
    auto engine = std::make_unique<MasteringEngine>();
    engine->prepare (sampleRate, tuning);
    engine->applyControls (controls, true);
    return engine;
}

std::unique_ptr<LoudnessMeter> makeMeter (double sampleRate)
{
    auto meter = std::make_unique<LoudnessMeter>();
    meter->init (sampleRate);
    return meter;
}

/** Smallest output limiter gain since the last call. */
double takeOutputLimiterMinGain (MasteringEngine& engine) noexcept
{
    return engine.readMeterValues().outputLimiterMinGain;
}

/** Collects the peaks of consecutive 10-ms blocks across calls; the last, incomplete block is left out. */
class BlockPeakCollector
{
public:
    explicit BlockPeakCollector (double sampleRate)
        : blockLength (std::max (1, (int) std::lround (peakBlockSeconds * sampleRate)))
    {
    }

    void add (const float* left, const float* right, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            blockPeak = std::max (blockPeak, (double) std::max (std::abs (left[i]), std::abs (right[i])));

            if (++blockFill == blockLength)
            {
                if (blockPeak > peakListFloor)
                    peaks.push_back (blockPeak);

                blockPeak = 0.0;
                blockFill = 0;
            }
        }
    }

    /** The near-maximum block peak in dB. */
    double referenceDb()
    {
        return amplitudeToDb (percentile (peaks, peakReferencePercent));
    }

private:
    int blockLength;
    int blockFill = 0;
    double blockPeak = 0.0;
    std::vector<double> peaks;
};

/** Two 4096-frame float buffers for one channel pair. */
struct ChunkBuffers
{
    std::vector<float> left = std::vector<float> ((size_t) chunkFrames);
    std::vector<float> right = std::vector<float> ((size_t) chunkFrames);
};

/** Reads frames [start, start + count) of the recording; frames at or past `available` read as silence. */
void readRecording (const CaptureStore& store, uint64_t available, uint64_t start, int count, float* left, float* right)
{
    const int recorded = start >= available ? 0 : (int) std::min<uint64_t> ((uint64_t) count, available - start);
    store.read (start, recorded, left, right);
    std::fill (left + recorded, left + count, 0.0f);
    std::fill (right + recorded, right + count, 0.0f);
}

/** Calls `body (start, count)` for consecutive chunks of `total` frames; false when aborted. */
template <typename Body>
bool forEachChunk (uint64_t total, const std::atomic<bool>& abort, Body&& body)
{
    for (uint64_t start = 0; start < total; start += (uint64_t) chunkFrames)
    {
        if (isAborted (abort))
            return false;

        body (start, (int) std::min<uint64_t> ((uint64_t) chunkFrames, total - start));
    }

    return ! isAborted (abort);
}

/** The render in the capture format: 16-bit pairs, full scale +-4. */
class RenderBuffer
{
public:
    bool allocate (uint64_t frames)
    {
        samples.reset (new (std::nothrow) int16_t[2 * (size_t) frames]);
        return samples != nullptr;
    }

    void store (uint64_t start, const float* left, const float* right, int count) noexcept
    {
        auto* frame = samples.get() + 2 * start;
        for (int i = 0; i < count; ++i)
        {
            frame[2 * i] = CaptureStore::toStored (left[i]);
            frame[2 * i + 1] = CaptureStore::toStored (right[i]);
        }
    }

    void read (uint64_t start, float* left, float* right, int count) const noexcept
    {
        const auto* frame = samples.get() + 2 * start;
        for (int i = 0; i < count; ++i)
        {
            left[i] = CaptureStore::fromStored (frame[2 * i]);
            right[i] = CaptureStore::fromStored (frame[2 * i + 1]);
        }
    }

private:
    std::unique_ptr<int16_t[]> samples;
};

/** Runs the output stage over `count` frames in place, the output gain applied first. */
void runOutputStage (MasteringEngine& engine, float* left, float* right, int count) noexcept
{
    const double gain = engine.getOutputGain();

    for (int i = 0; i < count; ++i)
    {
        double l = left[i] * gain, r = right[i] * gain;
        engine.processOutputSample (l, r);
        left[i] = (float) l;
        right[i] = (float) r;
    }
}

/** What one output-stage pass over the render measured. */
struct OutputPass
{
    double lufs = unmeasuredLevel;
    double truePeakDb = unmeasuredLevel;
    double limiterReductionDb = 0.0;
    SongAnalysis analysis;
};

/** One pass of the output stage with `controls` over the stored render; false when aborted.
    The true peak is measured only when asked (the estimator is not free); otherwise it stays unmeasured. */
bool runOutputPass (OutputPass& pass, const RenderBuffer& render, uint64_t frames, int latency, double sampleRate,
                    const EngineTuning& tuning, const EngineControls& controls, bool measureTruePeak, ChunkBuffers& buffers,
                    const std::atomic<bool>& abort)
{
    auto engine = makeEngine (sampleRate, tuning, controls);
    auto meter = makeMeter (sampleRate);
    auto interpolator = std::make_unique<TruePeakInterpolator>();
    interpolator->prepare (sampleRate);
    SongAnalyzer analyzer;
    analyzer.init (sampleRate, false);

    double minGain = 1.0, largestPeak = 0.0;
    float* left = buffers.left.data();
    float* right = buffers.right.data();

    const bool finished = forEachChunk (frames, abort, [&] (uint64_t start, int count)
    {
        render.read (start, left, right, count);
        runOutputStage (*engine, left, right, count);

        for (int i = 0; i < count; ++i)
            meter->addSample (left[i], right[i]);
        if (measureTruePeak)
            for (int i = 0; i < count; ++i)
                largestPeak = std::max (largestPeak, interpolator->push (left[i], right[i]));

        // Chunks that begin inside the engine's delay hold its silent lead-in.
        if (start >= (uint64_t) latency)
            analyzer.add (left, right, count);

        minGain = std::min (minGain, takeOutputLimiterMinGain (*engine));
    });

    if (! finished)
        return false;

    pass.lufs = meter->integrated();
    if (measureTruePeak)
    {
        for (int i = 0; i < TruePeakInterpolator::flushSamples; ++i)
            largestPeak = std::max (largestPeak, interpolator->push (0.0, 0.0));
        pass.truePeakDb = amplitudeToDb (largestPeak);
    }
    pass.limiterReductionDb = -amplitudeToDb (minGain);
    pass.analysis = analyzer.finish();
    return true;
}

/** Renders the whole recording (plus the engine's delay) through the core into `render`
    and returns its integrated loudness; false when aborted. */
bool renderSong (double& loudness, RenderBuffer& render, const CaptureStore& store, uint64_t recorded,
                 uint64_t frames, double sampleRate, const EngineTuning& tuning, const EngineControls& controls,
                 ChunkBuffers& buffers,
                 const std::atomic<bool>& abort)
{
    auto engine = makeEngine (sampleRate, tuning, controls);
    auto meter = makeMeter (sampleRate);
    float* left = buffers.left.data();
    float* right = buffers.right.data();

    const bool finished = forEachChunk (frames, abort, [&] (uint64_t start, int count)
    {
        readRecording (store, recorded, start, count, left, right);
        engine->processBlock (left, right, count);

        for (int i = 0; i < count; ++i)
            meter->addSample (left[i], right[i]);

        render.store (start, left, right, count);
    });

    loudness = meter->integrated();
    return finished;
}

/** Copies the loudest `excerptSeconds` of the recording, chosen on whole-second blocks;
    false when aborted. */
bool copyLoudestExcerpt (std::vector<float>& left, std::vector<float>& right, const CaptureStore& store,
                         uint64_t recorded, double sampleRate, const std::vector<double>& blockEnergies,
                         const std::atomic<bool>& abort)
{
    const auto length = std::min (recorded, (uint64_t) (excerptSeconds * sampleRate));
    const auto hop = std::max<uint64_t> (1, (uint64_t) (excerptHopSeconds * sampleRate));
    const auto windowBlocks = (std::size_t) (length / hop);
    const auto first = std::min ((uint64_t) loudestWindowStart (blockEnergies, windowBlocks) * hop, recorded - length);

    left.resize ((size_t) length);
    right.resize ((size_t) length);

    return forEachChunk (length, abort, [&] (uint64_t done, int count)
    {
        store.read (first + done, count, left.data() + done, right.data() + done);
    });
}

/** Width, glue and density after matching the reference on the loudest excerpt. */
void matchReference (EngineControls& controls, double& density, const CaptureStore& store, uint64_t recorded,
                     double sampleRate, const EngineTuning& tuning, const std::vector<double>& blockEnergies, const SolveGoals& goals,
                     const std::atomic<bool>& abort)
{
    std::vector<float> left, right;
    if (! copyLoudestExcerpt (left, right, store, recorded, sampleRate, blockEnergies, abort))
        return;
    const int frames = (int) left.size();
    const auto& reference = goals.reference;

    auto evaluate = [&] (double candidateDensity, const EngineControls& candidate)
    {
        return evaluateCandidate (left.data(), right.data(), frames, sampleRate, candidateDensity, goals.target,
                                  candidate, abort, tuning);
    };

    EngineControls candidate = controls;
    candidate.width = goals.width;
    candidate.glue = baseGlueAmount (goals);

    const SongAnalysis first = evaluate (goals.density, candidate);
    if (isAborted (abort) || ! first.valid)
        return;

    double width = goals.width;
    if (goals.refWid)
        width = matchedWidth (first.width, reference.width, goals.width, goals.match);

    double glue = baseGlueAmount (goals);
    if (goals.refPump)
        glue = matchedGlue (first, reference, glue, goals.match);

    controls.width = candidate.width = width;
    controls.glue = candidate.glue = glue;

    if (! goals.refDen)
        return;

    const SongAnalysis second = evaluate (goals.density, candidate);
    if (isAborted (abort) || ! second.valid)
        return;

    const double aim = second.crest + (reference.crest - second.crest) * goals.match;
    double best = goals.density;
    double bestError = std::abs (second.crest - aim);
    double low = densitySearchLowDb, high = densitySearchHighDb;

    for (int step = 0; step < densitySearchSteps && ! isAborted (abort); ++step)
    {
        const double mid = (low + high) * 0.5;
        const SongAnalysis trial = evaluate (mid, candidate);
        if (! trial.valid)
            break;

        const double error = std::abs (trial.crest - aim);
        if (error < bestError)
        {
            best = mid;
            bestError = error;
        }

        // A crest above the aim needs more density.
        if (trial.crest > aim)
            low = mid;
        else
            high = mid;
    }

    density = best;
}

void recordUsedSettings (MasterResult& result, const EngineControls& controls, double density, double target) noexcept
{
    result.mD = density;
    result.mG = controls.glue;
    result.mW = controls.width;
    result.mT = target;
    result.mP = controls.prot;
}

/** Searches the output gain on the stored render, starting at `gain`, until the master is within
    0.03 LU of the target, at most seven passes; false when aborted. The true peak is measured on
    every pass that may be the last: all but the first, whose gain ignores the output stage and
    hardly ever lands, unless it did land, in which case one more pass measures it. */
bool searchGainOnce (MasterResult& result, EngineControls controls, double gain, const RenderBuffer& render,
                     uint64_t frames, int latency, double sampleRate, const EngineTuning& tuning, double target,
                     ChunkBuffers& buffers, const std::atomic<bool>& abort, const SolveProgress& progress)
{
    double previousGain = 0.0, previousLufs = 0.0;
    result.outTp = unmeasuredLevel;

    for (int pass = 0; pass < maxOutputPasses; ++pass)
    {
        controls.outGain = gain;
        OutputPass measured;
        if (! runOutputPass (measured, render, frames, latency, sampleRate, tuning, controls, pass > 0, buffers, abort))
            return false;

        result.outLufs = measured.lufs;
        result.outTp = measured.truePeakDb;
        result.limGr = measured.limiterReductionDb;
        result.controls.outGain = gain;
        result.OUTM = measured.analysis;
        report (progress, progressRendered + progressPerOutputPass * pass);

        if (std::abs (result.outLufs - target) < targetToleranceLu || isAborted (abort))
            break;

        const double next = nextOutputGain (gain, result.outLufs, pass > 0, previousGain, previousLufs, target);
        previousGain = gain;
        previousLufs = result.outLufs;
        gain = next;
    }

    if (isAborted (abort))
        return false;
    if (result.outTp > unmeasuredLevel)
        return true;

    OutputPass measured;
    controls.outGain = result.controls.outGain;
    if (! runOutputPass (measured, render, frames, latency, sampleRate, tuning, controls, true, buffers, abort))
        return false;
    result.outTp = measured.truePeakDb;
    return true;
}

/** The output-gain search, then the receipt: if the master's true peak still measures over the
    ceiling, the output limiter's threshold is lowered by the overshoot and the gain searched again,
    at most twice. The lowered threshold is kept in the result's controls (limTrim). */
bool searchOutputGain (MasterResult& result, EngineControls controls, double renderLufs, const RenderBuffer& render,
                       uint64_t frames, int latency, double sampleRate, const EngineTuning& tuning, double target,
                       ChunkBuffers& buffers, const std::atomic<bool>& abort, const SolveProgress& progress)
{
    double gain = target - renderLufs;
    controls.limTrim = 0.0;

    for (int correction = 0;; ++correction)
    {
        if (! searchGainOnce (result, controls, gain, render, frames, latency, sampleRate, tuning, target, buffers, abort, progress))
            return false;
        result.controls.limTrim = controls.limTrim;

        const double overshootDb = result.outTp - controls.ceil;
        if (! isStageThresholdActive (controls.ceil) || ! (overshootDb > 0.0) || correction == maxCeilingCorrections)
            return true;

        controls.limTrim += overshootDb + ceilingCorrectionExtraDb;
        gain = result.controls.outGain;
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

/** Front-section pass of the whole recording: the input analysis (with spectrum). */
bool analyseFrontSection (SongAnalysis& analysis, const CaptureStore& store, uint64_t recorded, double sampleRate,
                          const EngineTuning& tuning, const EngineControls& controls, ChunkBuffers& buffers, const std::atomic<bool>& abort)
{
    auto engine = makeEngine (sampleRate, tuning, controls);
    SongAnalyzer analyzer;
    analyzer.init (sampleRate, true);
    float* left = buffers.left.data();
    float* right = buffers.right.data();

    const bool finished = forEachChunk (recorded, abort, [&] (uint64_t start, int count)
    {
        store.read (start, count, left, right);
        engine->processFront (left, right, count);
        analyzer.add (left, right, count);
    });

    if (! finished)
        return false;

    analysis = analyzer.finish();
    return true;
}

/** Front-section pass collecting the 10-ms peaks; returns the peak reference in dB. */
bool measurePeakReference (double& peakReferenceDb, const CaptureStore& store, uint64_t recorded, double sampleRate,
                           const EngineTuning& tuning, const EngineControls& controls, ChunkBuffers& buffers, const std::atomic<bool>& abort)
{
    auto engine = makeEngine (sampleRate, tuning, controls);
    BlockPeakCollector peaks (sampleRate);
    float* left = buffers.left.data();
    float* right = buffers.right.data();

    const bool finished = forEachChunk (recorded, abort, [&] (uint64_t start, int count)
    {
        store.read (start, count, left, right);
        engine->processFront (left, right, count);
        peaks.add (left, right, count);
    });

    if (! finished)
        return false;

    peakReferenceDb = peaks.referenceDb();
    return true;
}

/** Loudness, sample peak, largest 1.5-s RMS and whole-second energies of the raw recording. */
bool measureInput (MasterResult& result, std::vector<double>& blockEnergies, const CaptureStore& store,
                   uint64_t recorded, double sampleRate, ChunkBuffers& buffers, const std::atomic<bool>& abort)
{
    auto meter = makeMeter (sampleRate);
    const double k = smoothingCoefficient (shortTermSeconds, sampleRate);
    const auto hop = std::max<uint64_t> (1, (uint64_t) (excerptHopSeconds * sampleRate));
    double peak = 0.0, power = 0.0, largestPower = 0.0, blockEnergy = 0.0;
    uint64_t blockFill = 0;
    float* left = buffers.left.data();
    float* right = buffers.right.data();

    blockEnergies.clear();
    blockEnergies.reserve ((size_t) (recorded / hop));

    const bool finished = forEachChunk (recorded, abort, [&] (uint64_t start, int count)
    {
        store.read (start, count, left, right);

        for (int i = 0; i < count; ++i)
        {
            const double l = left[i], r = right[i];
            meter->addSample (left[i], right[i]);
            peak = std::max (peak, std::max (std::abs (l), std::abs (r)));

            const double energy = l * l + r * r;
            power += (energy * 0.5 - power) * k;
            largestPower = std::max (largestPower, power);

            blockEnergy += energy;
            if (++blockFill == hop)
            {
                blockEnergies.push_back (blockEnergy);
                blockEnergy = 0.0;
                blockFill = 0;
            }
        }
    });

    if (! finished)
        return false;

    result.inLufs = meter->integrated();
    result.inPeak = peak;
    result.inMaxSt = 10.0 * std::log10 (largestPower + shortTermPowerFloor);
    return true;
}

/** Auto-EQ gains for `spectrum`, towards the reference's tonal balance when one is matched. */
void fitAutoEqFor (EngineControls& controls, const double* spectrum, const SolveGoals& goals, double sampleRate) noexcept
{
    const bool towardsReference = goals.referenceActive() && goals.refBal && goals.reference.hasSpec;
    fitAutoEq (controls.autoEq, spectrum, towardsReference ? goals.reference.spec : nullptr, sampleRate,
               goals.autoEq, goals.match);
}
} // namespace

//==============================================================================
void solve (MasterResult& result, const CaptureStore& store, const SolveGoals& goals,
            const std::atomic<bool>& abort, const SolveProgress& progress, const EngineTuning& tuning)
{
    const ScopedFlushDenormals flushDenormals;

    result = MasterResult();
    const double sampleRate = store.getSampleRate();
    const uint64_t recorded = store.getFramesWritten();
    result.secs = (double) recorded / sampleRate;

    if (! store.hasEnoughToSolve())
        return;

    ChunkBuffers buffers;

    // Input measurement.
    std::vector<double> secondEnergies;
    if (! measureInput (result, secondEnergies, store, recorded, sampleRate, buffers, abort))
        return;
    report (progress, progressMeasured);

    // First controls.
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

    // Input analysis after the front section at unity gain.
    if (! analyseFrontSection (result.INM, store, recorded, sampleRate, tuning, controls, buffers, abort))
        return;
    std::copy (std::begin (result.INM.spec), std::end (result.INM.spec), std::begin (result.spectrum));
    result.hasSpec = result.INM.hasSpec;
    result.aLufs = result.INM.lufs;

    if (result.aLufs < silentFrontLufs)
        return;
    report (progress, progressAnalysed);

    // Decisions from the analysis.
    if (result.hasSpec)
        fitAutoEqFor (controls, result.spectrum, goals, sampleRate);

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

    // Front-section peak reference.
    report (progress, progressMatched);
    if (! measurePeakReference (result.pkRef, store, recorded, sampleRate, tuning, controls, buffers, abort))
        return;
    controls.thr = internalThreshold (result.pkRef, density);
    recordUsedSettings (result, controls, density, goals.target);

    // Render set-up.
    report (progress, progressPeaksFound);
    const int latency = makeEngine (sampleRate, tuning, controls)->getLatency();
    const uint64_t renderFrames = recorded + (uint64_t) std::max (0, latency);
    RenderBuffer render;
    if (! render.allocate (renderFrames))
        return;

    controls.clip = true;
    const bool legacyOutput = tuning.legacyOutput;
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

    for (int rendersLeft = maxRenders;;)
    {
        double renderLufs = unmeasuredLevel;
        if (! renderSong (renderLufs, render, store, recorded, renderFrames, sampleRate, tuning, controls, buffers, abort))
            return;
        report (progress, progressRendered);

        if (! searchOutputGain (result, controls, renderLufs, render, renderFrames, latency, sampleRate, tuning, goals.target,
                                buffers, abort, progress))
            return;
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
    report (progress, 1.0);
}

//==============================================================================
SongAnalysis evaluateCandidate (const float* left, const float* right, int numFrames, double sampleRate,
                                double density, double target, EngineControls controls,
                                const std::atomic<bool>& abort, const EngineTuning& tuning)
{
    const ScopedFlushDenormals flushDenormals;

    if (numFrames < 1)
        return {};

    const auto frames = (uint64_t) numFrames;
    ChunkBuffers buffers;
    float* chunkLeft = buffers.left.data();
    float* chunkRight = buffers.right.data();

    // Front pass: the excerpt's own peak reference sets the internal limiter.
    {
        auto engine = makeEngine (sampleRate, tuning, controls);
        BlockPeakCollector peaks (sampleRate);

        const bool finished = forEachChunk (frames, abort, [&] (uint64_t start, int count)
        {
            std::copy (left + start, left + start + count, chunkLeft);
            std::copy (right + start, right + start + count, chunkRight);
            engine->processFront (chunkLeft, chunkRight, count);
            peaks.add (chunkLeft, chunkRight, count);
        });

        if (! finished)
            return {};

        controls.thr = internalThreshold (peaks.referenceDb(), density);
    }

    // Loudness pass through the core; the processed audio is kept for the output pass.
    std::vector<float> coreLeft (left, left + numFrames), coreRight (right, right + numFrames);
    {
        auto engine = makeEngine (sampleRate, tuning, controls);
        auto meter = makeMeter (sampleRate);

        const bool finished = forEachChunk (frames, abort, [&] (uint64_t start, int count)
        {
            float* l = coreLeft.data() + start;
            float* r = coreRight.data() + start;
            engine->processBlock (l, r, count);

            for (int i = 0; i < count; ++i)
                meter->addSample (l[i], r[i]);
        });

        if (! finished)
            return {};

        controls.outGain = target - meter->integrated();
    }

    // Output pass.
    auto engine = makeEngine (sampleRate, tuning, controls);
    const int latency = engine->getLatency();
    SongAnalyzer analyzer;
    analyzer.init (sampleRate, false);

    const bool finished = forEachChunk (frames, abort, [&] (uint64_t start, int count)
    {
        float* l = coreLeft.data() + start;
        float* r = coreRight.data() + start;
        runOutputStage (*engine, l, r, count);

        if (start >= (uint64_t) latency)
            analyzer.add (l, r, count);
    });

    if (! finished)
        return {};

    return analyzer.finish();
}

//==============================================================================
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
    controls.glue = glueAmount;
    controls.ceil = goals.ceiling;
    controls.outGain = previous.controls.outGain + (goals.target - previous.mT);
    controls.asub = goals.autoSub && previous.controls.subN > 0;
    if (previous.hasSpec)
        fitAutoEqFor (controls, previous.spectrum, goals, sampleRate);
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

    updated.mP = phase;
    updated.mD = density;
    updated.mG = glueAmount;
    updated.mW = width;
    updated.mT = goals.target;
    return updated;
}
