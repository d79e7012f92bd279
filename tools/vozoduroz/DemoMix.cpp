/*
 * Builds the demo song one sample at a time, with every voice computed from the time t. Drums and
 * bass follow the position within the beat, while bass and pad take their notes from the bar
 * number, which cycles through four. Only the noise generator and the two hat filter values carry
 * over from sample to sample, so the loop must run in order, and the same rate, length and seed
 * give the same mix.
 */
#include "DemoMix.h"

#include <cmath>

namespace
{
constexpr double twoPi = 6.283185307179586;

struct Noise
{
    uint32_t state;
    float next() noexcept
    {
        // Unsigned arithmetic wraps at 32 bits, which keeps the sequence going without overflow.
        state = state * 1664525u + 1013904223u;
        // Reading the state as signed and dividing by 2^31 puts the result between -1 and 1.
        return (float) ((int32_t) state) / 2147483648.0f;
    }
};
} // namespace

juce::AudioBuffer<float> makeDemoMix (double rate, double seconds, uint32_t seed)
{
    const int n = (int) (rate * seconds);
    juce::AudioBuffer<float> mix (2, n);
    mix.clear();
    float* left = mix.getWritePointer (0);
    float* right = mix.getWritePointer (1);
    Noise noise { seed };

    const double bpm = 120.0;
    const double beat = 60.0 / bpm;
    const double bassNotes[4] = { 55.0, 55.0, 43.65, 49.0 };      // A1 A1 F1 G1
    const double padChords[4][3] = { { 220.0, 261.63, 329.63 }, { 220.0, 261.63, 329.63 },
                                     { 174.61, 220.0, 261.63 }, { 196.0, 246.94, 293.66 } };
    double snareTone = 0.0, hatState = 0.0, hatLow = 0.0;

    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        const double beatPos = std::fmod (t, beat);
        const int beatIndex = (int) (t / beat);
        // Four beats to a bar, four bars to a cycle: at 5 s the beat index is 10, so this is bar 2
        // and the bass plays 43.65 Hz.
        const int bar = (beatIndex / 4) % 4;
        const double section = t < seconds * 0.3 ? 0.6 : 1.0;   // quieter intro

        // Kick on every beat: a falling sine with a fast decay.
        const double kickFreq = 45.0 + 90.0 * std::exp (-beatPos * 30.0);
        const double kick = std::sin (twoPi * kickFreq * beatPos) * std::exp (-beatPos * 9.0) * 0.55;

        // Snare on beats 2 and 4.
        double snare = 0.0;
        if (beatIndex % 2 == 1)
        {
            snareTone = std::sin (twoPi * 190.0 * beatPos) * 0.3;
            // Draws noise only on snare beats, so moving or adding a draw changes every later hat
            // and snare sample for a given seed.
            snare = (noise.next() * 0.35 + snareTone) * std::exp (-beatPos * 18.0);
        }

        // Closed hats on eighths: noise band-passed around 6 kHz, so nothing
        // crowds the top octave the way raw white noise would.
        const double eighth = std::fmod (t, beat * 0.5);
        const double raw = noise.next();
        // Two one-pole low-passes in series; the slower one's output is subtracted from the faster
        // one's, which removes the lows.
        hatLow += (raw - hatLow) * 0.55;
        const double hatBand = hatLow - hatState;
        hatState += (hatLow - hatState) * 0.25;
        const double hat = hatBand * std::exp (-eighth * 60.0) * 0.2;

        // Bass: saw-ish, following the bar.
        const double bassF = bassNotes[bar];
        const double phase = std::fmod (t * bassF, 1.0);
        const double bass = (std::sin (twoPi * phase) + 0.3 * std::sin (2 * twoPi * phase)) * 0.28
                          * (0.7 + 0.3 * std::exp (-beatPos * 4.0));

        // Pad: three detuned sines, spread in stereo.
        double padL = 0.0, padR = 0.0;
        for (int k = 0; k < 3; ++k)
        {
            const double f = padChords[bar][k];
            // Left is tuned 0.2% down and right 0.2% up, so 220 Hz becomes 219.56 and 220.44; k
            // and 2 * k shift the starting phases.
            padL += std::sin (twoPi * f * 0.998 * t + k) * 0.06;
            padR += std::sin (twoPi * f * 1.002 * t + 2 * k) * 0.06;
        }

        const double centre = (kick + snare + bass) * section;
        // Hats are left out of the section gain, so they keep their level through the quieter
        // intro, and they lean to the right.
        left[i] = (float) (centre + hat * 0.8 + padL * section);
        right[i] = (float) (centre + hat * 1.2 + padR * section);
    }

    return mix;
}
