// libFuzzer target for reading audio files the way the product does.
//
// The first byte of an input picks the file's extension, which chooses the decoder as it does for
// a user's file; the rest is the file. It is read whole as the command line reads it, and in the
// two-channel blocks of the reference loader. Neither may crash, hang, or allocate for more
// audio than the bytes can hold.

#include "plugin/AudioFileReader.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace
{
const char* const extensions[] = { ".wav", ".aiff", ".flac", ".ogg", ".mp3" };
constexpr size_t numExtensions = sizeof (extensions) / sizeof (extensions[0]);

juce::File scratchFolder;

/** The reference loader's first pass: two channels, 8192 frames at a time, from the start. */
void readLikeTheReferenceLoader (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto reader = createAudioFileReader (formats, file);
    if (reader == nullptr || reader->numChannels > 2 || ! (reader->sampleRate > 0.0))
        return;
    constexpr int blockFrames = 8192;
    juce::AudioBuffer<float> block (2, blockFrames);
    for (juce::int64 position = 0; position < reader->lengthInSamples;)
    {
        const int n = (int) std::min<juce::int64> (blockFrames, reader->lengthInSamples - position);
        block.clear();
        reader->read (&block, 0, n, position, true, true);
        position += n;
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    scratchFolder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                        .getChildFile ("zem-audio-fuzz-" + juce::String ((int) getpid()));
    scratchFolder.createDirectory();
    std::atexit ([] { scratchFolder.deleteRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;

    const auto file = scratchFolder.getChildFile (juce::String ("input") + extensions[data[0] % numExtensions]);
    if (! file.replaceWithData (data + 1, size - 1))
        std::abort();

    DecodedAudio decoded;
    juce::String error;
    decodeAudioFile (file, AcceptedLayouts::upTo5point1, decoded, error);
    readLikeTheReferenceLoader (file);
    return 0;
}
