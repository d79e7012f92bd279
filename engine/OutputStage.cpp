/*
 * Runs the last processing stage in place on stereo blocks, cut into chunks of at most
 * outputChunkLength so that the per-sample levels and gains fit in stack arrays. The default path
 * applies the loudness ride, measures true peaks, delays the signal to meet them and limits it;
 * the legacy path puts the oversampled clipper in place of the ride and uses the other limiter.
 * Both paths end in the clamp. Filters, followers, rings and indices carry over from chunk to
 * chunk, so splitting a block does not restart them. OutputStage::prepare sizes and tunes the
 * parts before processing, while applySettings changes levels and leaves running state alone.
 */
#include "engine/OutputStage.h"

#include "engine/DelayRing.h"
#include "engine/Levels.h"
#include "engine/Simd.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Loudness ride: K-weighting approximation and ballistics.
    constexpr double weightingShelfHz = 1500.0;
    constexpr double weightingShelfGainDb = 4.0;
    constexpr double weightingShelfQ = 0.7071;
    constexpr double weightingHighPassHz = 38.0;
    constexpr double weightingHighPassQ = 0.5;
    constexpr double rideMeanSquareSeconds = 0.03;
    constexpr double rideAttackSeconds = 0.03;
    constexpr double rideReleaseSeconds = 0.08;
    constexpr double loudnessOffsetLu = -0.691;   // BS.1770 offset
    // Added to the mean square before the knee comparison and handed to the logarithm step as
    // well, so both judge the same quantity.
    constexpr double meanSquareFloor = 1e-12;

    // Smooth limiter release stages.
    constexpr double mediumReleaseSeconds = 0.025;
    constexpr double slowReleaseSeconds = 0.3;
    // A 6 dB overshoot leaves a slow tail that starts at 0.6 dB.
    constexpr double slowWeight = 0.1;

    // Band-split clipper.
    constexpr double splitLowPassHz = 120.0;
    // Keeps the split below half the internal rate; it takes over from the 120 Hz only at internal
    // rates under about 245 Hz.
    constexpr double splitLowPassRateFraction = 0.49;
    constexpr double splitLowPassQ = 0.7071;

    // Legacy output limiter.
    constexpr double legacyReleaseSeconds = 0.08;

    /** Clamp level when the ceiling is off: far above any signal. */
    constexpr double unclampedLevel = 1e9;
}

//==============================================================================
void LoudnessRide::prepare (double baseRateHz) noexcept
{
    // One design object serves both filters, so each must take its coefficients before the next
    // design call overwrites them.
    BiquadCoefficients design;
    designHighShelf (design, baseRateHz, weightingShelfHz, weightingShelfGainDb, weightingShelfQ);
    shelf.setCoefficients (design);
    designHighPass (design, baseRateHz, weightingHighPassHz, weightingHighPassQ);
    highPass.setCoefficients (design);
    meanSquareCoefficient = smoothingCoefficient (rideMeanSquareSeconds, baseRateHz);
    meanSquareKeep = 1.0 - meanSquareCoefficient;
    cutFollower.setCoefficients (smoothingCoefficient (rideAttackSeconds, baseRateHz),
                                 smoothingCoefficient (rideReleaseSeconds, baseRateHz));
    reset();
}

// While disabled, processBlock returns before touching the filters, mean square or cut, so
// enabling the ride again resumes from where those stood.
void LoudnessRide::setThreshold (double newThresholdLufs, bool allowed) noexcept
{
    thresholdLufs = newThresholdLufs;
    enabled = allowed && isStageThresholdActive (newThresholdLufs);
    // A hair below the knee, so float rounding of the logarithm cannot matter.
    kneeStartPower = enabled ? dbToPower (thresholdLufs - loudnessOffsetLu - kneeHalfWidthLu) * (1.0 - 1e-9) : 0.0;
}

void LoudnessRide::reset() noexcept
{
    shelf.reset();
    highPass.reset();
    meanSquare = 0.0;
    cut = 0.0;
    maxCut = 0.0;
}

