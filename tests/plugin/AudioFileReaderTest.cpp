#include "plugin/AudioFileReader.h"
#include "plugin/FileAnalysis.h"

#include "fuzz/AudioFileUse.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
/** Writes six seconds of a tone at `rate` as WAV and encodes it with lame. */
juce::File makeMp3 (const juce::File& folder, double rate)
{
    const auto wav = folder.getChildFile ("tone" + juce::String ((int) rate) + ".wav");
    const auto mp3 = wav.withFileExtension ("mp3");
    {
        juce::AudioBuffer<float> tone (2, (int) (6.0 * rate));
        for (int i = 0; i < tone.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                tone.setSample (ch, i, 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / rate));
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::FileOutputStream (wav), rate, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples());
    }
    // lame would otherwise pick its own output rate for the bit rate.
    const juce::String bitrate = rate >= 32000.0 ? "128" : "32";
    const auto command = "lame --quiet -b " + bitrate + " --resample " + juce::String (rate / 1000.0) + " '"
                       + wav.getFullPathName() + "' '" + mp3.getFullPathName() + "'";
    return std::system (command.toRawUTF8()) == 0 ? mp3 : juce::File();
}
} // namespace

TEST (AudioFileReader, Mp3LengthIsRightForEveryMpegVersion)
{
    juce::TemporaryFile folderFile;
    const auto folder = folderFile.getFile();
    ASSERT_TRUE (folder.createDirectory());

    // MPEG-1 (32, 44.1, 48 kHz), MPEG-2 (16, 22.05, 24 kHz) and MPEG-2.5 (8, 11.025 kHz).
    for (double rate : { 48000.0, 44100.0, 24000.0, 22050.0, 11025.0 })
    {
        const auto mp3 = makeMp3 (folder, rate);
        ASSERT_TRUE (mp3.existsAsFile()) << "the test needs the lame encoder";

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        auto reader = createAudioFileReader (formats, mp3);
        ASSERT_NE (reader, nullptr) << rate;
        EXPECT_EQ (reader->sampleRate, rate);
        // Encoder delay and padding add a few frames of 1152 or 576 samples.
        EXPECT_NEAR ((double) reader->lengthInSamples / rate, 6.0, 0.2) << rate;
    }
    folder.deleteRecursively();
}

//==============================================================================
// Whole files as the command line reads them: every channel, in the file's own order.

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double rate = 48000.0;
constexpr double seconds = 10.0;

/** One channel of a test file: a sine at its peak level, faded in and out over 10 ms so its true
    peak is its amplitude, and the speaker the test means it for. */
struct Tone
{
    Speaker speaker;
    double hz, peakDb, phase = 0.0;
};

juce::AudioBuffer<float> render (const std::vector<Tone>& tones)
{
    const int n = (int) (seconds * rate), fade = (int) (0.01 * rate);
    juce::AudioBuffer<float> audio ((int) tones.size(), n);
    for (int c = 0; c < (int) tones.size(); ++c)
    {
        const auto& t = tones[(size_t) c];
        const double amplitude = std::pow (10.0, t.peakDb / 20.0);
        for (int i = 0; i < n; ++i)
        {
            const double edge = std::min (1.0, std::min (i, n - 1 - i) / (double) fade);
            const double ramp = 0.5 - 0.5 * std::cos (pi * edge);
            audio.setSample (c, i, (float) (ramp * amplitude * std::sin (2.0 * pi * t.hz * i / rate + t.phase)));
        }
    }
    return audio;
}

/** Written with JUCE's WAV writer as 32-bit float: a named layout gets its channel mask, a
    discrete one a plain header with none. */
juce::File writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, const juce::AudioChannelSet& layout)
{
    file.deleteFile();
    auto out = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (out.get(), rate, layout, 32, {}, 0));
    if (writer == nullptr)
        return {};
    out.release();
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return file;
}

/** ffmpeg's conversion, which maps the WAV's speakers to the target format's own channel order. */
juce::File convert (const juce::File& wav, const juce::String& extension, const juce::String& codecOptions)
{
    const auto target = wav.withFileExtension (extension);
    const auto command = "ffmpeg -v error -y -i '" + wav.getFullPathName() + "' " + codecOptions + " '" + target.getFullPathName() + "'";
    return std::system (command.toRawUTF8()) == 0 ? target : juce::File();
}

