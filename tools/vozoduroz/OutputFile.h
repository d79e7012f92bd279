#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>

/** The formats a master is written in; the output file's extension chooses one. */
enum class OutputFormat
{
    wav,
    flac,
    aiff
};

/** Sample sizes: integer by default, float when asked for (WAV only). */
constexpr int integerSampleBits = 24, floatSampleBits = 32;

/** The extensions that choose a format, as the usage and the refusals list them. */
extern const char* const outputExtensions;

/** The format `file`'s extension (any case) chooses; nullopt for any other extension. */
std::optional<OutputFormat> outputFormatFor (const juce::File& file);

/** ".wav", ".flac" or ".aiff": the extension a file of `format` is named with when only its
    format is given. */
const char* formatExtension (OutputFormat format);

/** "WAV", "FLAC" or "AIFF". */
const char* formatName (OutputFormat format);

/** Only WAV takes 32-bit float: JUCE's FLAC writer stops at 24 bits and its AIFF writer
    writes integers only. */
bool takesFloat (OutputFormat format);

/** Why no file can be created at `file`, or an empty string when one can. Found by creating a
    file in its directory and deleting it again: permission bits alone mislead (root ignores
    them; a read-only mount does not show in them). */
juce::String whyNotWritable (const juce::File& file);

/** Writes stereo `audio` at `rate` to `file` in `format`: 24-bit integer samples, or 32-bit
    float when `asFloat` (WAV only). Replaces any file there. False with `error` set when it
    cannot; what was written so far stays, so callers write to a temporary file. */
bool writeAudioFile (const juce::File& file, OutputFormat format, const juce::AudioBuffer<float>& audio, double rate,
                     bool asFloat, juce::String& error);

/** As above, with `bitsPerSample` 16 or 24 (integer) or 32 (float, WAV only). */
bool writeAudioFile (const juce::File& file, OutputFormat format, const juce::AudioBuffer<float>& audio, double rate,
                     int bitsPerSample, juce::String& error);
