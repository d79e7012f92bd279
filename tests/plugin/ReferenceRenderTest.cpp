// The live chain's output on real music, sample for sample against renders of today's engine
// committed in tests/data/reference-renders: work meant to leave the sound alone (faster stages,
// block-wise or vectorised processing) must stay within 1e-6 of full scale of them.
// ZEM_WRITE_REFERENCE_RENDERS=1 writes the renders instead (support/ReferenceData.h).
//
// The engine runs as the processor runs it once a result arrives: reset, the controls applied
// with snapped gains, then processLiveBlock on whatever the host hands over. The processor's
// own crossfade is exactly 1 while the master plays, so it is left out and a difference points
// at the chain itself.
#include "engine/MasteringEngine.h"

#include "support/EngineControlSets.h"
#include "support/ReferenceData.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{
constexpr double tolerance = 1.0e-6;    // full scale = 1

// Stored as 24-bit FLAC, rounded to the nearest code: within 2^-24 (6e-8) of the float render.
constexpr int storedBits = 24;
constexpr double codesPerFullScale = 8388608.0;     // 2^23
constexpr int codeShift = 32 - storedBits;          // JUCE passes integer samples left-justified in 32 bits
constexpr int flacCompressionLevel = 8;

// Cycled through as a host would: typical sizes, odd ones, single samples and long blocks, so a
// stage that keeps state per block or works in chunks meets every kind of boundary.
constexpr int hostBlockSizes[] = { 512, 441, 1, 1024, 37, 2048, 256, 333, 64, 4096, 128, 7, 960 };

// Machine Wars from 3:02: drums, bass and the full arrangement, about -8 LUFS short-term, the
// densest stretch of the three asc-music songs.
constexpr const char* passageSong = "machine_wars.mp3";
constexpr double passageStartSeconds = 182.0;

struct RenderCase
{
    const char* name;       // the file's stem
    int rate;               // Hz
    double seconds;         // from the passage's start
    EngineControls controls;
};

void PrintTo (const RenderCase& c, std::ostream* os) { *os << c.name; }

EngineControls withCharacter (int mode)
{
    auto controls = engine_control_sets::defaultResult();
    controls.cm = mode;
    controls.noise = true;  // TAPE adds none; the others' noise generators are part of their sound
    return controls;
}

const RenderCase renderCases[] = {
    { "default-48k", 48000, 4.0, engine_control_sets::defaultResult() },
    { "heavy-48k", 48000, 4.0, engine_control_sets::heavy() },
    { "heavy-44k1", 44100, 2.0, engine_control_sets::heavy() },
    { "tape-48k", 48000, 1.5, withCharacter (characterTape) },
    { "cassette-48k", 48000, 1.5, withCharacter (characterCassette) },
    { "sampler-48k", 48000, 1.5, withCharacter (characterSampler) },
    { "vinyl-48k", 48000, 1.5, withCharacter (characterVinyl) },
};

juce::File renderFile (const RenderCase& c)
{
    return reference_data::folder().getChildFile (juce::String (c.name) + ".flac");
}

/** The input through a freshly prepared live engine in uneven blocks, followed by the engine's
    latency in silence and shifted back by it, so that it lines up with the input. */
juce::AudioBuffer<float> renderLive (const juce::AudioBuffer<float>& input, double rate, const EngineControls& controls)
{
    MasteringEngine engine;
    engine.prepare (rate);
    engine.reset();
    engine.applyControls (controls, true);

    const int n = input.getNumSamples();
    const int latency = engine.getLatency();
    const int total = n + latency;
    std::vector<float> left ((size_t) total, 0.0f), right ((size_t) total, 0.0f);
    std::copy_n (input.getReadPointer (0), n, left.begin());
    std::copy_n (input.getReadPointer (1), n, right.begin());

    size_t block = 0;
    for (int start = 0; start < total; ++block)
    {
        const int count = std::min (hostBlockSizes[block % std::size (hostBlockSizes)], total - start);
        engine.processLiveBlock (left.data() + start, right.data() + start, count);
        start += count;
    }

    juce::AudioBuffer<float> output (2, n);
    output.copyFrom (0, 0, left.data() + latency, n);
    output.copyFrom (1, 0, right.data() + latency, n);
    return output;
}

/** Writes `audio` as 24-bit stereo FLAC, each sample rounded to the nearest code. Samples at or
    beyond full scale cannot be stored faithfully and fail the test. */
void writeRender (const juce::File& file, const juce::AudioBuffer<float>& audio, int rate)
{
    const int n = audio.getNumSamples();
    std::vector<int> codes[2];
    for (int ch = 0; ch < 2; ++ch)
    {
        codes[ch].resize ((size_t) n);
        for (int i = 0; i < n; ++i)
        {
            const double code = std::round ((double) audio.getSample (ch, i) * codesPerFullScale);
            ASSERT_TRUE (code >= -codesPerFullScale && code < codesPerFullScale)
                << "sample " << i << " of channel " << ch << " is " << audio.getSample (ch, i) << ", beyond full scale";
            codes[ch][(size_t) i] = (int) code * (1 << codeShift);
        }
    }

    ASSERT_TRUE (file.getParentDirectory().createDirectory()) << file.getParentDirectory().getFullPathName();
    file.deleteFile();
    auto stream = file.createOutputStream();
    ASSERT_NE (stream, nullptr) << file.getFullPathName();
    juce::FlacAudioFormat flac;
    std::unique_ptr<juce::AudioFormatWriter> writer (flac.createWriterFor (stream.get(), rate, 2, storedBits, {},
                                                                           flacCompressionLevel));
    ASSERT_NE (writer, nullptr);
    stream.release(); // the writer owns it now

    const int* channels[] = { codes[0].data(), codes[1].data() };
    ASSERT_TRUE (writer->write (channels, n)) << file.getFullPathName();
}

