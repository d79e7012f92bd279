#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>

/** A host transport the test drives: playing from sample 0 unless told otherwise. */
struct TestPlayHead : juce::AudioPlayHead
{
    explicit TestPlayHead (double sampleRate) : rate (sampleRate) {}

    double rate;
    bool playing = true;
    int64_t samplePosition = 0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setTimeInSamples (samplePosition);
        info.setTimeInSeconds ((double) samplePosition / rate);
        return info;
    }
};

/** Plays `song` through `processor` (prepared at `rate`) in blocks of `blockSize` with the
    transport running from the start, and returns the output shifted back by the reported
    latency, so that it covers the whole song and lines up with it. */
inline juce::AudioBuffer<float> playThrough (juce::AudioProcessor& processor, const juce::AudioBuffer<float>& song, double rate,
                                             int blockSize)
{
    TestPlayHead head (rate);
    processor.setPlayHead (&head);

    const int n = song.getNumSamples();
    const int latency = processor.getLatencySamples();
    juce::AudioBuffer<float> output (2, n + latency);
    output.clear();
    for (int ch = 0; ch < 2; ++ch)
        output.copyFrom (ch, 0, song, ch, 0, n);

    juce::MidiBuffer midi;
    for (int start = 0; start < output.getNumSamples(); start += blockSize)
    {
        const int count = std::min (blockSize, output.getNumSamples() - start);
        juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), 2, start, count);
        head.samplePosition = start;
        processor.processBlock (block, midi);
    }
    processor.setPlayHead (nullptr);

    juce::AudioBuffer<float> aligned (2, n);
    for (int ch = 0; ch < 2; ++ch)
        aligned.copyFrom (ch, 0, output, ch, latency, n);
    return aligned;
}
