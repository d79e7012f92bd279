#include "Delivery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;
constexpr double lsb16 = 1.0 / 32768.0;

double toDb (double amplitude) { return 20.0 * std::log10 (std::max (amplitude, 1e-30)); }

/** A stereo sine of `frequencyHz` at `amplitude`, `n` samples at `rate`, both sides alike. */
juce::AudioBuffer<float> makeSine (double frequencyHz, double amplitude, double rate, int n)
{
    juce::AudioBuffer<float> sine (2, n);
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch)
            sine.setSample (ch, i, (float) (amplitude * std::sin (2.0 * pi * frequencyHz * i / rate)));
    return sine;
}

/** The amplitude of `x` at `frequencyHz` by a naive DFT over all of it. */
double amplitudeAt (const std::vector<double>& x, double frequencyHz, double rate)
{
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        re += x[i] * std::cos (2.0 * pi * frequencyHz * (double) i / rate);
        im -= x[i] * std::sin (2.0 * pi * frequencyHz * (double) i / rate);
    }
    return 2.0 * std::hypot (re, im) / (double) x.size();
}

struct QuantisedFigures
{
    double errorRmsDb, worstHarmonicDb;
};

/** The error `quantised` adds to channel 0 of `original`: its RMS and its largest component at a
    harmonic 2..10 of `frequencyHz` (dBFS). */
QuantisedFigures measureError (const juce::AudioBuffer<float>& original, const std::vector<double>& quantised,
                               double frequencyHz, double rate)
{
    std::vector<double> error (quantised.size());
    double power = 0.0;
    for (size_t i = 0; i < error.size(); ++i)
    {
        error[i] = quantised[i] - original.getSample (0, (int) i);
        power += error[i] * error[i];
    }
    double worst = 0.0;
    for (int h = 2; h <= 10; ++h)
        worst = std::max (worst, amplitudeAt (error, h * frequencyHz, rate));
    return { toDb (std::sqrt (power / (double) error.size())), toDb (worst) };
}

std::vector<double> channel (const juce::AudioBuffer<float>& audio, int ch)
{
    return { audio.getReadPointer (ch), audio.getReadPointer (ch) + audio.getNumSamples() };
}

std::vector<double> truncated (const juce::AudioBuffer<float>& audio)
{
    std::vector<double> out ((size_t) audio.getNumSamples());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = std::floor (audio.getSample (0, (int) i) / lsb16) * lsb16;
    return out;
}
} // namespace

TEST (Delivery, SixteenBitDitherLeavesAFlatFloorWhereTruncationDistorts)
{
    // 1 kHz at 48 kHz repeats every 48 samples: undithered, the error repeats too and all of it
    // lands on the harmonics. A -60 dBFS tone spans only about 66 steps.
    constexpr double rate = 48000.0, frequency = 1000.0;
    const auto sine = makeSine (frequency, std::pow (10.0, -60.0 / 20.0), rate, 48000);
    const auto dithered = convertForDelivery (sine, rate, rate, 16);

    for (int i = 0; i < dithered.getNumSamples(); i += 997)
    {
        const double steps = dithered.getSample (0, i) / lsb16;
        ASSERT_EQ (steps, std::round (steps)) << "sample " << i << " is not on a 16-bit step";
    }

    const auto withDither = measureError (sine, channel (dithered, 0), frequency, rate);
    const auto withTruncation = measureError (sine, truncated (sine), frequency, rate);
    // Rounding (1/12 LSB^2) plus a triangular dither of 2 LSB peak to peak (1/6 LSB^2): LSB / 2 RMS.
    EXPECT_NEAR (withDither.errorRmsDb, toDb (lsb16 / 2.0), 0.2);
    // A flat floor spreads that power over 24000 bins (about -140 dBFS each); truncation's sits on the harmonics.
    EXPECT_LT (withDither.worstHarmonicDb, -130.0);
    EXPECT_GT (withTruncation.worstHarmonicDb, -115.0);

    // Digital silence carries the dither's floor, as every later sample does: no gating on and off.
    juce::AudioBuffer<float> silence (2, 48000);
    silence.clear();
    const auto ditheredSilence = convertForDelivery (silence, rate, rate, 16);
    const auto silenceRms = measureError (silence, channel (ditheredSilence, 0), frequency, rate).errorRmsDb;
    EXPECT_NEAR (silenceRms, toDb (lsb16 / 2.0), 0.2);

    std::printf ("  -60 dBFS 1 kHz: error %.1f dBFS RMS, worst harmonic %.1f dBFS (TPDF) / error %.1f dBFS RMS, worst harmonic "
                 "%.1f dBFS (truncation); silence %.1f dBFS RMS (TPDF) / -inf (truncation)\n",
                 withDither.errorRmsDb, withDither.worstHarmonicDb, withTruncation.errorRmsDb, withTruncation.worstHarmonicDb,
                 silenceRms);

    const auto again = convertForDelivery (sine, rate, rate, 16);
    for (int i = 0; i < again.getNumSamples(); ++i)
        ASSERT_EQ (again.getSample (1, i), dithered.getSample (1, i)) << "the dither is not the same for the same seed";
}

