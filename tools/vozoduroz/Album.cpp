/*
 * Supplies the steps that let several songs be mastered as one album. measureFrontBalance gives
 * each song's tone, albumBasis combines the songs' measures into a shared tone profile and the
 * loudest level, albumSongTarget derives a song's loudness goal from that, and setAlbumSongGoals
 * loads the results into a processor. The basis needs the measures of the whole album, so
 * measuring has to finish before any target is set. The spread functions express how far songs
 * differ, and the rest names the output files and shares work among threads.
 */
#include "Album.h"

#include "MasterJob.h"
#include "MasterOptions.h"

#include "plugin/OfflineMastering.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

TonalBalance tonalBalanceOf (const SongAnalysis& analysis)
{
    TonalBalance balance {};
    std::copy (std::begin (analysis.spec), std::end (analysis.spec), balance.begin());
    return balance;
}

// With a target of -14, a song at -20 and the loudest at -10, the result is -14 + 0.5 * -10 = -19.
// The loudest song itself gets the plain target, unless the clamp moves it.
double relativeTarget (double targetLufs, double songLufs, double loudestLufs, double lowestLufs, double highestLufs)
{
    return std::clamp (targetLufs + keptLoudnessShare * (songLufs - loudestLufs), lowestLufs, highestLufs);
}

TonalBalance meanBalance (const std::vector<TonalBalance>& balances)
{
    TonalBalance mean {};
    // Dividing inside the loop means an empty list never divides by zero.
    for (const auto& balance : balances)
        for (size_t k = 0; k < mean.size(); ++k)
            mean[k] += balance[k] / (double) balances.size();
    return mean;
}

ReferenceProfile albumToneProfile (const std::vector<TonalBalance>& balances)
{
    ReferenceProfile profile {};
    profile.valid = true;
    // `valid` is set regardless; this flag alone tells whether the zeros from an empty mean may be
    // taken for a balance.
    profile.hasSpec = ! balances.empty();
    const auto mean = meanBalance (balances);
    std::copy (mean.begin(), mean.end(), std::begin (profile.spec));
    return profile;
}

AlbumBasis albumBasis (const std::vector<AlbumSongMeasure>& measures)
{
    std::vector<TonalBalance> balances;
    AlbumBasis basis;
    for (const auto& measure : measures)
    {
        if (measure.frontBalance)
            balances.push_back (*measure.frontBalance);
        // A song without a balance still counts here, so a missing tone measurement does not shift
        // the loudness reference.
        basis.loudestLufs = std::max (basis.loudestLufs, measure.lufs);
    }
    basis.ownTone = albumToneProfile (balances);
    return basis;
}

double albumSongTarget (const juce::RangedAudioParameter& target, bool keepRelative, double targetLufs, double songLufs,
                        double loudestLufs)
{
    const auto range = target.getNormalisableRange();
    const double wanted = keepRelative ? relativeTarget (targetLufs, songLufs, loudestLufs, range.start, range.end) : targetLufs;
    // The trip through the normalised range snaps the value to a legal step, such as -17.23 to
    // -17.2. It also limits a plain target that lies outside the range.
    return target.convertFrom0to1 (target.convertTo0to1 ((float) wanted));
}

void setAlbumGoals (ZIDevevoVodidavad& processor, const MasterOptions& options, bool matchTone)
{
    setPlainValue (processor, parameterId::refOn, matchTone ? 1.0f : 0.0f);
    setPlainValue (processor, parameterId::refBal, 1.0f);
    for (const auto* id : { parameterId::refDen, parameterId::refPump, parameterId::refWid, parameterId::refPhase })
        setPlainValue (processor, id, 0.0f);
    // The given options come after the defaults so that they override them. With matchTone off,
    // refOn is the one entry held back, or an option could switch matching on again.
    for (const auto& [id, value] : options.goals)
        if (matchTone || id != parameterId::refOn)
            setPlainValue (processor, id, value);
}

