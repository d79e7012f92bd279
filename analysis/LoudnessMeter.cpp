#include "analysis/LoudnessMeter.h"

#include "engine/Levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// BS.1770 K-weighting, written for any rate through the bilinear transform of the analogue prototypes.
// Stage 1: high shelf of about +4 dB centred near 1.68 kHz (head diffraction).
constexpr double shelfPiTimesCentreHz = 5284.078578647628; // pi x 1681.974450955533
constexpr double shelfHighGain = 1.5848647011308556;       // Vh: 3.999843853973347 dB
constexpr double shelfBandGain = 1.2587209302325617;       // Vb
constexpr double shelfQ = 0.7071752369554196;
// Stage 2: the RLB high pass near 38 Hz.
constexpr double highPassPiTimesCornerHz = 119.8061151453059; // pi x 38.13547087602444
constexpr double highPassQ = 0.5003270373238773;

/** A block below this threshold enters neither the gate nor the histogram. */
constexpr double absoluteGateLufs = -70.0;
constexpr double relativeGateLu = -10.0;
constexpr double blockSeconds = 0.1;

double loudnessOf (double meanSquare) noexcept
{
    return powerToDb (meanSquare) + LoudnessMeter::loudnessOffsetDb;
}

/** tan of the bilinear transform's prewarped corner, with the corner held below Nyquist: at rates
    under twice the shelf's centre (about 3.4 kHz) the angle would pass pi/2, the tangent turn
    negative and the design unstable. A corner at Nyquist maps to a large but finite k, for which
    every design below stays stable. */
double prewarped (double piTimesCornerHz, double rateHz) noexcept
{
    constexpr double highestAngle = 0.499 * 3.14159265358979323846;
    const double angle = piTimesCornerHz / rateHz;
    return std::tan (angle > 0.0 && angle < highestAngle ? angle : highestAngle);
}
} // namespace

void LoudnessMeter::designKWeighting (double rateHz, BiquadCoefficients& shelf, BiquadCoefficients& highPass) noexcept
{
    {
        const double k = prewarped (shelfPiTimesCentreHz, rateHz);
        const double kOverQ = k / shelfQ, kSquared = k * k;
        const double a0 = 1.0 + kOverQ + kSquared;
        shelf.b0 = (shelfHighGain + shelfBandGain * kOverQ + kSquared) / a0;
        shelf.b1 = 2.0 * (kSquared - shelfHighGain) / a0;
        shelf.b2 = (shelfHighGain - shelfBandGain * kOverQ + kSquared) / a0;
        shelf.a1 = 2.0 * (kSquared - 1.0) / a0;
        shelf.a2 = (1.0 - kOverQ + kSquared) / a0;
    }
    {
        const double k = prewarped (highPassPiTimesCornerHz, rateHz);
        const double kOverQ = k / highPassQ, kSquared = k * k;
        const double a0 = 1.0 + kOverQ + kSquared;
        // The numerator is left unnormalised, as BS.1770 gives it: the pass-band gain is set by stage 1.
        highPass.b0 = 1.0;
        highPass.b1 = -2.0;
        highPass.b2 = 1.0;
        highPass.a1 = 2.0 * (kSquared - 1.0) / a0;
        highPass.a2 = (1.0 - kOverQ + kSquared) / a0;
    }
}

void LoudnessMeter::init (double sampleRateHz) noexcept
{
    sampleRate = sampleRateHz;
    BiquadCoefficients shelfDesign, highPassDesign;
    designKWeighting (sampleRateHz, shelfDesign, highPassDesign);
    shelf.setCoefficients (shelfDesign);
    highPass.setCoefficients (highPassDesign);
    // Held to a finite int for any rate a damaged header may claim.
    const double frames = std::round (blockSeconds * sampleRateHz);
    blockLength = frames >= 1.0 ? (int) std::min (frames, (double) std::numeric_limits<int>::max()) : 1;
    reset();
}