struct Ebur128Levels
{
    double lufs, truePeakDb;
};

/** libebur128 told each channel's speaker by the test itself. */
Ebur128Levels measureByLibebur128 (const juce::AudioBuffer<float>& audio, const std::vector<Tone>& tones)
{
    const int channels = audio.getNumChannels(), n = audio.getNumSamples();
    ebur128_state* state = ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    for (int c = 0; c < channels; ++c)
    {
        const auto type = [] (Speaker s) {
            switch (s)
            {
                case Speaker::mono:          return EBUR128_DUAL_MONO;
                case Speaker::left:          return EBUR128_LEFT;
                case Speaker::right:         return EBUR128_RIGHT;
                case Speaker::centre:        return EBUR128_CENTER;
                case Speaker::lfe:           return EBUR128_UNUSED;
                case Speaker::leftSurround:  return EBUR128_LEFT_SURROUND;
                case Speaker::rightSurround: return EBUR128_RIGHT_SURROUND;
            }
            return EBUR128_UNUSED;
        }(tones[(size_t) c].speaker);
        ebur128_set_channel (state, (unsigned) c, type);
    }
    std::vector<float> interleaved ((size_t) channels * (size_t) n);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c)
            interleaved[(size_t) (i * channels + c)] = audio.getSample (c, i);
    ebur128_add_frames_float (state, interleaved.data(), (size_t) n);

    Ebur128Levels levels {};
    ebur128_loudness_global (state, &levels.lufs);
    double peak = 0.0;
    for (int c = 0; c < channels; ++c)
    {
        double p = 0.0;
        ebur128_true_peak (state, (unsigned) c, &p);
        peak = std::max (peak, p);
    }
    levels.truePeakDb = 20.0 * std::log10 (peak);
    ebur128_destroy (&state);
    return levels;
}

struct ScratchFolder
{
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("zem-file-test-" + juce::String (juce::Random().nextInt64()));
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
};

juce::AudioChannelSet named (std::initializer_list<juce::AudioChannelSet::ChannelType> types)
{
    juce::AudioChannelSet set;
    for (auto t : types)
        set.addChannel (t);
    return set;
}

using S = Speaker;
using T = juce::AudioChannelSet::ChannelType;

// The standard 5.0 check: 1 kHz in every channel, L and R at -28, C at -24, Ls and Rs at -30 dBFS.
const std::vector<Tone> standard50 = { { S::left, 1000, -28 }, { S::right, 1000, -28 }, { S::centre, 1000, -24 },
                                       { S::leftSurround, 1000, -30 }, { S::rightSurround, 1000, -30 } };
// 5.1 whose LFE would raise the loudness by about 3 LU if it counted, and whose true peak sits
// between the samples of the last channel (12 kHz at 45 degrees: samples 3 dB below it).
const std::vector<Tone> loud51 = { { S::left, 1000, -28 }, { S::right, 1000, -28 }, { S::centre, 1000, -24 },
                                   { S::lfe, 60, -20 }, { S::leftSurround, 1000, -30 },
                                   { S::rightSurround, 12000, -16, pi / 4 } };
} // namespace

