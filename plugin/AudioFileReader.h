#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

/** Opens `file` with `formats` (registerBasicFormats) and corrects what the
    framework's decoders report wrongly: JUCE 7.0.5's MP3 reader counts
    MPEG-2 and 2.5 frames (sample rates below 32 kHz) as if they held 1152
    samples instead of 576, doubling the length with trailing silence.
    Returns null when the file cannot be decoded. */
std::unique_ptr<juce::AudioFormatReader> createAudioFileReader (juce::AudioFormatManager& formats,
                                                                const juce::File& file);

/** Writes stereo `audio` at `rate` to `file` as a WAV, 24-bit or 32-bit float, replacing any
    file there; false with `error` set when it cannot. */
bool writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, bool asFloat,
                   juce::String& error);
