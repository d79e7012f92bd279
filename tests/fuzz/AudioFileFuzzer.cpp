// libFuzzer target for reading audio files the way the product does.
//
// The first byte of an input picks the file's extension, which chooses the decoder as it does for
// a user's file; the rest is the file. It is read whole as the command line reads it, and in the
// two-channel blocks of the reference loader, and what is decoded goes on, as far as a few seconds,
// into what follows each of them: the figures `analyse` reports, and the reference's song
// analysis. Nothing may crash, hang, or allocate for more audio than the bytes can hold. The
// seeds include headers that lie: rates of 0, 1, 100, 999, 4000 and 2^31 - 1 Hz, 0 and 65535
// channels, lengths near 2^32. An input that ever failed stays in the seed folder, and
// AudioFileReaderTest replays every seed in the plain build.

#include "AudioFileUse.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace
{
juce::File scratchFolder;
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
    using namespace audio_file_use;
    if (size < 1)
        return 0;

    const auto file = scratchFolder.getChildFile (juce::String ("input") + extensions[data[0] % numExtensions]);
    if (! file.replaceWithData (data + 1, size - 1))
        std::abort();

    useAsTheProductDoes (file);
    return 0;
}
