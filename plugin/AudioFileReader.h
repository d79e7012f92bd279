#pragma once

#include "analysis/SpeakerLayout.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <optional>

/** Opens `file` with `formats` (registerBasicFormats); the file's extension chooses the decoder
    (any case; .wave as .wav).
    Corrects what the framework's decoders get wrong:
    - JUCE 7.0.5's MP3 reader counts MPEG-2 and 2.5 frames (sample rates below 32 kHz) as if
      they held 1152 samples instead of 576, doubling the length with trailing silence;
    - a length its header claims is never trusted beyond what the file's bytes can hold: an
      uncompressed file's by its size, a compressed file's by the most its format packs into a
      byte, and once a decoder reading in order runs out of data, lengthInSamples shrinks to
      what it delivered and at most 2 x 65536 frames of silence after it (the lookahead allowed once
      when the file opens and once more at the read that ran dry);
    - files the framework would misread are refused: more than 64 channels, or uncompressed
      samples other than 8, 16, 24 or 32 bits.
    Returns null when the file cannot be decoded. */
std::unique_ptr<juce::AudioFormatReader> createAudioFileReader (juce::AudioFormatManager& formats,
                                                                const juce::File& file);

/** The speakers of the reader's channels in file order: a WAV file's channel mask when it names
    them, Ogg Vorbis's own order (L C R Ls Rs LFE), the standard order otherwise. nullopt for
    layouts other than mono, stereo, 5.0 and 5.1. */
std::optional<SpeakerLayout> speakerLayoutOf (juce::AudioFormatReader& reader);

/** The sample rates a song or a reference may have. A header outside them is damaged or a lie:
    the loudness weighting is defined for the audible band, and a length in frames
    of such a rate holds absurd durations. */
constexpr double lowestFileRateHz = 8000.0;
constexpr double highestFileRateHz = 768000.0;

/** Empty when `rate` lies within lowestFileRateHz .. highestFileRateHz, or else the one-line
    reason, naming `file`. */
juce::String whyFileRateIsRefused (const juce::File& file, double rate);

/** A whole file decoded: float audio of every channel, non-finite samples replaced by 0. */
struct DecodedAudio
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
    SpeakerLayout layout;
};

/** The layouts a reader of whole files takes: the mastering chain works on mono and stereo, and
    never on two channels of more; measuring also takes 5.0 and 5.1. */
enum class AcceptedLayouts
{
    monoOrStereo,
    upTo5point1
};

/** Reads the whole of `file` (see createAudioFileReader), every channel, in blocks. Memory follows
    the frames the decoder delivers, not the length a header claims. False with `error` set when
    the file is missing, cannot be decoded, holds no audio, has a sample rate refused by
    whyFileRateIsRefused or a layout not `accepted`, holds no finite sample but non-finite ones,
    lasts more than two hours or does not fit in memory. */
bool decodeAudioFile (const juce::File& file, AcceptedLayouts accepted, DecodedAudio& out, juce::String& error);

/** Writes `audio` at `rate` to `file` in `format` (named `formatName` in errors) with
    `bitsPerSample` and the format's `quality` index, replacing any file there; false with
    `error` set when it cannot. What was written so far stays: write to a temporary file. */
bool writeAudioFile (const juce::File& file, juce::AudioFormat& format, const char* formatName,
                     const juce::AudioBuffer<float>& audio, double rate, int bitsPerSample, int quality,
                     juce::String& error);

/** Writes stereo `audio` at `rate` to `file` as a WAV, 24-bit or 32-bit float, replacing any
    file there; false with `error` set when it cannot. */
bool writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, bool asFloat,
                   juce::String& error);
