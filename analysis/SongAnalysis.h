#pragma once

#include "engine/BandGrid.h"

/** Description of a whole song: loudness, dynamics, stereo image and tonal balance.

    Produced by SongAnalyzer. Readers test `valid` before using any figure except
    `lufs` and `secs`. A level of -200 means "not measured".
*/
struct SongAnalysis
{
    static constexpr int numBands = bandGridCount;

    bool valid = false;        ///< the song was loud and long enough to describe
    double lufs = -200.0;      ///< integrated loudness, LUFS (BS.1770)
    double crest = 0.0;        ///< dB, near-maximum peak over RMS of the loudest passage
    double lra = 0.0;          ///< loudness range, LU
    double pump = 0.0;         ///< dB, typical dip of the upper band after a bass hit
    double width = 0.0;        ///< %, side share of the signal above 150 Hz, 0..100
    double asym = 0.0;         ///< dB, positive minus negative peak level, magnitude
    double loudRms = -200.0;   ///< dB, RMS level of the loudest passage
    double pkSpread = 0.0;     ///< dB, near-maximum peak minus median peak in the loudest passage
    double peak = -200.0;      ///< dBFS, highest sample peak (-200 in analyses saved before it was kept)
    double secs = 0.0;         ///< analysed length in seconds
    double spec[numBands] = {}; ///< dB, band levels relative to the mid-band mean
    bool hasSpec = false;      ///< spec holds a measurement
};
