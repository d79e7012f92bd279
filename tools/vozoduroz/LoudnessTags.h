#pragma once
// Loudness tags (ReplayGain 2.0, and Opus's R128 gains) and the input's descriptive tags in a
// delivered file, through TagLib.

#include "analysis/LoudnessMeter.h"
#include "engine/Levels.h"
#include "plugin/AudioFileReader.h"

#include <juce_core/juce_core.h>

#include <optional>

/** What a file's loudness tags are made of: the file's own measurement, decoded as a player
    decodes it (or an album's, over all its files). */
struct LoudnessFigures
{
    double lufs = unmeasuredLevel;         // integrated, BS.1770
    double truePeakDb = unmeasuredLevel;   // dBTP
};

/** ReplayGain 2.0 brings every file to -18 LUFS; Opus's R128 gains to -23 LUFS (RFC 7845). */
constexpr double replayGainReferenceLufs = -18.0, opusReferenceLufs = -23.0;

/** "-4.00 dB": the ReplayGain gain text for a file at `lufs`. */
juce::String replayGainText (double lufs);

/** "0.891251": the ReplayGain peak text, the true peak as a linear amplitude. */
juce::String replayGainPeakText (double truePeakDb);

/** R128_TRACK_GAIN / R128_ALBUM_GAIN for a file at `lufs`: the gain to -23 LUFS in Q7.8 (1/256 dB
    steps), rounded to the nearest step (halves away from zero) and held to a signed 16 bits. */
int opusGainQ78 (double lufs);

/** Writes the loudness tags of `file` from `track` and, when given, `album` figures, replacing
    any earlier ones and keeping every other tag. The extension (any case) names the container:
    - .flac, .ogg (Vorbis): Xiph comments REPLAYGAIN_TRACK_GAIN "-x.xx dB", REPLAYGAIN_TRACK_PEAK
      (true peak, linear), and the ALBUM pair;
    - .opus: R128_TRACK_GAIN (and R128_ALBUM_GAIN), Q7.8 integers relative to -23 LUFS over the
      header's output gain; REPLAYGAIN_ fields are removed, as RFC 7845 asks;
    - .mp3: ID3v2.3 TXXX frames REPLAYGAIN_TRACK_GAIN / _PEAK (and ALBUM);
    - .m4a: iTunes free-form atoms replaygain_track_gain / _peak (and album).
    Returns why it could not (another extension, an unreadable file, a loudness not measured,
    a failed save), or an empty string. The file is rewritten in place: tag a file not yet in
    its final place, or use tagDeliveredFile. */
juce::String writeLoudnessTags (const juce::File& file, const LoudnessFigures& track,
                                const std::optional<LoudnessFigures>& album = std::nullopt);

/** Copies title, artist, album, track number and ISRC from `from` (any file TagLib reads: WAV,
    AIFF, FLAC, Ogg, MP3, M4A) into `to`, those `from` has; the others of `to` stay. Nothing to
    copy is no failure. Returns why it could not write `to`, or an empty string. */
juce::String copyDescriptiveTags (const juce::File& from, const juce::File& to);

/** A file's figures as decoded: BS.1770 integrated loudness over every channel, the true peak. */
LoudnessFigures measureLoudnessFigures (const DecodedAudio& decoded);

/** The loudness of several files as one (ReplayGain's album gain): the gating blocks of every
    song's meter together, and the highest true peak. */
LoudnessFigures albumFigures (const std::vector<LoudnessMeter>& songGates, const std::vector<LoudnessFigures>& songs);

/** The gating blocks of `decoded` over every channel, for albumFigures. */
LoudnessMeter gatingBlocksOf (const DecodedAudio& decoded);

/** Tags `delivered` with `input`'s descriptive tags (when `input` is a file) and the loudness
    tags, through a copy that replaces it only when every tag was written: a failure leaves the
    file as it was. Returns why it failed, or an empty string. */
juce::String tagDeliveredFile (const juce::File& delivered, const juce::File& input, const LoudnessFigures& track,
                               const std::optional<LoudnessFigures>& album = std::nullopt);
