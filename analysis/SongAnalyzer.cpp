/*
 * Turns a stereo stream into one SongAnalysis by collecting small statistics while samples arrive
 * and reducing them at the end. Each add call runs the same samples through the loudness meter,
 * the optional spectrum frames and the 10-ms block statistics, and partly filled blocks carry over
 * to the next call. init must come first, because it sets the block length, filter poles and
 * buffers that add relies on. finish then gates out songs too quiet or short to describe and
 * derives the figures from the stored arrays.
 */
#include "analysis/SongAnalyzer.h"

#include "engine/Levels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

namespace
{
constexpr double twoPi = 2.0 * M_PI;

constexpr double widthSplitHz = 150.0;     // width ignores the (mostly mono) bass below this
constexpr double lowBandHz = 120.0;        // bass band that marks kick hits for pump
constexpr double highBandHz = 2000.0;      // upper band whose dips after a hit are the pump
constexpr double silentBlockPeak = 1e-6;   // blocks at or below this peak count as silence
constexpr double blockPowerFloor = 1e-14;  // keeps silent blocks finite (-140 dB)

constexpr int minNonSilentBlocks = 100;    // 1 s of sound before a song can be described
constexpr double minDescribableLufs = -69.0;
constexpr int loudestPassageBlocks = 2000; // 20 s
constexpr double nearMaxPeakPercent = 99.9;

// Loudness range after EBU Tech 3342: K-weighted 3-s short-term loudness every second.
constexpr int lraWindowMeterBlocks = LoudnessMeter::shortTermBlocks;   // 3 s of 100-ms blocks
constexpr int lraHopMeterBlocks = 10;                                   // 1 s
constexpr double lraAbsoluteGateLufs = -70.0;
constexpr double lraRelativeGateLu = -20.0;
constexpr int lraMinWindows = 3;

constexpr int pumpMinBlocks = 101;         // more than 1 s of blocks
constexpr double pumpHitPercent = 85.0;
constexpr int pumpMinDips = 8;
constexpr double pumpMaxDipDb = 12.0;
constexpr double pumpMinBeforeDb = -80.0;

constexpr int spectrumMinFrames = 8;
constexpr double spectrumGatePercent = 55.0;
constexpr double spectrumGateFactor = 0.35;  // frames below this share of typical energy are breaks
constexpr double referenceBandLowHz = 200.0;
constexpr double referenceBandHighHz = 6000.0;

// Feedback factor p for state = state * p + x * (1 - p). At 150 Hz and 48 kHz it is about 0.981; a
// higher corner gives a smaller factor and a faster filter.
double onePolePole (double frequencyHz, double sampleRate) noexcept
{
    return std::exp (-twoPi * frequencyHz / sampleRate);
}
} // namespace

double percentile (double* values, std::size_t count, double percent) noexcept
{
    // Without this, count - 1 would wrap around for an empty array.
    if (count == 0)
        return 0.0;

    // Rounds down: the 99.9th percentile of 2000 values is index 1997, so the two highest are
    // passed over and a lone spike does not set the figure.
    const auto wanted = (std::size_t) std::floor (percent / 100.0 * (double) (count - 1));
    const auto index = std::min (count - 1, wanted);
    std::nth_element (values, values + index, values + count);
    return values[index];
}

void SongAnalyzer::init (double newSampleRate, bool withSpectrum)
{
    *this = SongAnalyzer();
    // Set after the reset above, which puts every member back to its default and drops the
    // previous song.
    sampleRate = newSampleRate;
    spectrumOn = withSpectrum;
    meter.init (sampleRate);

    // 44100 Hz gives 441 samples. The lower bound of 1 keeps the runs in addBlockStatistics
    // advancing and the divisions by blockLength valid.
    blockLength = (int) std::clamp (std::round (0.01 * sampleRate), 1.0, (double) std::numeric_limits<int>::max());
    widthPole = onePolePole (widthSplitHz, sampleRate);
    lowPole = onePolePole (lowBandHz, sampleRate);
    highPole = onePolePole (highBandHz, sampleRate);

    if (spectrumOn)
    {
        monoBuffer.assign ((size_t) fftSize, 0.0f);
        window.resize ((size_t) fftSize);
        // A Hann window, zero at both ends, so that a strong tone leaks less into distant bands.
        for (int i = 0; i < fftSize; ++i)
            window[(size_t) i] = 0.5 * (1.0 - std::cos (twoPi * i / (fftSize - 1)));
        work.assign ((size_t) fftSize, {});
        fft.prepare (fftSize);
    }
}