TEST (WholeFile, LayoutsMeasureOverEveryChannelAsLibebur128Does)
{
    struct Case
    {
        const char* name;
        std::vector<Tone> tones;
        juce::AudioChannelSet writtenAs;
        juce::String extension, codecOptions; // empty: the WAV itself
        const char* layout;
        double lufsTolerance, truePeakTolerance;
        double knownLufs = std::nan ("");
    };
    const double lossy = 0.1; // Vorbis at high quality moves a tone's level by hundredths of a dB

    const Case cases[] = {
        { "mono", { { S::mono, 1000, -20 } }, juce::AudioChannelSet::mono(), {}, {}, "mono", 0.05, 0.05 },
        { "stereo", { { S::left, 1000, -20 }, { S::right, 3000, -26, 1.0 } }, juce::AudioChannelSet::stereo(), {}, {}, "stereo", 0.05, 0.05 },
        { "5.0 without a mask", standard50, juce::AudioChannelSet::discreteChannels (5), {}, {}, "5.0", 0.05, 0.05, -23.0 },
        { "5.0 with a mask", standard50, juce::AudioChannelSet::create5point0(), {}, {}, "5.0", 0.05, 0.05, -23.0 },
        { "5.0 with side surrounds", standard50, named ({ T::left, T::right, T::centre, T::leftSurroundSide, T::rightSurroundSide }),
          {}, {}, "5.0", 0.05, 0.05, -23.0 },
        { "5.1 without a mask", loud51, juce::AudioChannelSet::discreteChannels (6), {}, {}, "5.1", 0.05, 0.05 },
        { "5.1 with a mask", loud51, juce::AudioChannelSet::create5point1(), {}, {}, "5.1", 0.05, 0.05 },
        { "5.1 FLAC", loud51, juce::AudioChannelSet::create5point1(), "flac", "-c:a flac -sample_fmt s32", "5.1", 0.05, 0.05 },
        // Vorbis orders its channels L C R Ls Rs LFE.
        { "5.1 Ogg Vorbis", loud51, juce::AudioChannelSet::create5point1(), "ogg", "-c:a libvorbis -q:a 8", "5.1", lossy, 0.3 },
    };

    ScratchFolder scratch;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto audio = render (c.tones);
        auto file = writeWav (scratch.folder.getChildFile (juce::String (c.name).replace (" ", "-") + ".wav"), audio, c.writtenAs);
        ASSERT_TRUE (file.existsAsFile());
        if (c.extension.isNotEmpty())
            file = convert (file, c.extension, c.codecOptions);
        ASSERT_TRUE (file.existsAsFile()) << "the test needs ffmpeg with FLAC and Vorbis";

        DecodedAudio decoded;
        juce::String error;
        ASSERT_TRUE (decodeAudioFile (file, AcceptedLayouts::upTo5point1, decoded, error)) << error;
        EXPECT_STREQ (decoded.layout.name(), c.layout);
        EXPECT_EQ (decoded.audio.getNumChannels(), (int) c.tones.size());

        const auto expected = measureByLibebur128 (audio, c.tones);
        const auto measured = analyseDecodedAudio (decoded);
        EXPECT_NEAR (measured.song.lufs, expected.lufs, c.lufsTolerance);
        if (! std::isnan (c.knownLufs))
            EXPECT_NEAR (measured.song.lufs, c.knownLufs, 0.1);
        // A sine's true peak is its amplitude; libebur128's estimate may fall a little short of it.
        double loudestTone = -200.0;
        for (const auto& t : c.tones)
            loudestTone = std::max (loudestTone, t.peakDb);
        EXPECT_NEAR (measured.peaks.trueDb, loudestTone, c.truePeakTolerance);
        EXPECT_GE (measured.peaks.trueDb, expected.truePeakDb - 0.02);

        // Mastering takes mono and stereo only, never two channels of more.
        DecodedAudio forMastering;
        const bool surround = c.tones.size() > 2;
        EXPECT_EQ (decodeAudioFile (file, AcceptedLayouts::monoOrStereo, forMastering, error), ! surround);
        if (surround)
            EXPECT_TRUE (error.contains (juce::String (c.tones.size()) + " channels (" + c.layout + ")")) << error;
    }
}

TEST (WholeFile, SurroundFiguresThatNeedTwoChannelsComeFromTheFoldDown)
{
    // Only the centre plays: folded down, it is the same sine on both sides at -3 dB, so the
    // stereo figures see a mono signal (no width) whatever the surround channels would suggest.
    std::vector<Tone> centreOnly = { { S::left, 1000, -200 }, { S::right, 1000, -200 }, { S::centre, 1000, -20 },
                                     { S::lfe, 60, -200 }, { S::leftSurround, 1000, -200 }, { S::rightSurround, 1000, -200 } };
    ScratchFolder scratch;
    const auto file = writeWav (scratch.folder.getChildFile ("centre.wav"), render (centreOnly), juce::AudioChannelSet::create5point1());
    DecodedAudio decoded;
    juce::String error;
    ASSERT_TRUE (decodeAudioFile (file, AcceptedLayouts::upTo5point1, decoded, error)) << error;
    const auto measured = analyseDecodedAudio (decoded);
    EXPECT_NEAR (measured.song.width, 0.0, 0.1);
    // The loudest passage's RMS is that of the folded sine: -20 - 3 (fold) - 3 (sine RMS) dB.
    EXPECT_NEAR (measured.song.loudRms, -26.0, 0.2);
}

