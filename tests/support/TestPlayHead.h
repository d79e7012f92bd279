#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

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
