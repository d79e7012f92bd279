/*
 * Reduces the level of a stereo signal at the internal rate along one of three paths: a soft
 * compressor on two bands, a peak limiter on each of two bands, or one full-band limiter whose
 * detector hears a shelved copy of the input. The soft path wins when both it and the multiband
 * mode are on. Preparation fixes the rate and buffer sizes, then derives thresholds and
 * coefficients from the stored settings and clears the state. Blocks take a quicker route where
 * the full-band limiter is at rest or enabled, and otherwise go sample by sample.
 */
#include "engine/InternalDynamics.h"

#include "engine/Levels.h"
#include "engine/OnePole.h"
#include "engine/Simd.h"

#include <algorithm>
#include <cmath>

namespace
{
    // The full-band detector hears bass 2.5 dB quieter so low end alone pumps the limiter less.
    constexpr double detectorShelfHz = 150.0;
    constexpr double detectorShelfGainDb = -2.5;
    constexpr double detectorShelfQ = 0.6;

    // The fast limiter pairs the narrow knee with the 8 ms release, the standard one the wide knee
    // with 80 ms.
    constexpr double fastKneeDb = 1.0;
    constexpr double standardKneeDb = 3.0;
    constexpr double fastReleaseSeconds = 0.008;
    constexpr double standardReleaseSeconds = 0.08;

    // The low band moves slower than the high band so bass is not modulated by its own cycles.
    constexpr double lowBandAttackFactor = 3.0;
    constexpr double lowBandReleaseFactor = 2.0;

    /** Keeps the soft detector's logarithm finite in silence. */
    constexpr double softLevelFloor = 1e-9;
}

// Returns the reduction as a positive number of dB. With ratio 3 and a 12 dB knee the slope is
// 2/3: 9 dB over the threshold gives 6 dB, exactly on it gives 1 dB, and 6 dB or more below gives
// none. Both formulas give 4 dB at the knee's upper edge, so the curve has no step there.
double SoftCompressorBand::cutDb (double levelOverThresholdDb) const noexcept
{
    const double slope = 1.0 - 1.0 / ratio;
    const double halfKnee = 0.5 * kneeDb;
    if (levelOverThresholdDb > halfKnee)
        return levelOverThresholdDb * slope;
    // A knee of 0 never gets to this division: levels above the threshold have returned already,
    // and the rest fail this test.
    if (levelOverThresholdDb > -halfKnee)
        return slope * (levelOverThresholdDb + halfKnee) * (levelOverThresholdDb + halfKnee) / (2.0 * kneeDb);
    return 0.0;
}

// The louder channel sets one gain for both, which keeps the stereo image in place. The caller
// applies the returned linear gain.
double SoftCompressorBand::process (double left, double right) noexcept
{
    const double level = amplitudeToDbAbove (std::max (std::abs (left), std::abs (right)), softLevelFloor) - thresholdDb;
    const double target = -cutDb (level);
    // Gains are 0 dB or negative, so a target below the present gain means more reduction and
    // takes the attack; otherwise the release applies. Smoothing runs in dB.
    gainDb += (target - gainDb) * (target < gainDb ? attack : release);
    return dbToGain (gainDb);
}

void InternalDynamics::prepare (double internalRateHz, int windowSamples, int fullBandHoldSamples,
                                int lowBandHoldSamples, int highBandHoldSamples, double crossoverHz, bool multiband)
{
    // Stored first, because the crossover design and the coefficients in applySettings are
    // computed from it.
    rate = internalRateHz;
    multibandMode = multiband;

    fullBandLimiter.configure (windowSamples, fullBandHoldSamples);
    lowBandLimiter.configure (windowSamples, lowBandHoldSamples);
    highBandLimiter.configure (windowSamples, highBandHoldSamples);

    for (auto& split : crossover)
        split.design (rate, crossoverHz);

    // The stored settings are applied again since their coefficients depend on the rate, which may
    // have changed.
    applySettings (settings);
    reset();
}

void InternalDynamics::applySettings (const InternalDynamicsSettings& newSettings) noexcept
{
    settings = newSettings;
    const double thr = settings.thresholdDb;
    const double knee = settings.fastLimiter ? fastKneeDb : standardKneeDb;
    // The flag selects this release for the full and high bands only; the low band takes its own
    // time from the settings.
    const double release = guardedSmoothingCoefficient (settings.fastLimiter ? fastReleaseSeconds : standardReleaseSeconds, rate);

    BiquadCoefficients shelf;
    designLowShelf (shelf, rate, detectorShelfHz, detectorShelfGainDb, detectorShelfQ);
    detectorShelf.setCoefficients (shelf);

    fullBandLimiter.setLimit (thr, knee, isStageThresholdActive (thr));
    fullBandLimiter.setReleaseCoefficient (release);

    // Each band is tested with its own offset threshold, so an offset can switch one band off
    // while the other still limits.
    const double lowThr = thr + settings.lowBandOffsetDb;
    lowBandLimiter.setLimit (lowThr, knee, isStageThresholdActive (lowThr));
    lowBandLimiter.setReleaseCoefficient (guardedSmoothingCoefficient (settings.lowBandReleaseMs * 0.001, rate));

    const double highThr = thr + settings.highBandOffsetDb;
    highBandLimiter.setLimit (highThr, knee, isStageThresholdActive (highThr));
    highBandLimiter.setReleaseCoefficient (release);

    // With the main threshold switched off, a request for the soft compressor is ignored and the
    // multiband flag decides the path.
    softMode = settings.softCompressorRequested && isStageThresholdActive (thr);

    const double attackSeconds = settings.softAttackMs * 0.001;
    const double releaseSeconds = settings.softReleaseMs * 0.001;
    for (auto* band : { &softLow, &softHigh })
    {
        band->thresholdDb = thr;
        band->ratio = settings.softRatio;
        band->kneeDb = settings.softKneeDb;
    }
    softHigh.attack = smoothingCoefficient (attackSeconds, rate);
    softHigh.release = smoothingCoefficient (releaseSeconds, rate);
    // The low band's times are stretched: 3 ms of attack become 9 ms, and 120 ms of release become
    // 240 ms.
    softLow.attack = smoothingCoefficient (lowBandAttackFactor * attackSeconds, rate);
    softLow.release = smoothingCoefficient (lowBandReleaseFactor * releaseSeconds, rate);
}

