// The EBU Tech 3341 (EBU mode loudness) and Tech 3342 (loudness range) conformance signals that
// are closed-form, built here: 1 kHz sines, their levels and durations as the documents give them.
// Each reading is checked against the document's figure and tolerance, as analyse measures it
// (MultichannelLoudness with LoudnessWindows; SongAnalyzer for the range), and as libebur128
// reads the same signal.
#include "analysis/LoudnessWindows.h"
#include "analysis/MultichannelLoudness.h"
#include "analysis/SongAnalyzer.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double rate = 48000.0;
constexpr int blockFrames = 4800;   // 100 ms
constexpr double silence = -std::numeric_limits<double>::infinity();

/** A stretch of 1 kHz sine at a peak level in dBFS, the same on every channel unless
    `channelLevelsDb` gives one per channel. */
struct Segment
{
    double seconds;
    double levelDb;   // silence: -inf
    std::vector<double> channelLevelsDb = {};
};

struct Programme
{
    int channels = 2;
    std::vector<Segment> segments;
};

/** Planar channels of the programme, the sine's phase running on across segments. */
std::vector<std::vector<float>> render (const Programme& p)
{
    std::vector<std::vector<float>> out ((size_t) p.channels);
    long long n = 0;
    for (const auto& s : p.segments)
    {
        const auto frames = (long long) std::llround (s.seconds * rate);
        std::vector<double> gains;
        for (int c = 0; c < p.channels; ++c)
            gains.push_back (std::pow (10.0, (s.channelLevelsDb.empty() ? s.levelDb : s.channelLevelsDb[(size_t) c]) / 20.0));
        for (long long i = 0; i < frames; ++i, ++n)
        {
            const double x = std::sin (2.0 * pi * 1000.0 * (double) n / rate);
            for (int c = 0; c < p.channels; ++c)
                out[(size_t) c].push_back ((float) (gains[(size_t) c] * x));
        }
    }
    return out;
}

/** Everything a case may read, by one meter. */
struct Readings
{
    double integrated = 0.0, maxMomentary = 0.0, maxShortTerm = 0.0, range = 0.0;
    std::vector<double> momentary, shortTerm;   // at the end of every 100 ms block
};

Readings measureOurs (const std::vector<std::vector<float>>& audio)
{
    const int frames = (int) audio[0].size();
    std::vector<const float*> channels;
    for (const auto& c : audio)
        channels.push_back (c.data());

    MultichannelLoudness meter;
    meter.init (rate, *SpeakerLayout::standardOrder ((int) audio.size()));
    LoudnessWindows windows;
    windows.init (rate);
    meter.add (channels.data(), frames, &windows);

    Readings r;
    r.integrated = meter.integrated();
    r.maxMomentary = windows.maxMomentary();
    r.maxShortTerm = windows.maxShortTerm();
    for (const auto& reading : windows.series())
    {
        r.momentary.push_back (reading.momentary);
        r.shortTerm.push_back (reading.shortTerm);
    }
    if (audio.size() == 2)
    {
        SongAnalyzer analyzer;
        analyzer.init (rate, false);
        analyzer.add (audio[0].data(), audio[1].data(), frames);
        r.range = analyzer.finish().lra;
    }
    return r;
}

struct Ebur128Deleter
{
    void operator() (ebur128_state* state) const { ebur128_destroy (&state); }
};

/** libebur128's readings: the maxima polled every `momentaryStep` and `shortTermStep` frames
    (the finer, the closer to the true maximum, the slower), the series every 100 ms. */
