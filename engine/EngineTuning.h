#pragma once

// Developer tuning overrides read from the process environment, and the rate-dependent
// sizes the engine computes when it is prepared.
//
// Nothing here caches the environment: every read calls getenv again, so an override
// read at preparation takes effect at the next prepare and one read when controls are
// applied takes effect at the next apply.

/** True when the variable exists, whatever its value (an empty value counts). */
bool isEnvironmentFlagSet (const char* name) noexcept;

/** The variable converted with strtod (no validation: text that is not a number gives 0,
    trailing text is ignored), or fallback when the variable does not exist. */
double readEnvironmentNumber (const char* name, double fallback) noexcept;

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

    /** Computes every size for sampleRate (Hz), reading the preparation-time overrides now. */
    static PreparationSizes compute (double sampleRate) noexcept;
};

/** The overrides read each time controls are applied. Times in milliseconds as written in
    the environment; the stages convert them. */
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

    /** Reads every apply-time override now. */
    static ApplyTuning read() noexcept;
};
