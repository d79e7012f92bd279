#pragma once

// A stretch of a real song as the plug-in would receive it: decoded by the plug-in's own reader,
// resampled to the host rate and faded in and out. Saved projects in tests/data were mastered
// from these excerpts, so every step here must stay exactly as it is: a change alters the audio
// those projects' figures belong to.

#include "plugin/AudioFileReader.h"
#include "support/TruePeakReference.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

namespace song_excerpt
{
/** Where scripts/install-deps.sh (package asc-music) puts the songs. */
inline juce::File songFile (const char* name)
{
    return juce::File ("/usr/share/games/asc/music").getChildFile (name);
}

constexpr int halfTaps = 32;            // input samples on each side of an output point
constexpr double cutoff = 0.9;          // pass band edge as a fraction of the lower Nyquist
constexpr double kaiserBeta = 9.0;
constexpr double fadeSeconds = 0.05;

/** Polyphase windowed sinc for a rational rate change up / down (reduced). Each phase's taps
    are normalised to unity gain at DC, so the excerpt keeps the song's level exactly. */
struct Resampler
{
    int64_t up = 1, down = 1;
    std::vector<double> taps; // taps[phase * 2 * halfTaps + j] weighs input i0 - halfTaps + 1 + j

    Resampler (int inRate, int outRate)
    {
        const int64_t g = std::gcd ((int64_t) inRate, (int64_t) outRate);
        up = outRate / g;
        down = inRate / g;
        // In input samples: an upsampler keeps the input's band, a downsampler narrows to the output's.
        const double band = cutoff * std::min (1.0, (double) outRate / inRate);
        const double pi = 3.14159265358979323846;
        const double windowNorm = truepeak_reference::besselI0 (kaiserBeta);
        taps.resize ((size_t) (up * 2 * halfTaps));
        for (int64_t phase = 0; phase < up; ++phase)
        {
            double* row = taps.data() + phase * 2 * halfTaps;
            double sum = 0.0;
            for (int j = 0; j < 2 * halfTaps; ++j)
            {
                // Distance from the output point (i0 + phase / up) to input sample i0 - halfTaps + 1 + j.
                const double x = (double) phase / (double) up + (double) (halfTaps - 1 - j);
                const double r = x / halfTaps;
                const double window = truepeak_reference::besselI0 (kaiserBeta * std::sqrt (std::max (0.0, 1.0 - r * r))) / windowNorm;
                const double sinc = x == 0.0 ? 1.0 : std::sin (pi * band * x) / (pi * band * x);
                row[j] = sinc * window;
                sum += row[j];
            }
            for (int j = 0; j < 2 * halfTaps; ++j)
                row[j] /= sum;
        }
    }

    /** Output sample m counted from input sample `first`; `in` must hold first + halfTaps past it. */
    float at (const float* in, int64_t first, int64_t m) const
    {
        const int64_t i0 = first + (m * down) / up;
        const double* row = taps.data() + ((m * down) % up) * 2 * halfTaps;
        const float* x = in + i0 - halfTaps + 1;
        double acc = 0.0;
        for (int j = 0; j < 2 * halfTaps; ++j)
            acc += row[j] * (double) x[j];
        return (float) acc;
    }
};
} // namespace song_excerpt

/** `seconds` of `song` from `startSeconds`, stereo at `outRate`, with 50-ms raised-cosine fades
    at both ends. Empty when the file cannot be decoded or is too short. */
inline juce::AudioBuffer<float> makeSongExcerpt (const juce::File& song, double startSeconds, double seconds,
                                                 int outRate = 48000)
{
    using namespace song_excerpt;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto reader = createAudioFileReader (formats, song);
    if (reader == nullptr || reader->numChannels < 1 || reader->sampleRate != std::floor (reader->sampleRate))
        return {};

    const int inRate = (int) reader->sampleRate;
    const Resampler resampler (inRate, outRate);
    const int64_t first = (int64_t) std::llround (startSeconds * inRate);
    const int64_t count = (int64_t) std::llround (seconds * outRate);
    if (first < halfTaps || count < 1)
        return {};
    const int64_t inputNeeded = first + ((count - 1) * resampler.down) / resampler.up + halfTaps + 1;
    if (inputNeeded > reader->lengthInSamples)
        return {};

    // Decoded from the file's start in one pass: an MP3 decoder seeking into the middle can
    // start a frame differently from one that played up to it.
    juce::AudioBuffer<float> decoded ((int) reader->numChannels, (int) inputNeeded);
    if (! reader->read (&decoded, 0, (int) inputNeeded, 0, true, reader->numChannels > 1))
        return {};

    juce::AudioBuffer<float> excerpt (2, (int) count);
    for (int ch = 0; ch < 2; ++ch)
    {
        const float* in = decoded.getReadPointer (std::min (ch, decoded.getNumChannels() - 1));
        float* out = excerpt.getWritePointer (ch);
        for (int64_t m = 0; m < count; ++m)
            out[m] = resampler.at (in, first, m);
    }

    const int fade = std::min ((int) std::lround (fadeSeconds * outRate), (int) count / 2);
    for (int i = 0; i < fade; ++i)
    {
        const float gain = (float) (0.5 - 0.5 * std::cos (3.14159265358979323846 * i / fade));
        for (int ch = 0; ch < 2; ++ch)
        {
            excerpt.getWritePointer (ch)[i] *= gain;
            excerpt.getWritePointer (ch)[count - 1 - i] *= gain;
        }
    }
    return excerpt;
}
