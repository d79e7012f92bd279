#pragma once

// Developer tuning overrides, and the rate-dependent sizes the engine computes when it is
// prepared.

/** The overrides used whenever controls are applied. Times in milliseconds as written in the
    environment; the stages convert them. */
struct ApplyTuning
{
    double toneLowShelfQ = 0.7;         // ZEM_LSQ
    double toneLowShelfHz = 60.0;       // ZEM_LSHZ
    bool rumbleHighPass = false;        // ZEM_HP
    bool sideHighPass = false;          // ZEM_SIDEHP
    bool softCompressor = false;        // ZEM_SOFT
    double softAttackMs = 3.0;          // ZEM_SATT
    double softReleaseMs = 120.0;       // ZEM_SREL
    double softRatio = 3.0;             // ZEM_SRATIO
    double softKneeDb = 12.0;           // ZEM_SKNEE
    double lowBandOffsetDb = 0.0;       // ZEM_LOOFF
    double lowBandReleaseMs = 40.0;     // ZEM_LOREL
    double highBandOffsetDb = 0.0;      // ZEM_HIOFF
    double clipAboveCeilingDb = 0.5;    // ZEM_CLIPDB
    double clipKneeFraction = 0.89;     // ZEM_CLIPK
    bool fullBandClip = false;          // ZEM_FULLCLIP
    bool clipperDisabled = false;       // ZEM_NOCLIP
};

/** Every developer override of the engine. A default record is the product without overrides.
    fromEnvironment is the one reader of the environment: the processor calls it when it is made
    and when it prepares, off the audio thread, and hands the record by value to the engine and
    the solver, so an override changed while the plug-in runs takes effect at the next prepare. */
struct EngineTuning
{
    bool multiband = false;                 // ZEM_MB
    double crossoverHz = 150.0;             // ZEM_XO
    double lowBandHoldMs = 10.0;            // ZEM_LOHOLD
    bool legacyOutput = false;              // ZEM_OLDOUT
    // ZEM_SL_LA, the output limiter's gain ramp: short, so reduction stays close to the peaks
    // and a master keeps its loudness, yet long enough that the gain's own movement adds hardly
    // any inter-sample peak (the solver's receipt takes the rest); measured on real masters at
    // -14 and -9 LUFS.
    double smoothLimiterWindowMs = 0.1;
    double smoothLimiterMediumWeight = 0.3; // ZEM_SL_W2
    double smoothLimiterFastMs = 0.3;       // ZEM_SL_T1
    ApplyTuning apply;

    /** Presence switches count when the variable exists, even empty; numbers parse with strtod
        (no validation: text that is not a number gives 0, trailing text is ignored). */
    static EngineTuning fromEnvironment() noexcept;
};

/** Everything preparation fixes for one sample rate, overrides included. Windows and holds
    are sample counts; the limiter blocks apply their own floors (window >= 1, hold >= 0). */
struct PreparationSizes
{
    double baseRate = 48000.0;          // fs, Hz
    double internalRate = 96000.0;      // R2 = 2 fs, Hz

    int internalLimiterWindow = 192;    // W at R2, even
    int fullBandHold = 288;             // samples at R2
    int lowBandHold = 960;              // samples at R2, from ZEM_LOHOLD (may be negative)
    int highBandHold = 288;             // samples at R2
    double crossoverHz = 150.0;         // ZEM_XO
    bool multiband = false;             // ZEM_MB

    int characterBaseDelay = 38;        // D at R2, even, >= 16

    int legacyLimiterWindow = 144;      // samples at fs
    int legacyLimiterHold = 1200;       // samples at fs
    bool legacyOutput = false;          // ZEM_OLDOUT

    int smoothLimiterWindow = 5;                    // U at fs: ZEM_SL_LA, 0.1 ms by default, 1 sample .. 5 ms
    /** Samples held at full reduction either side of a true peak: the neighbours that carry most
        of the reconstruction between two samples must all be scaled by the full reduction. */
    int smoothLimiterPeakHold = 2;
    double smoothLimiterFastSeconds = 0.0003;       // ZEM_SL_T1, converted from ms
    double smoothLimiterMediumWeight = 0.3;         // ZEM_SL_W2

    /** Computes every size for sampleRate (Hz) with the overrides in `tuning`. */
    static PreparationSizes compute (double sampleRate, const EngineTuning& tuning = {}) noexcept;
};
