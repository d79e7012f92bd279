/*
 * Runs the reference loader on real files written to a temporary folder and checks what it
 * publishes: status, name, song profile and the audio kept at the host rate. Most files hold the
 * same 997 Hz tone, so loudness, peak, length and frequency can be worked out beforehand. The
 * fixture prepares the processor before any load, since a load captures the host rate, and stops
 * the worker's clock so that requested solves stay pending. Further tests cover files that must be
 * refused, a load replaced by another, a file deleted during its load, and the release of old
 * audio.
 */
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

namespace
{
constexpr double hostRate = 48000.0;
constexpr double toneHz = 997.0;
// A peak of 0.25 is about -12.04 dBFS, and about 8192 once scaled to 16 bits.
constexpr float toneAmplitude = 0.25f;
// BS.1770: a 997 Hz sine in both channels reads its peak level in dBFS as LUFS (K-weighting is ~0 dB there).
const double toneLufs = 20.0 * std::log10 (toneAmplitude);

using Generator = std::function<float (int channel, int64_t frame, double rate)>;

// The phase comes from the absolute frame number, so the tone runs on unbroken across the blocks
// in which a file is written. The channel is ignored, which makes left and right identical.
float tone (int, int64_t frame, double rate)
{
    return toneAmplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * toneHz * (double) frame / rate);
}

float silence (int, int64_t, double) { return 0.0f; }

juce::File tempFolder()
{
    // Built on the first call and shared by the whole run; the random part of the name keeps runs
    // at the same time apart.
    static const juce::File folder = [] {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("zem-reference-test-" + juce::String (juce::Random().nextInt64()));
        f.createDirectory();
        return f;
    }();
    return folder;
}

struct TempFolderCleanup : ::testing::Environment
{
    void TearDown() override { tempFolder().deleteRecursively(); }
};
// GoogleTest takes ownership of the environment and calls its TearDown after all tests, so files
// shared between tests live until then.
[[maybe_unused]] auto* const tempFolderCleanup = ::testing::AddGlobalTestEnvironment (new TempFolderCleanup);

/** Writes `seconds` of `generate` to `name` in the temp folder with JUCE's own writer. */
juce::File writeAudio (const juce::String& name, juce::AudioFormat& format, double rate, int channels, int bits,
                       double seconds, const Generator& generate = tone,
                       const juce::StringPairArray& metadata = {})
{
    const auto file = tempFolder().getChildFile (name);
    // JUCE opens an existing file for appending, so an old one has to go first.
    file.deleteFile();
    auto out = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (out.get(), rate, (unsigned int) channels, bits, metadata, 0));
    if (writer == nullptr)
        return {};
    // A successfully created writer owns the stream and deletes it, so the unique_ptr must let go.
    // On the failure path above, the stream still belongs to out and is freed there.
    out.release();

    const auto total = (int64_t) std::llround (seconds * rate);
    juce::AudioBuffer<float> block (channels, 65536);
    for (int64_t start = 0; start < total; start += block.getNumSamples())
    {
        // The last block may be shorter: 5 s at 48 kHz are 240000 frames, written as three blocks
        // of 65536 and one of 43392.
        const int n = (int) std::min<int64_t> (block.getNumSamples(), total - start);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample (ch, i, generate (ch, start + i, rate));
        writer->writeFromAudioSampleBuffer (block, 0, n);
    }
    // The writer is destroyed on return, which completes the file's header before the caller can
    // open the file.
    return file;
}

juce::File writeWav (const juce::String& name, double rate, int channels, int bits, double seconds,
                     const Generator& generate = tone)
{
    juce::WavAudioFormat wav;
    return writeAudio (name, wav, rate, channels, bits, seconds, generate);
}

juce::File writeText (const juce::String& name, const juce::String& text)
{
    const auto file = tempFolder().getChildFile (name);
    file.replaceWithText (text);
    return file;
}

