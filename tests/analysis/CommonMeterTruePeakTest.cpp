// The common meters' true-peak reading against libebur128 itself, at every rate band it
// distinguishes, on material where its reading departs from the signal's reconstruction.
#include "analysis/CommonMeterTruePeak.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;

struct Stereo
{
    std::vector<float> left, right;
};

double ebur128TruePeak (const Stereo& x, double rate)
{
    std::unique_ptr<ebur128_state, void (*) (ebur128_state*)> state (
        ebur128_init (2, (unsigned long) rate, EBUR128_MODE_TRUE_PEAK), [] (ebur128_state* s) { ebur128_destroy (&s); });
    std::vector<float> interleaved;
    for (size_t i = 0; i < x.left.size(); ++i)
        interleaved.insert (interleaved.end(), { x.left[i], x.right[i] });
    ebur128_add_frames_float (state.get(), interleaved.data(), x.left.size());
    double left = 0.0, right = 0.0;
    ebur128_true_peak (state.get(), 0, &left);
    ebur128_true_peak (state.get(), 1, &right);
    return std::max (left, right);
}

/** A loud low sine with a quarter-rate one riding on it, sampled half-way between its peaks, so
    the peaks lie between the samples; quieter white noise on the other side. */
Stereo lowEndWithTop (double rate, double low, double seconds)
{
    Stereo x;
    std::mt19937 random (7u);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    for (int i = 0; i < (int) (rate * seconds); ++i)
    {
        const double t = i / rate;
        x.left.push_back ((float) (0.6 * std::sin (2.0 * pi * low * t) + 0.3 * std::sin (pi / 2.0 * i + pi / 4.0)));
        x.right.push_back (std::clamp (noise (random), -0.6f, 0.6f));
    }
    return x;
}

Stereo sines (double rate, double left, double right, double seconds)
{
    Stereo x;
    for (int i = 0; i < (int) (rate * seconds); ++i)
    {
        x.left.push_back ((float) (0.9 * std::sin (2.0 * pi * left * i / rate + 0.7)));
        x.right.push_back ((float) (0.9 * std::sin (2.0 * pi * right * i / rate + 0.2)));
    }
    return x;
}

double samplePeak (const Stereo& x)
{
    double peak = 0.0;
    for (size_t i = 0; i < x.left.size(); ++i)
        peak = std::max ({ peak, (double) std::abs (x.left[i]), (double) std::abs (x.right[i]) });
    return peak;
}

struct Case
{
    const char* name;
    double rate;
    Stereo signal;
};

TEST (CommonMeterTruePeak, ReadsWhatLibebur128Reads)
{
    const Case cases[] = {
        { "low end with top, 44.1 kHz", 44100.0, lowEndWithTop (44100.0, 60.0, 2.0) },
        { "low end with top, 48 kHz", 48000.0, lowEndWithTop (48000.0, 45.0, 2.0) },
        { "sines near Nyquist, 48 kHz", 48000.0, sines (48000.0, 17000.0, 23000.0, 1.0) },
        { "low end with top, 96 kHz", 96000.0, lowEndWithTop (96000.0, 80.0, 1.0) },
        { "sines near Nyquist, 96 kHz", 96000.0, sines (96000.0, 40000.0, 30000.0, 1.0) },
        { "sines near Nyquist, 192 kHz", 192000.0, sines (192000.0, 80000.0, 60000.0, 0.5) },
    };
    for (const auto& c : cases)
    {
        CommonMeterTruePeak meter;
        meter.prepare (c.rate);
        // Uneven blocks: the reading must not depend on how the audio arrives.
        for (size_t start = 0, block = 1; start < c.signal.left.size(); start += block, block = block * 3 % 1021 + 1)
        {
            const int count = (int) std::min (block, c.signal.left.size() - start);
            meter.process (c.signal.left.data() + start, c.signal.right.data() + start, count);
        }
        const double expected = 20.0 * std::log10 (ebur128TruePeak (c.signal, c.rate));
        EXPECT_NEAR (20.0 * std::log10 (meter.peak()), expected, 0.001) << c.name;
        // The cases are chosen so that what lies between the samples decides the reading.
        if (c.rate < 192000.0)
            EXPECT_GT (expected, 20.0 * std::log10 (samplePeak (c.signal)) + 0.05) << c.name;
    }
}

TEST (CommonMeterTruePeak, ResetForgetsThePeak)
{
    CommonMeterTruePeak meter;
    meter.prepare (48000.0);
    const auto loud = sines (48000.0, 1000.0, 1000.0, 0.1);
    meter.process (loud.left.data(), loud.right.data(), (int) loud.left.size());
    meter.reset();
    const std::vector<float> quiet (4800, 0.1f);
    meter.process (quiet.data(), quiet.data(), (int) quiet.size());
    EXPECT_NEAR (meter.peak(), 0.1, 0.02);
}
} // namespace
