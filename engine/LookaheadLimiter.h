#pragma once

#include <cstdint>
#include <vector>

/** A threshold of this many dB or more switches a dynamics stage off. */
constexpr double stageOffThresholdDb = 50.0;

/** True while a threshold in dB keeps its stage active (below stageOffThresholdDb). */
inline bool isStageThresholdActive (double thresholdDb) noexcept
{
    return thresholdDb < stageOffThresholdDb;
}

/** Stereo peak limiter with look-ahead delay, hold, one-pole release and an optional soft knee.

    The caller supplies the detector value per sample, so the same block limits on sample
    peaks, shelved peaks or true peaks. The target gain goes through a sliding minimum over
    the last delay + 1 + hold samples, an instant-attack release and a moving average over
    delay + 1 samples: when a peak leaves the delay the applied gain is never above its target,
    the gain ramps down linearly over delay + 1 samples ahead of it, holds for hold + 1
    samples and then releases exponentially.

    A disabled block still delays by its delay length and lets its gain release back to 1. */
class LookaheadLimiter
{
public:
    LookaheadLimiter();

    /** Sizes the rings for a delay (and look-ahead) of delayLengthSamples, floored at 1, and
        a hold of holdSamples, floored at 0, then resets. Allocates: never call while processing. */
    void configure (int delayLengthSamples, int holdSamples);

    /** Clears every state without resizing: silent delay, gain 1, minimum gain 1. */
    void reset() noexcept;

    /** Limit level in dB (relative to full scale of the detector) and soft-knee width in dB
        (0 or less is a hard knee). When enabled is false the target gain is always 1.
        Keeps the state, so a change takes effect smoothly. */
    void setLimit (double thresholdDb, double kneeDb, bool enabled) noexcept;

    /** One-pole release coefficient per sample, usually guardedSmoothingCoefficient (seconds, rate). */
    void setReleaseCoefficient (double coefficientPerSample) noexcept { releaseCoefficient = coefficientPerSample; }

    /** Limits one stereo sample in place; the outputs are the inputs of delayLength samples ago.
        detector is the level (linear, >= 0) that decides the gain for this sample. */
    void process (double& left, double& right, double detector) noexcept { processBlock (&left, &right, &detector, 1); }
    /** `count` calls of process, one detector value per sample. */
    void processBlock (double* left, double* right, const double* detectors, int count) noexcept;

    /** As `count` calls of process while isAtRest(), which a resting limiter stays. */
    void delayAtRest (double* left, double* right, int count) noexcept;

    /** Audio delay in samples. */
    int getDelayLength() const noexcept { return delayLength; }
    int getHoldSpan() const noexcept { return holdSpan; }

    /** Smallest applied gain (linear) since the last resetMinGain or reset. */
    double getMinGain() const noexcept { return minGain; }
    void resetMinGain() noexcept { minGain = 1.0; }

    bool isEnabled() const noexcept { return enabled; }
    /** Disabled and back at unity: process only delays, whatever the detector says. */
    bool isAtRest() const noexcept { return ! enabled && samplesAtUnity >= averageLength; }

    /** Target gain (linear) for one detector value with the current limit, before look-ahead.
        Below the knee nothing is cut: tested inline, which spares the call on most samples. */
    double targetGain (double detector) const noexcept
    {
        if (! enabled || ! (detector > silentDetector) || detector <= kneeStartLinear)
            return 1.0;
        return cutGain (detector);
    }

private:
    /** Detector values at or below this are silence: no gain computation, target 1. */
    static constexpr double silentDetector = 1e-12;

    /** targetGain above the knee's start. */
    double cutGain (double detector) const noexcept;

    int delayLength = 1;      // N
    int averageLength = 2;    // N + 1
    int holdSpan = 2;         // N + 1 + hold: length of the minimum window
    int queueCapacity = 3;    // holdSpan + 1

    std::vector<double> delayLeft, delayRight;
    std::vector<double> averageRing;
    std::vector<double> minValues;
    std::vector<std::int64_t> minTimes;

    int queueHead = 0;        // oldest candidate
    int queueTail = 0;        // one past the newest candidate
    int queueCount = 0;
    std::int64_t time = 0;

    double averageSum = 2.0;
    int averageIndex = 0;
    int delayIndex = 0;

    double gain = 1.0;
    double minGain = 1.0;

    /** Samples in a row whose gain was exactly 1: from averageLength on, a disabled limiter
        is a plain delay (every average entry 1, one queue candidate of 1) and skips the rest. */
    int samplesAtUnity = 0;

    double releaseCoefficient = 1.0;
    double thresholdLinear = 1.0;
    double thresholdDb = 0.0;
    double kneeDb = 0.0;
    double kneeStartLinear = 1.0;   // detector level where the cut begins
    bool enabled = false;
};