void LoudnessRide::processBlock (double* left, double* right, int count) noexcept
{
    if (! enabled)
        return;
    // The stack arrays in processChunk hold outputChunkLength values, so no call may exceed that:
    // 300 samples run as 128, 128 and 44.
    for (int start = 0; start < count; start += outputChunkLength)
        processChunk (left + start, right + start, std::min (outputChunkLength, count - start));
}

// Works in separate passes: weighted power, levels in dB, target cuts, the attack and release
// follower, then gains. Only the filters, the power and the follower depend on the previous
// sample, which leaves the other passes free to run several samples at a time.
ZEM_CLONED_FOR_AVX2 void LoudnessRide::processChunk (double* left, double* right, int count) noexcept
{
    // The states live in locals for the loops: stores through the sample pointers could
    // otherwise alias the members and force every update out to memory.
    double powers[outputChunkLength], levels[outputChunkLength];
    bool reachesKnee = false;
    auto weightingShelf = shelf;
    auto weightingHighPass = highPass;
    double power = meanSquare;
    for (int n = 0; n < count; ++n)
    {
        const lanes::Doubles weighted = weightingHighPass.process (weightingShelf.process (lanes::Doubles { left[n], right[n] }));
        const lanes::Doubles squares = weighted * weighted;
        // The channel powers are added, not averaged, so equal signals on both sides read 3 dB
        // above one side alone.
        power = smoothTowards (power, squares[0] + squares[1], meanSquareCoefficient, meanSquareKeep);
        powers[n] = power;
        // Written as a negated comparison so that a NaN power also counts as reaching the knee.
        reachesKnee |= ! (power + meanSquareFloor < kneeStartPower);
    }
    shelf = weightingShelf;
    highPass = weightingHighPass;
    meanSquare = power;

    // Below the knee the cut is 0: a chunk that stays there needs no logarithm.
    if (reachesKnee)
        powersToDbAbove (powers, meanSquareFloor, levels, count);

    // Targets as a loop of its own, free of branches: the knee's sides alternate too often
    // for a prediction.
    double targets[outputChunkLength];
    // levels is filled only when the knee was reached, so the other branch must not read it. A
    // loudness right at the threshold is cut by (0 + 2)² / 16 = 0.25 dB, one 4 LU above it by 2
    // dB.
    if (reachesKnee)
        for (int n = 0; n < count; ++n)
            targets[n] = powers[n] + meanSquareFloor < kneeStartPower ? 0.0 : cutDb (levels[n] + loudnessOffsetLu - thresholdLufs);
    else
        for (int n = 0; n < count; ++n)
            targets[n] = 0.0;

    double gains[outputChunkLength];
    bool cuts = false;
    double currentCut = cut, largestCut = maxCut;
    const Follower follower = cutFollower;
    // The follower steps even when every target is 0, since an earlier cut still has to release
    // through quiet chunks.
    for (int n = 0; n < count; ++n)
    {
        currentCut = follower.step (currentCut, targets[n]);
        largestCut = std::max (largestCut, currentCut);
        gains[n] = -currentCut;
        cuts |= currentCut != 0.0;
    }
    cut = currentCut;
    maxCut = largestCut;
    // With no cut anywhere every gain would be 1, so the conversion and the multiplications are
    // skipped. The follower state must be stored before this return.
    if (! cuts)
        return;

    dbToGains (gains, gains, count);
    for (int n = 0; n < count; ++n)
    {
        left[n] *= gains[n];
        right[n] *= gains[n];
    }
}

//==============================================================================
SmoothLimiter::SmoothLimiter()
{
    // Gives the buffers a usable size before the first real configure: a window of 1 without hold
    // makes the delay zero.
    configure (1, 0, 48000.0, 0.0003, 0.3);
}

