// Passes over the recording and over its render, chunk by chunk: each reads the store or the
// render, runs a private engine or meter and returns what it measured; false when aborted.

#include "analysis/SolverPasses.h"
#include "engine/Levels.h"
#include "engine/OnePole.h"

#include <algorithm>
#include <system_error>

namespace solverdetail
{
namespace
{
constexpr double shortTermSeconds = 1.5;             // time constant of the input's short-term RMS
constexpr double shortTermPowerFloor = 1e-20;
} // namespace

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

template <typename Sample>
ChunkHandOver<Sample>::ChunkHandOver (Measure measureToUse) : measureChunk (std::move (measureToUse))
{
    try
    {
        measurer = std::thread ([this] { measureInOrder(); });
    }
    catch (const std::system_error&)
    {
        // No second thread: handOver measures inline.
    }
}

template <typename Sample>
ChunkHandOver<Sample>::~ChunkHandOver()
{
    finish();
}

template <typename Sample>
ChunkPair<Sample>& ChunkHandOver<Sample>::nextSlot()
{
    std::unique_lock<std::mutex> guard (lock);
    changed.wait (guard, [this] { return handedOver - measured < (uint64_t) numSlots; });
    return slots[handedOver % numSlots].buffers;
}

template <typename Sample>
void ChunkHandOver<Sample>::handOver (uint64_t start, int count)
{
    auto& slot = slots[handedOver % numSlots];
    slot.start = start;
    slot.count = count;

    if (! measurer.joinable())
    {
        measure (slot);
        return;
    }

    {
        const std::lock_guard<std::mutex> guard (lock);
        ++handedOver;
    }
    changed.notify_all();
}

template <typename Sample>
void ChunkHandOver<Sample>::finish()
{
    if (! measurer.joinable())
        return;

    {
        const std::lock_guard<std::mutex> guard (lock);
        finishing = true;
    }
    changed.notify_all();
    measurer.join();
}

template <typename Sample>
void ChunkHandOver<Sample>::measureInOrder()
{
    // The rounding mode and denormal flags are per thread: measure as the solving thread would.
    const ScopedFlushDenormals flushDenormals;

    for (;;)
    {
        uint64_t next;
        {
            std::unique_lock<std::mutex> guard (lock);
            changed.wait (guard, [this] { return measured < handedOver || finishing; });
            if (measured == handedOver)
                return;
            next = measured;
        }

        measure (slots[next % numSlots]);

        {
            const std::lock_guard<std::mutex> guard (lock);
            ++measured;
        }
        changed.notify_all();
    }
}

template class ChunkHandOver<float>;
template class ChunkHandOver<double>;

/** Reads frames [start, start + count) of the recording; frames at or past `available` read as silence. */
void readRecording (const CaptureStore& store, uint64_t available, uint64_t start, int count, float* left, float* right)
{
    const int recorded = start >= available ? 0 : (int) std::min<uint64_t> ((uint64_t) count, available - start);
    store.read (start, recorded, left, right);
    std::fill (left + recorded, left + count, 0.0f);
    std::fill (right + recorded, right + count, 0.0f);
}

/** Runs the output stage over `count` frames in place, the output gain applied first. */
void runOutputStage (MasteringEngine& engine, float* left, float* right, int count) noexcept
{
    const double gain = engine.getOutputGain();
    constexpr int chunkLength = 512;
    double l[chunkLength], r[chunkLength];

    for (int start = 0; start < count; start += chunkLength)
    {
        const int chunk = std::min (chunkLength, count - start);
        for (int i = 0; i < chunk; ++i)
        {
            l[i] = left[start + i] * gain;
            r[i] = right[start + i] * gain;
        }
        engine.processOutputBlock (l, r, chunk);
        for (int i = 0; i < chunk; ++i)
        {
            left[start + i] = (float) l[i];
            right[start + i] = (float) r[i];
        }
    }
}

/** The stage runs on this thread, the meters on a second: as long as they keep up with the
    stage, measuring everything costs a pass no time. */
bool runOutputPass (OutputPass& pass, const RenderBuffer& render, uint64_t frames, int latency, double sampleRate,
                    const EngineTuning& tuning, const EngineControls& controls, const SolveInterruption& abort,
                    bool analyse)
{
    auto engine = makeEngine (sampleRate, tuning, controls);
    auto meter = makeMeter (sampleRate);
    auto interpolator = std::make_unique<TruePeakInterpolator>();
    interpolator->prepare (sampleRate, true);   // the receipt reads between the limiter's own points
    CommonMeterTruePeak commonMeter;
    commonMeter.prepare (sampleRate);
    SongAnalyzer analyzer;
    analyzer.init (sampleRate, false);
    double minGain = 1.0, largestPeak = 0.0;

    ChunkHandOver<float> measuring ([&] (uint64_t start, const float* left, const float* right, int count)
    {
        // The loudness of the master as its file holds it, without the engine's lead-in: the
        // gate's 400 ms blocks fall where they fall on the file, and a heavily limited master's
        // integrated loudness moves by a few hundredths with where they fall.
        const int leadIn = (int) std::min<uint64_t> ((uint64_t) count, start < (uint64_t) latency ? (uint64_t) latency - start : 0);
        meter->addSamples (left + leadIn, right + leadIn, count - leadIn);
        largestPeak = std::max (largestPeak, interpolator->processPeak (left, right, count));
        commonMeter.process (left, right, count);
        // Chunks that begin inside the engine's delay hold its silent lead-in.
        if (analyse && start >= (uint64_t) latency)
            analyzer.add (left, right, count);
    });

    const bool finished = forEachChunk (frames, abort, [&] (uint64_t start, int count)
    {
        auto& chunk = measuring.nextSlot();
        render.read (start, chunk.left.data(), chunk.right.data(), count);
        runOutputStage (*engine, chunk.left.data(), chunk.right.data(), count);
        minGain = std::min (minGain, takeOutputLimiterMinGain (*engine));
        measuring.handOver (start, count);
    });
    measuring.finish();

    if (! finished)
        return false;

    pass.lufs = meter->integrated();
    pass.truePeakDb = amplitudeToDb (std::max (largestPeak, interpolator->flush()));
    pass.commonMeterTruePeakDb = amplitudeToDb (commonMeter.peak());
    if (analyse)
        pass.analysis = analyzer.finish();
    pass.limiterReductionDb = -amplitudeToDb (minGain);
    return true;
}

/** Renders the whole recording (plus the engine's delay) through the core into `render`
    and returns its integrated loudness; false when aborted. The front end runs on this thread,
    the core and the meter on a second, each with its own engine. */
bool renderSong (double& loudness, RenderBuffer& render, const CaptureStore& store, uint64_t recorded,
                 uint64_t frames, double sampleRate, const EngineTuning& tuning, const EngineControls& controls,
                 const SolveInterruption& abort)
{
    auto front = makeEngine (sampleRate, tuning, controls);
    auto core = makeEngine (sampleRate, tuning, controls);
    auto meter = makeMeter (sampleRate);
    ChunkBuffers recording, rendered;

    ChunkHandOver<double> coreAndMeter ([&] (uint64_t start, const double* left, const double* right, int count)
    {
        float* renderedLeft = rendered.left.data();
        float* renderedRight = rendered.right.data();
        core->processCore (left, right, renderedLeft, renderedRight, count);
        meter->addSamples (renderedLeft, renderedRight, count);
        render.store (start, renderedLeft, renderedRight, count);
    });

    const bool finished = forEachChunk (frames, abort, [&] (uint64_t start, int count)
    {
        auto& chunk = coreAndMeter.nextSlot();
        readRecording (store, recorded, start, count, recording.left.data(), recording.right.data());
        front->processFront (recording.left.data(), recording.right.data(), chunk.left.data(), chunk.right.data(), count);
        coreAndMeter.handOver (start, count);
    });
    coreAndMeter.finish();

    loudness = meter->integrated();
    return finished;
}

/** Front-section pass of the whole recording: the input analysis (with spectrum). */
bool analyseFrontSection (SongAnalysis& analysis, const CaptureStore& store, uint64_t recorded, double sampleRate,
                          const EngineTuning& tuning, const EngineControls& controls, const SolveInterruption& abort)
{
    auto engine = makeEngine (sampleRate, tuning, controls);
    SongAnalyzer analyzer;
    analyzer.init (sampleRate, true);

    ChunkHandOver<float> measuring ([&analyzer] (uint64_t, const float* left, const float* right, int count)
    {
        analyzer.add (left, right, count);
    });

    const bool finished = forEachChunk (recorded, abort, [&] (uint64_t start, int count)
    {
        auto& chunk = measuring.nextSlot();
        store.read (start, count, chunk.left.data(), chunk.right.data());
        engine->processFront (chunk.left.data(), chunk.right.data(), count);
        measuring.handOver (start, count);
    });
    measuring.finish();

    if (! finished)
        return false;

    analysis = analyzer.finish();
    return true;
}

/** Front-section pass collecting the 10-ms peaks; returns the peak reference in dB. */
bool measurePeakReference (double& peakReferenceDb, const CaptureStore& store, uint64_t recorded, double sampleRate,
                           const EngineTuning& tuning, const EngineControls& controls, ChunkBuffers& buffers, const SolveInterruption& abort)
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
                   uint64_t recorded, double sampleRate, ChunkBuffers& buffers, const SolveInterruption& abort)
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

        meter->addSamples (left, right, count);
        for (int i = 0; i < count; ++i)
        {
            const double l = left[i], r = right[i];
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
    result.inMaxSt = powerToDbAbove (largestPower, shortTermPowerFloor);
    return true;
}
} // namespace solverdetail