TEST (WholeFile, OtherLayoutsAreRefusedBeforeReading)
{
    const struct
    {
        const char* name;
        juce::AudioChannelSet layout;
    } cases[] = {
        { "3 channels (L C R)", juce::AudioChannelSet::createLCR() },
        { "4 channels without a mask", juce::AudioChannelSet::discreteChannels (4) },
        { "quadraphonic", juce::AudioChannelSet::quadraphonic() },
        { "5 channels, 4.1", named ({ T::left, T::right, T::LFE, T::leftSurround, T::rightSurround }) },
        { "6 channels with a back centre", named ({ T::left, T::right, T::centre, T::leftSurround, T::rightSurround, T::centreSurround }) },
        { "7.0", juce::AudioChannelSet::create7point0SDDS() },
        { "7.1 without a mask", juce::AudioChannelSet::discreteChannels (8) },
    };
    ScratchFolder scratch;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioBuffer<float> audio (c.layout.size(), (int) rate);
        audio.clear();
        const auto file = writeWav (scratch.folder.getChildFile ("layout.wav"), audio, c.layout);
        ASSERT_TRUE (file.existsAsFile());
        DecodedAudio decoded;
        juce::String error;
        EXPECT_FALSE (decodeAudioFile (file, AcceptedLayouts::upTo5point1, decoded, error));
        EXPECT_TRUE (error.contains (juce::String (c.layout.size()) + " channels")) << error;
        EXPECT_EQ (decoded.audio.getNumSamples(), 0);
    }
}

namespace
{
/** CRC of an Ogg page (polynomial 0x04c11db7, not reflected, computed with the CRC field zeroed). */
uint32_t oggCrc (const uint8_t* data, size_t size)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= (uint32_t) data[i] << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

/** Offset of the last occurrence of `tag` in `bytes`, or -1. */
long lastIndexOf (const juce::MemoryBlock& bytes, const char* tag)
{
    const auto* data = static_cast<const char*> (bytes.getData());
    const auto length = std::strlen (tag);
    for (long i = (long) bytes.getSize() - (long) length; i >= 0; --i)
        if (std::memcmp (data + i, tag, length) == 0)
            return i;
    return -1;
}

void putLittleEndian (uint8_t* at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = (uint8_t) (value >> (8 * i));
}

/** Makes the file's header claim about 2^31 frames or more, each format in its own field. */
bool claimHugeLength (const juce::File& file)
{
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return false;
    auto* data = static_cast<uint8_t*> (bytes.getData());
    const auto extension = file.getFileExtension();

    if (extension == ".wav")
    {
        const long chunk = lastIndexOf (bytes, "data");
        if (chunk < 0)
            return false;
        putLittleEndian (data + chunk + 4, 0x7fffff00u, 4);
    }
    else if (extension == ".flac")
    {
        // STREAMINFO follows "fLaC" and its block header; its total sample count is the low 36
        // bits of the eight bytes from offset 18.
        data[21] |= 0x0f;
        putLittleEndian (data + 22, 0xffffffffu, 4);
    }
    else if (extension == ".ogg")
    {
        // The last page's granule position is the length; its CRC must match or the page is dropped.
        const long page = lastIndexOf (bytes, "OggS");
        if (page < 0)
            return false;
        const int segments = data[page + 26];
        size_t length = 27 + (size_t) segments;
        for (int s = 0; s < segments; ++s)
            length += data[page + 27 + s];
        putLittleEndian (data + page + 6, 0x7fffffffu, 8);
        putLittleEndian (data + page + 22, 0, 4);
        putLittleEndian (data + page + 22, oggCrc (data + page, length), 4);
    }
    else if (extension == ".mp3")
    {
        // The Xing header's frame count (big-endian, after its flags) when its first flag is set.
        long tag = lastIndexOf (bytes, "Xing");
        if (tag < 0)
            tag = lastIndexOf (bytes, "Info");
        if (tag < 0 || (data[tag + 7] & 1) == 0)
            return false;
        data[tag + 8] = 0x7f;
        data[tag + 9] = data[tag + 10] = data[tag + 11] = 0xff;
    }
    return file.replaceWithData (bytes.getData(), bytes.getSize());
}

/** The length the header claims, as the framework reads it. */
juce::int64 claimedLength (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    return reader == nullptr ? -1 : reader->lengthInSamples;
}
} // namespace