void SmoothLimiter::configure (int windowSamples, int peakHoldSamples, double baseRateHz, double fastReleaseSeconds,
                               double newMediumWeight)
{
    window = std::max (1, windowSamples);
    hold = std::max (0, peakHoldSamples);
    // Room for the span - 1 overshoots kept from before plus one full chunk. With a window of 5
    // and a hold of 2 that is 8 + 128 = 136.
    overshootHistory.assign ((size_t) (window + 2 * hold - 1 + outputChunkLength), 0.0);
    averageRing.assign ((size_t) window, 0.0);
    // One slot more than the delay, because processChunk writes the new sample before it reads the
    // oldest.
    delayLeft.assign ((size_t) getLookAhead() + 1, 0.0);
    delayRight.assign ((size_t) getLookAhead() + 1, 0.0);

    // Per-sample factors that shrink a held value to 1/e after the time constant. At 48 kHz, 0.3
    // ms is 14.4 samples, a factor of about 0.933.
    fastDecay = std::exp (-1.0 / (fastReleaseSeconds * baseRateHz));
    mediumDecay = std::exp (-1.0 / (mediumReleaseSeconds * baseRateHz));
    slowDecay = std::exp (-1.0 / (slowReleaseSeconds * baseRateHz));
    mediumWeight = newMediumWeight;
    reset();
}

void SmoothLimiter::setCeiling (double ceilingDb, double trimDb) noexcept
{
    // A ceiling of -1 dB without trim limits at -1.15 dB, about 0.876 linear. A trim of -0.5
    // counts as -0.15 and puts the limit exactly at -1 dB.
    ceilingLinear = dbToGain (ceilingDb - ceilingMarginDb - boundedTrimDb (trimDb));
    enabled = isStageThresholdActive (ceilingDb);
}

void SmoothLimiter::reset() noexcept
{
    std::fill (overshootHistory.begin(), overshootHistory.end(), 0.0);
    std::fill (averageRing.begin(), averageRing.end(), 0.0);
    std::fill (delayLeft.begin(), delayLeft.end(), 0.0);
    std::fill (delayRight.begin(), delayRight.end(), 0.0);
    ringIndex = 0;
    delayIndex = 0;
    fastHold = mediumHold = slowHold = 0.0;
    // Must always equal the total of averageRing, which is why the two are cleared together; a
    // leftover would stay in every later average.
    averageSum = 0.0;
    minGain = 1.0;
}

void SmoothLimiter::processBlock (double* left, double* right, const double* truePeaks, int count) noexcept
{
    for (int start = 0; start < count; start += outputChunkLength)
        processChunk (left + start, right + start, truePeaks + start, std::min (outputChunkLength, count - start));
}

// While disabled it reports no overshoot, and processChunk still runs its delay and releases, so
// switching the limiter never shifts the signal in time.
void SmoothLimiter::measureOvershoots (const double* left, const double* right, const double* truePeaks,
                                       double* overshoots, int count) const noexcept
{
    bool over = false;
    if (enabled)
        for (int n = 0; n < count; ++n)
        {
            // One peak for both channels gives them one common gain, which keeps the stereo
            // balance.
            const double peak = std::max (truePeaks[n], std::max (std::abs (left[n]), std::abs (right[n])));
            // Only a ratio above 1 has a positive overshoot (a NaN has none): the rest read 1, 0 dB.
            const double ratio = peak / ceilingLinear;
            overshoots[n] = ratio > 1.0 ? ratio : 1.0;
            over |= ratio > 1.0;
        }

    // A chunk that stays under the limit skips the logarithms; its ratios would all have converted
    // to 0 dB anyway.
    if (over)
        amplitudesToDb (overshoots, overshoots, count);
    else
        std::fill (overshoots, overshoots + count, 0.0);
}