bool runTool (const juce::String& command)
{
    // A zero status means that the shell found the tool and the tool reported success; a tool that
    // is not installed gives false.
    return std::system (command.toRawUTF8()) == 0;
}

/** A 20-minute mono file at a low rate, made once: long enough to hold a load in progress. */
juce::File longFile()
{
    // Several tests share this one file, so a test that wants to change or delete it must work on
    // a copy.
    static const juce::File file = writeWav ("twenty-minutes.wav", 11025.0, 1, 16, 1200.0);
    return file;
}

struct ReferenceFixture : ::testing::Test
{
    ZIDevevoVodidavad processor;

    ReferenceFixture()
    {
        processor.prepareToPlay (hostRate, 512); // the host rate a load captures
        // With the clock fixed at 0, a solve requested after a load is due at 250 and stays
        // pending, so tests can inspect it.
        processor.worker.clock = [] { return 0u; }; // requested solves never fall due
    }

    SongAnalysis profile()
    {
        return processor.reference.profile();
    }

    juce::String name()
    {
        return processor.reference.identity().name;
    }
};

//==============================================================================
struct FormatCase
{
    const char* name;
    // Called only when its case is reached, so each file is written right before it is loaded.
    std::function<juce::File()> make;
    double seconds;
    double fileRate;
    double lufsTolerance;
    // Counted in frames at the file's own rate. It leaves room for the padding that a lossy
    // encoder adds, and the checks convert it to seconds or to host frames.
    int64_t frameTolerance;
};

