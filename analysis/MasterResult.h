#pragma once

#include "analysis/GainResponse.h"
#include "analysis/SongAnalysis.h"
#include "engine/EngineControls.h"

/** The user's goals when a solve starts, read from the parameters. */
struct SolveGoals
{
    double target = -14.0;     // LUFS
    double ceiling = -1.0;     // dBTP
    double density = 7.0;      // dB
    bool ai = true;
    double tone = 1.0;         // fraction
    double autoEq = 0.2;       // fraction
    double width = 1.0;        // factor
    bool sag = false;
    int charMode = 0;          // 0 OFF .. 4 VINYL
    bool noise = false;
    bool glue = false;
    bool autoSub = false;      // offered to the host, never solved for
    bool refOn = false;
    double match = 0.7;        // fraction
    bool refBal = true, refDen = true, refPump = true, refWid = true;
    bool refPhase = false, refLoud = false;
    SongAnalysis reference;    // copy of the stored reference profile
    /** Offline delivery only, dB (>= 0): the output limiter starts this far below the ceiling, to
        leave room for a lossy encoder's overshoot. Neither a parameter nor saved; 0 in a DAW. */
    double limiterMarginDb = 0.0;

    /** Reference matching takes part in the solve. */
    bool referenceActive() const noexcept { return refOn && reference.valid && match > 0.001; }
};

/** What a solve produces: the engine settings and the measured figures. */
struct MasterResult
{
    bool valid = false;
    EngineControls controls;
    double inLufs = -200.0;
    double outLufs = -200.0;
    double outTp = -200.0;
    double inPeak = 0.0;        // linear
    double inMaxSt = -200.0;    // dB
    double limGr = 0.0;         // dB, positive
    double secs = 0.0;
    double aLufs = -200.0;
    double pkRef = 0.0;         // dB
    double spectrum[SongAnalysis::numBands] = {};
    bool hasSpec = false;
    bool tooLoud = false;
    bool autoDrive = false;
    /** outLufs and outTp are a prediction, not measured on a render: the controls changed
        without the recording (a project reopened and re-targeted). The limiter's work at the
        new settings is unknown, so the output may fall short of outLufs until a new recording
        is solved. */
    bool predicted = false;
    /** How outLufs answers the output gain at these controls, for a new target without the
        recording; measured after the solve, empty when not (yet) measured. */
    GainResponse response;
    SongAnalysis INM;
    SongAnalysis OUTM;
    double mD = 0.0;
    double mG = 0.0;
    double mW = 1.0;
    double mT = -14.0;
    bool mP = false;
};

/** The reference song's numbers as kept for matching and in the project
    (the file name is kept beside it by the processor). */
using ReferenceProfile = SongAnalysis;