ZEM_CLONED_FOR_AVX2 void SmoothLimiter::processChunk (double* left, double* right, const double* truePeaks, int count) noexcept
{
    // With a window of 5 and a hold of 2 the span is 9. A peak at sample p holds the maximum from
    // p to p + 8, the average over 5 is full from p + 4 to p + 8, and the signal comes out 6
    // samples late, so input samples p - 2 to p + 2 get the full reduction.
    const int span = window + 2 * hold;
    double* history = overshootHistory.data();
    measureOvershoots (left, right, truePeaks, history + span - 1, count);

    // Every sample's window maximum first: they are independent of each other, so the loop
    // over the samples is the inner one, several samples at a time.
    double windowOvershoots[outputChunkLength];
    std::copy (history, history + count, windowOvershoots);
    for (int i = 1; i < span; ++i)
        for (int n = 0; n < count; ++n)
            windowOvershoots[n] = std::max (windowOvershoots[n], history[n + i]);
    // Keeps the newest span - 1 overshoots for the next chunk. The ranges can overlap when the
    // chunk is short, which a forward copy to lower addresses allows.
    std::copy (history + count, history + count + span - 1, history);

    // The recurrences in locals (stores through the sample pointers could alias members).
    double gains[outputChunkLength];
    double fast = fastHold, medium = mediumHold, slow = slowHold, sum = averageSum;
    int index = ringIndex;
    double* ring = averageRing.data();
    for (int n = 0; n < count; ++n)
    {
        const double windowOvershoot = windowOvershoots[n];
        // The stages hold and decay decibels, not linear gain. With the default weights a 6 dB
        // overshoot sets them to 6, 1.8 and 0.6; the fast one leads until it has fallen below the
        // medium one, and the slow one takes over last.
        fast = std::max (fast * fastDecay, windowOvershoot);
        medium = std::max (medium * mediumDecay, mediumWeight * windowOvershoot);
        slow = std::max (slow * slowDecay, slowWeight * windowOvershoot);
        const double combined = std::max (fast, std::max (medium, slow));

        // The slot at index holds the value from exactly one window ago, so swapping it for the
        // new one keeps the sum current at the same cost for any window length.
        sum += combined - ring[index];
        ring[index] = combined;
        index = (index + 1 == window) ? 0 : index + 1;
        // Rounding in the running sum can leave it a hair below zero; that must read as no
        // reduction, never as a boost.
        gains[n] = sum > 0.0 ? -(sum / (double) window) : 0.0;
    }
    fastHold = fast;
    mediumHold = medium;
    slowHold = slow;
    averageSum = sum;
    ringIndex = index;

    dbToGains (gains, gains, count);
    const int ringLength = (int) delayLeft.size();
    double* delayedLeft = delayLeft.data();
    double* delayedRight = delayRight.data();
    int position = delayIndex;
    double smallestGain = minGain;
    for (int n = 0; n < count; ++n)
    {
        delayedLeft[position] = left[n];
        delayedRight[position] = right[n];
        // After the step, position points at the oldest sample, so the read is ringLength - 1
        // samples late, the look-ahead. With a length of 1 it reads back the sample just written.
        position = (position + 1 == ringLength) ? 0 : position + 1;
        left[n] = delayedLeft[position] * gains[n];
        right[n] = delayedRight[position] * gains[n];
        smallestGain = std::min (smallestGain, gains[n]);
    }
    delayIndex = position;
    minGain = smallestGain;
}

//==============================================================================
void BandSplitClipper::prepare (double internalRateHz) noexcept
{
    for (auto& section : splitLowPass)
        designLowPass (section, internalRateHz, std::min (splitLowPassRateFraction * internalRateHz, splitLowPassHz), splitLowPassQ);
    reset();
}

void BandSplitClipper::setClip (bool shouldBeEnabled, double clipLevelDb, double newKneeFraction, bool clipFullBandSignal) noexcept
{
    enabled = shouldBeEnabled;
    // The level is kept linear. A knee fraction of exactly 1 leaves no room for the curve, and
    // both clip functions then cut hard at the available level.
    clipLevel = dbToGain (clipLevelDb);
    kneeFraction = newKneeFraction;
    fullBand = clipFullBandSignal;
}

