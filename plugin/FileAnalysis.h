#pragma once

#include "analysis/SongAnalysis.h"
#include "engine/Levels.h"
#include "plugin/AudioFileReader.h"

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
};

FileAnalysis analyseDecodedAudio (const DecodedAudio& decoded);

/** FileAnalysis::song alone: every figure but the peaks. */
SongAnalysis analyseSong (const DecodedAudio& decoded);

/** BS.1770 integrated loudness over every channel, LUFS; -200 when nothing passes the gate. */
double integratedLoudness (const DecodedAudio& decoded);

AudioPeaks measurePeaks (const DecodedAudio& decoded);
