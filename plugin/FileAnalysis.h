#pragma once

#include "analysis/LoudnessWindows.h"
#include "analysis/SongAnalysis.h"
#include "engine/Levels.h"
#include "plugin/AudioFileReader.h"

#include <vector>

/** Sample and true peak over every channel of a file, dBFS and dBTP. */
struct AudioPeaks
{
    double sampleDb = unmeasuredLevel, trueDb = unmeasuredLevel;
};

/** What `vozoduroz analyse` reports of a decoded file. */
struct FileAnalysis
{
    /** Integrated loudness over every channel (BS.1770 weights, the LFE left out); the other
        figures, which need two channels, from a surround file's stereo fold-down
        (foldDownToStereo). */
    SongAnalysis song;
    AudioPeaks peaks;
    /** EBU mode's loudest momentary and short-term windows over every channel (as the integrated
        loudness), LUFS, below -150 for silence; and both every 100 ms. */
    double maxMomentary = unmeasuredLevel, maxShortTerm = unmeasuredLevel;
    std::vector<LoudnessWindows::Reading> loudnessSeries;
};

FileAnalysis analyseDecodedAudio (const DecodedAudio& decoded);

/** FileAnalysis::song alone: every figure but the peaks. */
SongAnalysis analyseSong (const DecodedAudio& decoded);

/** BS.1770 integrated loudness over every channel, LUFS; -200 when nothing passes the gate. The
    same weighted power also feeds `windows` when given. */
double integratedLoudness (const DecodedAudio& decoded, LoudnessWindows* windows = nullptr);

AudioPeaks measurePeaks (const DecodedAudio& decoded);