void SongAnalyzer::add (const float* left, const float* right, int count)
{
    // In runs that end where the meter completes a block, the only place a new short-term value can appear.
    for (int start = 0; start < count;)
    {
        const int run = std::min (count - start, meter.samplesLeftInBlock());
        meter.addSamples (left + start, right + start, run);
        start += run;
        const auto blocks = meter.getTotalBlocks();
        if (blocks != meterBlocksSeen)
        {
            meterBlocksSeen = blocks;
            // Stores the first value after 3 s, when the short-term window is full, then one each
            // second: at 30, 40, 50 meter blocks and so on.
            if (blocks >= lraWindowMeterBlocks && (blocks - lraWindowMeterBlocks) % lraHopMeterBlocks == 0)
                shortTermLufs.push_back (meter.shortTerm);
        }
    }

    if (spectrumOn)
    {
        for (int i = 0; i < count; ++i)
        {
            monoBuffer[(size_t) monoFill++] = (left[i] + right[i]) * 0.5f;
            if (monoFill == fftSize)
            {
                // Buffers overlap by the hop; analysing every second one gives
                // consecutive frames without overlap.
                if (fullBuffers++ % 2 == 0)
                    analyseSpectrumFrame();
                // Keeps the newer half as the start of the next buffer. Buffers fill at 8192
                // samples and then every 4096, and the ones analysed begin at samples 0, 8192,
                // 16384.
                std::memmove (monoBuffer.data(), monoBuffer.data() + fftHop, sizeof (float) * (size_t) (fftSize - fftHop));
                monoFill = fftSize - fftHop;
            }
        }
    }

    addBlockStatistics (left, right, count);
    totalSamples += count;
}

void SongAnalyzer::addBlockStatistics (const float* left, const float* right, int count)
{
    const double a = widthPole, b = lowPole, c = highPole;

    // In runs up to each block's end, the states in locals: closeBlock's call would otherwise
    // send every one of them through memory on every sample.
    for (int start = 0; start < count;)
    {
        // Never crosses a block's end, so closeBlock runs exactly on the boundary however the
        // caller slices the song.
        const int run = std::min (count - start, blockLength - blockCount);
        BlockSums sums = block;
        FilterStates f = filters;
        for (int i = start; i < start + run; ++i)
        {
            const double l = left[i], r = right[i];

            sums.absPeak = std::max ({ sums.absPeak, std::abs (l), std::abs (r) });
            sums.posPeak = std::max (sums.posPeak, std::max (l, r));
            // Stored as a positive magnitude, so it compares directly with posPeak.
            sums.negPeak = std::max (sums.negPeak, -std::min (l, r));
            sums.meanSquareSum += (l * l + r * r) * 0.5;

            const double mid = (l + r) / 2.0, side = (l - r) / 2.0;
            // Subtracting the low-pass state, still holding the earlier samples only, leaves the
            // part above 150 Hz. These two energies run over the whole song, which is why they
            // live with the filter states that closeBlock leaves alone.
            f.midHighEnergy += (mid - f.midLow) * (mid - f.midLow);
            f.sideHighEnergy += (side - f.sideLow) * (side - f.sideLow);
            f.midLow = f.midLow * a + mid * (1.0 - a);
            f.sideLow = f.sideLow * a + side * (1.0 - a);

            // Two one-pole low-passes in series give a steeper bass band than one would.
            f.lowStage1 = f.lowStage1 * b + mid * (1.0 - b);
            f.lowStage2 = f.lowStage2 * b + f.lowStage1 * (1.0 - b);
            sums.lowEnergy += f.lowStage2 * f.lowStage2;

            f.highStage1 = f.highStage1 * c + mid * (1.0 - c);
            // The upper band is made by subtracting a low-pass twice in series.
            const double highPassed = mid - f.highStage1;
            f.highStage2 = f.highStage2 * c + highPassed * (1.0 - c);
            sums.highEnergy += (highPassed - f.highStage2) * (highPassed - f.highStage2);
        }
        // The locals must be written back before closeBlock, which reads and clears block.
        block = sums;
        filters = f;

        blockCount += run;
        start += run;
        if (blockCount == blockLength)
            closeBlock();
    }
}

