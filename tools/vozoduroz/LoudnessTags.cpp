/*
 * Measures the loudness and true peak of songs and albums and stores them as tags, in the form
 * each file type uses. The figures come from measureLoudnessFigures for a song and from
 * albumFigures for an album, which pools the gating blocks gatingBlocksOf collected for each song.
 * tagDeliveredFile then works on a temporary copy: it carries over the input's descriptive tags,
 * writes the loudness tags and moves the copy into place. Functions that can fail return the
 * reason as text, and an empty string means success.
 */
#include "LoudnessTags.h"

#include "analysis/MultichannelLoudness.h"
#include "plugin/FileAnalysis.h"

#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
/** Tag names as ReplayGain 2.0 writes them; Opus's own, relative to -23 LUFS. */
constexpr const char* trackGainKey = "REPLAYGAIN_TRACK_GAIN";
constexpr const char* trackPeakKey = "REPLAYGAIN_TRACK_PEAK";
constexpr const char* albumGainKey = "REPLAYGAIN_ALBUM_GAIN";
constexpr const char* albumPeakKey = "REPLAYGAIN_ALBUM_PEAK";
constexpr const char* opusTrackGainKey = "R128_TRACK_GAIN";
constexpr const char* opusAlbumGainKey = "R128_ALBUM_GAIN";
/** Other ReplayGain fields an earlier tagger may have left; they would disagree with ours. */
constexpr const char* referenceLoudnessKey = "REPLAYGAIN_REFERENCE_LOUDNESS";

/** The descriptive tags a delivered file carries over from its input, in TagLib's property names. */
const char* const descriptiveKeys[] = { "TITLE", "ARTIST", "ALBUM", "TRACKNUMBER", "ISRC" };

/** A tag's name and text. */
struct Field
{
    const char* key;
    juce::String value;
};

/** The ReplayGain fields of `track` and `album`. */
std::vector<Field> replayGainFields (const LoudnessFigures& track, const std::optional<LoudnessFigures>& album)
{
    // The track fields are present in every result; the album pair is added only when album
    // figures are given.
    std::vector<Field> fields { { trackGainKey, replayGainText (track.lufs) }, { trackPeakKey, replayGainPeakText (track.truePeakDb) } };
    if (album)
    {
        fields.push_back ({ albumGainKey, replayGainText (album->lufs) });
        fields.push_back ({ albumPeakKey, replayGainPeakText (album->truePeakDb) });
    }
    return fields;
}

// Names the encoding explicitly, because TagLib takes a plain char pointer as Latin-1 and would
// garble anything beyond ASCII.
TagLib::String tagText (const juce::String& s) { return TagLib::String (s.toRawUTF8(), TagLib::String::UTF8); }

void writeXiph (TagLib::Ogg::XiphComment& comment, const LoudnessFigures& track, const std::optional<LoudnessFigures>& album)
{
    // Clears the album fields even when no album is given; otherwise a gain from an earlier
    // tagging would stay beside the new track gain.
    for (const auto* key : { trackGainKey, trackPeakKey, albumGainKey, albumPeakKey, referenceLoudnessKey })
        comment.removeFields (key);
    for (const auto& field : replayGainFields (track, album))
        comment.addField (field.key, tagText (field.value), true);
}

/** RFC 7845: Opus carries R128 gains alone, never ReplayGain's fields. */
void writeOpus (TagLib::Ogg::XiphComment& comment, const LoudnessFigures& track, const std::optional<LoudnessFigures>& album)
{
    for (const auto* key : { trackGainKey, trackPeakKey, albumGainKey, albumPeakKey, referenceLoudnessKey, opusTrackGainKey, opusAlbumGainKey })
        comment.removeFields (key);
    // Opus gains are whole numbers written as text, without the "dB" unit or the decimals of
    // ReplayGain.
    comment.addField (opusTrackGainKey, TagLib::String::number (opusGainQ78 (track.lufs)), true);
    if (album)
        comment.addField (opusAlbumGainKey, TagLib::String::number (opusGainQ78 (album->lufs)), true);
}

/** ID3v2 user text frames: any ReplayGain frame of any case goes, ours come in. */
void writeId3 (TagLib::ID3v2::Tag& tag, const LoudnessFigures& track, const std::optional<LoudnessFigures>& album)
{
    // The copied list holds the same frame pointers as the tag. removeFrame with true also deletes
    // the frame, so a pointer must not be used after its turn in the loop.
    const auto frames = tag.frameList ("TXXX");   // a copy: frames are removed while walking it
    for (auto* frame : frames)
        if (auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*> (frame))
            if (text->description().upper().startsWith ("REPLAYGAIN_"))
                tag.removeFrame (frame, true);
    // The tag takes ownership of each frame added, so nothing here deletes them.
    for (const auto& field : replayGainFields (track, album))
        tag.addFrame (new TagLib::ID3v2::UserTextIdentificationFrame (field.key, TagLib::StringList (tagText (field.value))));
}

