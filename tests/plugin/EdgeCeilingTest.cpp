// A master as a file holds it is reconstructed from silence before its first sample and after
// its last: a song cut mid-music must still land within its ceiling at both edges.
#include "analysis/EdgeCeiling.h"
#include "plugin/AudioFileReader.h"
#include "plugin/OfflineMastering.h"

#include "support/SongExcerpt.h"
#include "support/TruePeakReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;

struct EdgePeaks
{
    double startDb, middleDb, endDb;
};

/** The reference reconstruction's peak, dBTP, over the first and the last `edgeFrames` stretches
    with the silence outside the file, and over the stretches between. */
EdgePeaks edgePeaks (const juce::AudioBuffer<float>& audio, int edgeFrames)
{
    const int n = audio.getNumSamples();
    const auto peaks = referenceStretchPeaks (std::vector<const float*> { audio.getReadPointer (0), audio.getReadPointer (1) },
                                              (size_t) n);
    EdgePeaks result { -200.0, -200.0, -200.0 };
    for (size_t k = 0; k < peaks.peaks.size(); ++k)
    {
        const long long s = (long long) k + peaks.firstStretch;
        double& into = s < edgeFrames ? result.startDb : s >= n - edgeFrames ? result.endDb : result.middleDb;
        into = std::max (into, 20.0 * std::log10 (std::max (peaks.peaks[k], 1e-30)));
    }
    return result;
}
} // namespace

TEST (EdgeCeiling, ASongCutMidMusicIsMasteredWithinItsCeilingAtBothEdges)
{
    // Ten seconds of a loud electronic song at its own rate, cut mid-music at its loudest sample
    // near the start, then the same played backwards: both edges are that cut, with no fade.
    const auto file = song_excerpt::songFile ("machine_wars.mp3");
    ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName() << " is missing: run scripts/install-deps.sh";
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto reader = createAudioFileReader (formats, file);
    ASSERT_NE (reader, nullptr);
    const double rate = reader->sampleRate;
    juce::AudioBuffer<float> decoded (2, (int) (12.0 * rate));
    ASSERT_TRUE (reader->read (&decoded, 0, decoded.getNumSamples(), (juce::int64) (30.0 * rate), true, true));
    int first = 0;
    for (int i = 0; i < (int) (2.0 * rate); ++i)
        if (std::abs (decoded.getSample (0, i)) > std::abs (decoded.getSample (0, first)))
            first = i;
    const int half = (int) (10.0 * rate);
    juce::AudioBuffer<float> song (2, 2 * half);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < half; ++i)
        {
            song.setSample (ch, i, decoded.getSample (ch, first + i));
            song.setSample (ch, 2 * half - 1 - i, decoded.getSample (ch, first + i));
        }
    ASSERT_GT (std::abs (song.getSample (0, 0)), 0.5f) << "the excerpt must start and end at full level";

    ZIDevevoVodidavad processor;
    auto* target = processor.parameters.getParameter ("target");
    target->setValueNotifyingHost (target->convertTo0to1 (-8.0f));
    ASSERT_TRUE (OfflineMastering::record (processor, song, rate));
    const auto result = OfflineMastering::solve (processor);
    ASSERT_TRUE (result.valid);
    const double ceilingDb = result.controls.ceil;
    const auto master = OfflineMastering::render (processor, song);

    const auto peaks = edgePeaks (master, (int) (0.05 * rate));
    std::printf ("edges of a master at %.2f LUFS: start %.3f, middle %.3f, end %.3f dBTP (ceiling %.2f)\n", result.outLufs,
                 peaks.startDb, peaks.middleDb, peaks.endDb, ceilingDb);
    EXPECT_LE (peaks.startDb, ceilingDb + 0.01) << "the first 50 ms";
    EXPECT_LE (peaks.endDb, ceilingDb + 0.01) << "the last 50 ms";
}

TEST (EdgeCeiling, OnlyEdgesOverTheCeilingAreLoweredAndOnlyNearThem)
{
    const double rate = 48000.0;
    const int n = 48000;
    // A 7.3 kHz sine peaking at -1.2 dBFS, cut at its crest at both ends, and the same faded in and out.
    juce::AudioBuffer<float> cut (2, n), faded (2, n);
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const double x = 0.87 * std::cos (2.0 * pi * 7300.0 * i / rate + ch * 0.3);
            const double fade = std::min (1.0, std::min (i, n - 1 - i) / 2400.0);
            cut.setSample (ch, i, (float) x);
            faded.setSample (ch, i, (float) (x * (0.5 - 0.5 * std::cos (pi * fade))));
        }
    const double ceilingDb = -1.0;
    ASSERT_GT (edgePeaks (cut, 2400).startDb, ceilingDb + 0.3) << "the cut edges must ring over the ceiling";

    auto held = cut;
    EXPECT_GT (holdEdgesUnderCeiling (held.getWritePointer (0), held.getWritePointer (1), n, rate, ceilingDb), 0.0);
    const auto peaks = edgePeaks (held, 2400);
    EXPECT_LE (peaks.startDb, ceilingDb + 0.01);
    EXPECT_LE (peaks.endDb, ceilingDb + 0.01);
    // Past the first and before the last 50 ms plus the way back (5 ms), not a sample changes.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 2400 + 33 + 240; i < n - 2400 - 33 - 240; ++i)
            ASSERT_EQ (held.getSample (ch, i), cut.getSample (ch, i)) << i;

    auto untouched = faded;
    EXPECT_EQ (holdEdgesUnderCeiling (untouched.getWritePointer (0), untouched.getWritePointer (1), n, rate, ceilingDb), 0.0);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (untouched.getSample (ch, i), faded.getSample (ch, i)) << i;
}
