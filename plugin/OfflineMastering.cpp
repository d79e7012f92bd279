/*
 * Runs a processor through recording, solving and playback on the calling thread, feeding it
 * blocks of at most 512 frames. The song goes through processBlock into the capture store, the
 * solver turns the store into a result that is offered to the worker, and a second pass through
 * processBlock yields the master. Order matters: record prepares the processor and enters
 * Recording, solve needs that mode and enough captured audio, and render plays whatever the
 * processor then holds. The store and the mode are shared with the worker thread, so recording
 * waits for its chunks.
 */
#include "plugin/OfflineMastering.h"

#include "plugin/AudioFileReader.h"

#include "analysis/EdgeCeiling.h"
#include "analysis/Solver.h"
#include "engine/LookaheadLimiter.h"

#include <algorithm>
#include <cmath>

namespace
{
void processSlice (ZIDevevoVodidavad& processor, juce::AudioBuffer<float>& block)
{
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
}
} // namespace

// The rate test is a negated range so that NaN, which fails both comparisons, is refused too.
OfflineMastering::Recorded OfflineMastering::record (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& song,
                                                     double sampleRate, juce::String& error)
{
    // The store's chunks and the engine's designs are sized by the rate: a rate no file may
    // have never reaches them.
    if (! (sampleRate >= lowestFileRateHz && sampleRate <= highestFileRateHz))
    {
        error = "cannot record at " + juce::String (sampleRate) + " Hz: the rate lies outside "
              + juce::String ((int) lowestFileRateHz) + ".." + juce::String ((int) highestFileRateHz) + " Hz";
        return Recorded::failed;
    }

    // prepareToPlay does not itself change what getSampleRate returns; this call does, and render
    // later passes that rate to holdEdgesUnderCeiling.
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
    processor.pressRecord();

    auto& store = processor.capture;
    const int n = song.getNumSamples();
    juce::AudioBuffer<float> block (2, blockSize);
    constexpr double longestWaitMs = 10000.0;

    for (int start = 0; start < n; start += blockSize)
    {
        const int count = std::min (blockSize, n - start);
        // Counted from the frames stored, not from `start`: silent blocks are left out of the
        // recording, so the store can lag behind the song.
        const auto needed = store.getFramesWritten() + (uint64_t) count;
        auto allocated = store.getChunksAllocated();
        auto lastChunkAt = juce::Time::getMillisecondCounterHiRes();
        while (allocated * (uint64_t) store.getChunkFrames() < needed)
        {
            // At the cap no further chunk can come, so waiting is pointless. What was stored
            // before this block stays in the store.
            if (allocated >= (uint64_t) store.getMaxChunks())
                return Recorded::cutAt30Minutes;
            if (store.allocationFailed())
            {
                // The length is capped at what the store can hold, then rounded up to whole
                // minutes: 200 s gives 3.33 and is reported as 4 minutes.
                const int minutes = std::max (1, (int) std::ceil (std::min ((double) n / sampleRate, CaptureStore::maxChunkCount * CaptureStore::chunkSeconds) / 60.0));
                error = "not enough memory to record " + juce::String (minutes) + (minutes == 1 ? " minute" : " minutes");
                return Recorded::failed;
            }
            const auto now = juce::Time::getMillisecondCounterHiRes();
            // Each new chunk restarts the wait, so the 10 s limit the gap between chunks and not
            // the whole recording.
            if (store.getChunksAllocated() != allocated)
            {
                allocated = store.getChunksAllocated();
                lastChunkAt = now;
                continue;
            }
            if (now - lastChunkAt > longestWaitMs)
            {
                error = "the recording stalled: no memory for it came within 10 s";
                return Recorded::failed;
            }
            juce::Thread::sleep (1);
        }

        // The last argument reuses the memory when the final block is shorter: 1300 frames run as
        // 512, 512 and 276. The song must have two channels, as both are read.
        block.setSize (2, count, false, false, true);
        block.copyFrom (0, 0, song, 0, start, count);
        block.copyFrom (1, 0, song, 1, start, count);
        processSlice (processor, block);
    }
    return Recorded::whole;
}

