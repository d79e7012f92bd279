#pragma once

#include "engine/LookaheadLimiter.h"
#include "engine/Biquad.h"
#include "engine/OnePole.h"
#include "engine/Oversampler2x.h"
#include "engine/TruePeakInterpolator.h"

#include <algorithm>
#include <vector>

/** The output stage's parts run over chunks of at most this many samples, their per-sample
    values (levels, gains) on the stack, so the level conversions run two at a time. */
constexpr int outputChunkLength = 128;

/** Loudness ride of the default output stage: a 2:1 gain ride above a 4 dB soft knee centred
    on its threshold, driven by a fast (30 ms) K-weighted loudness estimate of the summed
    channel powers. It acts on the current sample, with no look-ahead. */
class LoudnessRide
{
public:
    /** Weighting sections and time constants for baseRateHz; clears the state. */
    void prepare (double baseRateHz) noexcept;

    /** Threshold in LUFS (the lvl control); the ride runs only when allowed and the threshold
        is below 50. Keeps the state. */
    void setThreshold (double thresholdLufs, bool allowed) noexcept;
    bool isEnabled() const noexcept { return enabled; }

    /** Mean square, cut, maximum cut and weighting states cleared. */
    void reset() noexcept;

    /** Base-rate stereo samples in place. Does nothing while disabled. */
    void processBlock (double* left, double* right, int count) noexcept;
    void process (double& left, double& right) noexcept { processBlock (&left, &right, 1); }

    /** Half the soft knee's width, centred on the threshold. */
    static constexpr double kneeHalfWidthLu = 2.0;

    /** Static cut in dB for a loudness in LU above the threshold. Free of branches. */
    static double cutDb (double excessLu) noexcept
    {
        const double inKnee = (excessLu + kneeHalfWidthLu) * (excessLu + kneeHalfWidthLu) / (8.0 * kneeHalfWidthLu);
        return excessLu >= kneeHalfWidthLu ? 0.5 * excessLu : (excessLu > -kneeHalfWidthLu ? inKnee : 0.0);
    }

    double getCutDb() const noexcept { return cut; }

    /** Largest cut in dB (>= 0) since the last resetMaxCut or reset. */
    double getMaxCutDb() const noexcept { return maxCut; }
    void resetMaxCut() noexcept { maxCut = 0.0; }

private:
    void processChunk (double* left, double* right, int count) noexcept;

    double meanSquareCoefficient = 1.0, meanSquareKeep = 0.0;
    Follower cutFollower; // the cut rises with the attack and falls with the release
    double thresholdLufs = 100.0;
    double kneeStartPower = 0.0;   // weighted mean square below which nothing is cut
    bool enabled = false;

    StereoDirectBiquad shelf, highPass;
    double meanSquare = 0.0;
    double cut = 0.0;
    double maxCut = 0.0;
};

/** True-peak limiter of the default output stage, at the base rate. The detector hears the
    true-peak estimate of each stretch between two samples; its overshoot in dB is held for the
    ramp window U plus H samples either side, and followed by three release stages: a fast one
    (0.3 ms by default) at full depth, a medium one (25 ms) at a weight of it and a slow one
    (300 ms) at a tenth. Their largest value, averaged over U, is the reduction: the gain ramps
    down over U samples and stays at the full reduction for H samples either side of the peak,
    so the samples that shape the reconstruction around it are all scaled alike.
    Look-ahead (the signal's delay): U - 1 + H samples. */
class SmoothLimiter
{
public:
    /** The limit sits this far below the ceiling control: the room the gain's own movement and
        the detector's grid need on any master the solver has not measured. A solve measures its
        master and trims the limit from here (down when over, up towards the ceiling when the
        margin went unused). */
    static constexpr double ceilingMarginDb = 0.15;

    /** The trim as applied: the limit never rises above the ceiling. */
    static double boundedTrimDb (double trimDb) noexcept { return std::max (-ceilingMarginDb, trimDb); }

    SmoothLimiter();

    /** Sizes the ramp window U (floored at 1 sample) and the peak hold H (floored at 0), and
        computes the release decays for baseRateHz. fastReleaseSeconds is the fast stage's time
        constant, mediumWeight the medium stage's depth. Allocates: never call while processing. Resets. */
    void configure (int windowSamples, int peakHoldSamples, double baseRateHz, double fastReleaseSeconds,
                    double mediumWeight);