// The target and ceiling are written after the goals, so they win over any entries for the same
// parameters in the options.
void setAlbumSongGoals (ZIDevevoVodidavad& processor, const ReferenceProfile& profile, const juce::String& profileName,
                        const MasterOptions& options, double targetLufs, double ceilingDb)
{
    processor.reference.restore (profile, profileName);
    setAlbumGoals (processor, options, true);
    setPlainValue (processor, parameterId::target, (float) targetLufs);
    setPlainValue (processor, parameterId::ceiling, (float) ceilingDb);
}

// Tone matching is off here because the album's shared tone is only computed from these results.
// Recording has to come first, as the capture check and the front analysis work on what the
// processor then holds. An empty return with an empty `balance` means the song can be mastered but
// adds nothing to the album's tone.
juce::String measureFrontBalance (const juce::AudioBuffer<float>& song, double sampleRate, const MasterOptions& options,
                                  const LoudnessGoals& goals, std::optional<TonalBalance>& balance)
{
    ZIDevevoVodidavad processor;
    processor.setOutputMetering (false);
    setAlbumGoals (processor, options, false);
    setPlainValue (processor, parameterId::target, goals.targetLufs);
    setPlainValue (processor, parameterId::ceiling, goals.ceilingDb);
    juce::String failure;
    if (OfflineMastering::record (processor, song, sampleRate, failure) == OfflineMastering::Recorded::failed)
        return failure;
    if (! processor.capture.hasEnoughToSolve())
        return tooLittleSoundToSolve();
    const auto front = OfflineMastering::analyseFront (processor);
    // A song too quiet to measure is still tried; only the album's balance goes without it.
    if (front.hasSpec)
        balance = tonalBalanceOf (front);
    return {};
}

// Two songs 2 dB apart in every band each lie 1 dB from their mean, so the spread is 1 dB, not 2.
double tonalSpread (const std::vector<TonalBalance>& balances)
{
    if (balances.size() < 2)
        return 0.0;
    const auto mean = meanBalance (balances);
    double total = 0.0;
    for (const auto& balance : balances)
        for (size_t k = 0; k < mean.size(); ++k)
            total += std::abs (balance[k] - mean[k]);
    return total / (double) (balances.size() * mean.size());
}

double loudnessSpread (const std::vector<double>& lufs)
{
    if (lufs.size() < 2)
        return 0.0;
    const auto [quietest, loudest] = std::minmax_element (lufs.begin(), lufs.end());
    return *loudest - *quietest;
}

juce::StringArray masterFileNames (const juce::StringArray& songPaths, const juce::String& extension)
{
    juce::StringArray names;
    for (const auto& path : songPaths)
    {
        const auto stem = juce::File (path).getFileNameWithoutExtension();
        auto name = stem + extension;
        // A name taken by the rule itself ("a (2)" given as a song) is skipped too.
        for (int copy = 2; names.contains (name, true); ++copy)
            name = stem + " (" + juce::String (copy) + ")" + extension;
        names.add (name);
    }
    return names;
}

// Workers draw the next index from one atomic counter, so each index is run once and a long job
// does not hold up the others. `job` must tolerate concurrent calls and must not throw: an
// exception leaving a helper thread, or unwinding past unjoined helpers, ends the program.
void runInParallel (int count, int threads, const std::function<void (int)>& job)
{
    std::atomic<int> next { 0 };
    auto work = [&]
    {
        for (int i = next++; i < count; i = next++)
            job (i);
    };
    std::vector<std::thread> helpers;
    // Counting from 1 leaves a place for the calling thread: 4 threads for 3 jobs start 2 helpers,
    // and `threads` of 1 or less runs everything in the caller.
    for (int t = 1; t < std::min (threads, count); ++t)
        helpers.emplace_back (work);
    work();
    // The helpers use `next` and `job` by reference, so they must end before this function
    // returns.
    for (auto& helper : helpers)
        helper.join();
}