// rmsDb, allPeaks, lowDb and highDb gain one entry per block, so an index means the same 10 ms in
// all four. The nonSilent arrays skip silent blocks and must not be indexed alongside them.
void SongAnalyzer::closeBlock()
{
    if (block.absPeak > silentBlockPeak)
    {
        nonSilentPeaks.push_back (block.absPeak);
        nonSilentPosPeaks.push_back (block.posPeak);
        nonSilentNegPeaks.push_back (block.negPeak);
    }
    rmsDb.push_back (powerToDb (blockPowerFloor + block.meanSquareSum / blockLength));
    allPeaks.push_back (block.absPeak);
    lowDb.push_back (powerToDb (block.lowEnergy / blockLength + blockPowerFloor));
    highDb.push_back (powerToDb (block.highEnergy / blockLength + blockPowerFloor));

    blockCount = 0;
    // Clears the sums only; the filters run on, so a block edge causes no transient.
    block = BlockSums {};
}

void SongAnalyzer::analyseSpectrumFrame()
{
    double energy = 0.0;
    for (int i = 0; i < fftSize; ++i)
    {
        const double x = monoBuffer[(size_t) i];
        // Energy is taken before the window, so the later gate weighs all samples of the frame
        // equally.
        energy += x * x;
        work[(size_t) i] = { x * window[(size_t) i], 0.0 };
    }
    fft.forward (work.data());

    const double binWidth = sampleRate / fftSize;
    frameEnergies.push_back (energy);
    for (double centre : bandGridCentresHz)
    {
        // Bounded in double first: at an absurd rate the quotients pass what an int holds.
        const int lo = (int) std::clamp (std::floor (centre / M_SQRT2 / binWidth), 1.0, (double) fftSize);
        // Bands reach half an octave to each side of the centre, and the bounds leave out the DC
        // and Nyquist bins. At 48 kHz a bin is 5.86 Hz wide, so a 1000 Hz centre covers bins 120
        // to 242.
        const int hi = (int) std::clamp (std::ceil (centre * M_SQRT2 / binWidth), 0.0, (double) (fftSize / 2 - 1));
        double sum = 0.0;
        for (int k = lo; k <= hi; ++k)
            sum += std::norm (work[(size_t) k]);
        // The mean per bin keeps wide upper bands from reading higher merely for having more bins.
        // A band wholly above the usable bins stores 0, so each frame still adds numBands values.
        frameBandPowers.push_back (hi < lo ? 0.0 : sum / (hi - lo + 1));
    }
}

std::size_t SongAnalyzer::getStatisticsMemoryBytes() const noexcept
{
    std::size_t bytes = 0;
    for (const auto* v : { &nonSilentPeaks, &nonSilentPosPeaks, &nonSilentNegPeaks, &rmsDb, &allPeaks, &lowDb, &highDb,
                           &frameEnergies, &frameBandPowers })
        bytes += v->capacity() * sizeof (double);
    return bytes;
}

