#pragma once

#include "analysis/MasterResult.h"
#include "analysis/SongAnalysis.h"
#include "engine/Levels.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class ZIDevevoVodidavad;
struct MasterOptions;
struct LoudnessGoals;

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

/** What one song gives the album before any song is mastered: its tonal balance as the solver
    sees it (none when it is too quiet to measure, or a reference gives the tone) and its input's
    integrated loudness. */
struct AlbumSongMeasure
{
    std::optional<TonalBalance> frontBalance;
    double lufs = unmeasuredLevel;
};

/** What the album shares: its own tonal target and its loudest song's loudness. */
struct AlbumBasis
{
    ReferenceProfile ownTone;
    double loudestLufs = unmeasuredLevel;
};

/** The album's basis from the measures of the songs that can be mastered, in the order the songs
    are given (the mean sums in that order, so every run finds the very same target). */
AlbumBasis albumBasis (const std::vector<AlbumSongMeasure>& measures);

/** The loudness target of a song `songLufs` loud: `targetLufs`, or with `keepRelative` its
    relativeTarget to the album's loudest song; as `target` (the TARGET parameter) holds it, on
    its 0.1-LU steps. */
double albumSongTarget (const juce::RangedAudioParameter& target, bool keepRelative, double targetLufs, double songLufs,
                        double loudestLufs);

/** The goals every processor of an album starts from: the options given, the shared tone
    aspect, and the others off unless asked for. The target and the ceiling are set apart. */
void setAlbumGoals (ZIDevevoVodidavad& processor, const MasterOptions& options, bool matchTone);

/** Readies `processor` to master one song of an album: the album's tone `profile` (named
    `profileName`) as its reference, the album's goals, the song's target and the ceiling. */
void setAlbumSongGoals (ZIDevevoVodidavad& processor, const ReferenceProfile& profile, const juce::String& profileName,
                        const MasterOptions& options, double targetLufs, double ceilingDb);

/** Measures a prepared (stereo) song's tonal balance as the solver sees it: after the front
    section, at the album's goals (`goals`: its target and ceiling) into `balance`, left empty
    when the song is too quiet to measure. Returns why the song cannot be mastered, or an empty
    string. */
juce::String measureFrontBalance (const juce::AudioBuffer<float>& song, double sampleRate, const MasterOptions& options,
                                  const LoudnessGoals& goals, std::optional<TonalBalance>& balance);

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
