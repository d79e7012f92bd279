#pragma once

#include <array>
#include <optional>
#include <string>

/** Where one channel of a file plays. The one channel of a mono file plays on both sides. */
enum class Speaker
{
    mono,
    left,
    right,
    centre,
    lfe,
    leftSurround,
    rightSurround
};

/** The channels of a mono, stereo, 5.0 or 5.1 file, in file order: the layouts whose loudness
    BS.1770 defines and which fold down to stereo. Other layouts have no SpeakerLayout. */
struct SpeakerLayout
{
    static constexpr int maxChannels = 6;

    std::array<Speaker, maxChannels> speakers {};
    int numChannels = 0;

    /** The layout of `count` channels playing `channelSpeakers` in that order, when they make
        mono, stereo, 5.0 or 5.1 with each speaker once; nullopt otherwise. */
    static std::optional<SpeakerLayout> fromSpeakers (const Speaker* channelSpeakers, int count) noexcept;

    /** The order a file uses when it names no speakers: mono; L R; L R C Ls Rs; L R C LFE Ls Rs.
        nullopt for other channel counts. */
    static std::optional<SpeakerLayout> standardOrder (int count) noexcept;

    bool isSurround() const noexcept { return numChannels > 2; }

    /** "mono", "stereo", "5.0" or "5.1". */
    const char* name() const noexcept;

    /** The speakers in channel order, e.g. "L R C LFE Ls Rs". */
    std::string channelNames() const;
};

/** How the stereo-only figures see a surround file, in words: the fold-down below. */
extern const char* const stereoFoldDownDescription;

/** Two channels from any SpeakerLayout, as ITU-R BS.775 folds 5.x down to stereo:
    L' = L + 0.707 C + 0.707 Ls, R' = R + 0.707 C + 0.707 Rs, the LFE dropped. Mono plays on both
    sides, stereo passes unchanged. `channels` holds numChannels pointers to numSamples samples;
    left and right are written, and must not be among them. */
void foldDownToStereo (const SpeakerLayout& layout, const float* const* channels, int numSamples, float* left,
                       float* right) noexcept;
