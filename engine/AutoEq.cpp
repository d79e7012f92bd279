#include "engine/AutoEq.h"
#include "engine/Levels.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int fitIterations = 16;
constexpr double fitStep = 0.6;              // below 1: overlapping neighbours all move at once
constexpr double responseFloor = 1e-300;
constexpr double bassCorrectionLimitDb = 2.0; // bands 0 and 1: large bass boosts cost headroom
constexpr double correctionLimitDb = 3.0;
constexpr double unmeasuredBandDb = -150.0;   // a band the analysis held no bin for (above Nyquist) reads far below

double limitedFrequency (double frequencyHz, double rateHz) noexcept
{
    return std::min (autoEqMaxFrequencyFraction * rateHz, frequencyHz);
}

double sectionPowerResponse (const BiquadCoefficients& s, double cosW, double sinW, double cos2W, double sin2W) noexcept
{
    const double numRe = s.b0 + s.b1 * cosW + s.b2 * cos2W;
    const double numIm = s.b1 * sinW + s.b2 * sin2W;
    const double denRe = 1.0 + s.a1 * cosW + s.a2 * cos2W;
    const double denIm = s.a1 * sinW + s.a2 * sin2W;
    return (numRe * numRe + numIm * numIm) / (denRe * denRe + denIm * denIm);
}
} // namespace

double beyondTargetTolerance (double deviationDb) noexcept
{
    return deviationDb - std::clamp (deviationDb, -targetToleranceDb, targetToleranceDb);
}

void deviationsFromTarget (double deviationDb[autoEqBandCount], const double song[autoEqBandCount]) noexcept
{
    constexpr int n = autoEqBandCount;
    // The line through the deviations over octaves (least squares, measured bands only).
    double sumX = 0.0, sumY = 0.0, sumXX = 0.0, sumXY = 0.0;
    int count = 0;
    for (int k = 0; k < n; ++k)
    {
        if (! (song[k] > unmeasuredBandDb))
            continue;
        const double x = std::log2 (bandGridCentresHz[k] / 1000.0), y = bandGridTargetDb[k] - song[k];
        sumX += x;
        sumY += y;
        sumXX += x * x;
        sumXY += x * y;
        ++count;
    }
    const double spread = count * sumXX - sumX * sumX;
    const double slope = count > 1 && spread > 1e-12 ? (count * sumXY - sumX * sumY) / spread : 0.0;
    const double offset = count > 0 ? (sumY - slope * sumX) / count : 0.0;

    for (int k = 0; k < n; ++k)
    {
        const double lean = offset + slope * std::log2 (bandGridCentresHz[k] / 1000.0);
        deviationDb[k] = song[k] > unmeasuredBandDb
                             ? beyondTargetTolerance (bandGridTargetDb[k] - song[k] - lean)
                             : 0.0;
    }
}

double autoEqBandFrequency (int band, double rateHz) noexcept
{
    return band == 0 ? autoEqDesignHz[0] : limitedFrequency (autoEqDesignHz[band], rateHz);
}

void designAutoEqBand (BiquadCoefficients& target, int band, double rateHz, double gainDb) noexcept
{
    const double frequency = autoEqBandFrequency (band, rateHz);
    if (band == 0)
        designLowShelf (target, rateHz, frequency, gainDb, autoEqShelfQ);
    else if (band == autoEqBandCount - 1)
        designHighShelf (target, rateHz, frequency, gainDb, autoEqShelfQ);
    else
        designPeak (target, rateHz, frequency, gainDb, autoEqPeakQ);
}

double cascadeResponseDb (const BiquadCoefficients* sections, int count, double frequencyHz, double rateHz) noexcept
{
    const double w = 2.0 * M_PI * frequencyHz / rateHz;
    const double cosW = std::cos (w), sinW = std::sin (w);
    const double cos2W = std::cos (2.0 * w), sin2W = std::sin (2.0 * w);

    double sumDb = 0.0;
    for (int i = 0; i < count; ++i)
        sumDb += powerToDbAbove (sectionPowerResponse (sections[i], cosW, sinW, cos2W, sin2W), responseFloor);
    return sumDb;
}

void fitAutoEq (double gains[autoEqBandCount], const double song[autoEqBandCount], const double* reference,
                double sampleRate, double amount, double match) noexcept
{
    constexpr int n = autoEqBandCount;

    double evaluationHz[n];
    for (int k = 0; k < n; ++k)
        evaluationHz[k] = limitedFrequency (bandGridCentresHz[k], sampleRate);

    double deviation[n];
    deviationsFromTarget (deviation, song);

    double wanted[n];
    double effectiveAmount = amount;
    for (int k = 0; k < n; ++k)
    {
        // A band that was not measured, or that the rate folds onto its lower neighbour (both then
        // meet at the same evaluation frequency), wants what that neighbour wants: a value of its
        // own would be noise, and two at one frequency would pull the fit apart.
        const bool measured = song[k] > unmeasuredBandDb && (reference == nullptr || reference[k] > unmeasuredBandDb);
        if (k > 0 && (! measured || evaluationHz[k] <= evaluationHz[k - 1]))
        {
            wanted[k] = wanted[k - 1];
            continue;
        }
        if (! measured)
        {
            wanted[k] = 0.0;
            continue;
        }
        const double towardsTarget = deviation[k];
        if (reference != nullptr)
            wanted[k] = towardsTarget * amount * (1.0 - match) + (reference[k] - song[k]) * match;
        else
            wanted[k] = towardsTarget * amount;
    }
    if (reference != nullptr)
        effectiveAmount = std::max (match, amount);

    if (! (effectiveAmount > 0.0))
    {
        std::fill (gains, gains + n, 0.0);
        return;
    }

    // Neighbouring bands are smoothed together (edges repeated) so the fit never chases a
    // single-band spike in the measurement. A reference's balance is a measurement of the same
    // kind as the song's, so the more it is matched, the more of its shape is taken as it is,
    // and the wider the correction may reach: at match 1, all of the sections' range.
    const double reach = reference != nullptr ? std::clamp (match, 0.0, 1.0) : 0.0;
    double smoothed[n];
    smoothed[0] = 0.75 * wanted[0] + 0.25 * wanted[1];
    for (int k = 1; k < n - 1; ++k)
        smoothed[k] = 0.25 * wanted[k - 1] + 0.5 * wanted[k] + 0.25 * wanted[k + 1];
    smoothed[n - 1] = 0.25 * wanted[n - 2] + 0.75 * wanted[n - 1];

    for (int k = 0; k < n; ++k)
    {
        const double base = k < 2 ? bassCorrectionLimitDb : correctionLimitDb;
        const double limit = base + (autoEqMaxGainDb - base) * reach;
        smoothed[k] = std::clamp (smoothed[k] + (wanted[k] - smoothed[k]) * reach, -limit, limit);
        gains[k] = smoothed[k];
    }

    BiquadCoefficients sections[n];
    double response[n];
    for (int iteration = 0; iteration < fitIterations; ++iteration)
    {
        for (int k = 0; k < n; ++k)
            designAutoEqBand (sections[k], k, sampleRate, gains[k]);
        for (int i = 0; i < n; ++i)
            response[i] = cascadeResponseDb (sections, n, evaluationHz[i], sampleRate);
        for (int i = 0; i < n; ++i)
            gains[i] = std::clamp (gains[i] + fitStep * (smoothed[i] - response[i]), -autoEqMaxGainDb, autoEqMaxGainDb);
    }
}
