#include "plugin/AudioFileReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace
{
/** Writes six seconds of a tone at `rate` as WAV and encodes it with lame. */
juce::File makeMp3 (const juce::File& folder, double rate)
{
    const auto wav = folder.getChildFile ("tone" + juce::String ((int) rate) + ".wav");
    const auto mp3 = wav.withFileExtension ("mp3");
    {
        juce::AudioBuffer<float> tone (2, (int) (6.0 * rate));
        for (int i = 0; i < tone.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                tone.setSample (ch, i, 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / rate));
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::FileOutputStream (wav), rate, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples());
    }
    // lame would otherwise pick its own output rate for the bit rate.
    const juce::String bitrate = rate >= 32000.0 ? "128" : "32";
    const auto command = "lame --quiet -b " + bitrate + " --resample " + juce::String (rate / 1000.0) + " '"
                       + wav.getFullPathName() + "' '" + mp3.getFullPathName() + "'";
    return std::system (command.toRawUTF8()) == 0 ? mp3 : juce::File();
}
} // namespace

TEST (AudioFileReader, Mp3LengthIsRightForEveryMpegVersion)
{
    juce::TemporaryFile folderFile;
    const auto folder = folderFile.getFile();
    ASSERT_TRUE (folder.createDirectory());

    // MPEG-1 (32, 44.1, 48 kHz), MPEG-2 (16, 22.05, 24 kHz) and MPEG-2.5 (8, 11.025 kHz).
    for (double rate : { 48000.0, 44100.0, 24000.0, 22050.0, 11025.0 })
    {
        const auto mp3 = makeMp3 (folder, rate);
        ASSERT_TRUE (mp3.existsAsFile()) << "the test needs the lame encoder";

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        auto reader = createAudioFileReader (formats, mp3);
        ASSERT_NE (reader, nullptr) << rate;
        EXPECT_EQ (reader->sampleRate, rate);
        // Encoder delay and padding add a few frames of 1152 or 576 samples.
        EXPECT_NEAR ((double) reader->lengthInSamples / rate, 6.0, 0.2) << rate;
    }
    folder.deleteRecursively();
}
