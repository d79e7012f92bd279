/*
 * Turns away decoded audio whose loudest sample in any channel is too large to measure, giving the
 * reason in words, or an empty string when it passes.
 */
#include "InputChecks.h"

#include "engine/Levels.h"

#include <cmath>

juce::String whySamplesAreUnmeasurable (const DecodedAudio& decoded)
{
    const float peak = decoded.audio.getMagnitude (0, decoded.audio.getNumSamples());
    if (peak <= largestMeasurableSample)
        return {};
    const auto dB = [] (float amplitude) { return "+" + juce::String ((int) std::lround (amplitudeToDb (amplitude))) + " dBFS"; };
    return "holds samples at " + dB (peak) + ", beyond the " + dB (largestMeasurableSample)
         + " that can be measured: the file is broken";
}