TEST_F (ReferenceFixture, ReadableFormatsLoadAndMeasureTheSong)
{
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    const FormatCase cases[] = {
        { "WAV 16-bit, exactly 5.0 s", [&] { return writeWav ("five.wav", hostRate, 2, 16, 5.0); }, 5.0, hostRate, 0.05, 0 },
        { "BWF", [&] {
              // The metadata adds the broadcast chunk, so the loader meets a WAV with more in it
              // than format and samples.
              auto metadata = juce::WavAudioFormat::createBWAVMetadata ("reference", "zem", "ref", juce::Time::getCurrentTime(), 0, {});
              return writeAudio ("broadcast.bwf", wav, hostRate, 2, 24, 6.0, tone, metadata);
          }, 6.0, hostRate, 0.05, 0 },
        { "AIFF 24-bit", [&] { return writeAudio ("song.aiff", aiff, hostRate, 2, 24, 6.0); }, 6.0, hostRate, 0.05, 0 },
        { "FLAC", [&] { return writeAudio ("song.flac", flac, hostRate, 2, 16, 6.0); }, 6.0, hostRate, 0.05, 0 },
        { "Ogg Vorbis", [&] { return writeAudio ("song.ogg", ogg, hostRate, 2, 16, 6.0); }, 6.0, hostRate, 0.3, 0 },
        { "WAV 8-bit", [&] { return writeWav ("eight-bit.wav", hostRate, 2, 8, 6.0); }, 6.0, hostRate, 0.1, 0 },
        { "WAV 192 kHz", [&] { return writeWav ("high-rate.wav", 192000.0, 2, 24, 6.0); }, 6.0, 192000.0, 0.05, 0 },
        { "MP3", [&] {
              const auto source = writeWav ("for-mp3.wav", 44100.0, 2, 16, 6.0);
              const auto mp3 = tempFolder().getChildFile ("song.mp3");
              if (! runTool ("lame --quiet -b 192 '" + source.getFullPathName() + "' '" + mp3.getFullPathName() + "'"))
                  return juce::File();
              return mp3;
          }, 6.0, 44100.0, 0.3, 4096 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = c.make();
        if (file == juce::File())
        {
            ADD_FAILURE() << "could not make the file (MP3 needs the lame encoder)";
            continue;
        }

        ASSERT_TRUE (processor.loadReferenceAndWait (file));
        EXPECT_EQ (processor.reference.status(), ReferencePlayer::loaded);
        EXPECT_EQ (name(), file.getFileName());

        const auto p = profile();
        EXPECT_TRUE (p.valid);
        EXPECT_NEAR (p.lufs, toneLufs, c.lufsTolerance);
        // For MP3 the 4096 frames at 44.1 kHz allow about 0.093 s on top of the fixed 0.01 s.
        EXPECT_NEAR (p.secs, c.seconds, c.frameTolerance / c.fileRate + 0.01);

        ASSERT_NE (processor.reference.getAudio(), nullptr);
        // The reference relies on the player still holding this audio, so it must not be used
        // after the next load or eject.
        const auto& audio = *processor.reference.getAudio();
        const auto fileFrames = (int64_t) std::llround (c.seconds * c.fileRate);
        // The length scales with the two rates: 6 s at 192 kHz are 1152000 frames in the file and
        // 288000 at the host rate.
        EXPECT_NEAR ((double) audio.frames, (double) (fileFrames * (int64_t) hostRate / (int64_t) c.fileRate),
                     (double) c.frameTolerance * hostRate / c.fileRate);
        // Samples are interleaved, left then right, so frame n sits at 2n and 2n + 1.
        EXPECT_EQ (audio.samples.size(), 2 * audio.frames);
        EXPECT_DOUBLE_EQ (audio.lufs, p.lufs);
        EXPECT_TRUE (processor.reference.hasAudio());

        // Full scale 1.0: the tone's peak lands at 0.25 * 32767 whatever the file's sample format.
        int peak = 0;
        // Only the middle half is searched, which keeps codec and resampler effects at the two
        // ends out of the peak.
        for (size_t i = audio.samples.size() / 4; i < audio.samples.size() * 3 / 4; ++i)
            peak = std::max (peak, std::abs ((int) audio.samples[i]));
        // Derived from the loudness tolerance: the cases at 0.3, Ogg Vorbis and MP3, get 10 % of
        // room for the peak and the others 4 %. Raising a lossless case above 0.2 would loosen its
        // peak check too.
        const bool lossy = c.lufsTolerance > 0.2;
        EXPECT_NEAR (peak, toneAmplitude * 32767.0f, (lossy ? 0.1 : 0.04) * toneAmplitude * 32767.0f);
    }
}

TEST_F (ReferenceFixture, FileAtAnotherRateIsMeasuredAtItsRateAndKeptAtTheHostRate)
{
    ASSERT_TRUE (processor.loadReferenceAndWait (writeWav ("cd-rate.wav", 44100.0, 2, 16, 6.0)));
    EXPECT_NEAR (profile().secs, 6.0, 0.011);

    const auto& audio = *processor.reference.getAudio();
    // The LL suffix forces 64-bit arithmetic, because 264600 * 48000 does not fit in 32 bits. The
    // result is 288000 frames.
    EXPECT_EQ (audio.frames, (uint64_t) (6 * 44100 * 48000LL / 44100));

    // The tone must still be 997 Hz at the host rate: count rising zero crossings over four seconds.
    int crossings = 0;
    // Starts one second in and stops one second before the end. Audio kept without conversion
    // would read about 1085 Hz here, far outside the 1 Hz tolerance.
    const int64_t first = 48000, last = 5 * 48000;
    for (int64_t n = first; n < last; ++n)
        if (audio.samples[(size_t) (2 * n)] < 0 && audio.samples[(size_t) (2 * n + 2)] >= 0)
            ++crossings;
    EXPECT_NEAR (crossings / 4.0, toneHz, 1.0);
}

TEST_F (ReferenceFixture, MonoFileGivesIdenticalChannelsAndNoWidth)
{
    ASSERT_TRUE (processor.loadReferenceAndWait (writeWav ("mono.wav", hostRate, 1, 16, 6.0)));
    EXPECT_NEAR (profile().width, 0.0, 1e-9);
    EXPECT_NEAR (profile().lufs, toneLufs, 0.05); // both channels carry the song

    const auto& audio = *processor.reference.getAudio();
    // Differences are counted and checked once, so a mismatch gives one failure instead of one per
    // frame.
    size_t differing = 0;
    for (size_t n = 0; n < audio.frames; ++n)
        differing += audio.samples[2 * n] != audio.samples[2 * n + 1] ? 1 : 0;
    EXPECT_EQ (differing, 0u);
}

TEST_F (ReferenceFixture, NonFiniteSamplesCountAsSilence)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // At 44.1 kHz the audio goes through the resampler's filter, which would smear a NaN over the rest.
    const auto file = writeWav ("float-with-nan.wav", 44100.0, 2, 32, 6.0, [nan, inf] (int ch, int64_t n, double rate) {
        if (n % 1000 == 7)
            return (float) (ch == 0 ? nan : inf);
        return tone (ch, n, rate);
    });

    ASSERT_TRUE (processor.loadReferenceAndWait (file));
    const auto p = profile();
    EXPECT_NEAR (p.lufs, toneLufs, 0.05);
    for (double value : { p.crest, p.lra, p.pump, p.width, p.asym, p.loudRms, p.pkSpread })
        EXPECT_TRUE (std::isfinite (value));

    // The tone is still there at the end of the kept audio (its RMS is the amplitude over root 2).
    const auto& audio = *processor.reference.getAudio();
    double sum = 0.0;
    // Two channels times two seconds at 48 kHz. The expected RMS is about 5792, with about 246 of
    // tolerance.
    const size_t count = 2 * 2 * 48000;
    for (size_t i = audio.samples.size() - count; i < audio.samples.size(); ++i)
        sum += (double) audio.samples[i] * audio.samples[i];
    EXPECT_NEAR (std::sqrt (sum / count), toneAmplitude * 32767.0 / std::sqrt (2.0), 0.03 * toneAmplitude * 32767.0);
}

