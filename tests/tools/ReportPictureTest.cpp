#include "ReportPicture.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace
{
/** Stereo noise in level steps of `stepSeconds`, different on each side, so a curve shifted by
    a single 100-ms block reads a different level than the window it claims. */
juce::AudioBuffer<float> steppedNoise (double rate, double seconds, double stepSeconds)
{
    const double levelsDb[] = { -30.0, -12.0, -40.0, -20.0, -8.0, -25.0 };
    std::mt19937 random (11);
    std::normal_distribution<float> white (0.0f, 1.0f);
    const int n = (int) (seconds * rate);
    juce::AudioBuffer<float> audio (2, n);
    for (int i = 0; i < n; ++i)
    {
        const auto step = (size_t) (i / (stepSeconds * rate)) % std::size (levelsDb);
        const auto gain = (float) std::pow (10.0, levelsDb[step] / 20.0);
        audio.setSample (0, i, gain * white (random));
        audio.setSample (1, i, 0.5f * gain * white (random));
    }
    return audio;
}

struct Ebur128Deleter
{
    void operator() (ebur128_state* state) const { ebur128_destroy (&state); }
};
} // namespace

TEST (ReportPicture, ShortTermLoudnessAgreesWithLibebur128BlockForBlock)
{
    for (const double rate : { 44100.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        const auto audio = steppedNoise (rate, 14.0, 1.3);
        const auto curve = measureShortTermLoudness (audio, rate);

        const int block = (int) std::lround (0.1 * rate);
        ASSERT_EQ (curve.lufs.size(), (size_t) (audio.getNumSamples() / block));

        std::unique_ptr<ebur128_state, Ebur128Deleter> reference (ebur128_init (2, (unsigned long) rate, EBUR128_MODE_S));
        std::vector<float> frames ((size_t) block * 2);
        int compared = 0;
        for (size_t i = 0; i < curve.lufs.size(); ++i)
        {
            for (int f = 0; f < block; ++f)
            {
                frames[(size_t) f * 2] = audio.getSample (0, (int) i * block + f);
                frames[(size_t) f * 2 + 1] = audio.getSample (1, (int) i * block + f);
            }
            ebur128_add_frames_float (reference.get(), frames.data(), (size_t) block);
            // libebur128 counts silence before the song into its first 3 s; the plug-in's meter
            // averages over what it has heard, so they agree once the window is full.
            if (i + 1 < 30)
                continue;
            double expected = 0.0;
            ebur128_loudness_shortterm (reference.get(), &expected);
            EXPECT_NEAR (curve.lufs[i], expected, 0.02) << "point " << i;
            ++compared;
        }
        EXPECT_GT (compared, 100);
    }
}

//==============================================================================
namespace
{
/** A 60-s song whose curves hold still, so each sits on one row: input at -30 LUFS, master at
    `masterLufs`; its true peak and the limiter's reduction as given. */
SongPicture steadySong (double targetLufs, double masterLufs, double truePeakDb, double ceilingDb = -1.0)
{
    SongPicture song;
    song.name = "Steady.wav";
    song.targetLufs = targetLufs;
    song.ceilingDb = ceilingDb;
    song.inputLufs = -30.0;
    song.masterLufs = masterLufs;
    song.truePeakDb = truePeakDb;
    song.input.lufs.assign (600, -30.0f);
    song.master.lufs.assign (600, (float) masterLufs);
    song.limiter.stepSeconds = 512.0 / 48000.0;
    song.limiter.reductionDb.assign (5625, 0.0f);
    for (auto* a : { &song.inputAnalysis, &song.masterAnalysis })
    {
        a->valid = true;
        a->hasSpec = true;
    }
    return song;
}

/** Colours agree within `tolerance` per channel. */
bool near (juce::Colour a, juce::Colour b, int tolerance = 2)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

/** How many pixels of row `y` between `x1` and `x2` have `colour`. */
int countInRow (const juce::Image& image, int x1, int x2, int y, juce::Colour colour)
{
    int count = 0;
    for (int x = x1; x < x2; ++x)
        count += near (image.getPixelAt (x, y), colour) ? 1 : 0;
    return count;
}

int row (float y) { return (int) std::floor (y); }
} // namespace

TEST (ReportPicture, CurvesAndLinesLandWhereTheirFiguresPutThem)
{
    struct Case
    {
        double target, master;
    };
    // Targets on and between pixel rows; masters above, below and on the target.
    const Case cases[] = { { -14.0, -20.0 }, { -9.3, -6.1 }, { -23.0, -23.0 }, { -16.7, -14.25 } };
    const SongPictureLayout layout;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("target " + std::to_string (c.target) + ", master " + std::to_string (c.master));
        const auto song = steadySong (c.target, c.master, -3.0);
        const auto image = drawSongPicture (song);
        ASSERT_EQ (image.getWidth(), songPictureWidth);
        ASSERT_EQ (image.getHeight(), songPictureHeight);
        EXPECT_TRUE (near (image.getPixelAt (2, 2), pictureBackground(), 0));

        const auto axis = layout.loudnessAxis (song);
        const int x1 = (int) layout.loudness.getX() + 2, x2 = (int) layout.loudness.getRight() - 2;
        const int width = x2 - x1;
        EXPECT_EQ (countInRow (image, x1, x2, row (axis.y (c.target)), targetLineColour()), width);
        if (std::abs (axis.y (c.master) - axis.y (c.target)) > 4.0f)
        {
            // The master's curve starts with its first point, 100 ms in.
            EXPECT_GT (countInRow (image, x1, x2, row (axis.y (c.master)), masterCurveColour()), width * 9 / 10);
            EXPECT_EQ (countInRow (image, x1, x2, row (axis.y (c.master)), targetLineColour()), 0);
        }
    }
}

