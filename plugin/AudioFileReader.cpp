#include "plugin/AudioFileReader.h"

namespace
{
constexpr double lowestMpeg1RateHz = 32000.0;
}

std::unique_ptr<juce::AudioFormatReader> createAudioFileReader (juce::AudioFormatManager& formats,
                                                                const juce::File& file)
{
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return nullptr;

    const bool isMp3 = reader->getFormatName() == juce::MP3AudioFormat().getFormatName();
    if (isMp3 && reader->sampleRate > 0.0 && reader->sampleRate < lowestMpeg1RateHz)
        reader->lengthInSamples /= 2;

    return reader;
}
