#include "Album.h"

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

double relativeTarget (double targetLufs, double songLufs, double loudestLufs, double lowestLufs, double highestLufs)
{
    return std::clamp (targetLufs + keptLoudnessShare * (songLufs - loudestLufs), lowestLufs, highestLufs);
}

TonalBalance meanBalance (const std::vector<TonalBalance>& balances)
{
    TonalBalance mean {};
    for (const auto& balance : balances)
        for (size_t k = 0; k < mean.size(); ++k)
            mean[k] += balance[k] / (double) balances.size();
    return mean;
}

ReferenceProfile albumToneProfile (const std::vector<TonalBalance>& balances)
{
    ReferenceProfile profile {};
    profile.valid = true;
    profile.hasSpec = ! balances.empty();
    const auto mean = meanBalance (balances);
    std::copy (mean.begin(), mean.end(), std::begin (profile.spec));
    return profile;
}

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

void runInParallel (int count, int threads, const std::function<void (int)>& job)
{
    std::atomic<int> next { 0 };
    auto work = [&]
    {
        for (int i = next++; i < count; i = next++)
            job (i);
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < std::min (threads, count); ++t)
        helpers.emplace_back (work);
    work();
    for (auto& helper : helpers)
        helper.join();
}
