#include "analysis/MultichannelLoudness.h"

double loudnessWeight (Speaker speaker) noexcept
{
    switch (speaker)
    {
        case Speaker::mono:          return 2.0;
        case Speaker::left:
        case Speaker::right:
        case Speaker::centre:        return 1.0;
        case Speaker::lfe:           return 0.0;
        case Speaker::leftSurround:
        case Speaker::rightSurround: return 1.41;
    }
    return 0.0;
}

void MultichannelLoudness::init (double sampleRateHz, const SpeakerLayout& layout) noexcept
{
    gates.init (sampleRateHz);
    BiquadCoefficients shelf, highPass;
    LoudnessMeter::designKWeighting (sampleRateHz, shelf, highPass);
    numChannels = layout.numChannels;
    for (int c = 0; c < SpeakerLayout::maxChannels; ++c)
    {
        weights[(size_t) c] = c < numChannels ? loudnessWeight (layout.speakers[(size_t) c]) : 0.0;
        weighting[c][0].setCoefficients (shelf);
        weighting[c][1].setCoefficients (highPass);
        weighting[c][0].reset();
        weighting[c][1].reset();
    }
}

void MultichannelLoudness::add (const float* const* channels, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        double power = 0.0;
        for (int c = 0; c < numChannels; ++c)
        {
            const double y = weighting[c][1].process (weighting[c][0].process (channels[c][i]));
            power += weights[(size_t) c] * y * y;
        }
        gates.addWeightedPower (power);
    }
}
