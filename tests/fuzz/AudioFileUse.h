#pragma once

// Reading an audio file the way the product does, shared by the fuzzer and by the test that
// replays the committed inputs (AudioFileReaderTest).

#include "analysis/SongAnalyzer.h"
#include "plugin/AudioFileReader.h"
#include "plugin/FileAnalysis.h"

#include <algorithm>
#include <cstdint>

namespace audio_file_use
{
/** An input's first byte picks the file's extension, which chooses the decoder as it does for a
    user's file; the rest is the file. */
inline const char* const extensions[] = { ".wav", ".aiff", ".flac", ".ogg", ".mp3" };
constexpr size_t numExtensions = sizeof (extensions) / sizeof (extensions[0]);

/** Frames of decoded audio analysed: enough for every window of the analyses, few enough for
    the fuzzer's pace. */
constexpr int analysedFrames = 1 << 18;

/** The reference loader's first pass: two channels, 8192 frames at a time, from the start, into
    the song analysis at the file's rate once the rate is one a reference may have. */
inline void readLikeTheReferenceLoader (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto reader = createAudioFileReader (formats, file);
    if (reader == nullptr || reader->numChannels > 2 || ! (reader->sampleRate > 0.0))
        return;
    const bool analysed = whyFileRateIsRefused (file, reader->sampleRate).isEmpty();
    SongAnalyzer analyzer;
    if (analysed)
        analyzer.init (reader->sampleRate, true);
    constexpr int blockFrames = 8192;
    juce::AudioBuffer<float> block (2, blockFrames);
    for (juce::int64 position = 0; position < reader->lengthInSamples;)
    {
        const int n = (int) std::min<juce::int64> (blockFrames, reader->lengthInSamples - position);
        block.clear();
        reader->read (&block, 0, n, position, true, true);
        if (analysed && position < analysedFrames)
        {
            if (reader->numChannels == 1)
                block.copyFrom (1, 0, block, 0, 0, n);
            for (int ch = 0; ch < 2; ++ch)
                zeroNonFinite (block.getWritePointer (ch), n);
            analyzer.add (block.getReadPointer (0), block.getReadPointer (1), n);
        }
        position += n;
    }
    if (analysed)
        analyzer.finish();
}

/** `file` read whole as the command line reads it, its first seconds measured as `analyse`
    measures them, then read as the reference loader reads it. */
inline void useAsTheProductDoes (const juce::File& file)
{
    DecodedAudio decoded;
    juce::String error;
    if (decodeAudioFile (file, AcceptedLayouts::upTo5point1, decoded, error))
    {
        decoded.audio.setSize (decoded.audio.getNumChannels(), std::min (decoded.audio.getNumSamples(), analysedFrames), true);
        analyseDecodedAudio (decoded);
    }
    readLikeTheReferenceLoader (file);
}
} // namespace audio_file_use
