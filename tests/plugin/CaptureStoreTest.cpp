/*
 * The capture store is tested first on its own and then inside the processor that owns it. The
 * direct tests cover the 16-bit sample format, growth by chunks up to the full length, reads over
 * chunk borders and the hand-over to a new recording. The caller has to keep an order: reset with
 * a rate first, then topUp to stay ahead of write, and performPendingRewind after
 * requestNewRecording before more samples go in. The processor tests change the rate around a
 * recording and check when the store is kept, discarded or reset later.
 */
#include "analysis/CaptureStore.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST (CaptureStoreFormat, StoredValuesAndReadBack)
{
    const float unity = 32768.0f / 32767.0f;   // 8192 * 4 / 32767
    // Full scale of the format is 4.0, so 1.0 becomes 32767 / 4 = 8191.75, is stored as 8192 and
    // reads back slightly above 1. Input beyond the range clamps symmetrically: -5.0 gives -32767,
    // not -32768.
    const std::tuple<float, int16_t, float> cases[] = {
        { 1.0f, 8192, unity }, { 5.0f, 32767, 4.0f }, { -5.0f, -32767, -4.0f },
        { 0.0f, 0, 0.0f },     { -1.0f, -8192, -unity },
    };
    for (const auto& [input, stored, readBack] : cases)
    {
        EXPECT_EQ (CaptureStore::toStored (input), stored) << input;
        EXPECT_NEAR (CaptureStore::fromStored (stored), readBack, 1e-5f) << input;
    }
}

TEST (CaptureStore, ThirtyMinutesFillExactly180ChunksThenFull)
{
    CaptureStore store;
    store.reset (48000.0);
    // A chunk holds ten seconds, and reset already provides four of them before any topUp.
    EXPECT_EQ (store.getChunkFrames(), 480000);
    EXPECT_EQ (store.getChunksAllocated(), 4u);

    std::vector<float> block (48000, 0.25f);
    for (int second = 0; second < 1800; ++second)
    {
        if (store.needsTopUp())
            store.topUp (CaptureStore::chunksAheadOnTopUp);
        store.write (block.data(), block.data(), 48000);
    }
    store.topUp (CaptureStore::chunksAheadOnTopUp);
    // 1800 s in chunks of 10 s make 180, and 180 * 480000 = 86400000 frames. The last topUp asks
    // for more chunks but must not pass that limit.
    EXPECT_EQ (store.getChunksAllocated(), 180u);
    EXPECT_EQ (store.getFramesWritten(), 86400000u);
    EXPECT_FALSE (store.isFull());

    // Using the last frame does not make the store full. The first write that no longer fits does,
    // and it leaves the frame count as it was.
    store.write (block.data(), block.data(), 1);
    EXPECT_TRUE (store.isFull());
    EXPECT_EQ (store.getFramesWritten(), 86400000u);
}

TEST (CaptureStore, ReadsInsideAChunkAndAcrossABorder)
{
    CaptureStore store;
    store.reset (100.0);   // 1000-frame chunks keep the test small
    ASSERT_EQ (store.getChunkFrames(), 1000);

    std::vector<float> left (3500), right (3500);
    for (int i = 0; i < 3500; ++i)
    {
        // Building the input from stored steps makes the round trip lossless, so the reads below
        // can be compared exactly. The right channel is the left negated, which shows up swapped
        // channels.
        left[(size_t) i] = CaptureStore::fromStored ((int16_t) (i - 1700));
        right[(size_t) i] = CaptureStore::fromStored ((int16_t) (1700 - i));
    }
    store.write (left.data(), right.data(), 3500);
    ASSERT_EQ (store.getFramesWritten(), 3500u);

    // In order: inside the first chunk, across the border at 1000, one frame on each side of that
    // border, and all four chunks in one read.
    for (const auto& [start, count] : { std::pair<int, int> { 100, 500 }, { 900, 300 }, { 999, 2 }, { 0, 3500 } })
    {
        std::vector<float> l ((size_t) count), r ((size_t) count);
        store.read ((uint64_t) start, count, l.data(), r.data());
        for (int i = 0; i < count; ++i)
        {
            ASSERT_EQ (l[(size_t) i], left[(size_t) (start + i)]) << start;
            ASSERT_EQ (r[(size_t) i], right[(size_t) (start + i)]) << start;
        }
    }
}