TEST_F (ReferenceFixture, TwentyMinuteFileIsAnalysedForFifteenAndKeptForTen)
{
    processor.prepareToPlay (11025.0, 512); // keeps the kept audio small; file and host share the rate
    ASSERT_TRUE (processor.loadReferenceAndWait (longFile()));
    // The two limits differ: the profile covers 900 s, while the audio kept for playback ends at
    // 600 s, which is 6615000 frames at this rate.
    EXPECT_NEAR (profile().secs, 900.0, 0.01);
    EXPECT_EQ (processor.reference.getAudio()->frames, (uint64_t) (600 * 11025));
}

//==============================================================================
struct BadFileCase
{
    const char* name;
    std::function<juce::File()> make;
    bool mayLoad; // a file cut short may still hold enough audio
};

TEST_F (ReferenceFixture, BadFilesFailAndKeepThePreviousReference)
{
    const auto good = writeWav ("good.wav", hostRate, 2, 16, 6.0);
    ASSERT_TRUE (processor.loadReferenceAndWait (good));
    // Holding the pointer lets the loop check that a failed load leaves the very same audio object
    // in place, not merely an equal one.
    const auto previousAudio = processor.reference.getAudio();
    const auto previousLufs = profile().lufs;

    // Each case isolates one reason to refuse a file. The low-rate files last at least 6 s, for
    // instance, so their length cannot be the cause, and 4.9 s sits just under the 5.0 s that
    // loads in the formats test.
    const BadFileCase cases[] = {
        { "missing", [] { return tempFolder().getChildFile ("no-such-file.wav"); }, false },
        { "empty", [] { return writeText ("empty.wav", {}); }, false },
        { "text named .wav", [] { return writeText ("text.wav", "RIFF? no, just words about a song\n"); }, false },
        { "WAV named .flac", [] {
              const auto f = tempFolder().getChildFile ("wrong-extension.flac");
              // The content stays a valid WAV and only the name claims FLAC, yet the load has to
              // fail.
              writeWav ("wrong-extension.wav", hostRate, 2, 16, 6.0).moveFileTo (f);
              return f;
          }, false },
        { "CAF", [] {
              const auto caf = tempFolder().getChildFile ("song.caf");
              runTool ("sox -n -r 48000 -c 2 '" + caf.getFullPathName() + "' synth 6 sine 997 vol 0.25");
              return caf;
          }, false },
        { "m4a", [] { return writeText ("song.m4a", "....ftypM4A not really"); }, false },
        { "4.9 s", [] { return writeWav ("short.wav", hostRate, 2, 16, 4.9); }, false },
        { "5.1", [] { return writeWav ("surround.wav", hostRate, 6, 16, 6.0); }, false },
        { "silent", [] { return writeWav ("silent.wav", hostRate, 2, 16, 6.0, silence); }, false },
        // Headers claiming rates below the songs' range: the meter's weighting lay above Nyquist there.
        { "at 1000 Hz", [] { return writeWav ("at-1000.wav", 1000.0, 2, 16, 60.0); }, false },
        { "at 2000 Hz", [] { return writeWav ("at-2000.wav", 2000.0, 2, 16, 30.0); }, false },
        { "at 3000 Hz", [] { return writeWav ("at-3000.wav", 3000.0, 2, 16, 20.0); }, false },
        { "at 7999 Hz", [] { return writeWav ("at-7999.wav", 7999.0, 2, 16, 6.0); }, false },
        { "truncated mid-stream", [] {
              // Keep this case last: if it loads, good is loaded again and may be published as a
              // new audio object, while previousAudio still points at the first.
              const auto f = writeWav ("truncated.wav", hostRate, 2, 16, 8.0);
              juce::MemoryBlock bytes;
              f.loadFileAsData (bytes);
              // Two fifths of the bytes leave about 3.2 s of audio under a header that still
              // announces 8 s.
              f.replaceWithData (bytes.getData(), bytes.getSize() * 2 / 5);
              return f;
          }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = c.make();
        // The clock starts after the file is made, so only the load counts towards the ten
        // seconds.
        const auto started = std::chrono::steady_clock::now();
        const bool loaded = processor.loadReferenceAndWait (file);
        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (10));

        if (loaded && c.mayLoad)
        {
            EXPECT_EQ (name(), file.getFileName());
            ASSERT_TRUE (processor.loadReferenceAndWait (good));
            continue;
        }

        EXPECT_FALSE (loaded);
        // The status reports the failed attempt, while name, profile and audio still belong to the
        // last good file.
        EXPECT_EQ (processor.reference.status(), ReferencePlayer::failed);
        EXPECT_EQ (name(), good.getFileName());
        EXPECT_DOUBLE_EQ (profile().lufs, previousLufs);
        EXPECT_EQ (processor.reference.getAudio(), previousAudio);
        EXPECT_TRUE (processor.reference.hasAudio());
    }
}