    /** Ceiling control in dB; limits at ceilingDb - 0.15 dB - trimDb and is enabled while
        ceilingDb < 50. trimDb is the solver's correction from measuring the master: positive when
        it came out over, negative when the margin went unused; never above the ceiling itself
        (a trim below -0.15 dB counts as -0.15 dB). */
    void setCeiling (double ceilingDb, double trimDb = 0.0) noexcept;
    bool isEnabled() const noexcept { return enabled; }
    double getCeilingLinear() const noexcept { return ceilingLinear; }

    /** Hold states, running sum, buffers and indices cleared; minimum gain 1. */
    void reset() noexcept;

    /** Stereo samples in place, delayed by the look-ahead. truePeaks[n] is the estimate of the
        stretch that starts at sample n (the sample itself included). */
    void processBlock (double* left, double* right, const double* truePeaks, int count) noexcept;
    void process (double& left, double& right, double truePeak) noexcept { processBlock (&left, &right, &truePeak, 1); }

    int getWindow() const noexcept { return window; }
    int getPeakHold() const noexcept { return hold; }
    /** Delay of the signal through the limiter: the ramp window less one, plus the hold. */
    int getLookAhead() const noexcept { return window - 1 + hold; }

    /** Smallest applied gain (linear) since the last resetMinGain or reset. */
    double getMinGain() const noexcept { return minGain; }
    void resetMinGain() noexcept { minGain = 1.0; }

    /** Current release stages in dB of overshoot. */
    double getFastHoldDb() const noexcept { return fastHold; }
    double getMediumHoldDb() const noexcept { return mediumHold; }
    double getSlowHoldDb() const noexcept { return slowHold; }

private:
    void processChunk (double* left, double* right, const double* truePeaks, int count) noexcept;
    /** Overshoot in dB (0 when under the limit) of each sample into `overshoots`. */
    void measureOvershoots (const double* left, const double* right, const double* truePeaks, double* overshoots,
                            int count) const noexcept;

    int window = 1;
    int hold = 0;
    // The last window + 2 hold - 1 overshoots, oldest first, followed by a chunk's own.
    std::vector<double> overshootHistory;
    std::vector<double> averageRing;
    std::vector<double> delayLeft, delayRight;
    int ringIndex = 0;
    int delayIndex = 0;

    double fastDecay = 0.0, mediumDecay = 0.0, slowDecay = 0.0;
    double mediumWeight = 0.3;
    double fastHold = 0.0, mediumHold = 0.0, slowHold = 0.0;
    double averageSum = 0.0;

    double ceilingLinear = 1.0;
    bool enabled = false;
    double minGain = 1.0;
};

/** 2x-oversampled soft clipper of the legacy output stage. By default it splits each internal
    sample at 120 Hz and soft-clips only the residual above the low part, into the headroom the
    low part leaves but never less than a quarter of the clip level; in full-band mode it clips
    the whole sample. Up- and downsampling always run, so it always delays by
    Oversampler2x::latencySamples. */
class BandSplitClipper
{
public:
    /** The residual always keeps at least this fraction of the clip level, so heavy bass cannot
        squeeze the top end to nothing. */
    static constexpr double minimumHeadroomFraction = 0.25;

    /** Band-split low passes for internalRateHz (twice the base rate); clears the state. */
    void prepare (double internalRateHz) noexcept;

    /** clipLevelDb is the level P the curve approaches (ceiling + the clip offset); kneeFraction V
        is where clipping starts as a fraction of the available headroom. */
    void setClip (bool enabled, double clipLevelDb, double kneeFraction, bool fullBand) noexcept;
    bool isEnabled() const noexcept { return enabled; }

    void reset() noexcept;

    /** Runs the code for any x86-64 even where AVX2 is available; the two agree within a rounding. */
    void usePortableCode() noexcept { oversampler.usePortableCode(); }

    /** One base-rate stereo sample in place. */
    void process (double& left, double& right) noexcept;

    /** Full-band curve: unchanged up to V P, then tanh towards P (continuous, slope 1 at the knee). */
    static double clipFullBand (double x, double clipLevel, double kneeFraction) noexcept;

    /** Band-split curve for sample x whose low part is low: the low part passes, the residual
        is clipped into max(P - |low|, P / 4). */
    static double clipResidual (double x, double low, double clipLevel, double kneeFraction) noexcept;

private:
    double clipInternal (int channel, double x) noexcept;

    Oversampler2x oversampler;
    BiquadSection splitLowPass[2];
    double clipLevel = 1.0;
    double kneeFraction = 0.89;
    bool fullBand = false;
    bool enabled = false;
};

