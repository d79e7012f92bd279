#pragma once

#include "analysis/LoudnessMeter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

/** EBU mode's momentary (400 ms) and short-term (3 s) loudness over a whole programme, as a reader
    of libebur128 sees them (EBU Tech 3341): the windows are four and thirty of LoudnessMeter's
    100 ms blocks long, and a window that reaches back before the start counts silence there.
    The maxima are taken over every window position, sample by sample, so a burst reads its full
    level wherever it falls against the 100 ms grid; the series holds both readings at the end of
    every 100 ms block. Fed K-weighted power, as LoudnessMeter::addWeightedPower is (see
    MultichannelLoudness). Allocates a 3-s ring in init and grows the series: not for the audio
    thread. */
class LoudnessWindows
{
public:
    /** Both readings at the end of one 100 ms block, LUFS; silence reads below -150. */
    struct Reading
    {
        double seconds = 0.0;   // the window's end, from the programme's start
        double momentary = 0.0, shortTerm = 0.0;
    };

    /** Sizes the windows for sampleRateHz (blocks of max (1, round (0.1 x rate)) samples) and clears. */
    void init (double sampleRateHz);

    /** One sample period's K-weighted power: the sum over its channels of weight x sample squared. */
    void addWeightedPower (double power)
    {
        double& oldest = ring[(size_t) head];
        shortTermSum += power - oldest;
        momentarySum += power - ring[(size_t) momentaryTail];
        oldest = power;
        loudestMomentarySum = std::max (loudestMomentarySum, momentarySum);
        loudestShortTermSum = std::max (loudestShortTermSum, shortTermSum);
        if (++momentaryTail == ringLength)
            momentaryTail = 0;
        if (++head == ringLength)
            head = 0;
        blockSum += power;
        if (++blockCount == blockLength)
            completeBlock();
    }

    /** The loudest 400 ms window and the loudest 3 s window, LUFS; below -150 when only silence came. */
    double maxMomentary() const noexcept;
    double maxShortTerm() const noexcept;

    /** Both readings every 100 ms, from the end of the first block on. */
    const std::vector<Reading>& series() const noexcept { return readings; }

private:
    /** At each block's end the windows are whole blocks: the series reads their sums block by
        block, and the running sums start again from them, so what adding and subtracting
        leaves behind (which would read silence as a level) never grows. */
    void completeBlock();

    double sampleRate = 48000.0;
    int blockLength = 4800, momentaryLength = 19200, ringLength = 144000;
    /** The last short-term window of weighted power; `head` is its oldest sample, replaced next,
        and `momentaryTail` the one that leaves the momentary window next. */
    std::vector<double> ring;
    int head = 0, momentaryTail = 0;
    double momentarySum = 0.0, shortTermSum = 0.0;
    double loudestMomentarySum = 0.0, loudestShortTermSum = 0.0;
    double blockSum = 0.0;
    int blockCount = 0;
    std::int64_t blocks = 0;
    std::array<double, LoudnessMeter::shortTermBlocks> blockSums {};   // newest at blocks % 30
    std::vector<Reading> readings;
};