/** iTunes's free-form atoms, named in lower case as the players that read them expect. */
void writeMp4 (TagLib::MP4::Tag& tag, const LoudnessFigures& track, const std::optional<LoudnessFigures>& album)
{
    // The lower-cased name must be built the same way here and in the loop below, or old items
    // would stay beside the new ones.
    for (const auto* key : { trackGainKey, trackPeakKey, albumGainKey, albumPeakKey })
        tag.removeItem ("----:com.apple.iTunes:" + juce::String (key).toLowerCase().toStdString());
    for (const auto& field : replayGainFields (track, album))
        tag.setItem ("----:com.apple.iTunes:" + juce::String (field.key).toLowerCase().toStdString(),
                     TagLib::MP4::Item (TagLib::StringList (tagText (field.value))));
}

// The margin of 1 treats values at or just above the unmeasured marker as unmeasured without an
// exact comparison; NaN fails the test too.
bool isMeasuredLoudness (double lufs) { return lufs > unmeasuredLevel + 1.0; }

juce::String unreadable (const juce::File& file)
{
    return "cannot read the tags of '" + file.getFullPathName() + "'";
}

juce::String unsaved (const juce::File& file)
{
    return "cannot write the tags of '" + file.getFullPathName() + "'";
}
} // namespace

// The gain a player applies to reach the reference, so louder songs get negative values. With
// ReplayGain 2.0's reference of -18 LUFS, a song at -10.237 LUFS gives "-7.76 dB".
juce::String replayGainText (double lufs)
{
    const double gain = std::round ((replayGainReferenceLufs - lufs) * 100.0) / 100.0;
    // A tiny negative gain rounds to -0.0, which compares equal to 0.0 and is replaced here, so
    // the text never reads "-0.00 dB".
    return juce::String (gain == 0.0 ? 0.0 : gain, 2) + " dB";
}

// The field holds a linear amplitude with 1.0 as full scale, not decibels: -1 dB becomes
// "0.891251", and a peak above 0 dB gives a number above 1.
juce::String replayGainPeakText (double truePeakDb)
{
    return juce::String (std::pow (10.0, truePeakDb / 20.0), 6);
}

// The gain in steps of 1/256 dB. Against -23 LUFS, a track at -14 LUFS needs -9 dB, which is
// -2304.
int opusGainQ78 (double lufs)
{
    const double steps = std::round ((opusReferenceLufs - lufs) * 256.0);
    // Keeps the result within a signed 16-bit number, about -128 to +128 dB, and clamps before the
    // cast to int.
    return (int) std::clamp (steps, -32768.0, 32767.0);
}

// Chooses the tag format by the file's extension, in any case, and saves in place. A failed save
// may come after the file was touched, which is why tagDeliveredFile hands it a copy.
juce::String writeLoudnessTags (const juce::File& file, const LoudnessFigures& track, const std::optional<LoudnessFigures>& album)
{
    // Checked before the file is opened, so nothing is written for silence or a failed
    // measurement. An unmeasured album refuses the track's tags as well.
    if (! isMeasuredLoudness (track.lufs) || (album && ! isMeasuredLoudness (album->lufs)))
        return "no loudness was measured for the tags of '" + file.getFullPathName() + "'";

    const auto path = file.getFullPathName().toRawUTF8();
    const auto extension = file.getFileExtension().toLowerCase();
    if (extension == ".flac")
    {
        TagLib::FLAC::File flac (path);
        if (! flac.isValid())
            return unreadable (file);
        // Passing true creates the comment block when the file has none, so the pointer can be
        // dereferenced.
        writeXiph (*flac.xiphComment (true), track, album);
        return flac.save() ? juce::String() : unsaved (file);
    }
    if (extension == ".ogg")
    {
        TagLib::Ogg::Vorbis::File vorbis (path);
        if (! vorbis.isValid())
            return unreadable (file);
        writeXiph (*vorbis.tag(), track, album);
        return vorbis.save() ? juce::String() : unsaved (file);
    }
    if (extension == ".opus")
    {
        TagLib::Ogg::Opus::File opus (path);
        if (! opus.isValid())
            return unreadable (file);
        writeOpus (*opus.tag(), track, album);
        return opus.save() ? juce::String() : unsaved (file);
    }
    if (extension == ".mp3")
    {
        TagLib::MPEG::File mp3 (path);
        if (! mp3.isValid())
            return unreadable (file);
        // Passing true creates an ID3v2 tag when there is none. The save below writes that tag
        // alone, and StripNone leaves other kinds of tag in the file.
        writeId3 (*mp3.ID3v2Tag (true), track, album);
        // ID3v2.3: the version every player reads.
        return mp3.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3) ? juce::String() : unsaved (file);
    }
    if (extension == ".m4a")
    {
        TagLib::MP4::File mp4 (path);
        if (! mp4.isValid() || mp4.tag() == nullptr)
            return unreadable (file);
        writeMp4 (*mp4.tag(), track, album);
        return mp4.save() ? juce::String() : unsaved (file);
    }
    // WAV and AIFF files end here with an error, so callers must not ask for loudness tags on
    // them.
    return "no loudness tags for the extension of '" + file.getFullPathName() + "' (.flac, .ogg, .opus, .mp3, .m4a)";
}

