#pragma once

#include "analysis/SongAnalysis.h"
#include "engine/Levels.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <optional>
#include <vector>

// Pictures of masters in the plug-in's dark theme and embedded fonts: one page per master
// (`vozoduroz master --report FILE.png`) and one page for a whole album. They draw on JUCE's
// software renderer with the typefaces built from the embedded font data, so they need no
// display and no installed font.

/** Short-term loudness (BS.1770, 3-s window) over a song, one point per 100-ms block. */
struct LoudnessCurve
{
    static constexpr double stepSeconds = 0.1;

    /** LUFS; point i covers the window ending at (i + 1) x 100 ms, which in the first 3 s is
        everything heard so far, as the plug-in's meter shows it. -200 where nothing was
        measured yet (the first 300 ms) and for digital silence. */
    std::vector<float> lufs;

    double seconds() const noexcept { return (double) lufs.size() * stepSeconds; }
};

/** The short-term loudness of stereo `audio` at `sampleRate`, through the plug-in's own meter. */
LoudnessCurve measureShortTermLoudness (const juce::AudioBuffer<float>& audio, double sampleRate);

/** The output limiter's gain reduction over a render, one figure per block. */
struct LimiterTrace
{
    double firstSeconds = 0.0;         ///< where the first kept block's output starts (may be below 0)
    double stepSeconds = 0.0;          ///< the blocks' length
    std::vector<float> reductionDb;    ///< dB, >= 0: the deepest reduction within each block

    /** Keeps the reduction of a rendered block whose output starts at song frame `firstFrame`
        (as OfflineMastering::render reports it); blocks wholly inside the latency are left out. */
    void addBlock (int firstFrame, int numFrames, double sampleRate, float reductionDbOfBlock);
};

/** What a picture of one master shows: the figures the report prints and the curves behind them.
    `vozoduroz master` fills one from its report (MasterReport::picture in main.cpp): the input
    as the processor heard it, the master as written and read back, the limiter as rendered. */
struct SongPicture
{
    juce::String name;                              ///< the song, as the page titles it
    double targetLufs = -14.0, ceilingDb = -1.0;
    double inputLufs = unmeasuredLevel;             ///< integrated, as the processor heard the input
    double masterLufs = unmeasuredLevel;            ///< integrated, of the written file
    double truePeakDb = unmeasuredLevel;            ///< dBTP of the written file
    double limiterReductionDb = 0.0;                ///< the deepest output-limiter reduction the master went through
    bool tooLoud = false;                           ///< the target is out of reach under the ceiling
    LoudnessCurve input, master;                    ///< before and after
    LimiterTrace limiter;                           ///< empty when no render was watched
    SongAnalysis inputAnalysis, masterAnalysis;     ///< loudness range (lra) and tonal balance (spec, hasSpec)
    std::optional<SongAnalysis> reference;          ///< when the master matched one

    double seconds() const noexcept { return std::max (input.seconds(), master.seconds()); }
};

//==============================================================================
/** The page of one master, in pixels. */
constexpr int songPictureWidth = 1600, songPictureHeight = 1000;

/** A vertical level scale: `top` lies at the area's top edge, `bottom` at its bottom edge;
    levels beyond either end are drawn at that end. */
struct LevelAxis
{
    double top = 0.0, bottom = -36.0;
    juce::Rectangle<float> area;

    float y (double level) const noexcept;
};

/** Where the song page draws what; tests find a curve's pixels through these. */
struct SongPictureLayout
{
    juce::Rectangle<float> loudness { 100.0f, 240.0f, 1120.0f, 330.0f };
    juce::Rectangle<float> limiter { 100.0f, 620.0f, 1120.0f, 110.0f };
    juce::Rectangle<float> truePeak { 1360.0f, 240.0f, 120.0f, 490.0f };
    juce::Rectangle<float> balance { 100.0f, 800.0f, 1380.0f, 160.0f };

    /** The loudness scale: 36 LU in 6-LU steps, its top the first step 2 LU or more above the
        target and every curve's loudest point. */
    LevelAxis loudnessAxis (const SongPicture&) const;
    /** The true-peak meter's scale: +2 to -24 dBTP. */
    LevelAxis truePeakAxis() const;
    /** The x of `seconds` into a song `lengthSeconds` long, over the loudness and limiter plots. */
    float timeX (double seconds, double lengthSeconds) const noexcept;
};

/** The colours of the pages: the editor's dark theme and its curve colours. The master (after,
    its true peak) is drawn in the editor's YOU colour, the reference in its REF colour. */
juce::Colour pictureBackground();
juce::Colour targetLineColour();       ///< the target and the ceiling lines
juce::Colour masterCurveColour();
juce::Colour inputCurveColour();
juce::Colour referenceBalanceColour();
juce::Colour limiterFillColour();      ///< the limiter's reduction, filled

/** The song page, songPictureWidth x songPictureHeight. */
juce::Image drawSongPicture (const SongPicture&);

/** Draws the song page and writes it to `file` as PNG, replacing any file there only once the
    whole image is written. False with `error` set when it cannot. */
bool writeSongPicture (const SongPicture&, const juce::File& file, juce::String& error);

//==============================================================================
/** What an album page says of the album as a whole. */
struct AlbumFigures
{
    juce::String title;                     ///< the page's heading, e.g. the output folder's name
    double targetLufs = -14.0;              ///< the loudness every song was mastered to
    double ceilingDb = -1.0;                ///< dBTP
    double albumLufs = unmeasuredLevel;     ///< integrated over the whole album; -200 leaves it out
};

/** The album page's size: songPictureWidth wide, a heading, one row per song and a legend at
    the foot, so 150 + 190 x songs + 40 px tall (1600 x 760 for three songs). It has no limit:
    twenty songs make a page 3990 px tall. */
constexpr int albumPictureHeadingHeight = 150, albumPictureRowHeight = 190, albumPictureFooterHeight = 40;
int albumPictureHeight (int numSongs) noexcept;

/** The album page: a heading with `album`'s figures (the album loudness only when measured),
    then one row per song in the given order. Each row shows the song's name and figures, its
    short-term loudness before and after against its own target line, and its tonal balance
    before, after and of its reference when it has one. Every row shares one loudness scale and
    one time scale (the longest song's), so a short or a quiet song shows as such beside the
    others. A song without curves or without a balance shows the rest. Any thread may call it;
    it needs no display. With no songs it draws the heading alone. */
juce::Image drawAlbumPicture (const std::vector<SongPicture>& songs, const AlbumFigures& album);

/** Draws the album page and writes it to `file` as PNG, as writeSongPicture does. False with
    `error` set when it cannot, or when `songs` is empty. */
bool writeAlbumPicture (const std::vector<SongPicture>& songs, const AlbumFigures& album, const juce::File& file,
                        juce::String& error);