TEST (ReportPicture, TruePeakMarkerSitsAtItsLevelOnTheMeter)
{
    struct Case
    {
        double truePeak, ceiling;
    };
    const Case cases[] = { { -1.0, -1.0 }, { -0.3, -0.3 }, { -4.3, -1.0 }, { -0.5, -2.0 }, { -13.9, -1.0 } };
    const SongPictureLayout layout;
    const auto axis = layout.truePeakAxis();
    const auto bar = layout.truePeak.withSizeKeepingCentre (40.0f, layout.truePeak.getHeight());
    const int x1 = (int) bar.getX() + 1, x2 = (int) bar.getRight() - 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("true peak " + std::to_string (c.truePeak) + ", ceiling " + std::to_string (c.ceiling));
        const auto image = drawSongPicture (steadySong (-14.0, -14.0, c.truePeak, c.ceiling));
        EXPECT_EQ (countInRow (image, x1, x2, row (axis.y (c.truePeak)), masterCurveColour()), x2 - x1);
        if (c.truePeak != c.ceiling)
            EXPECT_EQ (countInRow (image, x1, x2, row (axis.y (c.ceiling)), targetLineColour()), x2 - x1);
    }
}

TEST (ReportPicture, LimiterReductionFillsOnlyWhereTheLimiterActed)
{
    auto song = steadySong (-14.0, -14.0, -1.0);
    // The limiter acts from 20 s to 40 s of the 60-s song.
    for (size_t i = 0; i < song.limiter.reductionDb.size(); ++i)
    {
        const double seconds = (double) i * song.limiter.stepSeconds;
        song.limiter.reductionDb[i] = seconds >= 20.0 && seconds < 40.0 ? 2.0f : 0.0f;
    }
    const SongPictureLayout layout;
    const auto image = drawSongPicture (song);
    const int y = (int) (layout.limiter.getY() + layout.limiter.getHeight() * 0.3f);   // above 2 of 3 dB
    const auto empty = image.getPixelAt ((int) layout.timeX (10.0, 60.0), y);
    EXPECT_FALSE (near (image.getPixelAt ((int) layout.timeX (30.0, 60.0), y), empty, 8));
    EXPECT_TRUE (near (image.getPixelAt ((int) layout.timeX (50.0, 60.0), y), empty, 0));
}

TEST (ReportPicture, LimiterReductionReadsAtItsDepthOnAScaleItFills)
{
    // A steady reduction from 20 s to 40 s of the 60-s song and one 11-ms block deeper at 30 s:
    // the scale runs in whole dB from 0 down to the deepest figure rounded up, so the deepest
    // block reaches the plot's bottom and the steady part its share of the height, wherever
    // the song lies between one block a pixel and many.
    struct Case
    {
        float steadyDb, deepestDb, scaleDb;
    };
    const Case cases[] = { { 0.8f, 1.0f, 1.0f }, { 1.0f, 3.0f, 3.0f }, { 2.0f, 4.6f, 5.0f }, { 6.0f, 12.0f, 12.0f } };
    const SongPictureLayout layout;
    const auto area = layout.limiter;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("steady " + std::to_string (c.steadyDb) + " dB, deepest " + std::to_string (c.deepestDb) + " dB");
        auto song = steadySong (-14.0, -14.0, -1.0);
        for (size_t i = 0; i < song.limiter.reductionDb.size(); ++i)
        {
            const double seconds = (double) i * song.limiter.stepSeconds;
            song.limiter.reductionDb[i] = seconds >= 20.0 && seconds < 40.0 ? c.steadyDb : 0.0f;
        }
        const auto burst = (size_t) (30.0 / song.limiter.stepSeconds);
        song.limiter.reductionDb[burst] = c.deepestDb;
        const auto image = drawSongPicture (song);

        const auto fillsDownTo = [&] (int x, float y)
        {
            return near (image.getPixelAt (x, row (y) - 2), limiterFillColour(), 3) && ! near (image.getPixelAt (x, row (y) + 2), limiterFillColour(), 3);
        };
        const float steadyY = area.getY() + area.getHeight() * c.steadyDb / c.scaleDb;
        const int burstX = (int) std::floor (layout.timeX (30.0 + 0.5 * song.limiter.stepSeconds, 60.0));
        EXPECT_TRUE (fillsDownTo ((int) layout.timeX (25.0, 60.0), steadyY));
        EXPECT_TRUE (fillsDownTo ((int) layout.timeX (35.0, 60.0), steadyY));
        EXPECT_TRUE (near (image.getPixelAt (burstX, row (area.getY() + area.getHeight() * c.deepestDb / c.scaleDb) - 2), limiterFillColour(), 3));
        EXPECT_FALSE (near (image.getPixelAt ((int) layout.timeX (50.0, 60.0), row (area.getY()) + 3), limiterFillColour(), 3));
    }
}

