// Reference matching: the loudest excerpt of the recording rendered with candidate controls
// and densities, each analysed and compared with the reference's figures.

#include "analysis/SolverPasses.h"

namespace solverdetail
{
namespace
{
constexpr double excerptSeconds = 20.0;              // reference matching works on the loudest 20 s

// Density matching by bisection.
constexpr double densitySearchLowDb = 0.0;
constexpr double densitySearchHighDb = 14.0;
constexpr int densitySearchSteps = 5;

/** Copies the loudest `excerptSeconds` of the recording, chosen on whole-second blocks;
    false when aborted. */
bool copyLoudestExcerpt (std::vector<float>& left, std::vector<float>& right, const CaptureStore& store,
                         uint64_t recorded, double sampleRate, const std::vector<double>& blockEnergies,
                         const SolveInterruption& abort)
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
} // namespace

/** Width, glue and density after matching the reference on the loudest excerpt. */
void matchReference (EngineControls& controls, double& density, const CaptureStore& store, uint64_t recorded,
                     double sampleRate, const EngineTuning& tuning, const std::vector<double>& blockEnergies, const SolveGoals& goals,
                     const SolveInterruption& abort)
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
    {
        // The ratio the width control gives is not quite the ratio measured after the rest of the
        // chain: the full match is measured once more and corrected by what is left, and the
        // match then takes its share of the way there.
        double full = matchedWidth (first.width, reference.width, goals.width, 1.0);
        if (full != goals.width)
        {
            candidate.width = full;
            const SongAnalysis check = evaluate (goals.density, candidate);
            if (isAborted (abort))
                return;
            if (check.valid)
                full = matchedWidth (check.width, reference.width, full, 1.0);
        }
        width = goals.width + (full - goals.width) * goals.match;
    }

    double glue = baseGlueAmount (goals);
    if (goals.refPump)
        glue = matchedGlue (first, reference, glue, goals.match);

    controls.width = candidate.width = width;
    controls.glue = candidate.glue = glue;

    // The default output stage rides the loudness with the internal limiter off, so a
    // density found here could not be used: only the legacy stage searches for it.
    if (! goals.refDen || ! tuning.legacyOutput)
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
} // namespace solverdetail

//==============================================================================
using namespace solverdetail;

SongAnalysis evaluateCandidate (const float* left, const float* right, int numFrames, double sampleRate,
                                double density, double target, EngineControls controls,
                                const SolveInterruption& abort, const EngineTuning& tuning)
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

            meter->addSamples (l, r, count);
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