/** Preparation-time layout of the output stage. Window and hold in base-rate samples. */
struct OutputStageLayout
{
    double baseRateHz = 48000.0;
    bool legacy = false;                      // ZEM_OLDOUT: clipper + look-ahead limiter
    int smoothLimiterWindow = 5;              // U, 0.1 ms at 48 kHz
    int smoothLimiterPeakHold = 2;            // samples held at full reduction either side of a peak
    double smoothLimiterFastSeconds = 0.0003; // ZEM_SL_T1
    double smoothLimiterMediumWeight = 0.3;   // ZEM_SL_W2
    int legacyLimiterWindow = 144;            // 3 ms at 48 kHz
    int legacyLimiterHold = 1200;             // 25 ms at 48 kHz
};

/** Controls and apply-time tuning values of the output stage. */
struct OutputStageSettings
{
    double ceilingDb = -1.0;            // ceil, dBTP; 50 or more switches limiting and clamping off
    double limiterTrimDb = 0.0;         // limTrim: the limiters sit this much lower still (higher
                                        // when negative, at most up to the ceiling)
    double loudnessThresholdLufs = 100; // lvl; 50 or more switches the ride off (default stage only)
    bool clipRequested = true;          // ai and clip set and ZEM_NOCLIP absent (legacy stage only)
    double clipAboveCeilingDb = 0.5;    // ZEM_CLIPDB
    double clipKneeFraction = 0.89;     // ZEM_CLIPK
    bool fullBandClip = false;          // ZEM_FULLCLIP
};

/** The last stage of the chain, at the base rate after the output gain. It limits true peaks
    to 0.15 dB below the ceiling (moved by the solver's trim) and finally clamps every sample to
    the ceiling itself.
    - default: LoudnessRide, then SmoothLimiter on the signal delayed to line up with the
      true-peak estimate;
    - legacy: BandSplitClipper, then a LookaheadLimiter (3 ms look-ahead, 25 ms hold, hard knee,
      80 ms release) detecting the larger of the sample peak and the true-peak estimate. */
class OutputStage
{
public:
    /** Everything is sized here; allocates, then resets. Keeps the applied settings. */
    void prepare (const OutputStageLayout& layout);

    /** Thresholds, enables and clipper parameters; keeps the state. */
    void applySettings (const OutputStageSettings& settings) noexcept;

    void reset() noexcept;

    /** Runs the code for any x86-64 even where AVX2 is available; the two agree within a rounding. */
    void usePortableCode() noexcept
    {
        clipper.usePortableCode();
        truePeak.usePortableCode();
    }

    /** Base-rate stereo samples in place. */
    void processBlock (double* left, double* right, int count) noexcept;
    void process (double& left, double& right) noexcept { processBlock (&left, &right, 1); }

    /** Delay in base-rate samples: A + U - 1 + H (default), 23 + A + legacy window (legacy),
        where A is the true-peak estimator's alignment delay. */
    int getLatencySamples() const noexcept;

    bool isLegacy() const noexcept { return layout.legacy; }

    /** Meter values, read and reset by the owner. */
    double getLoudnessRideMaxCutDb() const noexcept { return ride.getMaxCutDb(); }
    /** Smallest gain of the active output limiter (smooth or legacy) since the last reset. */
    double getOutputLimiterMinGain() const noexcept;
    void resetMeterValues() noexcept;

    double getClampLevel() const noexcept { return clampLevel; }

    const LoudnessRide& getLoudnessRide() const noexcept { return ride; }
    const SmoothLimiter& getSmoothLimiter() const noexcept { return smoothLimiter; }
    const LookaheadLimiter& getLegacyLimiter() const noexcept { return legacyLimiter; }

private:
    static constexpr int alignmentDelay = TruePeakInterpolator::alignmentDelaySamples;

    /** Delays the samples by alignmentDelay, the true-peak estimates' own delay. */
    void align (double* left, double* right, int count) noexcept;
    void processLegacy (double* left, double* right, int count) noexcept;
    void clamp (double* left, double* right, int count) const noexcept;

    OutputStageLayout layout;
    OutputStageSettings settings;

    LoudnessRide ride;
    SmoothLimiter smoothLimiter;
    BandSplitClipper clipper;
    LookaheadLimiter legacyLimiter;
    TruePeakInterpolator truePeak;

    double alignLeft[alignmentDelay] {};
    double alignRight[alignmentDelay] {};
    int alignIndex = 0;

    double clampLevel = 1.0;
};
