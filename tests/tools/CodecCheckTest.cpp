#include "CodecCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
constexpr double rate = 48000.0;

/** `seconds` of a stereo sine at `frequencyHz` and `amplitude` on both sides, faded in and out
    over 10 ms so neither end is a step the encoders would ring on. */
juce::AudioBuffer<float> makeSine (double frequencyHz, double amplitude, double seconds)
{
    const int n = (int) (seconds * rate), fade = (int) (0.01 * rate);
    juce::AudioBuffer<float> sine (2, n);
    for (int i = 0; i < n; ++i)
    {
        const double envelope = std::min ({ 1.0, (double) i / fade, (double) (n - 1 - i) / fade });
        const auto value = (float) (amplitude * envelope * std::sin (2.0 * juce::MathConstants<double>::pi * frequencyHz * i / rate));
        sine.setSample (0, i, value);
        sine.setSample (1, i, value);
    }
    return sine;
}
} // namespace

TEST (CodecCheck, FindsTheDelayOfAShiftedCopy)
{
    std::mt19937 random (5);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    juce::AudioBuffer<float> master (2, 48000);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < master.getNumSamples(); ++i)
            master.setSample (ch, i, noise (random));

    for (int shift : { 0, 1, 1105, 4000, 8192 })
    {
        juce::AudioBuffer<float> shifted (2, master.getNumSamples() + shift);
        shifted.clear();
        for (int ch = 0; ch < 2; ++ch)
            shifted.copyFrom (ch, shift, master, ch, 0, master.getNumSamples());
        EXPECT_EQ (findCodecDelay (master, shifted, 8192), shift);
    }

    juce::AudioBuffer<float> silence (2, 48000);
    silence.clear();
    EXPECT_EQ (findCodecDelay (silence, master, 8192), 0);
}

TEST (CodecCheck, ASineComesBackAtItsLevelAndLoudnessFromEverySetting)
{
    // A 997 Hz sine at -6.02 dBFS on both sides reads -6.02 LUFS by BS.1770's own calibration
    // (one channel of a 0 dBFS 997 Hz sine reads -3.01) and peaks at its amplitude. MP3 decodes
    // LAME's 576 samples of priming and the decoder's 529 ahead of it; Vorbis starts on time.
    // The tone repeats every 48 samples, so only its start tells the delay. What each codec does
    // to the tone's level and peak was measured with other programs on the same sine (lame -b
    // and lame --decode; sox -C with its own libvorbis): LAME at 128 kbit/s gives it back
    // 0.45 dB low, Vorbis about 0.08 dB loud with its peaks 0.17 dB high.
    const auto master = makeSine (997.0, 0.5, 6.0);
    const double levelDb = 20.0 * std::log10 (0.5);

    struct Case
    {
        Codec codec;
        std::vector<juce::String> settings;
        std::vector<double> loudnessShiftDb, peakShiftDb;
        int delaySamples;
    };
    const Case cases[] = {
        { Codec::mp3, { "320 kbit/s", "128 kbit/s" }, { -0.01, -0.45 }, { 0.0, -0.44 }, 1105 },
        { Codec::ogg, { "quality 5", "quality 9" }, { 0.07, 0.09 }, { 0.19, 0.17 }, 0 },
    };
    for (const auto& c : cases)
    {
        std::vector<CodecOutcome> outcomes;
        juce::String error;
        ASSERT_TRUE (checkThroughCodec (c.codec, master, rate, outcomes, error)) << error;
        ASSERT_EQ (outcomes.size(), c.settings.size());
        for (size_t k = 0; k < outcomes.size(); ++k)
        {
            const auto& o = outcomes[k];
            SCOPED_TRACE (o.setting);
            EXPECT_EQ (o.setting, c.settings[k]);
            EXPECT_EQ (o.encoderDelaySamples, c.delaySamples);
            EXPECT_EQ (o.decoded.getNumSamples(), master.getNumSamples());
            EXPECT_NEAR (o.lufs, levelDb + c.loudnessShiftDb[k], 0.05);
            EXPECT_NEAR (o.truePeakDb, levelDb + c.peakShiftDb[k], 0.05);
        }
    }
}

