#pragma once

#include "analysis/MasterResult.h"

/** What the editor shows, copied and smoothed from the processor by the 33 ms timer.

    Message thread only. A fresh cache is the "no value" state: every loudness figure
    at -200 (the records' own defaults), no result, no reference, no tonal curve.
    The reel angles only grow; they feed sine and cosine and are never wrapped. */
struct DisplayCache
{
    static constexpr int numBands = SongAnalysis::numBands;

    int tick = 0;                      ///< timer ticks since the editor opened
    int activity = 0;                  ///< countdown in ticks; above 0 the tape is moving
    float lastSeconds = 0.0f;          ///< recordedSeconds seen at the previous tick
    float reelAngle[2] = { 0.0f, 0.0f }; ///< left and right hub angles, degrees
    float level = -30.0f;              ///< smoothed loudness for the level bar, LUFS
    float reduction[4] = {};           ///< smoothed ride, limiter, glue and auto-sub reduction, dB

    MasterResult result;               ///< copy of the processor's pendingResult, every tenth tick
    bool resultExists = false;         ///< copy of engineReady, taken with the result
    ReferenceProfile reference;        ///< copy of the reference profile, every tenth tick
    int densityNoticeTicks = 0;        ///< ticks left to say why DENSITY does not switch
    bool referenceSeen = false;        ///< a valid reference has been copied since the editor opened
    double seenReferenceLufs = 0.0;    ///< its loudness, to notice another reference arriving

    int liveCounter = 0;               ///< spectrumCounter seen last
    int liveHold = 0;                  ///< ticks since spectrumCounter last changed
    double tonal[numBands] = {};       ///< smoothed tonal balance for the reference view, dB
    bool tonalValid = false;           ///< tonal holds a value
};