namespace
{
/** Whether any pixel of `box` differs from the page's background. */
bool inked (const juce::Image& image, juce::Rectangle<int> box)
{
    for (int y = box.getY(); y < box.getBottom(); ++y)
        for (int x = box.getX(); x < box.getRight(); ++x)
            if (! near (image.getPixelAt (x, y), pictureBackground(), 6))
                return true;
    return false;
}

/** The runs of columns of `box` that hold ink, separated by at least `gap` clear columns:
    each run's first and last column. */
std::vector<juce::Range<int>> inkedRuns (const juce::Image& image, juce::Rectangle<int> box, int gap)
{
    std::vector<juce::Range<int>> runs;
    int clear = gap;
    for (int x = box.getX(); x < box.getRight(); ++x)
    {
        if (! inked (image, { x, box.getY(), 1, box.getHeight() }))
        {
            ++clear;
            continue;
        }
        if (clear >= gap || runs.empty())
            runs.push_back ({ x, x + 1 });
        else
            runs.back().setEnd (x + 1);
        clear = 0;
    }
    return runs;
}
} // namespace

TEST (ReportPicture, TonalBalanceHasALabelledDbScale)
{
    // The balance plots span +-11 dB around the auto-EQ's goal; +6, 0 and -6 are labelled
    // left of the plot at their heights, on the song page and in each album row.
    const SongPictureLayout layout;
    const auto song = steadySong (-14.0, -14.0, -1.0);
    const auto albumRow = [] (int i) { return juce::Rectangle<float> (1160.0f, (float) (albumPictureHeadingHeight + i * albumPictureRowHeight) + 28.0f, 400.0f, 140.0f); };
    const std::pair<juce::Image, juce::Rectangle<float>> pages[] = {
        { drawSongPicture (song), layout.balance },
        { drawAlbumPicture ({ song, song }, { "Album", -14.0, -1.0, -14.0 }), albumRow (1) },
    };
    for (const auto& [image, area] : pages)
        for (double db : { 6.0, 0.0, -6.0 })
        {
            SCOPED_TRACE (db);
            const int y = row (area.getCentreY() - area.getHeight() * 0.5f * (float) db / 11.0f);
            EXPECT_TRUE (inked (image, { (int) area.getX() - 40, y - 3, 34, 7 }));
        }
}

TEST (ReportPicture, AlbumPageFitsLongNamesAndLabelsWithoutOverlap)
{
    auto song = steadySong (-14.0, -14.0, -1.0);
    song.name = "A Very Long Song Name That Goes On And On Past Its Column (Extended Club Remix).wav";
    const auto image = drawAlbumPicture ({ song }, { "Album", -14.0, -1.0, -14.0 });
    const int top = albumPictureHeadingHeight;

    // The name stops inside its 320-px column and ends in three dots, which sit low on the line.
    const auto name = inkedRuns (image, { 80, top + 18, 330, 22 }, 3);
    ASSERT_FALSE (name.empty());
    EXPECT_LE (name.back().getEnd(), 400);
    int dotTop = top + 40, dotBottom = top + 18;
    for (int y = top + 18; y < top + 40; ++y)
        if (inked (image, { name.back().getStart(), y, name.back().getLength(), 1 }))
            dotTop = std::min (dotTop, y), dotBottom = std::max (dotBottom, y);
    EXPECT_LE (dotBottom - dotTop, 3) << "the name's last mark is no dot";

    // Below the balance plot each frequency label stands apart: none runs into the next.
    const auto labels = inkedRuns (image, { 1130, top + 28 + 140 + 4, 450, 14 }, 4);
    EXPECT_GE (labels.size(), 6u);
    for (const auto& label : labels)
        EXPECT_LE (label.getLength(), 26) << "labels run together at x " << label.getStart();
}

