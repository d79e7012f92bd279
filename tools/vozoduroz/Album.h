#pragma once

#include "analysis/MasterResult.h"
#include "analysis/SongAnalysis.h"

#include <juce_core/juce_core.h>

#include <array>
#include <functional>
#include <vector>

/** dB per band, relative to the mid-band mean, as SongAnalysis::spec holds it. */
using TonalBalance = std::array<double, SongAnalysis::numBands>;

TonalBalance tonalBalanceOf (const SongAnalysis& analysis);

/** With --keep-relative a song keeps this share of its loudness distance to the album's loudest
    song: half keeps the quiet ballad quieter without making the listener reach for the volume. */
constexpr double keptLoudnessShare = 0.5;

/** The loudness target of a song `songLufs` loud on an album whose loudest song is
    `loudestLufs` loud, with --keep-relative: targetLufs + keptLoudnessShare * (songLufs -
    loudestLufs), clamped to lowestLufs..highestLufs (the TARGET parameter's range). */
double relativeTarget (double targetLufs, double songLufs, double loudestLufs, double lowestLufs, double highestLufs);

/** The mean of `balances`, band by band; all zero for none. */
TonalBalance meanBalance (const std::vector<TonalBalance>& balances);

/** The profile every song's tone is matched towards when no --reference is given: the mean of
    `balances` (the songs measured as the solver sees them). Without any it holds no balance,
    so no tone is matched. */
ReferenceProfile albumToneProfile (const std::vector<TonalBalance>& balances);

/** How far apart the songs sound, dB: each song's mean absolute difference from the mean
    balance over the bands, averaged over the songs; 0 for fewer than two songs. */
double tonalSpread (const std::vector<TonalBalance>& balances);

/** LU between the loudest and the quietest of `lufs`; 0 for fewer than two. */
double loudnessSpread (const std::vector<double>& lufs);

/** The file name of each song's master (songPaths are absolute): the song's own name with `extension` in place of its
    own. A name already taken by an earlier song (compared ignoring case, as some file systems
    do) gets " (2)", " (3)", ... before the extension, in the order the songs are given. */
juce::StringArray masterFileNames (const juce::StringArray& songPaths, const juce::String& extension);

/** Calls `job (i)` for every i in 0..count-1, up to `threads` at once (the calling thread is one
    of them), and returns when every call has returned. */
void runInParallel (int count, int threads, const std::function<void (int)>& job);