SongAnalysis SongAnalyzer::finish()
{
    SongAnalysis result;
    // Length and loudness are filled in before the validity test, so they hold even when the other
    // figures keep their defaults.
    result.secs = (double) totalSamples / sampleRate;

    // The meter reports -200 when no gating block passed its absolute gate.
    result.lufs = meter.integrated();
    if (result.lufs < minDescribableLufs || (int) nonSilentPeaks.size() < minNonSilentBlocks)
        return result;

    result.valid = true;
    measureLoudestPassage (result);
    // allPeaks cannot be empty here, since at least 100 non-silent blocks were required.
    result.peak = amplitudeToDb (*std::max_element (allPeaks.begin(), allPeaks.end()));

    // A copy, because percentile reorders what it is given.
    std::vector<double> scratch (nonSilentPosPeaks);
    const double positiveDb = amplitudeToDb (percentile (scratch, nearMaxPeakPercent));
    scratch = nonSilentNegPeaks;
    const double negativeDb = amplitudeToDb (percentile (scratch, nearMaxPeakPercent));
    result.asym = std::abs (positiveDb - negativeDb);

    const double sideEnergy = filters.sideHighEnergy, midEnergy = filters.midHighEnergy;
    // An amplitude share: side energy 1 against mid energy 9 gives sqrt (0.1), about 31.6 %. The
    // floor avoids 0 / 0 when nothing lies above the split.
    result.width = 100.0 * std::sqrt (sideEnergy / std::max (1e-20, midEnergy + sideEnergy));

    measureLoudnessRange (result);
    measurePump (result);
    measureSpectrum (result);
    return result;
}

void SongAnalyzer::measureLoudestPassage (SongAnalysis& result)
{
    const std::size_t numBlocks = rmsDb.size();
    // A song shorter than 20 s is its own loudest passage.
    const std::size_t n = std::min (numBlocks, (std::size_t) loudestPassageBlocks);

    std::vector<double> powers (numBlocks);
    for (std::size_t i = 0; i < numBlocks; ++i)
        powers[i] = dbToPower (rmsDb[i]);

    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += powers[i];

    double bestSum = sum;
    std::size_t bestStart = 0;
    for (std::size_t start = 1; start + n <= numBlocks; ++start)
    {
        // Slides by one block: adds the power entering the window and removes the one leaving it.
        sum += powers[start + n - 1] - powers[start - 1];
        if (sum > bestSum)
        {
            bestSum = sum;
            bestStart = start;
        }
    }

    result.loudRms = powerToDb (bestSum / (double) n + blockPowerFloor);

    std::vector<double> peaks (allPeaks.begin() + (std::ptrdiff_t) bestStart,
                               allPeaks.begin() + (std::ptrdiff_t) (bestStart + n));
    const double nearMaxPeakDb = amplitudeToDb (percentile (peaks, nearMaxPeakPercent));
    // The floor keeps the logarithm finite when at least half of the blocks are digital silence.
    const double medianPeakDb = amplitudeToDb (std::max (1e-9, percentile (peaks, 50.0)));
    result.crest = nearMaxPeakDb - result.loudRms;
    result.pkSpread = nearMaxPeakDb - medianPeakDb;
}

// Gates twice, first at a fixed level and then relative to the mean of what is left, so fades and
// pauses do not stretch the range. With fewer than three windows after either gate, lra stays 0.
void SongAnalyzer::measureLoudnessRange (SongAnalysis& result)
{
    std::vector<double> levels;
    for (double level : shortTermLufs)
        if (level > lraAbsoluteGateLufs)
            levels.push_back (level);
    if (levels.size() < (std::size_t) lraMinWindows)
        return;

    double powerSum = 0.0;
    for (double level : levels)
        powerSum += dbToPower (level);
    // Averages power rather than dB, so loud windows dominate the gate, which sits 20 LU below
    // that mean.
    const double gate = powerToDb (powerSum / (double) levels.size()) + lraRelativeGateLu;

    levels.erase (std::remove_if (levels.begin(), levels.end(), [gate] (double level) { return level < gate; }),
                  levels.end());
    if (levels.size() < (std::size_t) lraMinWindows)
        return;

    // The nearest rank, rounded, as the reference meters take it.
    std::sort (levels.begin(), levels.end());
    auto rank = [&levels] (double fraction) { return levels[(std::size_t) ((double) (levels.size() - 1) * fraction + 0.5)]; };
    // With 21 levels, the ranks are 19 and 2.
    result.lra = rank (0.95) - rank (0.10);
}