void BandSplitClipper::reset() noexcept
{
    oversampler.reset();
    for (auto& section : splitLowPass)
        section.reset();
}

double BandSplitClipper::clipFullBand (double x, double level, double fraction) noexcept
{
    const double knee = fraction * level;
    const double magnitude = std::abs (x);
    if (magnitude <= knee)
        return x;
    const double span = level - knee;
    return std::copysign (knee + span * std::tanh ((magnitude - knee) / span), x);
}

double BandSplitClipper::clipResidual (double x, double low, double level, double fraction) noexcept
{
    // With a level of 1 and a low part of 0.9 the residual gets 0.25 instead of 0.1, so the sum
    // can exceed the level; the limiter that follows handles what is left.
    const double available = std::max (level - std::abs (low), minimumHeadroomFraction * level);
    const double knee = fraction * available;
    const double residual = x - low;
    const double magnitude = std::abs (residual);
    // Returns x itself, not low + residual, so samples under the knee pass without a rounding
    // error.
    if (magnitude <= knee)
        return x;
    const double span = available - knee;
    return low + std::copysign (knee + span * std::tanh ((magnitude - knee) / span), residual);
}

double BandSplitClipper::clipInternal (int channel, double x) noexcept
{
    if (fullBand)
        return clipFullBand (x, clipLevel, kneeFraction);
    // The low pass has memory, so each channel needs its own section and must feed it every
    // internal sample once, in time order. It does not advance in full-band mode or while clipping
    // is off.
    return clipResidual (x, splitLowPass[channel].process (x), clipLevel, kneeFraction);
}

void BandSplitClipper::process (double& left, double& right) noexcept
{
    double internal[2][2];   // [channel][first, second]
    oversampler.upsample (&left, &right, internal[0], internal[1], 1);

    if (enabled)
        for (int channel = 0; channel < 2; ++channel)
            for (auto& sample : internal[channel])
                sample = clipInternal (channel, sample);

    oversampler.downsample (internal[0], internal[1], &left, &right, 1);
}

//==============================================================================
void OutputStage::prepare (const OutputStageLayout& newLayout)
{
    // Stored first, because applySettings below reads the rate and the legacy flag from it.
    layout = newLayout;
    const double rate = layout.baseRateHz;

    legacyLimiter.configure (layout.legacyLimiterWindow, layout.legacyLimiterHold);
    smoothLimiter.configure (layout.smoothLimiterWindow, layout.smoothLimiterPeakHold, rate,
                             layout.smoothLimiterFastSeconds, layout.smoothLimiterMediumWeight);
    truePeak.prepare (rate);
    ride.prepare (rate);
    // The clipper's filters run between up- and downsampling, where there are two samples for each
    // one at the base rate.
    clipper.prepare (2.0 * rate);

    // The legacy release depends on the rate and the ride's enable on the layout, so the kept
    // settings must be applied again after either changes.
    applySettings (settings);
    reset();
}

void OutputStage::applySettings (const OutputStageSettings& newSettings) noexcept
{
    settings = newSettings;
    const double ceil = settings.ceilingDb;
    const bool ceilingActive = isStageThresholdActive (ceil);

    // Both limiters get the same bounded trim, so they limit at the same level; setCeiling bounds
    // it again without changing it.
    const double trim = SmoothLimiter::boundedTrimDb (settings.limiterTrimDb);
    legacyLimiter.setLimit (ceil - SmoothLimiter::ceilingMarginDb - trim, 0.0, ceilingActive);
    legacyLimiter.setReleaseCoefficient (guardedSmoothingCoefficient (legacyReleaseSeconds, layout.baseRateHz));
    smoothLimiter.setCeiling (ceil, trim);
    ride.setThreshold (settings.loudnessThresholdLufs, ! layout.legacy);
    // The clamp sits at the ceiling, above the limit: for a ceiling of -1 dB it is about 0.891
    // against 0.876, so it acts only on what the limiter lets through.
    clampLevel = ceilingActive ? dbToGain (ceil) : unclampedLevel;
    // Turning the ceiling off turns the clipper off too, since its level is defined relative to
    // the ceiling: -1 dB plus 0.5 clips towards -0.5 dB.
    clipper.setClip (ceilingActive && settings.clipRequested, ceil + settings.clipAboveCeilingDb,
                     settings.clipKneeFraction, settings.fullBandClip);
}