bool OfflineMastering::record (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& song, double sampleRate)
{
    juce::String error;
    return record (processor, song, sampleRate, error) == Recorded::whole;
}

MasterResult OfflineMastering::solve (ZIDevevoVodidavad& processor, const std::function<void (float)>& onProgress)
{
    if (processor.mode.load() != Recording || ! processor.capture.hasEnoughToSolve())
        return {};

    // Solving keeps the worker from topping up the store the solve reads; no solve is
    // requested of it, so it starts none of its own.
    processor.mode.store (Solving);
    // Read once, so the result is offered together with the very goals it was solved for, even if
    // a parameter moves meanwhile.
    const auto goals = processor.readGoals();
    const std::atomic<bool> neverStop { false };
    MasterResult result;
    ::solve (result, processor.capture, goals, neverStop, [&onProgress] (double fraction)
    {
        if (onProgress)
            onProgress ((float) fraction);
    }, processor.worker.solveTuning());

    if (! result.valid)
    {
        // Back to Recording, so the take can be solved again with other goals.
        processor.mode.store (Recording);
        return {};
    }
    // The result is offered before the mode changes, so a thread that sees Mastered does not get
    // there ahead of it.
    processor.worker.offerResult (result, goals);
    processor.meters.publishResult (result);
    processor.mode.store (Mastered);
    return result;
}

SongAnalysis OfflineMastering::analyseFront (ZIDevevoVodidavad& processor)
{
    const std::atomic<bool> neverStop { false };
    return analyseFrontOfRecording (processor.capture, processor.readGoals(), neverStop, processor.worker.solveTuning());
}

juce::AudioBuffer<float> OfflineMastering::render (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& song,
                                                   const BlockObserver& afterBlock)
{
    processor.setNonRealtime (true);
    const int n = song.getNumSamples();
    const int latency = processor.getLatencySamples();
    // The extra `latency` frames of silence push the end of the song out of the processor's delay.
    const int total = n + latency;
    juce::AudioBuffer<float> master (2, n);
    juce::AudioBuffer<float> block (2, blockSize);

    for (int start = 0; start < total; start += blockSize)
    {
        const int count = std::min (blockSize, total - start);
        block.setSize (2, count, false, false, true);
        block.clear();
        // Past the song's end the block stays silent. With n = 1000, start = 512 and count = 512,
        // 488 frames come from the song and 24 remain zero.
        const int fromSong = juce::jlimit (0, count, n - start);
        if (fromSong > 0)
        {
            block.copyFrom (0, 0, song, 0, start, fromSong);
            block.copyFrom (1, 0, song, 1, start, fromSong);
        }
        processSlice (processor, block);
        if (afterBlock)
            afterBlock (start - latency, count);

        // Output sample i of this block belongs to input frame start + i - latency.
        const int first = std::max (0, latency - start);
        // With latency 100 and n = 1000, the first block skips 100 samples and writes 412 from
        // frame 0; the second writes 512 from frame 412, and the third writes the last 76 from
        // frame 924.
        const int last = std::min (count, n + latency - start);
        for (int ch = 0; ch < 2; ++ch)
            if (last > first)
                master.copyFrom (ch, start + first - latency, block, ch, first, last - first);
    }

    processor.setNonRealtime (false);

    // The file starts and ends in a player's silence, which the limiter never saw.
    const auto controls = processor.worker.liveControls();
    // A positive trim lowers the edge limit and a negative one is ignored: ceiling -1.0 with trim
    // 0.3 gives -1.3, with trim -0.1 it stays -1.0.
    if (processor.worker.hasLiveResult() && isStageThresholdActive (controls.ceil))
        holdEdgesUnderCeiling (master.getWritePointer (0), master.getWritePointer (1), n, processor.getSampleRate(),
                               controls.ceil - std::max (0.0, controls.limTrim));
    return master;
}