TEST (CodecCheck, Mp3SettingsNameTheBitRateTheEncoderUsed)
{
    // Below 32 kHz MP3 has lower bit rates: LAME's own front end (lame -b N --cbr, read back by
    // ffprobe) writes 64 kbit/s for both settings at 8 and 11.025 kHz, 160 and 128 at 22.05 kHz.
    struct Case
    {
        double rate;
        std::vector<juce::String> settings;
    };
    const Case cases[] = {
        { 8000.0, { "64 kbit/s (320 asked", "64 kbit/s (128 asked" } },
        { 11025.0, { "64 kbit/s (320 asked", "64 kbit/s (128 asked" } },
        { 22050.0, { "160 kbit/s (320 asked", "128 kbit/s" } },
        { 44100.0, { "320 kbit/s", "128 kbit/s" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        std::vector<CodecOutcome> outcomes;
        juce::String error;
        ASSERT_TRUE (checkThroughCodec (Codec::mp3, makeSine (300.0 * rate / c.rate, 0.3, 2.0), c.rate, outcomes, error)) << error;
        ASSERT_EQ (outcomes.size(), 2u);
        for (size_t k = 0; k < 2; ++k)
        {
            EXPECT_TRUE (outcomes[k].setting.startsWith (c.settings[k])) << outcomes[k].setting;
            EXPECT_EQ (outcomes[k].setting.contains ("asked"), c.settings[k].contains ("asked")) << outcomes[k].setting;
            // The decoded file's name stays the setting asked for, whatever the rate.
            EXPECT_EQ (outcomes[k].fileTag, codecFileTags (Codec::mp3)[(int) k]);
        }
    }
    EXPECT_EQ (codecFileTags (Codec::mp3), juce::StringArray ({ "mp3-320k", "mp3-128k" }));
    EXPECT_EQ (codecFileTags (Codec::ogg), juce::StringArray ({ "ogg-q5", "ogg-q9" }));
}

TEST (CodecCheck, AnEarlierMastersDelayIsTakenNotSearchedAgain)
{
    // Another codec-safe try of a master: each setting keeps the delay the first found (LAME's
    // 1105 samples), and what is measured after it is the same as a search gives.
    const auto master = makeSine (997.0, 0.5, 3.0);
    std::vector<CodecOutcome> searched, taken, shifted;
    juce::String error;
    ASSERT_TRUE (checkThroughCodec (Codec::mp3, master, rate, searched, error)) << error;
    std::vector<CodecOutcome> earlier (2), earlierShifted (2);
    for (int k = 0; k < 2; ++k)
    {
        earlier[(size_t) k].fileTag = earlierShifted[(size_t) k].fileTag = codecFileTags (Codec::mp3)[k];
        earlier[(size_t) k].encoderDelaySamples = 1105;
        earlierShifted[(size_t) k].encoderDelaySamples = 1105 + 48;   // one period of the tone later
    }
    ASSERT_TRUE (checkThroughCodec (Codec::mp3, master, rate, taken, error, earlier)) << error;
    ASSERT_TRUE (checkThroughCodec (Codec::mp3, master, rate, shifted, error, earlierShifted)) << error;
    ASSERT_EQ (taken.size(), 2u);
    ASSERT_EQ (shifted.size(), 2u);
    for (size_t k = 0; k < 2; ++k)
    {
        EXPECT_EQ (searched[k].encoderDelaySamples, 1105);
        EXPECT_EQ (taken[k].encoderDelaySamples, 1105);
        EXPECT_EQ (shifted[k].encoderDelaySamples, 1153);
        EXPECT_EQ (taken[k].truePeakDb, searched[k].truePeakDb);
        EXPECT_EQ (taken[k].lufs, searched[k].lufs);
    }
}

TEST (CodecCheck, MpegOneRatesOnlyForMp3)
{
    EXPECT_TRUE (whyCodecRefusesRate (Codec::mp3, 44100.0).isEmpty());
    EXPECT_TRUE (whyCodecRefusesRate (Codec::mp3, 48000.0).isEmpty());
    EXPECT_TRUE (whyCodecRefusesRate (Codec::mp3, 96000.0).contains ("96000 Hz"));
    EXPECT_TRUE (whyCodecRefusesRate (Codec::ogg, 96000.0).isEmpty());

    std::vector<CodecOutcome> outcomes;
    juce::String error;
    EXPECT_FALSE (checkThroughCodec (Codec::mp3, makeSine (997.0, 0.5, 1.0), 96000.0, outcomes, error));
    EXPECT_TRUE (outcomes.empty());
}
