/*
 * Draws a song's or an album's report into an image in memory and writes it as a PNG. A
 * SongPicture brings the measured data, the layout gives each plot its rectangle, and a LevelAxis
 * turns levels into heights inside it. Each plot paints its frame and grid first and its curves
 * after them, so the order of the calls decides what covers what. Plots and legends take their
 * colours from the same functions and so agree. The album page reuses the song page's helpers,
 * with one loudness scale and one time scale shared by its rows.
 */
#include "ReportPicture.h"

#include "SafeFile.h"

#include "editor/ViewHelpers.h"
#include "editor/zemui/Theme.h"

#include <algorithm>
#include <cmath>
#include <memory>

//==============================================================================
float LevelAxis::y (double level) const noexcept
{
    // A level outside the axis is held at the nearer edge. On an axis from 0 down to -36, a level
    // of -9 lies at a fraction of 0.25, a quarter of the way down. `top` must be above `bottom`,
    // or this divides by zero.
    const double fraction = (top - juce::jlimit (bottom, top, level)) / (top - bottom);
    return area.getY() + (float) fraction * area.getHeight();
}

namespace
{
/** The loudness plots' span and grid step, LU. */
constexpr double loudnessSpanLu = 36.0, loudnessStepLu = 6.0;
/** Headroom kept over the target and the loudest point, LU. */
constexpr double loudnessHeadroomLu = 2.0;

// With no points in either curve this returns the unmeasured mark, which loses to the target
// wherever a caller takes the larger of the two.
double loudestPoint (const SongPicture& song)
{
    double loudest = unmeasuredLevel;
    for (const auto* curve : { &song.input, &song.master })
        for (float v : curve->lufs)
            loudest = std::max (loudest, (double) v);
    return loudest;
}

/** The loudness axis over `area` for songs whose target and loudest point reach `highest`. */
LevelAxis loudnessAxisOver (juce::Rectangle<float> area, double highest)
{
    // The top lands on a multiple of 6 LU. For -9 it is ceil (-7 / 6) * 6 = -6, so the axis runs
    // from -6 to -42; for -14 it runs from -12 to -48.
    const double top = std::ceil ((highest + loudnessHeadroomLu) / loudnessStepLu) * loudnessStepLu;
    return { top, top - loudnessSpanLu, area };
}
} // namespace

LevelAxis SongPictureLayout::loudnessAxis (const SongPicture& song) const
{
    // The target takes part, so its line stays inside the plot even when both curves lie far below
    // it.
    return loudnessAxisOver (loudness, std::max (song.targetLufs, loudestPoint (song)));
}

// A fixed scale, so meters can be compared between songs. Levels beyond it are drawn at its edge.
LevelAxis SongPictureLayout::truePeakAxis() const { return { 2.0, -24.0, truePeak }; }

float SongPictureLayout::timeX (double seconds, double lengthSeconds) const noexcept
{
    // A song without length maps to the left edge instead of dividing by zero. drawLimiterPlot
    // places its blocks through this function too, so its time scale is that of the loudness plot.
    const double fraction = lengthSeconds > 0.0 ? juce::jlimit (0.0, 1.0, seconds / lengthSeconds) : 0.0;
    return loudness.getX() + (float) fraction * loudness.getWidth();
}

juce::Colour pictureBackground() { return zemui::Palette::dark().background; }
juce::Colour targetLineColour() { return zemui::Palette::dark().ink; }
juce::Colour masterCurveColour() { return views::songCurveColour (true); }
juce::Colour inputCurveColour() { return zemui::Palette::dark().ink.withAlpha (0.45f); }
juce::Colour referenceBalanceColour() { return views::referenceCurveColour (true); }
juce::Colour limiterFillColour() { return pictureBackground().interpolatedWith (masterCurveColour(), 0.7f); }

namespace
{
using views::drawText;
using views::withMinusSigns;

juce::Colour ink (float alpha = 1.0f) { return zemui::Palette::dark().ink.withAlpha (alpha); }

/** The embedded faces at the sizes the pages use. */
struct PageFonts
{
    // Created once for each page and passed by reference to the drawing helpers, which derive the
    // sizes they need from it.
    zemui::FontSet set = zemui::FontSet::createEmbedded();

