#pragma once

#include "engine/LookaheadLimiter.h"
#include "engine/Biquad.h"

/** Controls and apply-time tuning values of the internal-rate dynamics. Times in milliseconds. */
struct InternalDynamicsSettings
{
    double thresholdDb = 100.0;           // thr, dB re full scale; 50 or more switches the stage off
    bool fastLimiter = true;              // ai: knee 1 dB and release 8 ms instead of 3 dB and 80 ms
    bool softCompressorRequested = false; // ZEM_SOFT; the soft mode runs only while thresholdDb < 50
    double softAttackMs = 3.0;            // ZEM_SATT, high band; the low band uses 3x
    double softReleaseMs = 120.0;         // ZEM_SREL, high band; the low band uses 2x
    double softRatio = 3.0;               // ZEM_SRATIO, both bands
    double softKneeDb = 12.0;             // ZEM_SKNEE, both bands
    double lowBandOffsetDb = 0.0;         // ZEM_LOOFF, added to thr for the low-band limiter
    double lowBandReleaseMs = 40.0;       // ZEM_LOREL
    double highBandOffsetDb = 0.0;        // ZEM_HIOFF, added to thr for the high-band limiter
};

/** One band of the two-band soft-knee compressor: a peak detector with no look-ahead and a
    gain smoothed in dB. */
struct SoftCompressorBand
{
    double thresholdDb = 0.0;
    double ratio = 3.0;
    double kneeDb = 12.0;
    double attack = 1.0;      // coefficient per sample, used while the gain falls
    double release = 1.0;     // coefficient per sample, used while the gain rises
    double gainDb = 0.0;      // smoothed gain; only construction clears it

    /** Static cut in dB (>= 0) for a level in dB above the threshold. */
    double cutDb (double levelOverThresholdDb) const noexcept;

    /** Updates the smoothed gain from one stereo band sample; returns the linear band gain. */
    double process (double left, double right) noexcept;
};

/** The dynamics between the glue compressor and the 2x downsampler, at the internal rate.
    Three forms:
    - full-band limiter (the normal case): a LookaheadLimiter whose detector hears the signal
      through a 150 Hz, -2.5 dB low shelf, so bass alone pushes it less;
    - two-band limiter (multiband, chosen at preparation): a Linkwitz-Riley split at the
      crossover with one LookaheadLimiter per band;
    - two-band soft compressor (soft requested and threshold below 50 dB): the same split
      with a SoftCompressorBand per band; it takes precedence over the other two and has no
      look-ahead, so it adds no delay. The owner keeps the chain aligned across modes. */
class InternalDynamics
{
public:
    /** Sizes the limiters and designs the crossover and detector shelf for internalRateHz.
        windowSamples is the look-ahead delay W of every limiter (floored at 1); holds are in
        samples (negative holds act as 0). Keeps the applied settings; allocates; then resets. */
    void prepare (double internalRateHz, int windowSamples, int fullBandHoldSamples,
                  int lowBandHoldSamples, int highBandHoldSamples, double crossoverHz, bool multiband);

    /** Maps the controls onto thresholds, knees, releases and the soft mode without touching
        any state, so a new record takes effect smoothly. */
    void applySettings (const InternalDynamicsSettings& settings) noexcept;

    /** Clears filters and limiters. The soft compressor's smoothed gains survive (they start
        at 0 dB only on construction). */
    void reset() noexcept;

    /** One internal-rate stereo sample in place. */
    void process (double& left, double& right) noexcept;
    /** Internal-rate stereo samples in place, as `count` calls of process. */
    void processBlock (double* left, double* right, int count) noexcept;

    bool isSoftCompressorActive() const noexcept { return softMode; }
    bool isMultiband() const noexcept { return multibandMode; }

    /** Delay in internal-rate samples of the form now in use: W for the limiters, 0 in soft mode. */
    int getDelayInternalSamples() const noexcept { return softMode ? 0 : fullBandLimiter.getDelayLength(); }

    /** Smallest applied gain (linear) of the limiters in use since the last resetMinGains. */
    double getMinGain() const noexcept;
    void resetMinGains() noexcept;

    const LookaheadLimiter& getFullBandLimiter() const noexcept { return fullBandLimiter; }
    const LookaheadLimiter& getLowBandLimiter() const noexcept { return lowBandLimiter; }
    const LookaheadLimiter& getHighBandLimiter() const noexcept { return highBandLimiter; }
    const SoftCompressorBand& getSoftBand (int band) const noexcept { return band == 0 ? softLow : softHigh; }

private:
    double rate = 96000.0;
    bool multibandMode = false;
    bool softMode = false;

    LinkwitzRileyCrossover crossover[2];
    StereoDirectBiquad detectorShelf;   // both channels
    bool detectorAsleep = false;  // the shelf stood still while the full-band limiter rested

    LookaheadLimiter fullBandLimiter, lowBandLimiter, highBandLimiter;
    SoftCompressorBand softLow, softHigh;

    InternalDynamicsSettings settings;
};