TEST (WholeFile, LengthsHeadersClaimAreHeldToWhatTheBytesDeliver)
{
    // Two seconds of a tone, then a minute of digital silence: a decoder packs silence tightly,
    // so an honest file's silent end must survive the check against its bytes.
    juce::AudioBuffer<float> song (2, (int) (62.0 * rate));
    song.clear();
    for (int i = 0; i < (int) (2.0 * rate); ++i)
        for (int c = 0; c < 2; ++c)
            song.setSample (c, i, 0.25f * (float) std::sin (2.0 * pi * 440.0 * i / rate));

    ScratchFolder scratch;
    const auto wav = writeWav (scratch.folder.getChildFile ("song.wav"), song, juce::AudioChannelSet::stereo());
    ASSERT_TRUE (wav.existsAsFile());
    const auto mp3 = wav.withFileExtension ("mp3");
    const bool haveMp3 = std::system (("lame --quiet -V 2 '" + wav.getFullPathName() + "' '" + mp3.getFullPathName() + "'").toRawUTF8()) == 0;
    const juce::File files[] = { wav, convert (wav, "flac", "-c:a flac"), convert (wav, "ogg", "-c:a libvorbis -q:a 4"),
                                 haveMp3 ? mp3 : juce::File() };

    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName().toStdString());
        ASSERT_TRUE (file.existsAsFile()) << "the test needs ffmpeg with FLAC and Vorbis, and lame";
        DecodedAudio honest;
        juce::String error;
        const auto honestClaim = claimedLength (file);
        ASSERT_TRUE (decodeAudioFile (file, AcceptedLayouts::monoOrStereo, honest, error)) << error;
        EXPECT_EQ (honest.audio.getNumSamples(), honestClaim);
        EXPECT_NEAR (honestClaim / rate, 62.0, 0.1);

        const auto liar = scratch.folder.getChildFile ("liar" + file.getFileExtension());
        ASSERT_TRUE (file.copyFileTo (liar));
        ASSERT_TRUE (claimHugeLength (liar));
        EXPECT_GT (claimedLength (liar), honestClaim + 1000000) << "the patched header no longer claims more";

        const auto started = std::chrono::steady_clock::now();
        DecodedAudio lied;
        ASSERT_TRUE (decodeAudioFile (liar, AcceptedLayouts::monoOrStereo, lied, error)) << error;
        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (5));
        // What the decoder delivered, and at most the silence of two reads after it ran out.
        EXPECT_GE (lied.audio.getNumSamples(), honestClaim - 1152);
        EXPECT_LE (lied.audio.getNumSamples(), honestClaim + 2 * 65536);
    }
}

namespace
{
/** A stereo WAV of `audio` whose header claims `claimedRate`, whatever the frames mean at it:
    JUCE's writer puts the rate in the fmt chunk as it is given. */
juce::File writeWavClaiming (const juce::File& file, const juce::AudioBuffer<float>& audio, double claimedRate, int bits)
{
    file.deleteFile();
    auto out = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
        out.get(), claimedRate, juce::AudioChannelSet::stereo(), bits, {}, 0));
    if (writer == nullptr)
        return {};
    out.release();
    writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    return file;
}
} // namespace