void LoudnessMeter::reset() noexcept
{
    shelf.reset();
    highPass.reset();
    blockSum = 0.0;
    blockCount = 0;
    blockRing.fill (0.0);
    ringIndex = 0;
    ringFill = 0;
    totalBlocks = 0;
    histogramCounts.fill (0.0);
    histogramEnergies.fill (0.0);
    lowestBin = histogramBins;
    highestBin = -1;
    momentary = unmeasuredLevel;
    shortTerm = unmeasuredLevel;
}

void LoudnessMeter::completeBlock() noexcept
{
    blockRing[(size_t) ringIndex] = blockSum / blockCount;
    ringIndex = (ringIndex + 1) % shortTermBlocks;
    blockSum = 0.0;
    blockCount = 0;
    ++totalBlocks;
    const int previousFill = ringFill;
    ringFill = std::min (previousFill + 1, shortTermBlocks);

    if (previousFill < momentaryBlocks - 1)
    {
        momentary = unmeasuredLevel;
        shortTerm = unmeasuredLevel;
        return;
    }

    // Newest first, walking back from the slot just written.
    auto newest = [this] (int age) { return blockRing[(size_t) ((ringIndex - 1 - age + shortTermBlocks) % shortTermBlocks)]; };

    double windowSum = 0.0;
    for (int age = 0; age < momentaryBlocks; ++age)
        windowSum += newest (age);
    const double gatingEnergy = windowSum * 0.25;
    momentary = loudnessOf (gatingEnergy);

    double shortSum = 0.0;
    for (int age = 0; age < ringFill; ++age)
        shortSum += newest (age);
    shortTerm = loudnessOf (shortSum / ringFill);

    // An infinite energy (infinite samples) has no bin; a NaN fails every comparison.
    if (gatingEnergy >= levelFloor && gatingEnergy <= std::numeric_limits<double>::max())
    {
        const double lufs = 10.0 * std::log10 (gatingEnergy) + loudnessOffsetDb;
        if (lufs > absoluteGateLufs)
        {
            // Compared in double before the conversion: the loudest finite energies lie far past
            // the last bin, and beyond what an int holds.
            const double fromFloor = (lufs - histogramFloorLufs) / histogramBinLu;
            const int bin = fromFloor < (double) (histogramBins - 1) ? (int) fromFloor : histogramBins - 1;
            histogramCounts[(size_t) bin] += 1.0;
            histogramEnergies[(size_t) bin] += gatingEnergy;
            lowestBin = std::min (lowestBin, bin);
            highestBin = std::max (highestBin, bin);
        }
    }
}

double LoudnessMeter::integrated() const noexcept
{
    double totalCount = 0.0, totalEnergy = 0.0;
    for (int i = lowestBin; i <= highestBin; ++i)
    {
        totalCount += histogramCounts[(size_t) i];
        totalEnergy += histogramEnergies[(size_t) i];
    }
    if (totalCount < 1.0)
        return unmeasuredLevel;

    // The relative gate works at bin resolution: the bin holding the threshold counts in full.
    int startBin = 0;
    const double meanEnergy = totalEnergy / totalCount;
    if (meanEnergy >= levelFloor)
    {
        const double thresholdLufs = 10.0 * std::log10 (meanEnergy) + loudnessOffsetDb + relativeGateLu;
        const double bin = std::floor ((thresholdLufs - histogramFloorLufs) / histogramBinLu);
        startBin = bin > histogramBins - 2 ? histogramBins - 1 : (int) std::clamp (bin, 0.0, (double) (histogramBins - 1));
    }

    double gatedCount = 0.0, gatedEnergy = 0.0;
    for (int i = std::max (startBin, lowestBin); i <= highestBin; ++i)
    {
        gatedCount += histogramCounts[(size_t) i];
        gatedEnergy += histogramEnergies[(size_t) i];
    }
    if (gatedCount < 1.0)
        return unmeasuredLevel;
    return loudnessOf (gatedEnergy / gatedCount);
}
