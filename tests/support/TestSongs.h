/*
 * Synthesises a stereo drum, bass and pad mix sample by sample, with a beat every 0.5 s. The noise
 * seed is local and fixed, so equal arguments give equal audio, and the three kinds differ only in
 * gain and clipping.
 */
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

enum class TestMix
{
    dynamic,       // drums, bass and pad, quiet verse then loud chorus
    quiet,         // the same, 20 dB down
    loudClipped    // the same, driven into hard clipping at full scale
};

/** A generated stereo mix for end-to-end tests (deterministic). */
inline juce::AudioBuffer<float> makeTestMix (double rate, double seconds, TestMix kind)
{
    const int n = (int) std::lround (rate * seconds);
    juce::AudioBuffer<float> mix (2, n);
    const double twoPi = 6.283185307179586;
    const double beat = 0.5;
    uint32_t seed = 12345;
    // The unsigned product wraps at 32 bits; read as signed and divided by 2^31, it lies in [-1,
    // 1).
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (double) (int32_t) seed / 2147483648.0;
    };
    const double gain = kind == TestMix::quiet ? 0.1 : kind == TestMix::loudClipped ? 4.0 : 1.0;
    double hatLow = 0.0, hatState = 0.0;

    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        const double pos = std::fmod (t, beat);
        const int beatIndex = (int) (t / beat);
        // A 10 s mix turns loud at 4 s; the hat is added outside this factor and keeps its level.
        const double section = t < seconds * 0.4 ? 0.35 : 1.0;
        const double kick = std::sin (twoPi * (45.0 + 80.0 * std::exp (-pos * 30.0)) * pos) * std::exp (-pos * 8.0) * 0.5;
        // Draws noise on odd beats only, ahead of the hat's draw, so changing the order or
        // condition alters both sounds.
        const double snare = (beatIndex % 2 == 1) ? noise() * 0.3 * std::exp (-pos * 20.0) : 0.0;
        const double raw = noise();
        hatLow += (raw - hatLow) * 0.5;
        // The gap between a fast and a slower smoother keeps a band; it is taken before hatState
        // moves on.
        const double hatBand = hatLow - hatState;
        hatState += (hatLow - hatState) * 0.25;
        const double hat = hatBand * std::exp (-std::fmod (t, beat * 0.5) * 60.0) * 0.15;
        // Beats 0 to 7 play 55 Hz, 8 to 15 play 49 Hz, then it repeats.
        const double bassF = (beatIndex / 8) % 2 == 0 ? 55.0 : 49.0;
        const double bass = std::sin (twoPi * bassF * t) * 0.25 * (0.6 + 0.4 * std::exp (-pos * 5.0));
        const double padL = 0.05 * (std::sin (twoPi * 220.0 * t) + std::sin (twoPi * 277.2 * t + 1.0));
        const double padR = 0.05 * (std::sin (twoPi * 220.4 * t + 0.5) + std::sin (twoPi * 329.6 * t));
        double l = ((kick + snare + bass + padL) * section + hat) * gain;
        double r = ((kick + snare + bass + padR) * section + hat * 1.1) * gain;
        if (kind == TestMix::loudClipped)
        {
            l = std::clamp (l, -1.0, 1.0);
            r = std::clamp (r, -1.0, 1.0);
        }
        mix.setSample (0, i, (float) l);
        mix.setSample (1, i, (float) r);
    }
    return mix;
}
