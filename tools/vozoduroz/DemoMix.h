#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/** A generated stereo mix (drums, bass, pad) of `seconds` at `sampleRate`,
    peaking around -6 dBFS: material to master when no song is given. */
juce::AudioBuffer<float> makeDemoMix (double sampleRate, double seconds, uint32_t seed = 1);