TEST_F (ReferenceFixture, SecondLoadWhileTheFirstRunsPublishesOnlyTheSecond)
{
    // Both files are made before the first load starts, so that writing them takes no time from
    // the load in progress.
    const auto second = writeWav ("second.wav", hostRate, 2, 16, 7.0);
    const auto longOne = longFile();

    processor.loadReference (longOne);
    juce::Thread::sleep (50);
    EXPECT_EQ (processor.reference.status(), ReferencePlayer::loading);

    const auto started = std::chrono::steady_clock::now();
    processor.loadReference (second); // cancels and joins the first
    // Measured before waitForLoad, so it covers stopping the first load but not finishing the
    // second.
    const auto joinTime = std::chrono::steady_clock::now() - started;
    processor.reference.waitForLoad();

    EXPECT_LT (joinTime, std::chrono::milliseconds (500)); // the first noticed the cancel within a block
    EXPECT_EQ (processor.reference.status(), ReferencePlayer::loaded);
    EXPECT_EQ (name(), "second.wav");
    EXPECT_NEAR (profile().secs, 7.0, 0.01);
    EXPECT_EQ (processor.reference.getAudio()->frames, (uint64_t) (7 * 48000));
}

TEST_F (ReferenceFixture, FileVanishingBetweenTheTwoPassesFailsWithoutPublishing)
{
    const auto copy = tempFolder().getChildFile ("vanishing.wav");
    // The deletion below hits this copy and leaves the shared file for other tests.
    ASSERT_TRUE (longFile().copyFileTo (copy));

    processor.prepareToPlay (11025.0, 512);
    processor.loadReference (copy);
    juce::Thread::sleep (100); // the first reader is open; the analysis pass takes far longer
    // If the load had already ended, deleting the file would prove nothing, so the test stops here
    // in that case.
    ASSERT_EQ (processor.reference.status(), ReferencePlayer::loading);
    ASSERT_TRUE (copy.deleteFile());
    processor.reference.waitForLoad();

    EXPECT_EQ (processor.reference.status(), ReferencePlayer::failed);
    // Nothing was loaded before, so after the failure there is no older reference to fall back on
    // and everything reads empty.
    EXPECT_FALSE (profile().valid);
    EXPECT_EQ (processor.reference.getAudio(), nullptr);
    EXPECT_FALSE (processor.reference.hasAudio());
}

