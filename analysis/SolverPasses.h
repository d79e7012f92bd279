#pragma once

// The pieces the solver's search is built from: passes over the recording and over its render,
// chunk by chunk (SolverPasses.cpp), and the reference matching (ReferenceMatching.cpp).

#include "analysis/CaptureStore.h"
#include "analysis/CommonMeterTruePeak.h"
#include "analysis/LoudnessMeter.h"
#include "analysis/MasterResult.h"
#include "analysis/Solver.h"
#include "analysis/SolverDetail.h"
#include "analysis/SongAnalysis.h"
#include "analysis/SongAnalyzer.h"
#include "engine/EngineTuning.h"
#include "engine/Levels.h"
#include "engine/MasteringEngine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
 #include <xmmintrin.h>
#endif

namespace solverdetail
{
// 10-ms peak blocks for the peak reference; whole-second blocks for choosing the excerpt.
constexpr double peakBlockSeconds = 0.01;
constexpr double peakListFloor = 1e-6;               // quieter blocks say nothing about peaks
constexpr double peakReferencePercent = 99.9;
constexpr double excerptHopSeconds = 1.0;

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

inline bool isAborted (const SolveInterruption& abort)
{
    return abort.stopRequested();
}

inline void report (const SolveProgress& progress, double fraction)
{
    if (progress)
        progress (fraction);
}

/** A private engine prepared for sampleRate with `tuning`, `controls` applied with snapped gains. */
std::unique_ptr<MasteringEngine> makeEngine (double sampleRate, const EngineTuning& tuning, const EngineControls& controls);

std::unique_ptr<LoudnessMeter> makeMeter (double sampleRate);

/** Smallest output limiter gain since the last call. */
double takeOutputLimiterMinGain (MasteringEngine& engine) noexcept;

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

/** Two 4096-frame buffers for one channel pair. */
template <typename Sample>
struct ChunkPair
{
    std::vector<Sample> left = std::vector<Sample> ((size_t) chunkFrames);
    std::vector<Sample> right = std::vector<Sample> ((size_t) chunkFrames);
};

using ChunkBuffers = ChunkPair<float>;

/** Hands the chunks a pass produces on the solving thread to a second thread that measures
    them, so a stage and its meters run on both cores. Every chunk reaches the measuring side
    once and in order, so a pass measures exactly what it would on one thread. The second thread
    inherits the solving thread's priority; when none can be started, chunks are measured inline.
    Only the solving thread calls the members. */
template <typename Sample>
class ChunkHandOver
{
public:
    using Measure = std::function<void (uint64_t start, const Sample* left, const Sample* right, int count)>;

    explicit ChunkHandOver (Measure);
    ~ChunkHandOver();

    /** The buffers to fill with the next chunk; waits while every slot is still being measured. */
    ChunkPair<Sample>& nextSlot();
    /** Passes the chunk just filled in nextSlot() to the measuring side. */
    void handOver (uint64_t start, int count);
    /** Returns once every chunk handed over has been measured. */
    void finish();

private:
    static constexpr int numSlots = 4;

    struct Slot
    {
        ChunkPair<Sample> buffers;
        uint64_t start = 0;
        int count = 0;
    };

    void measureInOrder();
    void measure (const Slot& slot) { measureChunk (slot.start, slot.buffers.left.data(), slot.buffers.right.data(), slot.count); }

    Measure measureChunk;
    Slot slots[numSlots];
    std::mutex lock;
    std::condition_variable changed;
    uint64_t handedOver = 0, measured = 0; // guarded by lock
    bool finishing = false;                // guarded by lock
    std::thread measurer;
};

/** Reads frames [start, start + count) of the recording; frames at or past `available` read as silence. */
void readRecording (const CaptureStore& store, uint64_t available, uint64_t start, int count, float* left, float* right);

/** Calls `body (start, count)` for consecutive chunks of `total` frames; false when aborted. */
template <typename Body>
bool forEachChunk (uint64_t total, const SolveInterruption& abort, Body&& body)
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

    bool holdsAudio() const noexcept { return samples != nullptr; }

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
void runOutputStage (MasteringEngine& engine, float* left, float* right, int count) noexcept;

/** What one output-stage pass over the render measured. */
struct OutputPass
{
    double lufs = unmeasuredLevel;
    double truePeakDb = unmeasuredLevel;
    double commonMeterTruePeakDb = unmeasuredLevel; // as libebur128 and its kin read it
    double limiterReductionDb = 0.0;
    SongAnalysis analysis;
};

/** One pass of the output stage with `controls` over the stored render, measured in full (the
    master's analysis only when `analyse`); false when aborted. */
bool runOutputPass (OutputPass& pass, const RenderBuffer& render, uint64_t frames, int latency, double sampleRate,
                    const EngineTuning& tuning, const EngineControls& controls, const SolveInterruption& abort,
                    bool analyse = true);

/** Renders the whole recording (plus the engine's delay) through the core into `render`
    and returns its integrated loudness; false when aborted. */
bool renderSong (double& loudness, RenderBuffer& render, const CaptureStore& store, uint64_t recorded,
                 uint64_t frames, double sampleRate, const EngineTuning& tuning, const EngineControls& controls,
                 const SolveInterruption& abort);

/** Front-section pass of the whole recording: the input analysis (with spectrum). */
bool analyseFrontSection (SongAnalysis& analysis, const CaptureStore& store, uint64_t recorded, double sampleRate,
                          const EngineTuning& tuning, const EngineControls& controls, const SolveInterruption& abort);

/** Front-section pass collecting the 10-ms peaks; returns the peak reference in dB. */
bool measurePeakReference (double& peakReferenceDb, const CaptureStore& store, uint64_t recorded, double sampleRate,
                           const EngineTuning& tuning, const EngineControls& controls, ChunkBuffers& buffers,
                           const SolveInterruption& abort);

/** Loudness, sample peak, largest 1.5-s RMS and whole-second energies of the raw recording. */
bool measureInput (MasterResult& result, std::vector<double>& blockEnergies, const CaptureStore& store,
                   uint64_t recorded, double sampleRate, ChunkBuffers& buffers, const SolveInterruption& abort);

/** Width, glue and density after matching the reference on the loudest excerpt (ReferenceMatching.cpp). */
void matchReference (EngineControls& controls, double& density, const CaptureStore& store, uint64_t recorded,
                     double sampleRate, const EngineTuning& tuning, const std::vector<double>& blockEnergies,
                     const SolveGoals& goals, const SolveInterruption& abort);
} // namespace solverdetail