void InternalDynamics::reset() noexcept
{
    for (auto& split : crossover)
        split.reset();
    detectorShelf.reset();
    // The shelf has just been cleared, so it needs no second clearing when the detector next runs.
    detectorAsleep = false;
    fullBandLimiter.reset();
    lowBandLimiter.reset();
    highBandLimiter.reset();
}

void InternalDynamics::process (double& left, double& right) noexcept
{
    if (softMode || multibandMode)
    {
        double lowLeft, highLeft, lowRight, highRight;
        crossover[0].process (left, lowLeft, highLeft);
        crossover[1].process (right, lowRight, highRight);

        if (softMode)
        {
            const double lowGain = softLow.process (lowLeft, lowRight);
            const double highGain = softHigh.process (highLeft, highRight);
            left = lowLeft * lowGain + highLeft * highGain;
            right = lowRight * lowGain + highRight * highGain;
            return;
        }

        // Each band is its own detector, without the shelf used on the full band. The limiters
        // rewrite the band samples in place, and the sums below are taken from the results.
        lowBandLimiter.process (lowLeft, lowRight, std::max (std::abs (lowLeft), std::abs (lowRight)));
        highBandLimiter.process (highLeft, highRight, std::max (std::abs (highLeft), std::abs (highRight)));
        left = lowLeft + highLeft;
        right = lowRight + highRight;
        return;
    }

    // A limiter at rest only delays, so its detector is not run; it wakes from silence, as
    // after a reset.
    if (fullBandLimiter.isAtRest())
    {
        // Records that the shelf is missing samples, so its state no longer matches the input.
        detectorAsleep = true;
        fullBandLimiter.process (left, right, 0.0);
        return;
    }
    if (detectorAsleep)
    {
        // Without this, state left from before the pause would colour the first detector values.
        detectorShelf.reset();
        detectorAsleep = false;
    }

    const lanes::Doubles shelved = detectorShelf.process (lanes::Doubles { left, right });
    const double detector = std::max (std::abs (shelved[0]), std::abs (shelved[1]));
    fullBandLimiter.process (left, right, detector);
}

ZEM_CLONED_FOR_AVX2 void InternalDynamics::processBlock (double* left, double* right, int count) noexcept
{
    // Same as the rest case in process, taken once for the whole block.
    if (! softMode && ! multibandMode && fullBandLimiter.isAtRest())
    {
        detectorAsleep = true;
        fullBandLimiter.delayAtRest (left, right, count);
        return;
    }
    if (! softMode && ! multibandMode && fullBandLimiter.isEnabled())
    {
        // An enabled limiter never comes to rest, so the detector hears every sample: its
        // values for a chunk first, from the input the limiter then delays.
        if (detectorAsleep)
        {
            detectorShelf.reset();
            detectorAsleep = false;
        }
        constexpr int chunkLength = 256;
        double detectors[chunkLength];
        // A block of 600 samples runs as 256, 256 and 88. Within a chunk the detector pass has to
        // finish first, because the limiter then overwrites the samples it reads.
        for (int start = 0; start < count; start += chunkLength)
        {
            const int chunk = std::min (chunkLength, count - start);
            StereoDirectBiquad shelf = detectorShelf; // a local: the samples cannot alias it
            for (int n = 0; n < chunk; ++n)
            {
                const lanes::Doubles shelved = shelf.process (lanes::Doubles { left[start + n], right[start + n] });
                detectors[n] = std::max (std::abs (shelved[0]), std::abs (shelved[1]));
            }
            // Written back so that the next chunk, or the next block, carries on from this filter
            // state.
            detectorShelf = shelf;
            fullBandLimiter.processBlock (left + start, right + start, detectors, chunk);
        }
        return;
    }
    // Left for the two-band paths and for a full-band limiter that is disabled but not yet at
    // rest. The latter can settle partway through the block, which process checks at each sample.
    for (int n = 0; n < count; ++n)
        process (left[n], right[n]);
}

double InternalDynamics::getMinGain() const noexcept
{
    // The smaller of the two gains is the deeper reduction, whichever band it came from.
    if (multibandMode)
        return std::min (lowBandLimiter.getMinGain(), highBandLimiter.getMinGain());
    return fullBandLimiter.getMinGain();
}

void InternalDynamics::resetMinGains() noexcept
{
    // All three are cleared whatever the mode, so no old minimum shows up after a change of path.
    fullBandLimiter.resetMinGain();
    lowBandLimiter.resetMinGain();
    highBandLimiter.resetMinGain();
}