Readings measureReference (const std::vector<std::vector<float>>& audio, int momentaryStep, int shortTermStep)
{
    const int channels = (int) audio.size(), frames = (int) audio[0].size();
    std::unique_ptr<ebur128_state, Ebur128Deleter> state (
        ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA));
    Readings r;
    r.maxMomentary = r.maxShortTerm = -HUGE_VAL;
    const int step = std::gcd (std::gcd (momentaryStep, shortTermStep), blockFrames);
    std::vector<float> interleaved;
    for (int start = 0; start + step <= frames; start += step)
    {
        interleaved.clear();
        for (int i = start; i < start + step; ++i)
            for (int c = 0; c < channels; ++c)
                interleaved.push_back (audio[(size_t) c][(size_t) i]);
        ebur128_add_frames_float (state.get(), interleaved.data(), (size_t) step);
        const int end = start + step;
        double v;
        if (end % momentaryStep == 0 && ebur128_loudness_momentary (state.get(), &v) == EBUR128_SUCCESS)
            r.maxMomentary = std::max (r.maxMomentary, v);
        if (end % shortTermStep == 0 && ebur128_loudness_shortterm (state.get(), &v) == EBUR128_SUCCESS)
            r.maxShortTerm = std::max (r.maxShortTerm, v);
        if (end % blockFrames == 0)
        {
            ebur128_loudness_momentary (state.get(), &v);
            r.momentary.push_back (v);
            ebur128_loudness_shortterm (state.get(), &v);
            r.shortTerm.push_back (v);
        }
    }
    ebur128_loudness_global (state.get(), &r.integrated);
    ebur128_loudness_range (state.get(), &r.range);
    return r;
}

//==============================================================================
enum class Figure
{
    integrated,
    maxMomentary,
    maxShortTerm,
    momentaryFromOneSecond,     // every 100 ms reading once the programme is 1 s in
    shortTermFromThreeSeconds,  // every 100 ms reading once the programme is 3 s in
    burstMomentary,             // the highest 100 ms reading in each burst's stretch
    burstShortTerm,
    range
};

/** The values a case judges, in order. */
std::vector<double> valuesOf (const Readings& r, Figure figure, const std::vector<double>& burstStarts)
{
    auto from = [] (const std::vector<double>& series, double seconds) {
        return std::vector<double> (series.begin() + (long) std::lround (seconds * 10.0) - 1, series.end());
    };
    auto perBurst = [&burstStarts] (const std::vector<double>& series) {
        std::vector<double> maxima;
        for (size_t b = 0; b < burstStarts.size(); ++b)
        {
            const auto first = (size_t) std::floor (burstStarts[b] * 10.0);
            const auto last = b + 1 < burstStarts.size() ? (size_t) std::floor (burstStarts[b + 1] * 10.0) : series.size();
            maxima.push_back (*std::max_element (series.begin() + (long) first, series.begin() + (long) last));
        }
        return maxima;
    };
    switch (figure)
    {
        case Figure::integrated: return { r.integrated };
        case Figure::maxMomentary: return { r.maxMomentary };
        case Figure::maxShortTerm: return { r.maxShortTerm };
        case Figure::momentaryFromOneSecond: return from (r.momentary, 1.0);
        case Figure::shortTermFromThreeSeconds: return from (r.shortTerm, 3.0);
        case Figure::burstMomentary: return perBurst (r.momentary);
        case Figure::burstShortTerm: return perBurst (r.shortTerm);
        case Figure::range: return { r.range };
    }
    return {};
}

struct ConformanceCase
{
    std::string name;
    Programme programme;
    Figure figure;
    std::vector<double> expected;   // one per judged value; a single value judges them all
    double tolerance;
    std::vector<double> burstStarts = {};
};

Programme stereo (std::vector<Segment> segments) { return { 2, std::move (segments) }; }

Programme repeated (int times, std::vector<Segment> period)
{
    Programme p;
    for (int i = 0; i < times; ++i)
        p.segments.insert (p.segments.end(), period.begin(), period.end());
    return p;
}

/** A burst of `seconds` at levelDb, its start `offsetMs` past a 100 ms boundary, and silence after. */
Programme burst (double seconds, double levelDb, double offsetMs, double after)
{
    return stereo ({ { 0.5 + offsetMs / 1000.0, silence }, { seconds, levelDb }, { after, silence } });
}

/** Bursts of `seconds` at -38, -37, ..., -19 dBFS, each on the 100 ms grid and followed by
    enough silence that no window holds two; `starts` receives where each begins. */
Programme risingBursts (double seconds, double gap, std::vector<double>& starts)
{
    Programme p = stereo ({ { 1.0, silence } });
    double t = 1.0;
    for (int level = -38; level <= -19; ++level)
    {
        starts.push_back (t);
        p.segments.push_back ({ seconds, (double) level });
        p.segments.push_back ({ gap, silence });
        t += seconds + gap;
    }
    return p;
}

