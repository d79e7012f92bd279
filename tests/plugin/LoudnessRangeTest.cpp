// The loudness range of real music, against libebur128: the figure the reference view,
// the command line and the saved analyses show must be the one every other meter shows.

#include "analysis/SongAnalyzer.h"
#include "plugin/AudioFileReader.h"

#include "support/SongExcerpt.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cstdio>
#include <cstdlib>

namespace
{
struct Ranges
{
    double ours = 0.0, reference = 0.0;
};

/** Both meters over the whole of `file`, decoded by the product's reader. */
bool measureRanges (const juce::File& file, Ranges& ranges)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto reader = createAudioFileReader (formats, file);
    // Both meters are fed exactly two channels, so files with more are refused, as are files that
    // cannot be opened.
    if (reader == nullptr || reader->numChannels < 1 || reader->numChannels > 2)
        return false;

    SongAnalyzer analyzer;
    analyzer.init (reader->sampleRate, false);
    ebur128_state* st = ebur128_init (2, (unsigned long) reader->sampleRate, EBUR128_MODE_LRA);

    constexpr int blockFrames = 8192;
    juce::AudioBuffer<float> block (2, blockFrames);
    std::vector<float> interleaved (2 * blockFrames);
    // Both meters get the same decoded blocks, so a difference in the result comes from the
    // metering and not from the decoding. The last block is shorter when the length is no multiple
    // of 8192.
    for (juce::int64 position = 0; position < reader->lengthInSamples; position += blockFrames)
    {
        const int n = (int) std::min<juce::int64> (blockFrames, reader->lengthInSamples - position);
        block.clear();
        reader->read (&block, 0, n, position, true, true);
        // A mono file is measured as two equal channels, in both meters alike.
        if (reader->numChannels == 1)
            block.copyFrom (1, 0, block, 0, 0, n);
        analyzer.add (block.getReadPointer (0), block.getReadPointer (1), n);
        for (int i = 0; i < n; ++i)
        {
            interleaved[2 * (size_t) i] = block.getSample (0, i);
            interleaved[2 * (size_t) i + 1] = block.getSample (1, i);
        }
        // libebur128 takes interleaved samples but counts in frames, so n is passed and not 2 * n.
        ebur128_add_frames_float (st, interleaved.data(), (size_t) n);
    }
    ranges.ours = analyzer.finish().lra;
    // The range has to be read before ebur128_destroy frees the state.
    ebur128_loudness_range (st, &ranges.reference);
    ebur128_destroy (&st);
    return true;
}
} // namespace

TEST (LoudnessRange, RealMusicAgreesWithLibebur128)
{
    juce::Array<juce::File> songs;
    // Only installed songs are added, so a partial installation still tests what is there.
    for (const char* name : { "frontiers.mp3", "machine_wars.mp3", "time_to_strike.mp3" })
        if (song_excerpt::songFile (name).existsAsFile())
            songs.add (song_excerpt::songFile (name));
    // More styles for local runs: every WAV in this folder.
    if (const char* folder = std::getenv ("ZEM_TEST_SONGS_DIR"))
        songs.addArray (juce::File (folder).findChildFiles (juce::File::findFiles, false, "*.wav"));
    // Without any song there is nothing to compare, and the test is reported as skipped, not as
    // passed.
    if (songs.isEmpty())
        GTEST_SKIP() << "no songs installed (scripts/install-deps.sh installs asc-music)";

    for (const auto& song : songs)
    {
        Ranges ranges;
        ASSERT_TRUE (measureRanges (song, ranges)) << song.getFileName();
        std::printf ("%-22s ours %6.2f LU, libebur128 %6.2f LU\n", song.getFileName().toRawUTF8(), ranges.ours,
                     ranges.reference);
        // The two meters may differ by up to 0.2 LU on each song.
        EXPECT_NEAR (ranges.ours, ranges.reference, 0.2) << song.getFileName();
    }
}