TEST (Delivery, ResamplingKeepsLevelAndTimeOfASine)
{
    struct Case
    {
        double from, to;
    };
    for (const auto c : { Case { 48000.0, 44100.0 }, Case { 44100.0, 48000.0 }, Case { 48000.0, 96000.0 } })
    {
        const double frequency = 1000.0, amplitude = std::pow (10.0, -1.0 / 20.0);
        const auto in = makeSine (frequency, amplitude, c.from, (int) c.from);
        const auto out = convertForDelivery (in, c.from, c.to, 24);
        ASSERT_EQ (out.getNumSamples(), (int) c.to) << c.from << " -> " << c.to;

        // Linear phase and no delay: sample i of the output is the sine at i / to, away from the edges.
        double worst = 0.0;
        for (int i = (int) (0.1 * c.to); i < (int) (0.9 * c.to); ++i)
            worst = std::max (worst, std::abs (out.getSample (0, i) - amplitude * std::sin (2.0 * pi * frequency * i / c.to)));
        EXPECT_LT (toDb (worst), -90.0) << c.from << " -> " << c.to;
    }
}

TEST (Delivery, RefusesWhatAFormatCannotHonour)
{
    struct Case
    {
        const char* deliver;
        double songRate;
        const char* reason;   // a part of the refusal; empty when the delivery is fine
    };
    const Case cases[] = {
        { "a.opus,bits=16", 48000, "no word length" },
        { "a.opus,rate=44100", 48000, "48000 Hz only" },
        { "a.opus", 44100, "" },
        { "a.mp3", 96000, "8 to 48 kHz" },
        { "a.mp3,rate=48000", 96000, "" },
        { "a.mp3,rate=22000", 48000, "44100 or 48000" },
        { "a.flac,float", 48000, "no 32-bit float" },
        { "a.wav,float", 48000, "" },
        { "a.wav,bits=20", 48000, "16 or 24" },
        { "a.ogg,kbps=128", 48000, "takes a quality" },
        { "a.m4a,quality=5", 48000, "takes a bit rate" },
        { "a.m4a,rate=192000", 48000, "96 kHz at most" },
        { "a.flac,bits=16,rate=44100", 48000, "" },
    };
    for (const auto& c : cases)
    {
        Delivery delivery;
        juce::String error;
        ASSERT_TRUE (readDelivery (c.deliver, delivery, error)) << c.deliver << ": " << error;
        EXPECT_TRUE (whyDeliveryRefused (delivery, c.songRate).contains (c.reason)) << c.deliver << ": " << whyDeliveryRefused (delivery, c.songRate);
        EXPECT_EQ (whyDeliveryRefused (delivery, c.songRate).isEmpty(), juce::String (c.reason).isEmpty()) << c.deliver;
    }

    Delivery unknown;
    juce::String error;
    EXPECT_FALSE (readDelivery ("a.wma", unknown, error));
    EXPECT_TRUE (error.contains (deliveryExtensions)) << error;
}

TEST (Delivery, AnMp3IsLabelledWithTheBitRateLameUsed)
{
    struct Case
    {
        double rate;
        int asked;
        bool lameLowers;   // MPEG-2 and 2.5 rates carry 160 kbit/s at most
    };
    const Case cases[] = { { 48000, 320, false }, { 22050, 320, true }, { 8000, 128, true }, { 44100, 128, false } };
    const auto folder = juce::File::createTempFile ("mp3-label");
    ASSERT_TRUE (folder.createDirectory());
    for (const auto& c : cases)
    {
        constexpr double seconds = 4.0;
        const auto master = makeSine (440.0, 0.5, c.rate, (int) (seconds * c.rate));
        Delivery delivery;
        juce::String error;
        ASSERT_TRUE (readDelivery ("a.mp3,kbps=" + juce::String (c.asked), delivery, error)) << error;
        DeliveredFile written;
        ASSERT_TRUE (writeDelivery (delivery, {}, folder.getChildFile ("a.mp3"), master, c.rate, written, error)) << error;

        const auto setting = delivery.setting (c.rate, {}, written.kbitUsed);
        EXPECT_EQ (written.kbitUsed < c.asked, c.lameLowers) << c.rate << " Hz: " << written.kbitUsed;
        // The frames carry the rate named: a CBR file's size is its bit rate times its length
        // (and a few frames of priming, padding and the Info tag).
        const double kbitInFile = (double) folder.getChildFile ("a.mp3").getSize() * 8.0 / 1000.0 / seconds;
        EXPECT_NEAR (kbitInFile, written.kbitUsed, 0.1 * written.kbitUsed) << c.rate << " Hz";
        EXPECT_TRUE (setting.startsWith (juce::String ((int) c.rate) + " Hz, " + juce::String (written.kbitUsed) + " kbit/s CBR")) << setting;
        EXPECT_EQ (setting.contains (juce::String (c.asked) + " asked"), c.lameLowers) << setting;
    }
    folder.deleteRecursively();
}