TEST (WholeFile, RatesOutsideTheSongRangeAreRefusedNamingTheRate)
{
    // A loud 440 Hz tone, six seconds at the claimed rate where that is accepted (at 48 kHz elsewhere).
    const auto toneFor = [] (double toneRate) {
        juce::AudioBuffer<float> audio (2, (int) (6.0 * toneRate));
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < 2; ++c)
                audio.setSample (c, i, 0.5f * (float) std::sin (2.0 * pi * 440.0 * i / toneRate));
        return audio;
    };
    const auto at48k = toneFor (rate);

    const struct
    {
        double claimedRate;
        bool accepted;
    } cases[] = { { 1.0, false }, { 7.0, false }, { 100.0, false }, { 999.0, false }, { 2000.0, false },
                  { 3300.0, false }, { 4000.0, false }, { 7999.0, false }, { 8000.0, true }, { 768000.0, true },
                  { 768001.0, false }, { 2147483647.0, false } };
    ScratchFolder scratch;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.claimedRate);
        const auto audio = c.accepted ? toneFor (c.claimedRate) : at48k;
        const auto file = writeWavClaiming (scratch.folder.getChildFile ("x.wav"), audio, c.claimedRate, 16);
        ASSERT_TRUE (file.existsAsFile());
        DecodedAudio decoded;
        juce::String error;
        const bool decodedOk = decodeAudioFile (file, AcceptedLayouts::monoOrStereo, decoded, error);
        EXPECT_EQ (decodedOk, c.accepted) << error;
        if (c.accepted)
        {
            EXPECT_EQ (decoded.sampleRate, c.claimedRate);
            EXPECT_EQ (decoded.audio.getNumSamples(), audio.getNumSamples());
            // The analysis `analyse` runs reads the tone's loudness as libebur128 does at that rate.
            ebur128_state* state = ebur128_init (2, (unsigned long) c.claimedRate, EBUR128_MODE_I);
            std::vector<float> interleaved (2 * (size_t) decoded.audio.getNumSamples());
            for (int i = 0; i < decoded.audio.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    interleaved[2 * (size_t) i + (size_t) ch] = decoded.audio.getSample (ch, i);
            ebur128_add_frames_float (state, interleaved.data(), (size_t) decoded.audio.getNumSamples());
            double expectedLufs = 0.0;
            ebur128_loudness_global (state, &expectedLufs);
            ebur128_destroy (&state);
            EXPECT_NEAR (analyseDecodedAudio (decoded).song.lufs, expectedLufs, 0.05);
        }
        else
        {
            EXPECT_EQ (error, "'" + file.getFullPathName() + "': its sample rate "
                                  + juce::String ((juce::int64) c.claimedRate) + " Hz is outside 8000..768000 Hz");
            EXPECT_EQ (decoded.audio.getNumSamples(), 0);
        }
    }
}

TEST (WholeFile, AFileOfNothingButNaNOrInfinityIsRefusedAsSuch)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct
    {
        const char* name;
        float value;
        bool withMusic;
    } cases[] = { { "NaN", nan, false }, { "+inf", inf, false }, { "-inf", -inf, false }, { "NaN amid music", nan, true } };

    ScratchFolder scratch;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::AudioBuffer<float> audio (2, (int) (6.0 * rate));
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                audio.setSample (ch, i, c.withMusic && i % 3 != 0 ? 0.25f * (float) std::sin (0.05 * i) : c.value);
        const auto file = writeWavClaiming (scratch.folder.getChildFile ("odd.wav"), audio, rate, 32);
        ASSERT_TRUE (file.existsAsFile());
        DecodedAudio decoded;
        juce::String error;
        if (c.withMusic)
        {
            ASSERT_TRUE (decodeAudioFile (file, AcceptedLayouts::monoOrStereo, decoded, error)) << error;
            EXPECT_EQ (decoded.audio.getSample (0, 0), 0.0f);
            EXPECT_GT (decoded.audio.getMagnitude (0, decoded.audio.getNumSamples()), 0.2f);
        }
        else
        {
            EXPECT_FALSE (decodeAudioFile (file, AcceptedLayouts::monoOrStereo, decoded, error));
            EXPECT_EQ (error, "'" + file.getFullPathName() + "' holds no finite sample: every sample is silent, NaN or infinite");
        }
    }
}

TEST (WholeFile, EveryCommittedFuzzInputIsReadAndMeasuredWithoutHarm)
{
    // The audio fuzzer's seeds: header lies, and every input that ever failed it. Run here in
    // the plain build too, so each stays a regression case in every run of the tests.
    const auto corpus = juce::File (ZEM_TEST_DATA_DIR).getSiblingFile ("fuzz").getChildFile ("audio-corpus");
    const auto inputs = corpus.findChildFiles (juce::File::findFiles, false);
    ASSERT_GE (inputs.size(), 30);
    ScratchFolder scratch;
    for (const auto& input : inputs)
    {
        SCOPED_TRACE (input.getFileName().toStdString());
        juce::MemoryBlock bytes;
        ASSERT_TRUE (input.loadFileAsData (bytes));
        ASSERT_GT (bytes.getSize(), 0u);
        const auto* data = static_cast<const uint8_t*> (bytes.getData());
        const auto file = scratch.folder.getChildFile (
            juce::String ("input") + audio_file_use::extensions[data[0] % audio_file_use::numExtensions]);
        ASSERT_TRUE (file.replaceWithData (data + 1, bytes.getSize() - 1));
        const auto started = std::chrono::steady_clock::now();
        audio_file_use::useAsTheProductDoes (file);
        EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (10));
    }
}