TEST (ReportPicture, AlbumLegendNamesTheReferenceOnlyWhenOneIsDrawn)
{
    auto plain = steadySong (-14.0, -14.0, -1.0);
    auto referenced = plain;
    referenced.reference = referenced.masterAnalysis;
    for (const auto& [songs, drawn] : { std::pair { std::vector { plain, plain }, false }, std::pair { std::vector { plain, referenced }, true } })
    {
        const auto image = drawAlbumPicture (songs, { "Album", -14.0, -1.0, -14.0 });
        const int legendY = image.getHeight() - albumPictureFooterHeight / 2;
        int swatch = 0;
        for (int y = legendY - 3; y <= legendY + 3; ++y)
            swatch += countInRow (image, 470, 1560, y, referenceBalanceColour());
        EXPECT_EQ (swatch > 20, drawn) << swatch;
    }
}

TEST (ReportPicture, TonalBalanceIsTheEditorsCurveOnTheBalanceArea)
{
    // A master 5 dB over the auto-EQ's goal in every band is a flat line 5/11 of the way up.
    auto song = steadySong (-14.0, -14.0, -1.0);
    for (int k = 0; k < SongAnalysis::numBands; ++k)
    {
        song.masterAnalysis.spec[k] = bandGridTargetDb[k] + 5.0;
        song.inputAnalysis.spec[k] = bandGridTargetDb[k] - 6.0;
    }
    const SongPictureLayout layout;
    const auto image = drawSongPicture (song);
    const auto area = layout.balance;
    const float y = area.getCentreY() - area.getHeight() * 0.5f * 5.0f / 11.0f;
    const int x1 = (int) area.getX() + 4, x2 = (int) area.getRight() - 4;
    EXPECT_EQ (countInRow (image, x1, x2, row (y), masterCurveColour()), x2 - x1);
}

TEST (ReportPicture, AlbumPageShowsEverySongInItsRow)
{
    std::vector<SongPicture> songs { steadySong (-14.0, -16.0, -1.2), steadySong (-14.0, -20.0, -3.0), steadySong (-14.0, -9.0, -1.0) };
    songs[1].master.lufs.resize (300);
    songs[2].reference = songs[2].masterAnalysis;
    const AlbumFigures album { "An Album", -14.0, -1.0, -13.9 };

    const auto image = drawAlbumPicture (songs, album);
    ASSERT_EQ (image.getWidth(), songPictureWidth);
    ASSERT_EQ (image.getHeight(), albumPictureHeight (3));
    for (int i = 0; i < 3; ++i)
    {
        // Each row's loudness strip holds its master's curve and nothing of the next row's.
        const auto strip = juce::Rectangle<int> (470, albumPictureHeadingHeight + i * albumPictureRowHeight, 640, albumPictureRowHeight);
        int master = 0;
        for (int y = strip.getY(); y < strip.getBottom(); ++y)
            master += countInRow (image, strip.getX(), strip.getRight(), y, masterCurveColour());
        EXPECT_GT (master, i == 1 ? 300 : 600) << "row " << i;
    }

    juce::TemporaryFile png (".png");
    juce::String error;
    ASSERT_TRUE (writeAlbumPicture (songs, album, png.getFile(), error)) << error;
    const auto loaded = juce::ImageFileFormat::loadFrom (png.getFile());
    EXPECT_EQ (loaded.getWidth(), songPictureWidth);
    EXPECT_EQ (loaded.getHeight(), albumPictureHeight (3));

    EXPECT_FALSE (writeAlbumPicture ({}, album, png.getFile(), error));
    EXPECT_TRUE (error.contains ("at least one song"));
}

TEST (ReportPicture, AFailedWriteSaysWhyAndLeavesNoFile)
{
    const auto folder = juce::File::createTempFile ("");
    ASSERT_TRUE (folder.createDirectory());
    juce::String error;
    EXPECT_FALSE (writeSongPicture (steadySong (-14.0, -14.0, -1.0), folder, error));
    EXPECT_TRUE (error.contains ("is a directory")) << error;
    const auto missing = folder.getChildFile ("missing").getChildFile ("x.png");
    EXPECT_FALSE (writeSongPicture (steadySong (-14.0, -14.0, -1.0), missing, error));
    EXPECT_TRUE (error.contains ("cannot write the picture")) << error;
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
    folder.deleteRecursively();
}
