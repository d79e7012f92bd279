#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

/** The recorded song: 10-second chunks of interleaved 16-bit stereo frames
    scaled by 0.25 (full scale +-4.0). The audio thread writes without
    allocating or locking; the worker keeps allocated chunks ahead of it.

    Allocation (`reset`, `topUp`) runs under the owner's capture lock; `write`
    and `performPendingRewind` run on the audio thread only. */
class CaptureStore
{
public:
    static constexpr double chunkSeconds = 10.0;
    static constexpr int maxChunkCount = 180;     // 30 minutes of audio
    static constexpr int chunksAheadOnTopUp = 4;
    static constexpr int chunksAheadBeforeTopUp = 3;
    static constexpr float inputScale = 0.25f;     // headroom for +12 dB peaks
    static constexpr float readScale = 4.0f / 32767.0f;

    /** Converts one input sample to the stored form; never yields -32768. */
    static int16_t toStored (float x) noexcept;
    static float fromStored (int16_t v) noexcept { return (float) v * readScale; }

    /** Discards the recording and every chunk, sizes the slot table for `rate`
        and pre-allocates four chunks. May allocate. */
    void reset (double rate);

    /** Allocates chunks until `ahead` chunks lie beyond the one being written.
        Never goes past the slots that exist. May allocate; when the memory is not there it
        stops, the writer reports full once it reaches the end, and allocationFailed tells. */
    void topUp (int ahead);

    /** True once an allocation of a chunk failed since the last reset. */
    bool allocationFailed() const noexcept { return chunkAllocationFailed.load(); }

    /** True when the worker should call `topUp` (read without a lock). */
    bool needsTopUp() const noexcept;

    /** Appends n frames; drops frames for which no chunk exists yet and sets full. */
    void write (const float* left, const float* right, int n) noexcept;

    /** Copies frames [start, start + count) into two float arrays. */
    void read (uint64_t start, int count, float* left, float* right) const noexcept;

    /** Starts a new recording: the next `performPendingRewind` (audio thread)
        rewinds to frame 0. Until then readers see an empty store. */
    void requestNewRecording() noexcept { rewindPending.store (true); }
    void performPendingRewind() noexcept;
    bool isRewindPending() const noexcept { return rewindPending.load(); }

    double getSampleRate() const noexcept { return sampleRate.load(); }
    int getChunkFrames() const noexcept { return chunkFrames; }
    int getMaxChunks() const noexcept { return maxChunks; }
    uint64_t getChunksAllocated() const noexcept { return chunksAllocated.load(); }
    bool isFull() const noexcept { return full.load(); }

    /** Frames recorded so far; 0 while a new recording waits for its rewind. */
    uint64_t getFramesWritten() const noexcept { return rewindPending.load() ? 0 : framesWritten.load(); }

    /** Recorded length in seconds, with the same rule as getFramesWritten. */
    double getRecordedSeconds() const noexcept { return (double) getFramesWritten() / sampleRate.load(); }

    /** Shorter recordings hold too little of a song to describe it. */
    static constexpr double minimumSolveSeconds = 3.0;

    /** True when at least minimumSolveSeconds are recorded: the one rule that lets MASTER, the
        worker and the solver start. */
    bool hasEnoughToSolve() const noexcept { return getFramesWritten() >= (uint64_t) (minimumSolveSeconds * sampleRate.load()); }

private:
    // Atomic: the worker may reset the store for a new rate while the audio thread and
    // MASTER read the recorded length.
    std::atomic<double> sampleRate { 48000.0 };
    int chunkFrames = 480000;
    int maxChunks = 1;
    std::vector<std::unique_ptr<int16_t[]>> chunks;
    std::atomic<uint64_t> chunksAllocated { 0 };
    std::atomic<uint64_t> framesWritten { 0 };
    std::atomic<bool> full { false };
    std::atomic<bool> chunkAllocationFailed { false };
    std::atomic<bool> rewindPending { false };
};
