#pragma once

#include <juce_graphics/juce_graphics.h>

#include "analysis/MasterResult.h"
#include "editor/zemui/Theme.h"

#include <array>

class ZEDediruEditor;

// Small, state-free pieces of the views: the header's status decision, time and name
// texts, the tape deck's reel sizes, the tonal-balance graph mapping and curves.
// They take plain values so they can be checked without a window.

namespace views
{
/** Everything the header's status text depends on. */
struct StatusInputs
{
    int mode = 0;                  // ProcessorMode
    float recordedSeconds = 0.0f;
    float solveProgress = 0.0f;    // 0..1
    bool engineReady = false;
    bool listenReference = false, abOriginal = false;
    bool inputClipped = false, inputLouder = false, captureFull = false;
    bool resultTooLoud = false;
    bool resultPredicted = false;  // the result's figures were predicted, not measured
    float resultLimiterGr = 0.0f;  // dB
    bool solving = false, solveRequested = false;
    int activity = 0;              // tape activity countdown, ticks
    bool feedbackView = false;
    int wishStatus = 0;            // 0 idle, 1 sending, 2 sent, 3 failed
};

struct HeaderStatus
{
    juce::String text;
    bool pulse = false;            // the status dot breathes
    bool warning = false;          // drawn at full ink
};

/** The header's status text, its pulse and its warning flag. */
HeaderStatus decideStatus (const StatusInputs&);

/** "MM:SS" of whole seconds (truncated); minutes keep counting past 59. */
juce::String formatMinutesSeconds (double seconds);

/** The reference name as the information line shows it: upper case, and a name longer
    than 22 characters is cut to its first 21 plus an ellipsis. */
juce::String referenceDisplayName (const juce::String& name);

/** The switch over A/B ORIGINAL: "LEVEL MATCH", underlined while on, and while on the
    shortfall the recording's headroom leaves, from 0.05 LU, with one decimal. */
juce::String originalLevelLabel (bool matched, double shortfallLu);

/** How a control that cannot act is drawn, as a disabled button's caption. */
constexpr float disabledAlpha = 0.35f;

/** Values behind the six meter readouts. */
struct MeterInputs
{
    float momentaryLufs = -200.0f, shortTermLufs = -200.0f, truePeakDb = -200.0f;
    float ceilingDb = -1.0f;                                   // raw "ceiling"
    float rideDb = 0.0f, limiterDb = 0.0f, glueDb = 0.0f;     // smoothed reductions
    bool glueOn = false;                                       // "glue" switched on
    bool resultUsesGlue = false;                               // a result exists with a glue amount
};

struct Readout
{
    juce::String label, value;
    bool emphasised = false;       // drawn in the regular face instead of ExtraLight
};

/** The readout grid, row by row: momentary, short-term, true peak, headroom to 0 dBFS,
    ride reduction, and glue or limiter reduction. */
std::array<Readout, 6> meterReadouts (const MeterInputs&);

/** Extensions offered to a file drop; the chooser's patterns leave out Ogg. */
constexpr const char* droppableExtensions = "wav;aif;aiff;flac;mp3;m4a;caf;ogg";
constexpr const char* chooserPatterns = "*.wav;*.aif;*.aiff;*.flac;*.mp3;*.m4a;*.caf";

/** Tape pack radii of the left and right reel for a transport mode. */
juce::Point<float> reelRadii (int mode, float recordedSeconds);

/** The tape path from the left pack over both guide rollers to the right pack, in deck coordinates. */
juce::Path tapePath (float leftRadius, float rightRadius);

// Tonal-balance graph -------------------------------------------------------------------

constexpr int numBands = SongAnalysis::numBands;
inline constexpr const double (&bandHz)[numBands] = bandGridCentresHz;

/** Subtracted from each band before drawing so a typical mix lies near the zero line, dB. */
inline constexpr const double (&graphOffsetDb)[numBands] = bandGridTargetDb;

/** Graph x of a frequency: 20 Hz at 44, 20 kHz at 364 on a log scale. */
float graphX (double frequencyHz);
/** Graph y of a deviation in dB, clamped to +-11 dB (y 84 .. 260). */
float graphY (double deviationDb);

/** Catmull-Rom curve through the ten offset band values, drawn as cubic Bezier segments
    from x = 44 to x = 364, with the end values held flat to the graph's edges. */
juce::Path tonalCurve (const double (&bandsDb)[numBands]);

/** The live spectrum's band powers as a tonal balance relative to the 250 .. 4000 Hz mean.
    False when the 1 kHz band is silent (the data says nothing about the song). */
bool liveTonalBalance (const float (&bandPower)[numBands], double (&out)[numBands]);

/** The master's predicted tonal balance: the song's spectrum plus the response of the
    auto-EQ cascade designed from the result's gains, exactly as the engine designs it. */
void predictedMasterBalance (const MasterResult& result, double (&out)[numBands]);

// Drawing ----------------------------------------------------------------------------------

/** A 1-unit line dashed 4 on, 4 off, starting with a dash. */
void drawDashedLine (juce::Graphics&, float x1, float y1, float x2, float y2);
/** The outline of a rounded rectangle dashed 4 on, 4 off, 1 unit thick, in the current colour. */
void fillDashedRoundedRectangle (juce::Graphics&, juce::Rectangle<float>, float cornerSize);
/** Draws `text` in `font` into `area`, never shortened with an ellipsis. */
void drawText (juce::Graphics&, const juce::Font&, const juce::String& text, juce::Rectangle<float> area,
               juce::Justification);
/** A switch drawn as text, right-aligned in `area`: full ink and underlined when active,
    dimmed otherwise. */
void drawTabLabel (juce::Graphics&, const zemui::Owner&, const juce::String& text, juce::Rectangle<float> area,
                   float fontHeight, bool active);
/** Replaces every hyphen with U+2212 MINUS SIGN. */
juce::String withMinusSigns (const juce::String&);

/** Body of the reference view; writes the matching, loudness and eject hit areas. */
void paintReferenceBody (ZEDediruEditor&, juce::Graphics&);

/** Reference curve colour for the theme. */
juce::Colour referenceCurveColour (bool dark);
/** Colour of the song's own (YOU) curve for the theme. */
juce::Colour songCurveColour (bool dark);
} // namespace views
