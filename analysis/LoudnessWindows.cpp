/*
 * Turns sums of weighted power into momentary and short-term loudness. init must come first, as it
 * sizes the ring that addWeightedPower indexes; that method tracks the loudest sums at each sample
 * and calls completeBlock at each block's end, which appends one reading to the series.
 */
#include "analysis/LoudnessWindows.h"

#include "engine/Levels.h"

#include <cmath>

namespace
{
double loudnessOf (double sum, int length) noexcept
{
    return powerToDb (sum / length) + LoudnessMeter::loudnessOffsetDb;
}
} // namespace

void LoudnessWindows::init (double sampleRateHz)
{
    sampleRate = sampleRateHz;
    blockLength = std::max (1, (int) std::lround (0.1 * sampleRateHz));
    momentaryLength = LoudnessMeter::momentaryBlocks * blockLength;
    ringLength = LoudnessMeter::shortTermBlocks * blockLength;
    ring.assign ((size_t) ringLength, 0.0);
    head = 0;
    // The tail trails head by one momentary window around the ring: at 48 kHz it starts at 144000
    // - 19200 = 124800.
    momentaryTail = ringLength - momentaryLength;
    momentarySum = shortTermSum = 0.0;
    blockSum = 0.0;
    blockSums.fill (0.0);
    loudestMomentarySum = loudestShortTermSum = 0.0;
    blockCount = 0;
    blocks = 0;
    readings.clear();
}

void LoudnessWindows::completeBlock()
{
    const auto slot = (size_t) (blocks % LoudnessMeter::shortTermBlocks);
    blockSums[slot] = blockSum;
    blockSum = 0.0;
    blockCount = 0;
    ++blocks;

    double momentary = 0.0, shortTerm = 0.0;
    for (int age = 0; age < LoudnessMeter::shortTermBlocks; ++age)
    {
        // Adding shortTermBlocks first keeps the unsigned subtraction from wrapping below zero:
        // slot 2 at age 5 gives 32 - 5 = 27.
        const double sum = blockSums[(slot + LoudnessMeter::shortTermBlocks - (size_t) age) % LoudnessMeter::shortTermBlocks];
        shortTerm += sum;
        if (age < LoudnessMeter::momentaryBlocks)
            momentary += sum;
    }
    momentarySum = momentary;
    shortTermSum = shortTerm;
    readings.push_back ({ (double) blocks * blockLength / sampleRate, loudnessOf (momentary, momentaryLength),
                         loudnessOf (shortTerm, ringLength) });
}

double LoudnessWindows::maxMomentary() const noexcept { return loudnessOf (loudestMomentarySum, momentaryLength); }
double LoudnessWindows::maxShortTerm() const noexcept { return loudnessOf (loudestShortTermSum, ringLength); }