TEST (CaptureStore, ANewRecordingReusesChunksAndWaitsForTheAudioThreadsRewind)
{
    CaptureStore store;
    store.reset (100.0);
    std::vector<float> block (1000, 0.5f);
    for (int i = 0; i < 6; ++i)
    {
        store.topUp (CaptureStore::chunksAheadOnTopUp);
        store.write (block.data(), block.data(), 1000);
    }
    const auto allocated = store.getChunksAllocated();

    store.requestNewRecording();
    EXPECT_EQ (store.getFramesWritten(), 0u);      // readers see an empty store at once
    // Until the rewind is done the store asks for no chunks, although its frame count already
    // reads zero.
    EXPECT_FALSE (store.needsTopUp());
    store.performPendingRewind();                  // the audio thread rewinds
    store.write (block.data(), block.data(), 1000);
    EXPECT_EQ (store.getFramesWritten(), 1000u);
    EXPECT_EQ (store.getChunksAllocated(), allocated);
}

TEST (CaptureStore, TopUpBeforeTheFirstResetAllocatesNothing)
{
    CaptureStore store;
    store.topUp (CaptureStore::chunksAheadOnTopUp);
    EXPECT_EQ (store.getChunksAllocated(), 0u);
    EXPECT_FALSE (store.needsTopUp());
    float x = 0.5f;
    store.write (&x, &x, 1);
    EXPECT_EQ (store.getFramesWritten(), 0u);
    EXPECT_TRUE (store.isFull());
}

TEST (CaptureStoreInProcessor, RateChangesKeepOrDiscardTheRecording)
{
    struct Case
    {
        double newRate;
        ProcessorMode mode;
        bool kept;
    };
    const Case cases[] = {
        { 48000.3, Idle, true },
        { 44100.0, Idle, false },
        { 44100.0, Solving, true },   // never under a solve: deferred
    };
    for (const auto& c : cases)
    {
        ZIDevevoVodidavad p;
        p.prepareToPlay (48000.0, 512);
        p.pressRecord();
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        for (int i = 0; i < 100; ++i)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int s = 0; s < 512; ++s)
                    block.setSample (ch, s, 0.1f * (float) std::sin (s * 0.1));
            p.processBlock (block, midi);
        }
        ASSERT_EQ (p.capture.getFramesWritten(), 51200u);
        p.mode = c.mode;
        p.prepareToPlay (c.newRate, 512);
        // The outcome is one comparison: a kept recording still has all 100 * 512 = 51200 frames,
        // a discarded one does not.
        EXPECT_EQ (p.capture.getFramesWritten() == 51200u, c.kept) << c.newRate << " " << c.mode;
    }
}

TEST (CaptureStoreInProcessor, ADeferredResetHappensBeforeTheNextRecording)
{
    ZIDevevoVodidavad p;
    p.prepareToPlay (48000.0, 512);
    p.pressRecord();
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    block.clear();
    block.setSample (0, 0, 0.5f);
    p.processBlock (block, midi);
    p.processBlock (block, midi);
    p.mode = Solving;
    p.prepareToPlay (44100.0, 512);
    // The rate change arrived during a solve, so the store still has the old rate and its
    // recording.
    EXPECT_EQ (p.capture.getSampleRate(), 48000.0);
    p.pressRecord();

    // REC returns at once; the worker resets the recording for the new rate. The rate changes
    // as the reset begins, so wait until the store takes samples again.
    for (int i = 0; i < 2000 && ! (p.capture.getSampleRate() == 44100.0 && p.worker.captureIsWritable()); ++i)
        juce::Thread::sleep (5);
    // The wait ends after 2000 sleeps of 5 ms, about ten seconds, so a reset that never comes
    // fails here instead of hanging the run.
    EXPECT_EQ (p.capture.getSampleRate(), 44100.0);
    EXPECT_EQ (p.capture.getChunkFrames(), 441000);
    block.clear();
    block.setSample (0, 0, 0.5f);
    p.processBlock (block, midi);
    // Just the new block counts; the frames recorded at 48 kHz are gone.
    EXPECT_EQ (p.capture.getFramesWritten(), 512u);
}
