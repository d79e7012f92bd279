/*
 * Measures each band's level on a mid signal, turns it into a smoothed cut and takes that cut out
 * of left and right by subtracting a scaled band-passed copy. prepare and setBands both end in
 * designBands, so whichever is called later leaves the filters matched to the current rate and
 * bands. process does not test enabled itself; that state is only reported through isEnabled.
 */
#include "engine/AutoSub.h"

#include "engine/Levels.h"
#include "engine/OnePole.h"

#include <algorithm>
#include <cmath>

namespace
{
    constexpr double levelAttackSeconds = 0.003;
    constexpr double levelReleaseSeconds = 0.15;
    constexpr double cutAttackSeconds = 0.01;
    constexpr double cutReleaseSeconds = 0.12;

    // A level 3 dB over the threshold is cut by 2 dB, leaving 1 dB; the 4 dB limit is reached at 6
    // dB over.
    constexpr double cutPerDbOver = 2.0 / 3.0;  // ratio 3:1
    constexpr double maximumCutDb = 4.0;
    constexpr double bandQ = 4.0;
    constexpr double maximumBandRateFraction = 0.45;

    // Unused bands park here: harmless filters and a level that is never reached.
    constexpr double unusedBandHz = 60.0;
    constexpr double unusedBandThresholdDb = 200.0;

    /** Keeps the envelope's logarithm finite in silence. */
    constexpr double envelopeFloor = 1e-12;
}

void AutoSub::prepare (double baseRateHz) noexcept
{
    rate = baseRateHz;
    levelAttack = smoothingCoefficient (levelAttackSeconds, rate);
    levelRelease = smoothingCoefficient (levelReleaseSeconds, rate);
    cutAttack = smoothingCoefficient (cutAttackSeconds, rate);
    cutRelease = smoothingCoefficient (cutReleaseSeconds, rate);
    designBands();
    reset();
}

void AutoSub::setBands (bool requested, int newBandCount, const double (&centreHz)[maximumBands],
                        const double (&thresholdDb)[maximumBands]) noexcept
{
    bandCount = std::clamp (newBandCount, 0, maximumBands);
    enabled = requested && bandCount > 0;
    for (int i = 0; i < maximumBands; ++i)
    {
        bandHz[i] = centreHz[i];
        bandThresholdDb[i] = thresholdDb[i];
    }
    designBands();
}

void AutoSub::designBands() noexcept
{
    for (int i = 0; i < maximumBands; ++i)
    {
        const bool used = i < bandCount;
        const double frequency = std::min (maximumBandRateFraction * rate, used ? bandHz[i] : unusedBandHz);
        Band& band = bands[i];
        designBandPass (band.detector, rate, frequency, bandQ);
        // The audio filters share the detector's coefficients, so the region that is measured is
        // the region that is cut. Their states are kept, so bands can move while audio runs.
        band.left.setCoefficients (band.detector.coefficients());
        band.right.setCoefficients (band.detector.coefficients());
        band.thresholdDb = used ? bandThresholdDb[i] : unusedBandThresholdDb;
    }
}

void AutoSub::reset() noexcept
{
    for (Band& band : bands)
    {
        band.detector.reset();
        band.left.reset();
        band.right.reset();
        band.envelope = 0.0;
        band.cutDb = 0.0;
    }
    maxCutDb = 0.0;
}

void AutoSub::process (double& left, double& right) noexcept
{
    // One detector drives both channels, so they get equal cuts. Content in opposite phase cancels
    // here: left 1 and right -1 give 0 and raise no level.
    const double mid = 0.5 * (left + right);

    for (int i = 0; i < bandCount; ++i)
    {
        Band& band = bands[i];
        const double level = std::abs (band.detector.process (mid));
        band.envelope += (level - band.envelope) * (level > band.envelope ? levelAttack : levelRelease);

        const double overDb = amplitudeToDbAbove (band.envelope, envelopeFloor) - band.thresholdDb;
        const double targetCutDb = std::clamp (overDb * cutPerDbOver, 0.0, maximumCutDb);
        band.cutDb += (targetCutDb - band.cutDb) * (targetCutDb > band.cutDb ? cutAttack : cutRelease);

        // At its centre the band pass has unity gain and no phase shift, so subtracting this share
        // leaves exactly the wanted gain there: a 4 dB cut keeps about 0.631 and removes 0.369.
        // With no cut the filters still run, which keeps their states current.
        const double removed = 1.0 - dbToGain (-band.cutDb);
        left -= removed * band.left.process (left);
        right -= removed * band.right.process (right);
        maxCutDb = std::max (maxCutDb, band.cutDb);
    }
}
