#pragma once

#include "engine/BandGrid.h"
#include "engine/Biquad.h"

// The auto-EQ bank: ten sections (a low shelf, eight peaks, a high shelf) whose gains are
// fitted in closed form from a song's ten-band spectrum. The engine's bank, the fit and the
// editor's predicted curve all design their sections through designAutoEqBand, so what is
// drawn and what is heard come from the same code.

// One section per band of the grid. The fit steers towards bandGridTargetDb and compares the
// cascade with the wanted correction at bandGridCentresHz (the upper ones limited to
// autoEqMaxFrequencyFraction x rate).
constexpr int autoEqBandCount = bandGridCount;

/** Section design frequencies in Hz before the rate limit: band 0 is a low shelf, 9 a high shelf. */
constexpr double autoEqDesignHz[autoEqBandCount] = { 69.0, 125.0, 250.0, 500.0, 1000.0,
                                                     2000.0, 4000.0, 8000.0, 12000.0, 13600.0 };

constexpr double autoEqShelfQ = 0.8;
constexpr double autoEqPeakQ = 1.4;

/** Upper bands stay below this share of the rate so the designs keep clear of Nyquist. */
constexpr double autoEqMaxFrequencyFraction = 0.45;

/** No fitted gain leaves this range, dB. */
constexpr double autoEqMaxGainDb = 6.0;

/** Real masters lie this far from bandGridTargetDb in either direction by their own style, so
    only a deviation beyond it says the balance needs help, dB. */
constexpr double targetToleranceDb = 3.0;

/** The part of a band's deviation from the target (target - song, dB) beyond targetToleranceDb,
    with its sign; 0 within it. */
double beyondTargetTolerance (double deviationDb) noexcept;

/** What of a song's balance the target may correct, dB per band (target - song, positive where
    the song lacks): a song's lean as a whole (the line through its deviations from the target over
    octaves) is its own style, and so is what lies within targetToleranceDb of that line; only
    what stands out beyond both remains. Bands below -150 dB (not measured) give 0 and do not
    count for the lean. */
void deviationsFromTarget (double deviationDb[autoEqBandCount], const double song[autoEqBandCount]) noexcept;

/** Design frequency of band 0..9 at rateHz (the upper bands limited to 0.45 x rate). */
double autoEqBandFrequency (int band, double rateHz) noexcept;

/** Designs auto-EQ band 0..9 with gainDb at rateHz: low shelf 69 Hz Q 0.8, peaks 125 .. 12000 Hz Q 1.4,
    high shelf 13600 Hz Q 0.8, frequencies limited to 0.45 x rate. Keeps any state of `target`. */
void designAutoEqBand (BiquadCoefficients& target, int band, double rateHz, double gainDb) noexcept;

/** Power response in dB of a cascade of sections at frequencyHz:
    the sum of 10 log10 (|H(e^jw)|^2 + 1e-300) over the sections. */
double cascadeResponseDb (const BiquadCoefficients* sections, int count, double frequencyHz, double rateHz) noexcept;

/** Fits the ten auto-EQ gains (dB, each within +-6) that bring `song` towards the target curve.

    song and reference are ten-band spectra in dB (SongAnalysis::spec); reference may be null.
    amount and match are fractions 0..1. Without a reference the wanted correction is the
    deviation from the target that deviationsFromTarget leaves, x amount; with one it blends towards
    (reference - song) by match, and the effective amount is max (match, amount). A band either
    spectrum did not measure (below -150 dB, as above Nyquist), or whose evaluation frequency the
    rate limit folds onto the band below, wants what the band below wants. An effective amount of 0 or less gives all zeros.
    The wanted corrections are smoothed across bands and clamped (+-2 dB for the two lowest bands,
    +-3 dB elsewhere); with a reference both give way by the match, so at match 1 the correction is
    taken unsmoothed and clamped at +-6 dB. Sixteen simultaneous-update iterations then set the
    section gains so that the cascade's response at the evaluation frequencies approaches them
    despite the sections' overlap. */
void fitAutoEq (double gains[autoEqBandCount], const double song[autoEqBandCount], const double* reference,
                double sampleRate, double amount, double match) noexcept;