void OutputStage::reset() noexcept
{
    ride.reset();
    smoothLimiter.reset();
    clipper.reset();
    legacyLimiter.reset();
    truePeak.reset();
    std::fill (std::begin (alignLeft), std::end (alignLeft), 0.0);
    std::fill (std::begin (alignRight), std::end (alignRight), 0.0);
    alignIndex = 0;
}

void OutputStage::align (double* left, double* right, int count) noexcept
{
    alignIndex = delayThroughRing (alignLeft, alignRight, alignmentDelay, alignIndex, left, right, count);
}

void OutputStage::processLegacy (double* left, double* right, int count) noexcept
{
    for (int n = 0; n < count; ++n)
        clipper.process (left[n], right[n]);
    double peaks[outputChunkLength];
    // Measured after clipping, so the limiter sees the peaks the clipper leaves, and before align,
    // which overwrites the samples with delayed ones. The estimates come out alignmentDelay
    // samples late, and align makes peaks[n] belong to left[n] again.
    truePeak.process (left, right, peaks, count);
    align (left, right, count);
    for (int n = 0; n < count; ++n)
        legacyLimiter.process (left[n], right[n], std::max (peaks[n], std::max (std::abs (left[n]), std::abs (right[n]))));
}

void OutputStage::clamp (double* left, double* right, int count) const noexcept
{
    // A NaN comes out as silence, never as a constant offset at the ceiling.
    for (int n = 0; n < count; ++n)
    {
        // The NaN test has to come first: std::max (-clampLevel, NaN) returns -clampLevel.
        // Infinities end at plus or minus the clamp level.
        left[n] = std::isnan (left[n]) ? 0.0 : std::min (clampLevel, std::max (-clampLevel, left[n]));
        right[n] = std::isnan (right[n]) ? 0.0 : std::min (clampLevel, std::max (-clampLevel, right[n]));
    }
}

ZEM_CLONED_FOR_AVX2 void OutputStage::processBlock (double* left, double* right, int count) noexcept
{
    for (int start = 0; start < count; start += outputChunkLength)
    {
        const int chunk = std::min (outputChunkLength, count - start);
        double* l = left + start;
        double* r = right + start;
        if (layout.legacy)
        {
            processLegacy (l, r, chunk);
        }
        else
        {
            // The ride goes before the peak measurement so that the limiter reacts to the level
            // after the ride's cut.
            ride.processBlock (l, r, chunk);
            double peaks[outputChunkLength];
            truePeak.process (l, r, peaks, chunk);
            align (l, r, chunk);
            smoothLimiter.processBlock (l, r, peaks, chunk);
        }
        clamp (l, r, chunk);
    }
}

int OutputStage::getLatencySamples() const noexcept
{
    // The ride adds no delay, so the default path counts only the alignment and the limiter: with
    // a window of 5 and a hold of 2, alignmentDelay + 6. Neither sum depends on which stages are
    // enabled.
    if (layout.legacy)
        return Oversampler2x::latencySamples + alignmentDelay + legacyLimiter.getDelayLength();
    return alignmentDelay + smoothLimiter.getLookAhead();
}

double OutputStage::getOutputLimiterMinGain() const noexcept
{
    return layout.legacy ? legacyLimiter.getMinGain() : smoothLimiter.getMinGain();
}

// Resets both limiters whichever is active. The ride's current cut and the smooth limiter's holds
// stay, so a reduction still in progress shows up again with the next processed samples.
void OutputStage::resetMeterValues() noexcept
{
    ride.resetMaxCut();
    smoothLimiter.resetMinGain();
    legacyLimiter.resetMinGain();
}