struct StoredRender
{
    double rate = 0.0;
    std::vector<double> channels[2];
};

/** The committed render as exact multiples of 2^-23, or nothing after a failed assertion. */
StoredRender readRender (const juce::File& file)
{
    StoredRender stored;
    juce::FlacAudioFormat flac;
    std::unique_ptr<juce::AudioFormatReader> reader (flac.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr || reader->numChannels != 2 || reader->bitsPerSample != (unsigned int) storedBits)
    {
        ADD_FAILURE() << file.getFullPathName() << " is no 24-bit stereo FLAC file";
        return {};
    }

    const int n = (int) reader->lengthInSamples;
    std::vector<int> codes[2] = { std::vector<int> ((size_t) n), std::vector<int> ((size_t) n) };
    int* destination[] = { codes[0].data(), codes[1].data() };
    if (! reader->read (destination, 2, 0, n, false))
    {
        ADD_FAILURE() << "cannot decode " << file.getFullPathName();
        return {};
    }

    stored.rate = reader->sampleRate;
    for (int ch = 0; ch < 2; ++ch)
    {
        stored.channels[ch].resize ((size_t) n);
        for (int i = 0; i < n; ++i)
            stored.channels[ch][(size_t) i] = (double) (codes[ch][(size_t) i] >> codeShift) / codesPerFullScale;
    }
    return stored;
}

struct Deviation
{
    double worst = 0.0;
    int worstSample = -1;
    int worstChannel = 0;
    int samplesOverTolerance = 0;
};

Deviation compare (const juce::AudioBuffer<float>& render, const StoredRender& stored)
{
    Deviation d;
    for (int ch = 0; ch < 2; ++ch)
    {
        for (int i = 0; i < render.getNumSamples(); ++i)
        {
            double difference = std::abs ((double) render.getSample (ch, i) - stored.channels[ch][(size_t) i]);
            if (std::isnan (difference))
                difference = std::numeric_limits<double>::infinity(); // a NaN is as far off as it gets
            if (difference > tolerance)
                ++d.samplesOverTolerance;
            if (difference > d.worst)
                d = { difference, i, ch, d.samplesOverTolerance };
        }
    }
    return d;
}

std::string describe (const Deviation& d, const juce::AudioBuffer<float>& render, const StoredRender& stored, int rate)
{
    char text[256];
    std::snprintf (text, sizeof (text),
                   "worst at sample %d (%.4f s) of the %s channel: off by %.3g (render %.9f, reference %.9f); "
                   "%d of %d samples are more than %g away",
                   d.worstSample, (double) d.worstSample / rate, d.worstChannel == 0 ? "left" : "right", d.worst,
                   (double) render.getSample (d.worstChannel, d.worstSample),
                   stored.channels[d.worstChannel][(size_t) d.worstSample], d.samplesOverTolerance,
                   2 * render.getNumSamples(), tolerance);
    return text;
}

class ReferenceRender : public ::testing::TestWithParam<RenderCase> {};

TEST_P (ReferenceRender, LiveChainMatchesTheCommittedRender)
{
    const auto& c = GetParam();
    const auto input = reference_data::excerpt (passageSong, passageStartSeconds, c.seconds, c.rate);
    ASSERT_FALSE (HasFailure());
    const auto render = renderLive (input, c.rate, c.controls);

    const auto file = renderFile (c);
    if (reference_data::rewriting())
    {
        writeRender (file, render, c.rate);
        ASSERT_FALSE (HasFailure());
        std::printf ("wrote %s (%lld bytes)\n", file.getFullPathName().toRawUTF8(), (long long) file.getSize());
    }
    ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName()
                                      << " is missing: run this test with ZEM_WRITE_REFERENCE_RENDERS=1 to write it";

    const auto stored = readRender (file);
    ASSERT_FALSE (HasFailure());
    ASSERT_EQ (stored.rate, (double) c.rate);
    ASSERT_EQ (stored.channels[0].size(), (size_t) render.getNumSamples()) << "the render's length changed";

    const auto d = compare (render, stored);
    EXPECT_EQ (d.samplesOverTolerance, 0) << describe (d, render, stored, c.rate);
    std::printf ("%s: largest difference %.3g at sample %d\n", c.name, d.worst, d.worstSample);
}

INSTANTIATE_TEST_SUITE_P (ReferenceRenders, ReferenceRender, ::testing::ValuesIn (renderCases),
                          [] (const auto& info) {
                              return juce::String (info.param.name).replaceCharacter ('-', '_').toStdString();
                          });
} // namespace
