#pragma once

#include "analysis/LoudnessMeter.h"
#include "analysis/LoudnessWindows.h"
#include "analysis/SpeakerLayout.h"

#include <array>

/** BS.1770 channel weight G: 1 for left, right and centre, 1.41 for the surrounds, 0 for the LFE,
    which BS.1770 leaves out. A mono file counts twice, as it plays on both sides (dual mono): it
    measures as the stereo file with that signal on both channels. */
double loudnessWeight (Speaker speaker) noexcept;

/** Gated integrated loudness (BS.1770) over every channel of a SpeakerLayout: each channel
    K-weighted, its power weighted by loudnessWeight and summed, then LoudnessMeter's blocks and
    gates. A plain value object, no allocation. Call init before the first samples. */
class MultichannelLoudness
{
public:
    void init (double sampleRateHz, const SpeakerLayout& layout) noexcept;

    /** Feeds numSamples samples of each of the layout's channels, in the layout's order; the same
        weighted power also to `windows` when given (which may allocate: then not for the audio thread). */
    void add (const float* const* channels, int numSamples, LoudnessWindows* windows = nullptr);

    /** LUFS, or -200 when no gating block passed the absolute gate. */
    double integrated() const noexcept { return gates.integrated(); }

    /** The gating blocks so far, for LoudnessMeter::addGatingBlocks. */
    const LoudnessMeter& gatingMeter() const noexcept { return gates; }

private:
    LoudnessMeter gates;
    int numChannels = 0;
    std::array<double, SpeakerLayout::maxChannels> weights {};
    /** [pair][stage]: shelf, then high pass; pair p weights channels 2p and 2p + 1 side by side. */
    StereoBiquad weighting[SpeakerLayout::maxChannels / 2][2];
};
