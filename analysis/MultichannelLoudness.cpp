/*
 * Filters the channels two at a time through the K-weighting, then adds their weighted squares
 * into one power per sample period. That power drives the gated meter and, when given, the
 * windows, so both see identical input. init must run before add, since it sets the channel count,
 * weights and filter coefficients.
 */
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
    // addWeightedPower bypasses the meter's own stereo filters, so the same design is made again
    // here for the channel pairs.
    LoudnessMeter::designKWeighting (sampleRateHz, shelf, highPass);
    numChannels = layout.numChannels;
    for (int c = 0; c < SpeakerLayout::maxChannels; ++c)
        weights[(size_t) c] = c < numChannels ? loudnessWeight (layout.speakers[(size_t) c]) : 0.0;
    for (auto& pair : weighting)
    {
        pair[0].setCoefficients (shelf);
        pair[1].setCoefficients (highPass);
        pair[0].reset();
        pair[1].reset();
    }
}

void MultichannelLoudness::add (const float* const* channels, int numSamples, LoudnessWindows* windows)
{
    for (int i = 0; i < numSamples; ++i)
    {
        double power = 0.0;
        // Five channels run as 0-1, 2-3 and 4-4; the last pair's second output is not added, so
        // channel 4 counts once.
        for (int c = 0; c < numChannels; c += 2)
        {
            // A last channel without a partner runs beside a copy of itself.
            const bool paired = c + 1 < numChannels;
            auto& pair = weighting[c / 2];
            const lanes::Doubles y = pair[1].process (pair[0].process (lanes::Doubles { channels[c][i], channels[paired ? c + 1 : c][i] }));
            power += weights[(size_t) c] * y[0] * y[0];
            if (paired)
                power += weights[(size_t) c + 1] * y[1] * y[1];
        }
        gates.addWeightedPower (power);
        if (windows != nullptr)
            windows->addWeightedPower (power);
    }
}