    juce::Font caption (float height = 13.0f) const { return zemui::makeFont (set.regular, height).withExtraKerningFactor (0.12f); }
    juce::Font light (float height) const { return zemui::makeExtraLightFont (set, height); }
    juce::Font figure (float height) const { return zemui::makeThinFont (set, height); }
};

juce::String figureText (double v, int decimals = 1)
{
    if (v <= unmeasuredLevel + 1.0)
        return "--";
    // Keeps a minus sign off a rounded zero: -0.04 with one decimal rounds to zero and prints as
    // "0.0".
    const double scale = std::pow (10.0, decimals);
    return withMinusSigns (juce::String (std::round (v * scale) == 0.0 ? 0.0 : v, decimals));
}

/** A horizontal line 2 px thick centred on `y`: it covers the whole pixel row floor (y),
    wherever y falls between rows. */
void fillLevelLine (juce::Graphics& g, float x1, float x2, float y)
{
    // For y = 100.5 the fill runs from 99.5 to 101.5: pixel row 100 is fully covered and its two
    // neighbours are half covered.
    g.fillRect (juce::Rectangle<float> (x1, y - 1.0f, x2 - x1, 2.0f));
}

void strokeCurve (juce::Graphics& g, const juce::Path& path, float thickness)
{
    g.strokePath (path, juce::PathStrokeType (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

/** The curve as a path over `area`, starting anew after each unmeasured point. */
juce::Path loudnessPath (const LoudnessCurve& curve, const LevelAxis& axis, double lengthSeconds)
{
    juce::Path path;
    bool drawing = false;
    const auto& area = axis.area;
    for (size_t i = 0; i < curve.lufs.size(); ++i)
    {
        const double v = curve.lufs[i];
        if (v <= unmeasuredLevel + 1.0)
        {
            drawing = false;
            continue;
        }
        // A value appears when the meter completes a block, so point i belongs to the end of that
        // block and the first one lies one step into the song.
        const double seconds = (double) (i + 1) * LoudnessCurve::stepSeconds;
        // On the album page the length is that of the longest song, so a song of 120 s beside one
        // of 240 s stops in the middle of its plot.
        const float x = area.getX() + (float) juce::jlimit (0.0, 1.0, seconds / lengthSeconds) * area.getWidth();
        const float y = axis.y (v);
        if (drawing)
            path.lineTo (x, y);
        else
            path.startNewSubPath (x, y);
        drawing = true;
    }
    return path;
}

void drawFrame (juce::Graphics& g, juce::Rectangle<float> area)
{
    g.setColour (ink (0.04f));
    g.fillRect (area);
    g.setColour (ink (0.25f));
    g.drawRect (area, 1.0f);
}

/** A plot's label in the top-left corner above it. */
void drawPlotTitle (juce::Graphics& g, const PageFonts& fonts, juce::Rectangle<float> area, const juce::String& text)
{
    g.setColour (ink (0.7f));
    drawText (g, fonts.caption (13.0f), text, { area.getX(), area.getY() - 24.0f, area.getWidth(), 18.0f },
              juce::Justification::centredLeft);
}

/** Both short-term curves against the target, grid lines every 6 LU; with `labelled`, the
    levels at the left and the times below. */
void drawLoudnessPlot (juce::Graphics& g, const PageFonts& fonts, const SongPicture& song, const LevelAxis& axis,
                       double lengthSeconds, bool labelled)
{
    const auto area = axis.area;
    drawFrame (g, area);

    // The span of 36 in steps of 6 gives seven levels. The outer two get no grid line because the
    // frame is there, but they do get labels. These steps are exact in a double, so the loop
    // reaches the bottom level.
    for (double level = axis.top; level >= axis.bottom; level -= loudnessStepLu)
    {
        const float y = axis.y (level);
        if (level < axis.top && level > axis.bottom)
        {
            g.setColour (ink (0.1f));
            g.fillRect (juce::Rectangle<float> (area.getX(), y - 0.5f, area.getWidth(), 1.0f));
        }
        if (labelled)
        {
            g.setColour (ink (0.55f));
            drawText (g, fonts.caption (12.0f), withMinusSigns (juce::String ((int) level)),
                      { area.getX() - 64.0f, y - 8.0f, 56.0f, 16.0f }, juce::Justification::centredRight);
        }
    }

    // Without a length there is no time scale, and the ticks below would divide by zero.
    if (labelled && lengthSeconds > 0.0)
    {
        // A tick every 30 s, or every 10 s on a short song.
        const double step = lengthSeconds > 90.0 ? 30.0 : 10.0;
        // The small slack keeps the final tick when the length is a whole number of steps but
        // comes out a hair short. 180 s gives ticks from 0 to 180 by 30, and 75 s gives 0 to 70 by
        // 10.
        for (double t = 0.0; t <= lengthSeconds + 1e-9; t += step)
        {
            const float x = area.getX() + (float) (t / lengthSeconds) * area.getWidth();
            g.setColour (ink (0.1f));
            g.fillRect (juce::Rectangle<float> (x - 0.5f, area.getY(), 1.0f, area.getHeight()));
            g.setColour (ink (0.55f));
            drawText (g, fonts.caption (12.0f), views::formatMinutesSeconds (t), { x - 40.0f, area.getBottom() + 4.0f, 80.0f, 16.0f },
                      juce::Justification::centredTop);
        }
    }

    {
        // Keeps the width and round ends of the strokes from spilling over the frame. The block
        // ends the clip before the target line is drawn.
        juce::Graphics::ScopedSaveState clip (g);
        g.reduceClipRegion (area.toNearestIntEdges());
        g.setColour (inputCurveColour());
        strokeCurve (g, loudnessPath (song.input, axis, lengthSeconds), 1.6f);
        g.setColour (masterCurveColour());
        strokeCurve (g, loudnessPath (song.master, axis, lengthSeconds), 2.0f);
    }

    // Over the curves: the master's curve runs along it most of the song.
    g.setColour (targetLineColour());
    fillLevelLine (g, area.getX(), area.getRight(), axis.y (song.targetLufs));
}

/** The tonal balance as the editor's reference view draws it: each curve offset by the auto-EQ's
    goal, so a typical mix lies near the zero line, over +-11 dB. */
void drawBalancePlot (juce::Graphics& g, const PageFonts& fonts, const SongPicture& song, juce::Rectangle<float> area,
                      bool labelled)
{
    drawFrame (g, area);
    // The editor's graph runs from x 44 to 364 and y 84 to 260.
    const juce::Rectangle<float> editorGraph (44.0f, views::graphY (11.0), 320.0f, views::graphY (-11.0) - views::graphY (11.0));
    // The stretch scales both directions independently, so the editor's graph fills a plot of any
    // shape. Grid lines and curves must go through this same transform, or they would no longer
    // match.
    const auto toArea = juce::RectanglePlacement (juce::RectanglePlacement::stretchToFit).getTransformToFit (editorGraph, area);

    // The dB scale: the curves' distance from the auto-EQ's goal (the zero line).
    for (double db : { 6.0, 0.0, -6.0 })
    {
        const float y = juce::Point<float> (0.0f, views::graphY (db)).transformedBy (toArea).y;
        g.setColour (ink (db == 0.0 ? 0.2f : 0.08f));
        g.fillRect (juce::Rectangle<float> (area.getX(), y - 0.5f, area.getWidth(), 1.0f));
        g.setColour (ink (0.55f));
        // 6.0 is the one positive value in the list, so its label can be a constant with a plus
        // sign.
        drawText (g, fonts.caption (11.0f), db > 0.0 ? "+6" : withMinusSigns (juce::String ((int) db)),
                  { area.getX() - 40.0f, y - 7.0f, 34.0f, 14.0f }, juce::Justification::centredRight);
    }
    g.setColour (ink (0.55f));
    drawText (g, fonts.caption (11.0f), "dB", { area.getX() - 40.0f, area.getY(), 34.0f, 14.0f }, juce::Justification::centredRight);

    // A label that would run into the one before it is left out (12k and 16k on a narrow plot).
    const auto labelFont = fonts.caption (11.0f);
    // Starts far off to the left, so the first label has nothing to collide with.
    float lastLabelRight = -1.0e6f;
    for (int k = 0; k < views::numBands; ++k)
    {
        const float x = juce::Point<float> (views::graphX (views::bandHz[k]), 0.0f).transformedBy (toArea).x;
        g.setColour (ink (0.08f));
        g.fillRect (juce::Rectangle<float> (x - 0.5f, area.getY(), 1.0f, area.getHeight()));
        if (labelled)
        {
            const double hz = views::bandHz[k];
            const auto text = hz >= 1000.0 ? juce::String ((int) (hz / 1000.0)) + "k" : juce::String ((int) hz);
            const float halfWidth = 0.5f * zemui::textWidth (labelFont, text);
            // Labels need 8 px between them. The grid line has been drawn by now, so skipping a
            // label leaves its line in place, and lastLabelRight keeps describing the last label
            // that was really drawn.
            if (x - halfWidth < lastLabelRight + 8.0f)
                continue;
            lastLabelRight = x + halfWidth;
            g.setColour (ink (0.55f));
            drawText (g, labelFont, text, { x - 30.0f, area.getBottom() + 4.0f, 60.0f, 14.0f }, juce::Justification::centredTop);
        }
    }

    auto curve = [&] (const SongAnalysis& a, juce::Colour colour, float thickness)
    {
        // An analysis without a spectrum draws nothing, while the frame, the scale and the other
        // curves still appear.
        if (! a.hasSpec)
            return;
        // The editor's own curve, moved onto the area before stroking so the stroke keeps its width.
        auto path = views::tonalCurve (a.spec);
        path.applyTransform (toArea);
        g.setColour (colour);
        strokeCurve (g, path, thickness);
    };
    // Set after the labels, which lie outside the area and would be cut off. It lasts to the end
    // of the function.
    juce::Graphics::ScopedSaveState clip (g);
    g.reduceClipRegion (area.toNearestIntEdges());
    // The order is from back to front: the reference, then the input, and the master on top, where
    // no other curve hides it.
    if (song.reference)
        curve (*song.reference, referenceBalanceColour(), 2.2f);
    curve (song.inputAnalysis, inputCurveColour(), 1.8f);
    curve (song.masterAnalysis, masterCurveColour(), 2.4f);
}

/** The legend's swatch and its text. Returns the x after it. */
float drawLegendEntry (juce::Graphics& g, const PageFonts& fonts, float x, float y, juce::Colour colour, const juce::String& text)
{
    g.setColour (colour);
    g.fillRoundedRectangle (x, y - 1.5f, 26.0f, 3.0f, 1.5f);
    g.setColour (ink (0.7f));
    const auto font = fonts.caption (12.0f);
    drawText (g, font, text, { x + 34.0f, y - 8.0f, 300.0f, 16.0f }, juce::Justification::centredLeft);
    // The text starts 34 px in, after a 26 px swatch and 8 px of space, and 28 px follow it. An
    // entry at x = 300 with text 40 px wide returns 402, where the next one starts.
    return x + 34.0f + zemui::textWidth (font, text) + 28.0f;
}

/** One headline figure: a caption, the number large, its unit after it. */
void drawFigure (juce::Graphics& g, const PageFonts& fonts, juce::Rectangle<float> cell, const juce::String& caption,
                 const juce::String& value, const juce::String& unit, bool warning = false)
{
    g.setColour (ink (0.55f));
    // removeFromTop also shortens `cell`, which was passed by value, so the number and the unit
    // below are placed in what remains under the caption.
    drawText (g, fonts.caption (12.0f), caption, cell.removeFromTop (18.0f), juce::Justification::centredLeft);
    const auto numberFont = fonts.figure (52.0f);
    g.setColour (ink (warning ? 1.0f : 0.9f));
    drawText (g, numberFont, value, cell.withHeight (60.0f), juce::Justification::centredLeft);
    g.setColour (ink (0.55f));
    // The unit follows the measured width of the number, so a longer figure pushes it to the right
    // instead of running into it.
    drawText (g, fonts.caption (12.0f), unit, { cell.getX() + zemui::textWidth (numberFont, value) + 8.0f, cell.getY() + 30.0f, 120.0f, 20.0f },
              juce::Justification::centredLeft);
}

void drawTruePeakMeter (juce::Graphics& g, const PageFonts& fonts, const SongPicture& song, const LevelAxis& axis)
{
    const auto area = axis.area;
    const auto bar = area.withSizeKeepingCentre (40.0f, area.getHeight());
    drawFrame (g, bar);
    // Starts at 0 and not at the axis top of 2, and stops before the bottom: the marks stand at 0,
    // -6, -12 and -18.
    for (double level = 0.0; level > axis.bottom; level -= 6.0)
    {
        const float y = axis.y (level);
        g.setColour (ink (0.15f));
        g.fillRect (juce::Rectangle<float> (bar.getX() - 6.0f, y - 0.5f, 6.0f, 1.0f));
        g.setColour (ink (0.55f));
        drawText (g, fonts.caption (12.0f), withMinusSigns (juce::String ((int) level)), { bar.getX() - 54.0f, y - 8.0f, 44.0f, 16.0f },
                  juce::Justification::centredRight);
    }

    // An unmeasured peak gets neither bar nor line nor label, but the ceiling is still drawn.
    const bool measured = song.truePeakDb > unmeasuredLevel + 1.0;
    if (measured)
    {
        g.setColour (masterCurveColour().withAlpha (0.3f));
        // withTop moves just the upper edge, so the bar reaches from the peak to the bottom of the
        // meter.
        g.fillRect (bar.withTop (axis.y (song.truePeakDb)));
    }

    const float ceilingY = axis.y (song.ceilingDb);
    g.setColour (targetLineColour());
    fillLevelLine (g, bar.getX() - 8.0f, bar.getRight() + 8.0f, ceilingY);

    // After the ceiling, so a peak right at it shows.
    if (measured)
    {
        const float peakY = axis.y (song.truePeakDb);
        g.setColour (masterCurveColour());
        fillLevelLine (g, bar.getX(), bar.getRight(), peakY);
        // A peak equal to the ceiling still reads "PEAK", in line with the other verdicts on the
        // ceiling.
        const bool over = song.truePeakDb > song.ceilingDb;
        g.setColour (ink (over ? 1.0f : 0.8f));
        drawText (g, fonts.caption (12.0f), over ? "OVER" : "PEAK", { bar.getRight() + 10.0f, peakY + 2.0f, 60.0f, 16.0f },
                  juce::Justification::centredLeft);
    }
    g.setColour (ink (0.8f));
    // This label stands above its line and the peak's label below its own, so the two texts stay
    // apart when the peak sits at or under the ceiling.
    drawText (g, fonts.caption (12.0f), "CEIL", { bar.getRight() + 10.0f, ceilingY - 18.0f, 60.0f, 16.0f }, juce::Justification::centredLeft);
}

/** The output limiter's reduction hanging down from the top edge (no reduction), on a scale in
    whole dB that the song's deepest reduction just fills. Each pixel column shows the deepest
    block under it, so a reduction of a few milliseconds still reads at its full depth. */
void drawLimiterPlot (juce::Graphics& g, const PageFonts& fonts, const SongPicture& song, const SongPictureLayout& layout,
                      double lengthSeconds)
{
    const auto area = layout.limiter;
    drawFrame (g, area);
    float deepest = 0.0f;
    for (float v : song.limiter.reductionDb)
        deepest = std::max (deepest, v);
    // Rounds up to whole dB but forgives 0.05: 3.04 gives a depth of 3, with the rest held at the
    // edge, and 3.2 gives 4. The least depth is 1, so a song without reduction still has a scale.
    const double depth = std::max (1.0, std::ceil ((double) deepest - 0.05));
    const LevelAxis axis { 0.0, -depth, area };

    // Keeps the number of grid lines low: a depth of 5 has lines at -1 to -4, a depth of 9 at -3
    // and -6, and a depth of 30 at -12 and -24. The bottom line is left to the frame.
    const double step = depth <= 6.0 ? 1.0 : depth <= 24.0 ? 3.0 : 12.0;
    for (double db = -step; db > axis.bottom + 1e-9; db -= step)
    {
        g.setColour (ink (0.08f));
        g.fillRect (juce::Rectangle<float> (area.getX(), axis.y (db) - 0.5f, area.getWidth(), 1.0f));
    }
    g.setColour (ink (0.55f));
    drawText (g, fonts.caption (12.0f), "0", { area.getX() - 64.0f, area.getY() - 8.0f, 56.0f, 16.0f }, juce::Justification::centredRight);
    drawText (g, fonts.caption (12.0f), withMinusSigns (juce::String ((int) axis.bottom)),
              { area.getX() - 64.0f, area.getBottom() - 8.0f, 56.0f, 16.0f }, juce::Justification::centredRight);

    // Comes after the frame and the scale, so a song without a trace shows an empty plot and not a
    // hole in the page.
    if (song.limiter.reductionDb.empty() || lengthSeconds <= 0.0 || song.limiter.stepSeconds <= 0.0)
        return;

    // Rounded outwards, so pixels that the area covers in part have columns too. The column at
    // index 0 is pixel `left`.
    const int left = (int) std::floor (area.getX()), right = (int) std::ceil (area.getRight());
    std::vector<float> columns ((size_t) (right - left), 0.0f);
    for (size_t i = 0; i < song.limiter.reductionDb.size(); ++i)
    {
        // The first block may start before the song does, with a negative time; timeX then holds
        // it at the left edge.
        const double start = song.limiter.firstSeconds + (double) i * song.limiter.stepSeconds;
        const int x1 = (int) std::floor (layout.timeX (start, lengthSeconds));
        // x2 is exclusive and at least one past x1, so a block much narrower than a pixel still
        // marks one column. Several blocks can share a column, where the deepest wins.
        const int x2 = std::max (x1 + 1, (int) std::ceil (layout.timeX (start + song.limiter.stepSeconds, lengthSeconds)));
        // Both bounds are cut to the plot, which keeps the index inside `columns` for blocks at or
        // past either end.
        for (int x = std::max (x1, left); x < std::min (x2, right); ++x)
            columns[(size_t) (x - left)] = std::max (columns[(size_t) (x - left)], song.limiter.reductionDb[i]);
    }

    juce::Graphics::ScopedSaveState clip (g);
    g.reduceClipRegion (area.toNearestIntEdges());
    g.setColour (limiterFillColour());
    for (size_t c = 0; c < columns.size(); ++c)
        if (columns[c] > 0.0f)
            g.fillRect (juce::Rectangle<float> ((float) left + (float) c, area.getY(), 1.0f, axis.y (-columns[c]) - area.getY()));
}

/** `text` cut to `width` in `font`, ending in "..." when it was cut. */
juce::String fitted (const juce::Font& font, const juce::String& text, float width)
{
    if (zemui::textWidth (font, text) <= width)
        return text;
    auto cut = text;
    // Measures the same trimmed text that is returned, so a space left before the dots does not
    // count. If not even the dots fit, the loop ends on an empty text and "..." is returned
    // although it is wider.
    while (cut.isNotEmpty() && zemui::textWidth (font, cut.trimEnd() + "...") > width)
        cut = cut.dropLastCharacters (1);
    return cut.trimEnd() + "...";
}

juce::String lraText (const SongAnalysis& a) { return a.valid ? figureText (a.lra) : juce::String ("--"); }

bool writePng (const juce::Image& image, const juce::File& file, juce::String& error)
{
    // Encoded in memory first, so a failure to encode leaves a picture already at `file` as it
    // was.
    juce::MemoryOutputStream png;
    if (! juce::PNGImageFormat().writeImageToStream (image, png))
    {
        error = "cannot write the picture '" + file.getFullPathName() + "': it cannot be encoded";
        return false;
    }
    // An empty string means success here, which turns into the true returned below.
    error = replaceFileWhole (file, png.getData(), png.getDataSize(), "the picture ");
    return error.isEmpty();
}

void drawPageHeading (juce::Graphics& g, const PageFonts& fonts, const juce::String& kind, const juce::String& name)
{
    g.setColour (ink());
    drawText (g, zemui::makeFont (fonts.set.regular, 22.0f).withExtraKerningFactor (0.34f), "VE.VOZODUROZ",
              { 40.0f, 28.0f, 400.0f, 30.0f }, juce::Justification::centredLeft);
    g.setColour (ink (0.55f));
    drawText (g, fonts.caption (14.0f), kind, { 340.0f, 28.0f, 300.0f, 30.0f }, juce::Justification::centredLeft);
    g.setColour (ink (0.85f));
    drawText (g, fonts.light (22.0f), name, { 560.0f, 28.0f, 1000.0f, 30.0f }, juce::Justification::centredRight);
}

/** Column `column` of the seven headline figures across a page, `top` down and `height` tall. */
juce::Rectangle<float> figureCell (int column, float top, float height)
{
    // Seven equal columns share 1520 px from x = 40, about 217 px each. The second starts near
    // 257, and the last 12 px of each are kept free as a gap.
    const float width = 1520.0f / 7.0f;
    return { 40.0f + width * (float) column, top, width - 12.0f, height };
}
} // namespace

juce::Image drawSongPicture (const SongPicture& song)
{
    const PageFonts fonts;
    const SongPictureLayout layout;
    // The `false` asks for no clearing, so the pixels are undefined until fillAll paints them. The
    // software image type keeps the pixels in ordinary memory instead of a native image of the
    // platform.
    juce::Image image (juce::Image::RGB, songPictureWidth, songPictureHeight, false, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (pictureBackground());

    drawPageHeading (g, fonts, "MASTER", song.name);

    auto cell = [] (int column) { return figureCell (column, 90.0f, 90.0f); };
    drawFigure (g, fonts, cell (0), "TARGET", figureText (song.targetLufs), "LUFS");
    drawFigure (g, fonts, cell (1), "INPUT", figureText (song.inputLufs), "LUFS");
    drawFigure (g, fonts, cell (2), "MASTER", figureText (song.masterLufs), "LUFS");
    // The last argument turns the figure to full strength when the peak is over the ceiling. The
    // caption carries the ceiling, so limit and peak are read together.
    drawFigure (g, fonts, cell (3), "TRUE PEAK / CEILING " + figureText (song.ceilingDb), figureText (song.truePeakDb, 2), "dBTP",
                song.truePeakDb > song.ceilingDb);
    drawFigure (g, fonts, cell (4), "LRA IN " + lraText (song.inputAnalysis) + " LU", lraText (song.masterAnalysis), "LU");
    drawFigure (g, fonts, cell (5), "LIMITER", figureText (song.limiterReductionDb), "dB");
    drawFigure (g, fonts, cell (6), "TOO LOUD", song.tooLoud ? "YES" : "NO", {}, song.tooLoud);

    // One length serves both time plots, so a dip in the limiter plot lies straight below the
    // moment it belongs to.
    const double length = song.seconds();
    const auto loudnessAxis = layout.loudnessAxis (song);
    drawPlotTitle (g, fonts, layout.loudness, "SHORT-TERM LOUDNESS, LUFS");
    // Each entry begins at the x the one before it returned, so the order of these calls is the
    // order in the legend.
    float x = drawLegendEntry (g, fonts, layout.loudness.getX() + 300.0f, layout.loudness.getY() - 15.0f, inputCurveColour(), "INPUT");
    x = drawLegendEntry (g, fonts, x, layout.loudness.getY() - 15.0f, masterCurveColour(), "MASTER");
    drawLegendEntry (g, fonts, x, layout.loudness.getY() - 15.0f, targetLineColour(), "TARGET " + figureText (song.targetLufs));
    drawLoudnessPlot (g, fonts, song, loudnessAxis, length, true);

    drawPlotTitle (g, fonts, layout.limiter, "LIMITER GAIN REDUCTION, dB");
    drawLimiterPlot (g, fonts, song, layout, length);

    drawPlotTitle (g, fonts, layout.truePeak, "TRUE PEAK, dBTP");
    drawTruePeakMeter (g, fonts, song, layout.truePeakAxis());

    drawPlotTitle (g, fonts, layout.balance, "TONAL BALANCE");
    x = drawLegendEntry (g, fonts, layout.balance.getX() + 300.0f, layout.balance.getY() - 15.0f, inputCurveColour(), "INPUT");
    x = drawLegendEntry (g, fonts, x, layout.balance.getY() - 15.0f, masterCurveColour(), "MASTER");
    // Last in the legend, so that leaving it out opens no gap between the others.
    if (song.reference)
        drawLegendEntry (g, fonts, x, layout.balance.getY() - 15.0f, referenceBalanceColour(), "REFERENCE");
    drawBalancePlot (g, fonts, song, layout.balance, true);
    return image;
}

bool writeSongPicture (const SongPicture& song, const juce::File& file, juce::String& error)
{
    return writePng (drawSongPicture (song), file, error);
}

//==============================================================================
int albumPictureHeight (int numSongs) noexcept
{
    // A negative count is treated as zero, which leaves the heading and the footer.
    // drawAlbumPicture uses this sum for its image and lays its rows out by the same constants.
    return albumPictureHeadingHeight + std::max (0, numSongs) * albumPictureRowHeight + albumPictureFooterHeight;
}

juce::Image drawAlbumPicture (const std::vector<SongPicture>& songs, const AlbumFigures& album)
{
    const PageFonts fonts;
    const int height = albumPictureHeight ((int) songs.size());
    juce::Image image (juce::Image::RGB, songPictureWidth, height, false, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (pictureBackground());
    drawPageHeading (g, fonts, "ALBUM", album.title);

    auto cell = [] (int column) { return figureCell (column, 80.0f, 70.0f); };
    drawFigure (g, fonts, cell (0), "TARGET", figureText (album.targetLufs), "LUFS");
    drawFigure (g, fonts, cell (1), "CEILING", figureText (album.ceilingDb), "dBTP");
    // Left out when the album's loudness was not measured. The columns are fixed, so the number of
    // songs stays in its place beside the gap.
    if (album.albumLufs > unmeasuredLevel + 1.0)
        drawFigure (g, fonts, cell (2), "ALBUM", figureText (album.albumLufs), "LUFS");
    drawFigure (g, fonts, cell (3), "SONGS", juce::String ((int) songs.size()), {});

    // One loudness scale and one time scale for every row.
    double highest = album.targetLufs, longest = 0.0;
    for (const auto& song : songs)
    {
        // A single loud song moves the scale for all rows: with a target of -14 and one song
        // reaching -9, each plot's top is -6. Equal heights therefore mean equal loudness anywhere
        // on the page.
        highest = std::max ({ highest, song.targetLufs, loudestPoint (song) });
        longest = std::max (longest, song.seconds());
    }

    const juce::Colour rowRule = ink (0.15f);
    for (size_t i = 0; i < songs.size(); ++i)
    {
        const auto& song = songs[i];
        // Everything in a row is placed relative to this y, so a changed row height moves whole
        // rows without touching their contents.
        const float top = (float) albumPictureHeadingHeight + (float) i * (float) albumPictureRowHeight;
        g.setColour (rowRule);
        g.fillRect (juce::Rectangle<float> (40.0f, top + 8.0f, 1520.0f, 1.0f));

        g.setColour (ink (0.55f));
        drawText (g, fonts.caption (12.0f), juce::String ((int) i + 1).paddedLeft ('0', 2), { 40.0f, top + 20.0f, 40.0f, 18.0f },
                  juce::Justification::centredLeft);
        g.setColour (ink (0.9f));
        // The name is cut with the same font and width that it is drawn with; measured in another
        // font it could overrun the column or be cut too soon.
        drawText (g, fonts.light (18.0f), fitted (fonts.light (18.0f), song.name, 320.0f), { 80.0f, top + 18.0f, 320.0f, 22.0f },
                  juce::Justification::centredLeft);
        g.setColour (ink (0.7f));
        const juce::String lines[] = {
            "IN " + figureText (song.inputLufs) + "  OUT " + figureText (song.masterLufs) + " LUFS",
            "PEAK " + figureText (song.truePeakDb, 2) + " dBTP" + (song.truePeakDb > song.ceilingDb ? "  OVER" : ""),
            "LRA " + lraText (song.inputAnalysis) + " -> " + lraText (song.masterAnalysis) + " LU",
            "LIMITER " + figureText (song.limiterReductionDb) + " dB" + (song.tooLoud ? "  TOO LOUD" : ""),
            views::formatMinutesSeconds (song.seconds()),
        };
        // The lines are 22 px apart from 52 px down. A further line would start at 162 px, so
        // adding some needs a look at the row height.
        for (int line = 0; line < (int) std::size (lines); ++line)
            drawText (g, fonts.caption (12.0f), lines[line], { 80.0f, top + 52.0f + 22.0f * (float) line, 320.0f, 18.0f },
                      juce::Justification::centredLeft);

        // `highest` is the same for all rows, so each axis has the same range and differs only in
        // its rectangle.
        const LevelAxis axis = loudnessAxisOver ({ 470.0f, top + 28.0f, 640.0f, 140.0f }, highest);
        // Unlabelled, because seven levels and a time scale in each row would crowd it; the top
        // and bottom levels are written beside the plot below.
        drawLoudnessPlot (g, fonts, song, axis, longest, false);
        g.setColour (ink (0.5f));
        drawText (g, fonts.caption (11.0f), withMinusSigns (juce::String ((int) axis.top)),
                  { 420.0f, axis.area.getY() - 7.0f, 44.0f, 14.0f }, juce::Justification::centredRight);
        drawText (g, fonts.caption (11.0f), withMinusSigns (juce::String ((int) axis.bottom)),
                  { 420.0f, axis.area.getBottom() - 7.0f, 44.0f, 14.0f }, juce::Justification::centredRight);

        drawBalancePlot (g, fonts, song, { 1160.0f, top + 28.0f, 400.0f, 140.0f }, true);
    }

    // The legend once, at the foot.
    const float legendY = (float) height - albumPictureFooterHeight * 0.5f;
    float x = drawLegendEntry (g, fonts, 470.0f, legendY, inputCurveColour(), "INPUT");
    x = drawLegendEntry (g, fonts, x, legendY, masterCurveColour(), "MASTER");
    x = drawLegendEntry (g, fonts, x, legendY, targetLineColour(), "TARGET");
    // One song with a reference is enough for the entry, even if the other rows have no such
    // curve.
    if (std::any_of (songs.begin(), songs.end(), [] (const SongPicture& song) { return song.reference.has_value(); }))
        drawLegendEntry (g, fonts, x, legendY, referenceBalanceColour(), "REFERENCE");
    return image;
}

bool writeAlbumPicture (const std::vector<SongPicture>& songs, const AlbumFigures& album, const juce::File& file,
                        juce::String& error)
{
    // Refused before anything is drawn or written, so a file already at that path stays.
    if (songs.empty())
    {
        error = "an album picture needs at least one song";
        return false;
    }
    return writePng (drawAlbumPicture (songs, album), file, error);
}
