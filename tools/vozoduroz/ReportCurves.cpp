#include "ReportPicture.h"

#include "analysis/LoudnessMeter.h"

#include <algorithm>
#include <memory>

LoudnessCurve measureShortTermLoudness (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    // About 60 KB of histogram: on the heap, not the stack.
    auto meter = std::make_unique<LoudnessMeter>();
    meter->init (sampleRate);
    const int n = audio.getNumSamples();
    const float* left = audio.getReadPointer (0);
    const float* right = audio.getReadPointer (audio.getNumChannels() > 1 ? 1 : 0);

    LoudnessCurve curve;
    curve.lufs.reserve ((size_t) (n / meter->getBlockLength() + 1));
    // In runs that end where the meter completes a block, the only place a new value can appear.
    for (int i = 0; i < n;)
    {
        const int run = std::min (n - i, meter->samplesLeftInBlock());
        const auto blocks = meter->getTotalBlocks();
        meter->addSamples (left + i, right + i, run);
        if (meter->getTotalBlocks() != blocks)
            curve.lufs.push_back ((float) meter->shortTerm);
        i += run;
    }
    return curve;
}

void LimiterTrace::addBlock (int firstFrame, int numFrames, double sampleRate, float reductionDbOfBlock)
{
    if (firstFrame + numFrames <= 0)
        return;
    if (reductionDb.empty())
    {
        firstSeconds = firstFrame / sampleRate;
        stepSeconds = numFrames / sampleRate;
    }
    reductionDb.push_back (std::max (0.0f, reductionDbOfBlock));
}
