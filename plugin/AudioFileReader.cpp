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

bool writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, bool asFloat,
                   juce::String& error)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
    {
        error = "cannot write '" + file.getFullPathName() + "'";
        return false;
    }
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, asFloat ? 32 : 24, {}, 0));
    if (writer == nullptr)
    {
        error = "cannot write a WAV file at " + juce::String (rate) + " Hz";
        return false;
    }
    stream.release();
    if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
    {
        error = "writing '" + file.getFullPathName() + "' failed";
        return false;
    }
    return true;
}
