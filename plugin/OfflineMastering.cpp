#include "plugin/OfflineMastering.h"

#include "analysis/Solver.h"

namespace
{
void processSlice (ZIDevevoVodidavad& processor, juce::AudioBuffer<float>& block)
{
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
}
} // namespace

bool OfflineMastering::record (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& song, double sampleRate)
{
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
    processor.pressRecord();

    auto& store = processor.capture;
    const int n = song.getNumSamples();
    juce::AudioBuffer<float> block (2, blockSize);

    for (int start = 0; start < n; start += blockSize)
    {
        const int count = std::min (blockSize, n - start);
        const auto needed = store.getFramesWritten() + (uint64_t) count;
        while (store.getChunksAllocated() * (uint64_t) store.getChunkFrames() < needed)
        {
            if (store.getChunksAllocated() >= (uint64_t) store.getMaxChunks())
                return false;
            juce::Thread::sleep (1);
        }

        block.setSize (2, count, false, false, true);
        block.copyFrom (0, 0, song, 0, start, count);
        block.copyFrom (1, 0, song, 1, start, count);
        processSlice (processor, block);
    }
    return true;
}

MasterResult OfflineMastering::solve (ZIDevevoVodidavad& processor, const std::function<void (float)>& onProgress, SolveMemo* memo)
{
    if (processor.mode.load() != Recording || ! processor.capture.hasEnoughToSolve())
        return {};

    // Solving keeps the worker from topping up the store the solve reads; no solve is
    // requested of it, so it starts none of its own.
    processor.mode.store (Solving);
    const auto goals = processor.readGoals();
    const std::atomic<bool> neverStop { false };
    MasterResult result;
    const SolveProgress progress = [&onProgress] (double fraction)
    {
        if (onProgress)
            onProgress ((float) fraction);
    };
    if (memo != nullptr)
        ::solve (result, processor.capture, goals, neverStop, progress, processor.worker.solveTuning(), *memo);
    else
        ::solve (result, processor.capture, goals, neverStop, progress, processor.worker.solveTuning());

    if (! result.valid)
    {
        processor.mode.store (Recording);
        return {};
    }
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
    const int total = n + latency;
    juce::AudioBuffer<float> master (2, n);
    juce::AudioBuffer<float> block (2, blockSize);

    for (int start = 0; start < total; start += blockSize)
    {
        const int count = std::min (blockSize, total - start);
        block.setSize (2, count, false, false, true);
        block.clear();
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
        const int last = std::min (count, n + latency - start);
        for (int ch = 0; ch < 2; ++ch)
            if (last > first)
                master.copyFrom (ch, start + first - latency, block, ch, first, last - first);
    }

    processor.setNonRealtime (false);
    return master;
}