std::vector<ConformanceCase> conformanceCases()
{
    std::vector<ConformanceCase> cases = {
        // Tech 3341, minimum requirements.
        { "3341-1 M", stereo ({ { 20.0, -23.0 } }), Figure::maxMomentary, { -23.0 }, 0.1 },
        { "3341-1 S", stereo ({ { 20.0, -23.0 } }), Figure::maxShortTerm, { -23.0 }, 0.1 },
        { "3341-1 M series", stereo ({ { 20.0, -23.0 } }), Figure::momentaryFromOneSecond, { -23.0 }, 0.1 },
        { "3341-1 S series", stereo ({ { 20.0, -23.0 } }), Figure::shortTermFromThreeSeconds, { -23.0 }, 0.1 },
        { "3341-1 I", stereo ({ { 20.0, -23.0 } }), Figure::integrated, { -23.0 }, 0.1 },
        { "3341-2 M", stereo ({ { 20.0, -33.0 } }), Figure::maxMomentary, { -33.0 }, 0.1 },
        { "3341-2 S", stereo ({ { 20.0, -33.0 } }), Figure::maxShortTerm, { -33.0 }, 0.1 },
        { "3341-2 I", stereo ({ { 20.0, -33.0 } }), Figure::integrated, { -33.0 }, 0.1 },
        { "3341-3 I", stereo ({ { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 } }), Figure::integrated, { -23.0 }, 0.1 },
        { "3341-4 I", stereo ({ { 10.0, -72.0 }, { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 }, { 10.0, -72.0 } }),
          Figure::integrated, { -23.0 }, 0.1 },
        { "3341-5 I", stereo ({ { 20.0, -26.0 }, { 20.1, -20.0 }, { 20.0, -26.0 } }), Figure::integrated, { -23.0 }, 0.1 },
        { "3341-6 I, 5 channels (L R C Ls Rs)", { 5, { { 20.0, 0.0, { -28.0, -28.0, -24.0, -30.0, -30.0 } } } }, Figure::integrated, { -23.0 }, 0.1 },
        { "3341-9 S constant after 3 s", repeated (20, { { 1.34, -20.0 }, { 1.66, -30.0 } }),
          Figure::shortTermFromThreeSeconds, { -23.0 }, 0.1 },
        { "3341-12 M constant after 1 s", repeated (20, { { 0.18, -20.0 }, { 0.22, -30.0 } }),
          Figure::momentaryFromOneSecond, { -23.0 }, 0.1 },
        // Tech 3342, loudness range.
        { "3342-1", stereo ({ { 20.0, -20.0 }, { 20.0, -30.0 } }), Figure::range, { 10.0 }, 1.0 },
        { "3342-2", stereo ({ { 20.0, -20.0 }, { 20.0, -15.0 } }), Figure::range, { 5.0 }, 1.0 },
        { "3342-3", stereo ({ { 20.0, -40.0 }, { 20.0, -20.0 } }), Figure::range, { 20.0 }, 1.0 },
        { "3342-4", stereo ({ { 20.0, -50.0 }, { 20.0, -35.0 }, { 20.0, -20.0 }, { 20.0, -35.0 }, { 20.0, -50.0 } }),
          Figure::range, { 15.0 }, 1.0 },
    };

    // 3341-10 and -13: one burst a window long, its start stepping through the 100 ms grid;
    // the maximum reads the burst's level wherever it falls.
    for (int k = 0; k < 20; ++k)
    {
        const double offsetMs = 5.0 * k + 2.5;
        cases.push_back ({ "3341-10 max S, offset " + std::to_string (offsetMs) + " ms", burst (3.0, -23.0, offsetMs, 1.0),
                           Figure::maxShortTerm, { -23.0 }, 0.1 });
        cases.push_back ({ "3341-13 max M, offset " + std::to_string (offsetMs) + " ms", burst (0.4, -23.0, offsetMs, 0.5),
                           Figure::maxMomentary, { -23.0 }, 0.1 });
    }

    // 3341-11 and -14: twenty bursts from -38 to -19 dBFS; each reads its level on the 100 ms series.
    std::vector<double> rising;
    for (int level = -38; level <= -19; ++level)
        rising.push_back (level);
    ConformanceCase shortBursts { "3341-11 S of each burst", {}, Figure::burstShortTerm, rising, 0.1 };
    shortBursts.programme = risingBursts (3.0, 3.0, shortBursts.burstStarts);
    ConformanceCase momentaryBursts { "3341-14 M of each burst", {}, Figure::burstMomentary, rising, 0.1 };
    momentaryBursts.programme = risingBursts (0.4, 0.6, momentaryBursts.burstStarts);
    cases.push_back (shortBursts);
    cases.push_back (momentaryBursts);
    return cases;
}