// Adds the input's descriptive tags to those the target already has. An input TagLib cannot open,
// or one with none of these tags, counts as success and leaves the target untouched; an unreadable
// target is an error.
juce::String copyDescriptiveTags (const juce::File& from, const juce::File& to)
{
    TagLib::FileRef source (from.getFullPathName().toRawUTF8());
    if (source.isNull())
        return {};
    const auto found = source.file()->properties();
    TagLib::PropertyMap copied;
    // Skips missing and empty values, so the target keeps its own value for any key the input does
    // not supply.
    for (const auto* key : descriptiveKeys)
        if (found.contains (key) && ! found[key].isEmpty())
            copied.insert (key, found[key]);
    if (copied.isEmpty())
        return {};

    // setProperties replaces the whole set, so the copied values are merged into the target's
    // existing properties first; passing them alone would drop the rest.
    auto merge = [&copied] (TagLib::PropertyMap properties) {
        for (const auto& [key, values] : copied)
            properties.replace (key, values);
        return properties;
    };

    const auto path = to.getFullPathName().toRawUTF8();
    if (to.hasFileExtension ("mp3"))
    {
        // As writeLoudnessTags saves it: ID3v2.3 alone.
        TagLib::MPEG::File mp3 (path);
        if (! mp3.isValid())
            return unreadable (to);
        auto* tag = mp3.ID3v2Tag (true);
        // Reads and sets the ID3v2 tag's own properties rather than the file's, since this is the
        // only tag saved.
        tag->setProperties (merge (tag->properties()));
        return mp3.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3) ? juce::String() : unsaved (to);
    }
    TagLib::FileRef target (path);
    if (target.isNull())
        return unreadable (to);
    target.file()->setProperties (merge (target.file()->properties()));
    return target.save() ? juce::String() : unsaved (to);
}

LoudnessFigures measureLoudnessFigures (const DecodedAudio& decoded)
{
    return { integratedLoudness (decoded), measurePeaks (decoded).trueDb };
}

// Returns the song's gating blocks rather than a finished figure, so that albumFigures can gate
// several songs together later.
LoudnessMeter gatingBlocksOf (const DecodedAudio& decoded)
{
    MultichannelLoudness meter;
    meter.init (decoded.sampleRate, decoded.layout);
    meter.add (decoded.audio.getArrayOfReadPointers(), decoded.audio.getNumSamples());
    return meter.gatingMeter();
}

// Loudness of the album as one continuous programme. Averaging the songs' figures would differ,
// because the relative gate depends on all the blocks together and longer songs weigh more.
// `songs` supplies only the true peaks; with no gates the default figures come back, even if
// `songs` has entries.
LoudnessFigures albumFigures (const std::vector<LoudnessMeter>& songGates, const std::vector<LoudnessFigures>& songs)
{
    LoudnessFigures album;
    if (songGates.empty())
        return album;
    // A copy, so the first song's own blocks stay as they were while the others are added.
    LoudnessMeter together = songGates.front();
    for (size_t i = 1; i < songGates.size(); ++i)
        together.addGatingBlocks (songGates[i]);
    album.lufs = together.integrated();
    for (const auto& song : songs)
        album.truePeakDb = std::max (album.truePeakDb, song.truePeakDb);
    return album;
}

juce::String tagDeliveredFile (const juce::File& delivered, const juce::File& input, const LoudnessFigures& track,
                               const std::optional<LoudnessFigures>& album)
{
    // The temporary file sits beside the target and has its extension, which the tag writers need
    // to choose a format. It is deleted when this function returns early, leaving the delivered
    // file as it was.
    juce::TemporaryFile tagged (delivered, juce::TemporaryFile::useHiddenFile);
    if (! delivered.copyFileTo (tagged.getFile()))
        return "cannot copy '" + delivered.getFullPathName() + "' to tag it";
    // A missing input only skips the descriptive tags; the loudness tags are still written.
    if (input.existsAsFile())
        if (const auto why = copyDescriptiveTags (input, tagged.getFile()); why.isNotEmpty())
            return why;
    // Comes after the copy, so the new loudness fields replace any the merge kept.
    if (const auto why = writeLoudnessTags (tagged.getFile(), track, album); why.isNotEmpty())
        return why;
    // The delivered file is replaced only here, once both tagging steps have succeeded.
    if (! tagged.overwriteTargetFileWithTemporary())
        return "cannot move the tagged file into place at '" + delivered.getFullPathName() + "'";
    return {};
}
