#pragma once

#include <vector>

/** What --codec-safe did, and the search behind it: how far below the ceiling the output
    limiter starts (its margin, dB) against how far the worst decoded true peak lies over the
    ceiling, one master per try. It brackets the margin between one still over and one that
    holds and closes in by secant steps, so a file ends within the ceiling and no more than
    holdBandDb under it whenever the encoder lets it. */
struct CodecSafety
{
    /** Masters after the first. An encoder's answer to the first lowering is unknown (0.3 to 1.5
        dB per dB), so one try measures it, one lands near the band, two narrow a bracket through
        the encoder's own jitter (about 0.1 dB), and the last is kept to go back to the least
        margin that held when the one before it ended over. */
    static constexpr int maxTries = 6;
    /** A master that holds may end this far under the ceiling: each 0.1 dB more is loudness given
        away, and less than three times the jitter cannot be aimed at. */
    static constexpr double holdBandDb = 0.3;
    /** The deepest the limiter is lowered. Below it the limiter, not the song, sets the sound
        (a -9 LUFS master under a -11 dBTP limiter is a square wave); an encode that needs more
        is reported over its ceiling. */
    static constexpr double maxLoweringDb = 10.0;
    /** An encoder's fall in decoded peak per dB of margin is read within these before a bracket
        exists: a smaller reading is jitter, not a trend, and would throw the margin far down. */
    static constexpr double leastResponse = 0.3, mostResponse = 2.0;

    int tries = 0;
    /** The margin of the master in hand; when the search ends, of the master kept. */
    double limiterLoweredDb = 0.0;

    /** Takes `overshootDb`, how far the worst decoded true peak of the master in hand lies over
        the ceiling (negative when it holds). Returns true with limiterLoweredDb set to the margin
        to master again at, or false when the master in hand is the one to keep: it holds within
        holdBandDb of the ceiling, or holds with no margin at all, or the tries or the margin ran
        out (then it is the best that held, or over when none did). */
    bool nextTry (double overshootDb);

private:
    struct Point
    {
        double marginDb, overshootDb;
    };
    std::vector<Point> seen;

    double nextMargin (double overshootDb, bool lastTry) const;
};