TEST (EbuConformance, ClosedFormSignalsReadAsTheDocumentsSayByOursAndByLibebur128)
{
    for (const auto& c : conformanceCases())
    {
        SCOPED_TRACE (c.name);
        const auto audio = render (c.programme);
        // libebur128 polled finely where a maximum is judged: every 2 ms for M, 40 ms for S (each
        // within 0.03 LU of the true maximum of a burst a window long).
        const int momentaryStep = c.figure == Figure::maxMomentary ? 96 : blockFrames;
        const int shortTermStep = c.figure == Figure::maxShortTerm ? 1920 : blockFrames;
        const auto ours = valuesOf (measureOurs (audio), c.figure, c.burstStarts);
        const auto reference = valuesOf (measureReference (audio, momentaryStep, shortTermStep), c.figure, c.burstStarts);

        ASSERT_EQ (ours.size(), reference.size());
        ASSERT_FALSE (ours.empty());
        ASSERT_TRUE (c.expected.size() == 1 || c.expected.size() == ours.size());
        for (size_t i = 0; i < ours.size(); ++i)
        {
            const double expected = c.expected[c.expected.size() == 1 ? 0 : i];
            EXPECT_NEAR (ours[i], expected, c.tolerance) << "ours, value " << i;
            EXPECT_NEAR (reference[i], expected, c.tolerance) << "libebur128, value " << i;
            // Ours takes the maxima over every sample, the reference as often as it is polled.
            EXPECT_NEAR (ours[i], reference[i], c.figure == Figure::range ? 0.1 : 0.03) << "value " << i;
        }
    }
}

TEST (LoudnessWindows, ReadsAsLibebur128FromTheFirstBlockOverQuietAndLoud)
{
    // Pre-start silence counts in both windows, as libebur128 reads them: the first seconds of a
    // tone read lower than the tone. A long programme passes the ring many times.
    const auto audio = render (stereo ({ { 1.0, -10.0 }, { 7.3, -50.0 }, { 0.25, -5.0 }, { 5.0, silence }, { 2.0, -30.0 } }));
    const auto ours = measureOurs (audio);
    const auto reference = measureReference (audio, blockFrames, blockFrames);
    ASSERT_EQ (ours.momentary.size(), reference.momentary.size());
    // Where the reference reads below -150 (the filters' ringing dying away) both are silent.
    auto agree = [] (double ours, double reference) { return reference < -150.0 ? ours < -150.0 : std::abs (ours - reference) < 1e-4; };
    for (size_t i = 0; i < ours.momentary.size(); ++i)
    {
        ASSERT_TRUE (agree (ours.momentary[i], reference.momentary[i])) << i << ": " << ours.momentary[i] << " " << reference.momentary[i];
        ASSERT_TRUE (agree (ours.shortTerm[i], reference.shortTerm[i])) << i << ": " << ours.shortTerm[i] << " " << reference.shortTerm[i];
    }
    EXPECT_NEAR (ours.momentary[2], -10.0 + 10.0 * std::log10 (0.75), 0.02);   // 300 ms of tone in 400
    EXPECT_NEAR (ours.maxMomentary, -5.0 + 10.0 * std::log10 (0.25 / 0.4), 0.02);
    EXPECT_NEAR (ours.maxShortTerm, -10.0 + 10.0 * std::log10 (1.0 / 3.0), 0.02);
}

TEST (LoudnessWindows, SilenceAloneStaysUnmeasured)
{
    LoudnessWindows windows;
    windows.init (44100.0);
    for (int i = 0; i < 44100 * 4; ++i)
        windows.addWeightedPower (0.0);
    EXPECT_LT (windows.maxMomentary(), -150.0);
    EXPECT_LT (windows.maxShortTerm(), -150.0);
    ASSERT_EQ (windows.series().size(), 40u);
    EXPECT_DOUBLE_EQ (windows.series().back().seconds, 4.0);
}
} // namespace
