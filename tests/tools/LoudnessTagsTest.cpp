/*
 * Checks the loudness tagging functions, first on their number formatting and then on real files.
 * Audio is written to a scratch folder, encoded where needed, measured and tagged, then read back
 * with TagLib and held against libebur128's figures for the decoded file. One table of containers
 * drives both the loudness and the descriptive-tag tests, and the entries that need ffmpeg are
 * skipped when it is missing. The last test runs the master and album commands themselves and
 * judges the FLAC files they leave behind.
 */
#include "Commands.h"
#include "LoudnessTags.h"
#include "OutputFile.h"

#include "support/SongExcerpt.h"
#include "support/TruePeakReference.h"

#include <gtest/gtest.h>
#include <taglib/fileref.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/xiphcomment.h>
#include <taglib/flacfile.h>
#include <taglib/opusfile.h>
#include <taglib/vorbisfile.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

namespace
{
constexpr double rate = 48000.0;

TEST (LoudnessTags, GainsAndPeaksAsTheirFormatsWriteThem)
{
    // RFC 7845: gain to -23 LUFS in 1/256 dB, the nearest step, held to 16 bits.
    const struct { double lufs; int q78; } opus[] = {
        { -23.0, 0 },
        { -14.0, -2304 },            // -9 dB
        { -30.0, 1792 },             // +7 dB
        { -18.0, -1280 },
        { -23.0 - 1.0 / 512, 1 },    // half a step: away from zero
        { -23.0 + 1.0 / 512, -1 },
        { -23.0 - 1.4 / 512, 1 },
        { -23.0 - 2.6 / 256, 3 },
        { 200.0, -32768 },           // held to a signed 16 bits
        { -200.0, 32767 },
    };
    // The gain is (-23 - lufs) * 256, rounded: -18 LUFS gives -5 dB, so -1280, and 2.6 steps below
    // -23 gives 3. At 200 LUFS the product is -57088, which a signed 16-bit value cannot hold, so
    // the lower bound is expected.
    for (const auto& c : opus)
        EXPECT_EQ (opusGainQ78 (c.lufs), c.q78) << c.lufs;

    // ReplayGain 2.0: gain to -18 LUFS with two decimals, never "-0.00"; the peak linear.
    const struct { double lufs; const char* text; } gains[] = {
        { -14.0, "-4.00 dB" }, { -18.0, "0.00 dB" }, { -18.004, "0.00 dB" }, { -17.996, "0.00 dB" },
        { -23.456, "5.46 dB" }, { -8.994, "-9.01 dB" },
    };
    // The gain is -18 - lufs: -23.456 gives 5.456, printed as 5.46. The pair either side of -18
    // covers the sign of zero, since -17.996 gives -0.004, which plain two-decimal formatting
    // would print with a minus.
    for (const auto& c : gains)
        EXPECT_EQ (replayGainText (c.lufs), juce::String (c.text)) << c.lufs;
    // A level in dB becomes 10^(dB / 20), so -1 dB is 0.891251 and 0 dB is exactly full scale.
    EXPECT_EQ (replayGainPeakText (-1.0), "0.891251");
    EXPECT_EQ (replayGainPeakText (0.0), "1.000000");
}

//==============================================================================
/** A scratch folder, removed at the end. */
struct Scratch
{
    // The name is chosen so that it does not exist yet, which keeps the recursive delete in the
    // destructor away from a folder that was there before.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("zem-tags", "");
    Scratch() { folder.createDirectory(); }
    ~Scratch() { folder.deleteRecursively(); }
};

// A missing program makes the shell return a non-zero status, so this doubles as the test for its
// presence. Each call starts a process.
bool haveFfmpeg() { return std::system ("ffmpeg -version > /dev/null 2>&1") == 0; }

/** Runs ffmpeg quietly; true when it succeeded. */
bool ffmpeg (const juce::String& arguments)
{
    // -y lets a file be overwritten without a prompt. decodeAny relies on it, because decoding the
    // same file twice writes to the same WAV path.
    return std::system (("ffmpeg -v error -y " + arguments + " > /dev/null 2>&1").toRawUTF8()) == 0;
}

/** `file` decoded to float, by ffmpeg for what the product cannot read (Opus, AAC). */
bool decodeAny (const juce::File& file, DecodedAudio& decoded)
{
    juce::String error;
    if (file.hasFileExtension ("flac;ogg;mp3;wav"))
        return decodeAudioFile (file, AcceptedLayouts::monoOrStereo, decoded, error);
    // The WAV lands beside the source, song.opus giving song.decoded.wav, so the folder must be
    // writable. Float samples keep peaks above full scale, which a lossy decode can produce and an
    // integer format would clip.
    const auto wav = file.withFileExtension (".decoded.wav");
    return ffmpeg ("-i '" + file.getFullPathName() + "' -c:a pcm_f32le '" + wav.getFullPathName() + "'")
           && decodeAudioFile (wav, AcceptedLayouts::monoOrStereo, decoded, error);
}

/** The file's tags as name -> text, upper-case names, whatever the container. */
std::map<std::string, std::string> readTags (const juce::File& file)
{
    // An extension that none of the branches below handles, such as wav, leaves this map empty.
    std::map<std::string, std::string> tags;
    const auto path = file.getFullPathName().toRawUTF8();
    // Several values under one name are joined with ";". A numeric parse of such a text stops at
    // the first separator, so the first value is the one the tests compare. The comment may be
    // null, as in a FLAC file without a comment block, and then adds nothing.
    auto fromXiph = [&tags] (const TagLib::Ogg::XiphComment* comment) {
        if (comment != nullptr)
            for (const auto& [key, values] : comment->fieldListMap())
                tags[key.upper().to8Bit (true)] = values.toString (";").to8Bit (true);
    };
    if (file.hasFileExtension ("flac"))
    {
        TagLib::FLAC::File f (path);
        fromXiph (f.xiphComment());
    }
    else if (file.hasFileExtension ("ogg"))
    {
        TagLib::Ogg::Vorbis::File f (path);
        fromXiph (f.tag());
    }
    else if (file.hasFileExtension ("opus"))
    {
        TagLib::Ogg::Opus::File f (path);
        fromXiph (f.tag());
    }
    else if (file.hasFileExtension ("mp3"))
    {
        TagLib::MPEG::File f (path);
        if (auto* id3 = f.ID3v2Tag())
        {
            // ReplayGain has no ID3v2 frame of its own, so it is looked for in the user text
            // frames. A frame's field list begins with its description and the values follow,
            // hence the last entry is taken as the text.
            for (auto* frame : id3->frameList ("TXXX"))
                if (auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*> (frame))
                    tags[text->description().upper().to8Bit (true)] = text->fieldList().back().to8Bit (true);
            // The property map supplies the remaining names, such as TITLE. Names already read
            // from user text frames keep their text, so this pass cannot replace them.
            for (const auto& [key, values] : id3->properties())
                if (! tags.count (key.upper().to8Bit (true)))
                    tags[key.upper().to8Bit (true)] = values.toString (";").to8Bit (true);
        }
    }
    else if (file.hasFileExtension ("m4a"))
    {
        TagLib::MP4::File f (path);
        for (const auto& [key, item] : f.tag()->itemMap())
        {
            // Freeform MP4 items have keys in colon-separated parts with the name last, so only
            // that part is kept. A key without a colon stays whole, which means standard atoms
            // appear here under their atom names and not as TITLE or ARTIST.
            auto name = juce::String (key.to8Bit (true)).fromLastOccurrenceOf (":", false, false).toUpperCase();
            tags[name.toStdString()] = item.toStringList().toString (";").to8Bit (true);
        }
    }
    return tags;
}

/** How each container is made from a stereo WAV: by the product's own writer or by ffmpeg. */
struct Container
{
    const char* extension;
    const char* ffmpegCodec;   // nullptr: written by writeAudioFile (FLAC)
};

// Shared by the loudness and the descriptive-tag tests. FLAC needs no external encoder, so it is
// checked on every machine.
const Container containers[] = {
    { "flac", nullptr },
    { "ogg", "-c:a libvorbis -q:a 6" },
    { "opus", "-c:a libopus -b:a 160k" },
    { "mp3", "-c:a libmp3lame -b:a 320k" },
    { "m4a", "-c:a aac -b:a 256k" },
};

/** libebur128's integrated loudness and true peak (dB) of a decoded stereo file. */
std::pair<double, double> libebur128Figures (const DecodedAudio& d)
{
    // Channels 0 and 1 are both read, so the decoded file must be stereo.
    const auto n = (size_t) d.audio.getNumSamples();
    const double lufs = ebur128Integrated (d.audio.getReadPointer (0), d.audio.getReadPointer (1), n, d.sampleRate);
    const double peak = ebur128TruePeak (d.audio.getReadPointer (0), d.audio.getReadPointer (1), n, d.sampleRate);
    // The peak arrives as a linear amplitude and is converted here: 0.891251 becomes -1 dB.
    return { lufs, 20.0 * std::log10 (peak) };
}

TEST (LoudnessTags, EachContainerReadsBackItsOwnMeasurementAsLibebur128HasIt)
{
    const auto excerpt = makeSongExcerpt (song_excerpt::songFile ("frontiers.mp3"), 30.0, 8.0, (int) rate);
    // Without audio there is nothing to measure, so the test ends here and does not go on to fail
    // on every container.
    ASSERT_GT (excerpt.getNumSamples(), 0);
    Scratch scratch;
    const auto wav = scratch.folder.getChildFile ("song.wav");
    juce::String error;
    ASSERT_TRUE (writeAudioFile (wav, OutputFormat::wav, excerpt, rate, false, error)) << error;
    const bool withFfmpeg = haveFfmpeg();
    if (! withFfmpeg)
        std::fprintf (stderr, "ffmpeg is missing: only FLAC is checked\n");

    for (const auto& c : containers)
    {
        SCOPED_TRACE (c.extension);
        const auto file = scratch.folder.getChildFile (juce::String ("song.") + c.extension);
        // A container that needs ffmpeg is passed over when it is absent, leaving the test to
        // succeed on FLAC alone; the message printed above is the only sign of it.
        if (c.ffmpegCodec == nullptr)
            ASSERT_TRUE (writeAudioFile (file, OutputFormat::flac, excerpt, rate, false, error)) << error;
        else if (! withFfmpeg)
            continue;
        else
            ASSERT_TRUE (ffmpeg ("-i '" + wav.getFullPathName() + "' " + c.ffmpegCodec + " '" + file.getFullPathName() + "'"));

        DecodedAudio decoded;
        ASSERT_TRUE (decodeAny (file, decoded));
        // The figures come from the encoded file and not from the excerpt, because a lossy codec
        // shifts both loudness and peak.
        const auto track = measureLoudnessFigures (decoded);
        // Album figures a few dB away, so a track field read as the album's would show.
        const LoudnessFigures album { track.lufs - 2.5, track.truePeakDb + 0.5 };
        // Written twice: the second replaces the first, never beside it.
        ASSERT_EQ (writeLoudnessTags (file, { -30.0, -10.0 }, LoudnessFigures { -31.0, -11.0 }), "");
        ASSERT_EQ (writeLoudnessTags (file, track, album), "");

        // The audio is untouched by the tags.
        DecodedAudio again;
        ASSERT_TRUE (decodeAny (file, again));
        // Only the length is compared directly. The reference figures below are taken from this
        // second decode, while the tags hold figures from the first, so a change in level beyond
        // the tolerance would show there.
        ASSERT_EQ (again.audio.getNumSamples(), decoded.audio.getNumSamples());

        const auto [referenceLufs, referencePeakDb] = libebur128Figures (again);
        auto tags = readTags (file);
        if (juce::String (c.extension) == "opus")
        {
            // Turns the tag back into loudness: -2304 / 256 is -9 dB, and -23 + 9 is -14 LUFS. A
            // missing tag reads as empty text, on which stoi throws.
            EXPECT_NEAR (-23.0 - std::stoi (tags["R128_TRACK_GAIN"]) / 256.0, referenceLufs, 0.05);
            EXPECT_NEAR (-23.0 - std::stoi (tags["R128_ALBUM_GAIN"]) / 256.0, referenceLufs - 2.5, 0.05);
            for (const auto& [key, value] : tags)
                EXPECT_FALSE (juce::String (key).startsWith ("REPLAYGAIN")) << key;
            // Opus files are checked for R128 gains alone, so the ReplayGain checks below do not
            // apply to them.
            continue;
        }
        ASSERT_TRUE (juce::String (tags["REPLAYGAIN_TRACK_GAIN"]).endsWith (" dB")) << tags["REPLAYGAIN_TRACK_GAIN"];
        // The inverse of the written gain: "-4.00 dB" stands for -14 LUFS. Two decimals cost at
        // most 0.005 dB, well inside the tolerance, while the 2.5 dB between track and album lies
        // far outside it.
        EXPECT_NEAR (-18.0 - std::stod (tags["REPLAYGAIN_TRACK_GAIN"]), referenceLufs, 0.05);
        EXPECT_NEAR (20.0 * std::log10 (std::stod (tags["REPLAYGAIN_TRACK_PEAK"])), referencePeakDb, 0.05);
        EXPECT_NEAR (-18.0 - std::stod (tags["REPLAYGAIN_ALBUM_GAIN"]), referenceLufs - 2.5, 0.05);
        EXPECT_NEAR (20.0 * std::log10 (std::stod (tags["REPLAYGAIN_ALBUM_PEAK"])), referencePeakDb + 0.5, 0.05);
    }
}

TEST (LoudnessTags, RefusesWhatItCannotTag)
{
    Scratch scratch;
    const auto wav = scratch.folder.getChildFile ("a.wav");
    const auto flac = scratch.folder.getChildFile ("a.flac");
    // One second of silence is enough, because the figures are handed to the tagger directly and
    // never measured from this audio.
    juce::AudioBuffer<float> quiet (2, 48000);
    quiet.clear();
    juce::String error;
    ASSERT_TRUE (writeAudioFile (wav, OutputFormat::wav, quiet, rate, false, error));
    ASSERT_TRUE (writeAudioFile (flac, OutputFormat::flac, quiet, rate, false, error));
    EXPECT_TRUE (writeLoudnessTags (wav, { -14.0, -1.0 }).contains ("no loudness tags for the extension"));
    // The file itself could be tagged, so the refusal can only come from the unmeasured loudness.
    EXPECT_TRUE (writeLoudnessTags (flac, { unmeasuredLevel, -1.0 }).contains ("no loudness was measured"));
    EXPECT_TRUE (writeLoudnessTags (scratch.folder.getChildFile ("missing.flac"), { -14.0, -1.0 }).contains ("cannot read"));
    // The refused call must not have left a partial set of tags in the file.
    EXPECT_TRUE (readTags (flac).empty());
}

TEST (LoudnessTags, DescriptiveTagsCarryOverIntoEveryContainer)
{
    Scratch scratch;
    juce::AudioBuffer<float> tone (2, 96000);
    for (int i = 0; i < tone.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            tone.setSample (ch, i, 0.1f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / rate));
    juce::String error;
    const auto input = scratch.folder.getChildFile ("input.flac");
    ASSERT_TRUE (writeAudioFile (input, OutputFormat::flac, tone, rate, false, error));
    {
        // The inner scope closes the file before anything else opens it, so the copying below
        // reads the saved tags.
        TagLib::FileRef ref (input.getFullPathName().toRawUTF8());
        TagLib::PropertyMap properties;
        // The encoding is named because TagLib otherwise takes a plain C string as Latin-1, which
        // would garble the "ö".
        properties.insert ("TITLE", TagLib::StringList (TagLib::String ("Nöel's song", TagLib::String::UTF8)));
        properties.insert ("ARTIST", TagLib::StringList ("The Band"));
        properties.insert ("ALBUM", TagLib::StringList ("The Album"));
        properties.insert ("TRACKNUMBER", TagLib::StringList ("3"));
        properties.insert ("ISRC", TagLib::StringList ("GBAYE0601498"));
        // A control: this tag is in the input and must be absent from every output.
        properties.insert ("GENRE", TagLib::StringList ("Not carried over"));
        ref.file()->setProperties (properties);
        ASSERT_TRUE (ref.save());
    }
    const auto wav = scratch.folder.getChildFile ("tone.wav");
    ASSERT_TRUE (writeAudioFile (wav, OutputFormat::wav, tone, rate, false, error));

    for (const auto& c : containers)
    {
        SCOPED_TRACE (c.extension);
        const auto output = scratch.folder.getChildFile (juce::String ("out.") + c.extension);
        if (c.ffmpegCodec == nullptr)
            ASSERT_TRUE (writeAudioFile (output, OutputFormat::flac, tone, rate, false, error));
        else if (! haveFfmpeg())
            continue;
        else
            ASSERT_TRUE (ffmpeg ("-i '" + wav.getFullPathName() + "' " + c.ffmpegCodec + " '" + output.getFullPathName() + "'"));

        // The loudness tags go in second, so the checks below also prove that writing them keeps
        // the descriptive ones.
        ASSERT_EQ (copyDescriptiveTags (input, output), "");
        ASSERT_EQ (writeLoudnessTags (output, { -20.0, -3.0 }), "");   // the two together, in the order master takes
        TagLib::FileRef ref (output.getFullPathName().toRawUTF8());
        const auto properties = ref.file()->properties();
        EXPECT_EQ (properties["TITLE"].toString().to8Bit (true), "Nöel's song");
        EXPECT_EQ (properties["ARTIST"].toString(), "The Band");
        EXPECT_EQ (properties["ALBUM"].toString(), "The Album");
        EXPECT_EQ (properties["TRACKNUMBER"].toString(), "3");
        if (juce::String (c.extension) != "m4a")   // MP4 has no ISRC atom TagLib maps
            EXPECT_EQ (properties["ISRC"].toString(), "GBAYE0601498");
        EXPECT_FALSE (properties.contains ("GENRE"));
    }

    // An input without tags leaves the output as it was.
    const auto bare = scratch.folder.getChildFile ("bare.flac");
    ASSERT_TRUE (writeAudioFile (bare, OutputFormat::flac, tone, rate, false, error));
    // The WAV was written without tags. Having nothing to copy counts as success, reported by the
    // same empty text.
    EXPECT_EQ (copyDescriptiveTags (wav, bare), "");
    EXPECT_TRUE (TagLib::FileRef (bare.getFullPathName().toRawUTF8()).file()->properties().isEmpty());
}

TEST (LoudnessTags, MasterAndAlbumTagTheirFlacFromTheWrittenFile)
{
    Scratch scratch;
    juce::String error;
    const auto input = scratch.folder.getChildFile ("in.flac");
    const auto excerpt = makeSongExcerpt (song_excerpt::songFile ("frontiers.mp3"), 40.0, 8.0, (int) rate);
    ASSERT_TRUE (writeAudioFile (input, OutputFormat::flac, excerpt, rate, false, error)) << error;
    {
        TagLib::FileRef ref (input.getFullPathName().toRawUTF8());
        // Starts from the properties already in the file and replaces two, since setProperties
        // swaps the whole set.
        auto properties = ref.file()->properties();
        properties.replace ("TITLE", TagLib::StringList ("Frontiers"));
        properties.replace ("ISRC", TagLib::StringList ("XXA001234567"));
        ref.file()->setProperties (properties);
        ASSERT_TRUE (ref.save());
    }
    const auto quieter = scratch.folder.getChildFile ("quieter.wav");
    auto down = excerpt;
    // Halving the samples lowers the level by about 6.02 dB. This file is also given no title,
    // which the last check depends on.
    down.applyGain (0.5f);
    ASSERT_TRUE (writeAudioFile (quieter, OutputFormat::wav, down, rate, false, error));

    const auto output = scratch.folder.getChildFile ("out.flac");
    // The command runs inside the test process and returns 0 on success. The checks below need its
    // output file, so a failure stops the test.
    ASSERT_EQ (runMaster ({ input.getFullPathName(), output.getFullPathName(), "--target", "-12", "--json" }), 0);
    const auto albumFolder = scratch.folder.getChildFile ("album");
    ASSERT_EQ (runAlbum ({ albumFolder.getFullPathName(), input.getFullPathName(), quieter.getFullPathName(), "--format", "flac",
                           "--keep-relative", "--json" }), 0);

    // Measures a finished file afresh and compares its tags with that. An empty `albumLufs` means
    // the file must carry no album gain.
    auto check = [] (const juce::File& file, std::optional<double> albumLufs) -> std::map<std::string, std::string> {
        SCOPED_TRACE (file.getFileName().toStdString());
        DecodedAudio decoded;
        juce::String why;
        if (! decodeAudioFile (file, AcceptedLayouts::monoOrStereo, decoded, why))
        {
            // ASSERT macros return nothing and so cannot be used in a lambda that returns a map;
            // the failure is recorded and an empty map handed back.
            ADD_FAILURE() << why;
            return {};
        }
        const auto [lufs, peakDb] = libebur128Figures (decoded);
        auto tags = readTags (file);
        EXPECT_NEAR (-18.0 - std::stod (tags["REPLAYGAIN_TRACK_GAIN"]), lufs, 0.05);
        EXPECT_NEAR (20.0 * std::log10 (std::stod (tags["REPLAYGAIN_TRACK_PEAK"])), peakDb, 0.05);
        // Looking up a name with [] adds it to the map, so the absence of the album gain is tested
        // with count, before anything has looked that name up.
        if (albumLufs)
            EXPECT_NEAR (-18.0 - std::stod (tags["REPLAYGAIN_ALBUM_GAIN"]), *albumLufs, 0.05);
        else
            EXPECT_EQ (tags.count ("REPLAYGAIN_ALBUM_GAIN"), 0u);
        return tags;
    };
    auto tags = check (output, std::nullopt);
    EXPECT_EQ (tags["TITLE"], "Frontiers");
    EXPECT_EQ (tags["ISRC"], "XXA001234567");

    // The album's gain: both masters measured by libebur128 as one programme.
    const auto first = albumFolder.getChildFile ("in.flac"), second = albumFolder.getChildFile ("quieter.flac");
    DecodedAudio a, b;
    ASSERT_TRUE (decodeAudioFile (first, AcceptedLayouts::monoOrStereo, a, error));
    ASSERT_TRUE (decodeAudioFile (second, AcceptedLayouts::monoOrStereo, b, error));
    // The smart pointers own the states, and `raw` only lends them to the C function, which takes
    // an array of plain pointers. They must outlive that call.
    std::unique_ptr<ebur128_state, truepeak_reference::Ebur128Deleter> states[2];
    ebur128_state* raw[2];
    for (int s = 0; s < 2; ++s)
    {
        const auto& d = s == 0 ? a : b;
        // The integrated mode makes libebur128 keep the block energies that the joint measurement
        // needs. The states run at `rate`, so both masters are taken to be at 48 kHz.
        states[s] = truepeak_reference::runEbur128 (d.audio.getReadPointer (0), d.audio.getReadPointer (1),
                                                    (size_t) d.audio.getNumSamples(), rate, EBUR128_MODE_I);
        raw[s] = states[s].get();
    }
    double albumLufs = 0.0;
    // Gates the blocks of both songs together, which is not the same as averaging two separate
    // loudness figures.
    ebur128_loudness_global_multiple (raw, 2, &albumLufs);
    const auto firstTags = check (first, albumLufs);
    const auto secondTags = check (second, albumLufs);
    EXPECT_EQ (firstTags.count ("REPLAYGAIN_ALBUM_PEAK"), 1u);
    // The two fallbacks differ on purpose: if both files lacked the tag, equal fallbacks would let
    // the comparison pass.
    EXPECT_EQ (firstTags.count ("REPLAYGAIN_ALBUM_PEAK") ? firstTags.at ("REPLAYGAIN_ALBUM_PEAK") : "",
               secondTags.count ("REPLAYGAIN_ALBUM_PEAK") ? secondTags.at ("REPLAYGAIN_ALBUM_PEAK") : "-");
    EXPECT_EQ (firstTags.count ("TITLE") ? firstTags.at ("TITLE") : "", "Frontiers");
    // The second song had no title, so one appearing here would have leaked over from the first.
    EXPECT_EQ (secondTags.count ("TITLE"), 0u);
}
} // namespace