TEST_F (ReferenceFixture, LoadInMasteredReSolvesAndEjectForgetsEverything)
{
    processor.mode.store (Mastered);
    processor.parameters.getParameter ("refon")->setValueNotifyingHost (1.0f);
    // Switching refon on while mastered can itself request a solve; clearing it makes sure that
    // the request seen below comes from the load.
    processor.worker.cancelRequest();

    ASSERT_TRUE (processor.loadReferenceAndWait (writeWav ("matched.wav", hostRate, 2, 16, 6.0)));
    EXPECT_TRUE (processor.worker.isSolveRequested());
    EXPECT_EQ (processor.worker.dueTime(), 250);

    // A weak pointer watches the audio without keeping it alive; a shared one would prevent the
    // release that is tested below.
    const std::weak_ptr<const ReferencePlayer::Audio> audio = processor.reference.getAudio();
    processor.reference.setListening (true);
    // Clears the load's request, so the final check can only see the one made by the eject.
    processor.worker.cancelRequest();
    processor.ejectReference();

    EXPECT_TRUE (audio.expired()); // freed by the eject itself, not left to the audio thread
    EXPECT_EQ (processor.reference.status(), ReferencePlayer::none);
    EXPECT_FALSE (processor.reference.hasAudio());
    EXPECT_FALSE (processor.reference.isListening());
    EXPECT_TRUE (name().isEmpty());
    const auto p = profile();
    EXPECT_FALSE (p.valid);
    // An empty profile reports -200 for its levels instead of 0, which would read as full scale.
    EXPECT_DOUBLE_EQ (p.lufs, -200.0);
    EXPECT_DOUBLE_EQ (p.loudRms, -200.0);
    EXPECT_FALSE (p.hasSpec);
    EXPECT_TRUE (processor.worker.isSolveRequested());
}

TEST_F (ReferenceFixture, ReplacedAudioIsFreedByTheLoader)
{
    ASSERT_TRUE (processor.loadReferenceAndWait (writeWav ("one.wav", hostRate, 2, 16, 6.0)));
    const std::weak_ptr<const ReferencePlayer::Audio> first = processor.reference.getAudio();
    ASSERT_TRUE (processor.loadReferenceAndWait (writeWav ("two.wav", hostRate, 2, 16, 6.0)));
    // Checked right after the load returns, so by then neither the player nor anything else may
    // still hold the first song's audio.
    EXPECT_TRUE (first.expired());
}
} // namespace
