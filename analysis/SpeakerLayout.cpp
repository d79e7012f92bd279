/*
 * Recognises a small set of channel layouts and mixes them down to two channels. A layout is built
 * by fromSpeakers, directly or through standardOrder, which refuses duplicates and unknown
 * combinations but keeps the file's channel order. The naming and fold-down code then looks up
 * each channel by its speaker, so a reordered file still mixes correctly.
 */
#include "analysis/SpeakerLayout.h"

#include <algorithm>

namespace
{
// 1 / sqrt (2), half power: a centre channel sent to both sides keeps its total power.
constexpr double minus3Db = 0.7071067811865476;

struct FoldGains
{
    double left, right;
};

FoldGains foldGains (Speaker speaker) noexcept
{
    switch (speaker)
    {
        case Speaker::mono:          return { 1.0, 1.0 };
        case Speaker::left:          return { 1.0, 0.0 };
        case Speaker::right:         return { 0.0, 1.0 };
        case Speaker::centre:        return { minus3Db, minus3Db };
        case Speaker::lfe:           return { 0.0, 0.0 };
        case Speaker::leftSurround:  return { minus3Db, 0.0 };
        case Speaker::rightSurround: return { 0.0, minus3Db };
    }
    // Reached only by a value outside the enum, which then adds nothing to the mix.
    return { 0.0, 0.0 };
}

const char* shortName (Speaker speaker) noexcept
{
    switch (speaker)
    {
        case Speaker::mono:          return "M";
        case Speaker::left:          return "L";
        case Speaker::right:         return "R";
        case Speaker::centre:        return "C";
        case Speaker::lfe:           return "LFE";
        case Speaker::leftSurround:  return "Ls";
        case Speaker::rightSurround: return "Rs";
    }
    return "?";
}

bool holds (const SpeakerLayout& layout, Speaker speaker) noexcept
{
    // Searches only the channels in use. The rest of the array is value-initialised to
    // Speaker::mono, so searching all of it would find a mono speaker in every unfinished layout.
    const auto end = layout.speakers.begin() + layout.numChannels;
    return std::find (layout.speakers.begin(), end, speaker) != end;
}
} // namespace

const char* const stereoFoldDownDescription = "L' = L + 0.707 C + 0.707 Ls, R' = R + 0.707 C + 0.707 Rs, LFE dropped";

std::optional<SpeakerLayout> SpeakerLayout::fromSpeakers (const Speaker* channelSpeakers, int count) noexcept
{
    if (count < 1 || count > maxChannels)
        return std::nullopt;

    SpeakerLayout layout;
    for (int i = 0; i < count; ++i)
    {
        // Checked against the channels accepted so far, which is why numChannels grows inside the
        // loop. Two left channels are refused at the second one.
        if (holds (layout, channelSpeakers[i]))
            return std::nullopt;
        layout.speakers[(size_t) i] = channelSpeakers[i];
        layout.numChannels = i + 1;
    }

    // The speakers decide, not their order: a file's own order is what its channels mean.
    const auto holdsExactly = [&layout] (std::initializer_list<Speaker> wanted) {
        // Equal counts plus every wanted speaker present prove the sets equal, because duplicates
        // were already refused. C L R Ls Rs therefore passes as 5.0 in its own order.
        return (int) wanted.size() == layout.numChannels
            && std::all_of (wanted.begin(), wanted.end(), [&layout] (Speaker s) { return holds (layout, s); });
    };
    using S = Speaker;
    if (holdsExactly ({ S::mono }) || holdsExactly ({ S::left, S::right })
        || holdsExactly ({ S::left, S::right, S::centre, S::leftSurround, S::rightSurround })
        || holdsExactly ({ S::left, S::right, S::centre, S::lfe, S::leftSurround, S::rightSurround }))
        return layout;
    return std::nullopt;
}

// Goes through fromSpeakers, so these layouts meet the same rules as ones read from a file.
std::optional<SpeakerLayout> SpeakerLayout::standardOrder (int count) noexcept
{
    using S = Speaker;
    switch (count)
    {
        case 1: { const S s[] = { S::mono }; return fromSpeakers (s, 1); }
        case 2: { const S s[] = { S::left, S::right }; return fromSpeakers (s, 2); }
        case 5: { const S s[] = { S::left, S::right, S::centre, S::leftSurround, S::rightSurround }; return fromSpeakers (s, 5); }
        case 6: { const S s[] = { S::left, S::right, S::centre, S::lfe, S::leftSurround, S::rightSurround }; return fromSpeakers (s, 6); }
        default: return std::nullopt;
    }
}

const char* SpeakerLayout::name() const noexcept
{
    // The count alone identifies the layout, because fromSpeakers accepts just one speaker set for
    // each count.
    switch (numChannels)
    {
        case 1: return "mono";
        case 2: return "stereo";
        case 5: return "5.0";
        case 6: return "5.1";
        default: return "?";
    }
}

std::string SpeakerLayout::channelNames() const
{
    std::string names;
    for (int i = 0; i < numChannels; ++i)
        names += (i > 0 ? " " : "") + std::string (shortName (speakers[(size_t) i]));
    return names;
}

void foldDownToStereo (const SpeakerLayout& layout, const float* const* channels, int numSamples, float* left,
                       float* right) noexcept
{
    // Both outputs are cleared first because channels are added one at a time; an output that was
    // also an input would be erased before it is read.
    std::fill (left, left + numSamples, 0.0f);
    std::fill (right, right + numSamples, 0.0f);
    for (int c = 0; c < layout.numChannels; ++c)
    {
        const auto gains = foldGains (layout.speakers[(size_t) c]);
        const float* x = channels[c];
        for (int i = 0; i < numSamples; ++i)
        {
            // Sums are not scaled back: L, C and Ls all at 1.0 give about 2.414, so the result can
            // exceed full scale.
            left[i] += (float) (gains.left * x[i]);
            right[i] += (float) (gains.right * x[i]);
        }
    }
}
