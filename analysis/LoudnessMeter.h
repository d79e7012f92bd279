#pragma once

#include "engine/Biquad.h"

#include <algorithm>
#include <array>
#include <cstdint>

/** Stereo loudness after ITU-R BS.1770 / EBU R128: K-weighting, momentary (400 ms) and short-term
    (3 s) windows, and gated integrated loudness (absolute gate -70 LUFS, relative gate -10 LU)
    from a fixed histogram of 0.02 LU bins, so memory and cost stay constant however long it runs.
    Other layouts bring their own K-weighting and feed the windows and gates weighted power.
    A plain value object (about 60 KB): no threads, no allocation. Call init before the first sample. */
class LoudnessMeter
{
public:
    /** The histogram covers -70 .. +5 LUFS in 0.02 LU bins; the last bin also takes everything louder. */
    static constexpr int histogramBins = 3751;
    static constexpr double histogramFloorLufs = -70.0;
    static constexpr double histogramBinLu = 0.02;
    /** 100 ms blocks: 4 make a momentary window and a gating block, 30 a short-term window. */
    static constexpr int momentaryBlocks = 4;
    static constexpr int shortTermBlocks = 30;
    /** BS.1770 offset added to 10 log10 of the weighted mean square. */
    static constexpr double loudnessOffsetDb = -0.691;

    /** Designs the K-weighting for sampleRateHz, sets the block length and resets. */
    void init (double sampleRateHz) noexcept;

    /** Clears state, blocks and histogram; momentary and short-term become -200. Keeps the design. */
    void reset() noexcept;

    /** Feeds one stereo sample pair; momentary and shortTerm update whenever a 100 ms block completes. */
    void addSample (float left, float right) noexcept { addSamples (&left, &right, 1); }

    /** addSample for `count` pairs, in runs up to each block's end with the states in locals. */
    void addSamples (const float* left, const float* right, int count) noexcept
    {
        for (int start = 0; start < count;)
        {
            const int run = std::min (count - start, samplesLeftInBlock());
            StereoBiquad weightingShelf = shelf, weightingHighPass = highPass;
            double sum = blockSum;
            for (int i = start; i < start + run; ++i)
            {
                const lanes::Doubles y = weightingHighPass.process (weightingShelf.process (lanes::Doubles { left[i], right[i] }));
                sum += y[0] * y[0] + y[1] * y[1];
            }
            shelf = weightingShelf;
            highPass = weightingHighPass;
            blockSum = sum;
            blockCount += run;
            start += run;
            if (blockCount >= blockLength)
                completeBlock();
        }
    }

    /** Samples still to come before the current 100 ms block completes (at least 1). */
    int samplesLeftInBlock() const noexcept { return blockLength - blockCount; }

    /** Feeds one sample period already K-weighted by the caller: the sum over its channels of
        weight x sample squared. Other layouts than stereo enter here (see MultichannelLoudness). */
    void addWeightedPower (double power) noexcept
    {
        blockSum += power;
        if (++blockCount >= blockLength)
            completeBlock();
    }

    /** Gated integrated loudness in LUFS, or -200 when no gating block passed the absolute gate. */
    double integrated() const noexcept;

    /** Adds `other`'s gating blocks to this meter's: integrated then reads both programmes as one,
        with no block across their join (an album's loudness over its songs, as libebur128's
        global loudness of several states). Windows and block count stay this meter's. */
    void addGatingBlocks (const LoudnessMeter& other) noexcept;

    /** Samples per 100 ms block: max (1, round (0.1 x rate)). */
    int getBlockLength() const noexcept { return blockLength; }
    /** Completed 100 ms blocks since the last reset. */
    std::int64_t getTotalBlocks() const noexcept { return totalBlocks; }
    double getSampleRate() const noexcept { return sampleRate; }

    /** BS.1770 K-weighting at rateHz: the high-shelf pre-filter, then the RLB high pass. */
    static void designKWeighting (double rateHz, BiquadCoefficients& shelf, BiquadCoefficients& highPass) noexcept;

    /** LUFS of the newest 400 ms; -200 until four blocks are held. Read by the owner. */
    double momentary = -200.0;
    /** LUFS of the newest up-to-3 s; -200 until four blocks are held. Read by the owner. */
    double shortTerm = -200.0;

private:
    void completeBlock() noexcept;

    double sampleRate = 48000.0;
    StereoBiquad shelf, highPass; // the K-weighting's two stages, both channels side by side
    int blockLength = 4800;
    double blockSum = 0.0;
    int blockCount = 0;
    std::array<double, shortTermBlocks> blockRing {};
    int ringIndex = 0;
    int ringFill = 0;
    std::int64_t totalBlocks = 0;
    std::array<double, histogramBins> histogramCounts {};
    std::array<double, histogramBins> histogramEnergies {};
    /** The bins ever filled since the reset; empty while lowestBin > highestBin. integrated()
        reads only these: the plug-in asks for it every block, and adding the empty bins'
        zeros would change no sum. */
    int lowestBin = histogramBins, highestBin = -1;
};