// Looks for bass hits and measures how far the upper band drops after each; the median dip is the
// result, so a few odd hits do not move it.
void SongAnalyzer::measurePump (SongAnalysis& result)
{
    const int numBlocks = (int) lowDb.size();
    if (numBlocks < pumpMinBlocks)
        return;

    std::vector<double> scratch (lowDb);
    const double hitThreshold = percentile (scratch, pumpHitPercent);

    std::vector<double> dips;
    // The limits keep j - 6 and j + 20 inside the arrays.
    for (int j = 6; j <= numBlocks - 21; ++j)
    {
        if (lowDb[(size_t) j] < hitThreshold)
            continue;

        bool isLocalMaximum = true;
        // Only a higher neighbour disqualifies the block, so blocks of equal level on a plateau
        // can both count.
        for (int k = j - 4; k <= j + 4; ++k)
            if (lowDb[(size_t) k] > lowDb[(size_t) j])
                isLocalMaximum = false;
        if (! isLocalMaximum)
            continue;

        double beforePower = 0.0;
        // The mean of five blocks, leaving out the one just before the hit, whose level the attack
        // may already have raised.
        for (int k = j - 6; k <= j - 2; ++k)
            beforePower += dbToPower (highDb[(size_t) k]);
        const double before = powerToDb (blockPowerFloor + beforePower / 5.0);

        double after = highDb[(size_t) j + 2];
        for (int k = j + 3; k <= j + 20; ++k)
            after = std::min (after, highDb[(size_t) k]);

        // Hits with almost no upper band before them say nothing about pumping. A fall from -20 to
        // -26 counts as 6 dB, and a rise counts as 0.
        if (before > pumpMinBeforeDb)
            dips.push_back (std::clamp (before - after, 0.0, pumpMaxDipDb));
    }

    if ((int) dips.size() >= pumpMinDips)
        result.pump = percentile (dips, 50.0);
}

void SongAnalyzer::measureSpectrum (SongAnalysis& result)
{
    const std::size_t numFrames = frameEnergies.size();
    if (! spectrumOn || numFrames < (std::size_t) spectrumMinFrames)
        return;

    std::vector<double> scratch (frameEnergies);
    // With a 55th-percentile energy of 100, frames below 35 are left out of the average.
    const double gate = spectrumGateFactor * percentile (scratch, spectrumGatePercent);

    double sums[SongAnalysis::numBands] = {};
    int count = 0;
    for (std::size_t f = 0; f < numFrames; ++f)
    {
        if (frameEnergies[f] < gate)
            continue;
        ++count;
        // Frame f's bands start at f * numBands in the flat array.
        for (int k = 0; k < SongAnalysis::numBands; ++k)
            sums[k] += frameBandPowers[f * SongAnalysis::numBands + (size_t) k];
    }
    count = std::max (1, count);

    double levels[SongAnalysis::numBands];
    double referenceSum = 0.0;
    int referenceBands = 0;
    for (int k = 0; k < SongAnalysis::numBands; ++k)
    {
        levels[k] = powerToDb (sums[k] / count);
        if (bandGridCentresHz[k] > referenceBandLowHz && bandGridCentresHz[k] < referenceBandHighHz)
        {
            referenceSum += levels[k];
            ++referenceBands;
        }
    }
    // A mean of dB levels over the bands strictly between 200 Hz and 6 kHz. Subtracting it removes
    // overall loudness, so songs at different levels compare by tonal shape alone.
    const double reference = referenceSum / referenceBands;

    for (int k = 0; k < SongAnalysis::numBands; ++k)
        result.spec[k] = levels[k] - reference;
    result.hasSpec = true;
}
