/*
 * Feeds synthetic stereo signals at 48 kHz through the processor's callback and compares the
 * returned samples, meters and capture with values worked out by hand. Input is cut into blocks,
 * processed in place and stitched together again, so output sample i faces input sample i and the
 * latency shows as a plain shift. A master is put in place without solving: a result goes to the
 * worker, the mode becomes Mastered, and the callback takes the result up while processing. Delay
 * lines, meters and the recording carry over from one run to the next on the same processor, so
 * the order of runs inside a test matters.
 */
#include "plugin/PluginProcessor.h"

#include "support/AllocationCounter.h"
#include "support/TestPlayHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

/** Neutral controls: nothing colours or limits, so the master is the input delayed. */
EngineControls neutralControls()
{
    // Fields not assigned below keep the defaults of EngineControls, so a caller can change a
    // single one afterwards, as the character cases do with cm.
    EngineControls c;
    c.tone = 0.0;
    c.width = 1.0;
    c.thr = 100.0;
    c.lvl = 100.0;
    c.ceil = 100.0;
    c.clip = false;
    return c;
}

/** Runs `input` through processBlock in blocks of the given sizes (cycled). */
juce::AudioBuffer<float> runThrough (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& input,
                                     std::initializer_list<int> blockSizes = { 512 })
{
    juce::AudioBuffer<float> output (2, input.getNumSamples());
    juce::MidiBuffer midi;
    const std::vector<int> sizes (blockSizes);
    size_t which = 0;
    for (int start = 0; start < input.getNumSamples();)
    {
        // The sizes are used in turn and the last block is cut to what is left. For 6000 samples
        // and { 512, 100, 1024, 7 }, three rounds cover 4929, then 512 and 100 follow, and the
        // next 1024 shrinks to 459. The list must not be empty and its sizes must be positive, or
        // the loop could not advance.
        const int n = std::min (sizes[which++ % sizes.size()], input.getNumSamples() - start);
        // The block is a copy because processBlock overwrites its buffer; the input stays intact
        // for the comparison afterwards.
        juce::AudioBuffer<float> block (2, n);
        block.copyFrom (0, 0, input, 0, start, n);
        block.copyFrom (1, 0, input, 1, start, n);
        processor.processBlock (block, midi);
        output.copyFrom (0, start, block, 0, 0, n);
        output.copyFrom (1, start, block, 1, 0, n);
        start += n;
    }
    return output;
}

// GoogleTest builds a new fixture for each TEST_F, so no meter, recording or delay line leaks from
// one test into another.
struct CallbackFixture : ::testing::Test
{
    ZIDevevoVodidavad processor;

    CallbackFixture()
    {
        // prepareToPlay does not itself update the rate and block size that the JUCE base class
        // reports, so they are set first, as a host would.
        processor.setRateAndBufferSizeDetails (rate, 512);
        processor.prepareToPlay (rate, 512);
    }

    juce::AudioBuffer<float> run (const juce::AudioBuffer<float>& input, std::initializer_list<int> blockSizes = { 512 })
    {
        return runThrough (processor, input, blockSizes);
    }

    // Makes the processor play a master with the given controls, without a solve. The result is
    // only pending when this returns; a following processBlock makes it live. The mode, by
    // contrast, changes at once.
    void installResult (const EngineControls& controls)
    {
        MasterResult r;
        r.valid = true;
        r.controls = controls;
        r.outLufs = -14.0;
        processor.worker.offerResult (r);
        processor.mode = Mastered;
    }
};

// Uniform noise between -level and +level. The channels are filled one after the other from one
// generator, so they differ from each other, while the same seed and length give the same signal
// again.
juce::AudioBuffer<float> noise (int n, float level = 0.3f, int seed = 3)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> b (2, n);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
            b.setSample (ch, i, level * (2.0f * random.nextFloat() - 1.0f));
    return b;
}

/** Sum of a few sines below 15 kHz. */
juce::AudioBuffer<float> bandLimited (int n)
{
    juce::AudioBuffer<float> b (2, n);
    const double freqs[] = { 110.0, 440.0, 1234.0, 5000.0, 11000.0 };
    for (int i = 0; i < n; ++i)
    {
        double l = 0.0, r = 0.0;
        for (int k = 0; k < 5; ++k)
        {
            // The phase offsets k and 2 * k make the two channels differ, except for the first
            // sine, where both are 0. Five sines of 0.08 sum to at most 0.4, well below full
            // scale.
            l += 0.08 * std::sin (2.0 * juce::MathConstants<double>::pi * freqs[k] * i / rate + k);
            r += 0.08 * std::sin (2.0 * juce::MathConstants<double>::pi * freqs[k] * i / rate + 2 * k);
        }
        b.setSample (0, i, (float) l);
        b.setSample (1, i, (float) r);
    }
    return b;
}

// Energy of a - b relative to the energy of b, in decibels, over both channels from sample `from`
// on. An energy ratio of 1e-6 gives -60 dB; identical signals give -300 dB, because the added
// 1e-30 keeps the logarithm finite. b must be at least as long as a and must not be silent in that
// range.
double rmsDifferenceDb (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from)
{
    double diff = 0.0, ref = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = from; i < a.getNumSamples(); ++i)
        {
            const double d = a.getSample (ch, i) - b.getSample (ch, i);
            diff += d * d;
            ref += (double) b.getSample (ch, i) * b.getSample (ch, i);
        }
    return 10.0 * std::log10 (diff / ref + 1e-30);
}
} // namespace

TEST_F (CallbackFixture, ReportsTheEnginesTrueLatency)
{
    // 138 through the chain, 67 to align the true-peak estimate, 6 of limiter look-ahead.
    EXPECT_EQ (processor.getLatencySamples(), 211);
    EXPECT_EQ (processor.getLatencySamples(), 211);
}

namespace
{
/** The delay from `input` to `output` tracked window by window: each window's lag is the peak
    of the cross-correlation (both channels summed) within `centre` +- 24 samples, refined by
    a parabola through its neighbours. */
struct DelayTrack
{
    double mean = 0.0, lowest = 1e9, highest = -1e9;
};

// Needs `from` to be at least centre + 24, since the input is read that far back, and room for at
// least one window of 1024 samples, since the mean divides by the number of windows. A remainder
// shorter than a window is left out.
DelayTrack trackDelay (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output,
                       int from, int to, int centre)
{
    // 21 ms: the slowest wow moves the delay by a tenth of a sample meanwhile.
    constexpr int window = 1024, reach = 24;
    DelayTrack track;
    int windows = 0;
    for (int start = from; start + window <= to; start += window)
    {
        double correlation[2 * reach + 1] {};
        for (int k = -reach; k <= reach; ++k)
            for (int ch = 0; ch < 2; ++ch)
            {
                // The input is read centre + k samples before the output, so the sum is largest
                // where centre + k equals the delay. Index 0 of the table stands for k = -24 and
                // index 48 for k = 24.
                const float* x = input.getReadPointer (ch, start - centre - k);
                const float* y = output.getReadPointer (ch, start);
                double sum = 0.0;
                for (int n = 0; n < window; ++n)
                    sum += (double) y[n] * x[n];
                correlation[k + reach] += sum;
            }

        // The search leaves out both ends of the table, so the peak has a neighbour on either side
        // for the parabola. Delays further than 23 samples from the centre therefore cannot be
        // found.
        const int peak = (int) (std::max_element (correlation + 1, correlation + 2 * reach) - correlation);
        const double before = correlation[peak - 1], at = correlation[peak], after = correlation[peak + 1];
        // The parabola moves the peak towards its larger neighbour: 8, 10, 9 gives 0.5 * (8 - 9) /
        // (8 - 20 + 9), or about +0.17 samples.
        const double lag = centre + (peak - reach) + 0.5 * (before - after) / (before - 2.0 * at + after);
        track.mean += lag;
        track.lowest = std::min (track.lowest, lag);
        track.highest = std::max (track.highest, lag);
        ++windows;
    }
    track.mean /= windows;
    return track;
}

/** Where the response of two cascaded low passes peaks, in samples after the impulse at
    `rate`, refined by a parabola: RBJ cookbook designs run in direct form I. */
double lowPassPairPeak (double rate, const std::array<std::pair<double, double>, 2>& sections)
{
    // Holds the impulse at first and then each section's output in turn: the second low pass
    // filters what the first left here, which makes the pair a cascade.
    std::vector<double> x (400, 0.0);
    x[0] = 1.0;
    for (const auto& [frequency, q] : sections)
    {
        const double w = 2.0 * juce::MathConstants<double>::pi * frequency / rate;
        const double alpha = std::sin (w) / (2.0 * q), c = std::cos (w), a0 = 1.0 + alpha;
        const double b0 = (1.0 - c) / 2.0 / a0, b1 = (1.0 - c) / a0, b2 = b0, a1 = -2.0 * c / a0, a2 = (1.0 - alpha) / a0;
        // The filter memory starts at zero for each section; values left by the first one would
        // add a tail to the second response.
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (auto& v : x)
        {
            const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    const int k = (int) (std::max_element (x.begin() + 1, x.end() - 1) - x.begin());
    return k + 0.5 * (x[(size_t) k - 1] - x[(size_t) k + 1]) / (x[(size_t) k - 1] - 2.0 * x[(size_t) k] + x[(size_t) k + 1]);
}
} // namespace

TEST (Callback, CharacterDelayCentresOnTheReportedLatencyAndTheWowSwingsAroundIt)
{
    // Broadband noise through each character's master, tracked over two whole periods of its
    // wow. Every character delays by the counted base delay; what a character adds is only the
    // shape of its two low passes (which run at the internal 96 kHz), whose response peaks a
    // few samples later. A sinusoidal delay of amplitude A bends the pitch by 2 pi f A, so the
    // swing follows from the pitch deviation of the wow (and the cassette's flutter).
    constexpr double pi = juce::MathConstants<double>::pi;
    constexpr double internalRate = 2.0 * rate;
    // Converts a pitch deviation into a delay amplitude in samples. For the cassette, 0.0012 at
    // 0.7 Hz gives 13.1 and 0.0004 at 6.5 Hz gives 0.5, 13.6 together; the vinyl's 0.0005 at 0.55
    // Hz gives 6.9. These swings must fit inside the 24 samples trackDelay searches on each side.
    auto swingOf = [] (double pitchFraction, double hz) { return rate * pitchFraction / (2.0 * pi * hz); };
    auto shapeOf = [] (double f1, double q1, double f2, double q2) {
        // The peak is found in samples at 96 kHz, so it is halved to compare with delays counted
        // at 48 kHz.
        return lowPassPairPeak (internalRate, { { { f1, q1 }, { f2, q2 } } }) * rate / internalRate;
    };
    auto withCharacter = [] (int mode) {
        auto c = neutralControls();
        c.cm = mode;
        return c;
    };
    struct Case
    {
        const char* label;
        EngineControls controls;
        double wowHz, filterShape, swing;
    };
    const Case cases[] = {
        { "neutral",  neutralControls(), 0.0,  0.0, 0.0 },
        { "default",  EngineControls {}, 0.0,  0.0, 0.0 },
        { "TAPE",     withCharacter (1), 0.0,  shapeOf (12000.0, 0.701, 21000.0, 0.707), 0.0 },
        { "CASSETTE", withCharacter (2), 0.7,  shapeOf (6324.3, 0.496, 9371.1, 1.427), swingOf (0.0012, 0.7) + swingOf (0.0004, 6.5) },
        { "SAMPLER",  withCharacter (3), 0.0,  shapeOf (6180.4, 0.7, 11130.4, 1.563), 0.0 },
        { "VINYL",    withCharacter (4), 0.55, shapeOf (6511.4, 0.584, 11091.6, 1.086), swingOf (0.0005, 0.55) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // A new processor per case keeps one character's filter and wow state out of the next
        // measurement.
        ZIDevevoVodidavad processor;
        processor.setRateAndBufferSizeDetails (rate, 512);
        processor.prepareToPlay (rate, 512);
        MasterResult result;
        result.valid = true;
        result.controls = c.controls;
        result.outLufs = -14.0;
        processor.worker.restoreResult (result, {});
        processor.mode = Mastered;

        const int latency = processor.getLatencySamples();
        const int settle = (int) (0.3 * rate) + latency;
        // Whole periods make the sinusoidal swing cancel in the mean, which leaves the fixed
        // delay. The cassette gets 2 / 0.7 s, or 137143 samples; cases without wow get half a
        // second.
        const int measured = (int) std::lround ((c.wowHz > 0.0 ? 2.0 / c.wowHz : 0.5) * rate);
        // Low enough that no limiter or saturation of the default master bends the shape.
        const auto input = noise (settle + measured, 0.1f, 11);
        const auto output = runThrough (processor, input);

        const auto track = trackDelay (input, output, settle, settle + measured, latency);
        EXPECT_NEAR (track.mean - latency, c.filterShape, 0.25);
        // The upward and downward swings are checked separately, so a wow that moves the delay to
        // one side only would fail even with the right total range.
        EXPECT_NEAR (track.highest - track.mean, c.swing, 0.5);
        EXPECT_NEAR (track.mean - track.lowest, c.swing, 0.5);
    }
}

TEST_F (CallbackFixture, PassesThroughDelayedByTheLatencyInEveryNonMasterMode)
{
    for (auto mode : { Idle, Recording, Solving })
    {
        processor.mode = mode;
        // The three modes share one processor, so the delay line must be emptied for the first
        // `latency` output samples to be exact zeros again. The seed changes with the mode too, so
        // samples left from an earlier round would not match.
        processor.reset();
        const auto input = noise (6000, 0.3f, (int) mode + 1);
        // 1024 is larger than the 512 announced in prepareToPlay and 7 is far smaller; the delay
        // must be exact to the bit across both.
        const auto output = run (input, { 512, 100, 1024, 7 });
        const int latency = processor.getLatencySamples();
        for (int i = 0; i < input.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ (output.getSample (ch, i), i < latency ? 0.0f : input.getSample (ch, i - latency))
                    << "mode " << mode << " sample " << i;
    }
}

TEST_F (CallbackFixture, NonFiniteInputNeverReachesStateOrRecording)
{
    installResult (neutralControls());
    auto input = noise (4096);
    input.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
    input.setSample (1, 200, std::numeric_limits<float>::infinity());
    // The infinite and NaN samples meet a live master here. A single one kept in a filter or a
    // running loudness sum would spoil later values too, hence the check of the whole output and
    // of the integrated meter.
    const auto output = run (input);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < output.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (output.getSample (ch, i)));
    EXPECT_TRUE (std::isfinite (processor.meters.integratedLufs.load()));

    processor.pressRecord();
    run (input);
    std::vector<float> l (4096), r (4096);
    // The recording holds the input itself, without the latency, and the noise leaves no silent
    // stretch to skip. The bad samples are therefore found at their input positions, 100 and 200,
    // stored as zeros.
    processor.capture.read (0, 4096, l.data(), r.data());
    EXPECT_EQ (l[100], 0.0f);
    EXPECT_EQ (r[200], 0.0f);
}

TEST_F (CallbackFixture, ABOriginalIsTimeAlignedWithTheMaster)
{
    const auto input = bandLimited (48000);

    installResult (neutralControls());
    const auto master = run (input);

    ZIDevevoVodidavad other;
    other.setRateAndBufferSizeDetails (rate, 512);
    other.prepareToPlay (rate, 512);
    juce::AudioBuffer<float> dry (2, input.getNumSamples());
    {
        MasterResult r;
        r.valid = true;
        r.controls = neutralControls();
        other.worker.offerResult (r);
        other.mode = Mastered;
        other.abOriginal = true;
        juce::MidiBuffer midi;
        for (int start = 0; start < input.getNumSamples(); start += 512)
        {
            const int n = std::min (512, input.getNumSamples() - start);
            juce::AudioBuffer<float> block (2, n);
            block.copyFrom (0, 0, input, 0, start, n);
            block.copyFrom (1, 0, input, 1, start, n);
            other.processBlock (block, midi);
            dry.copyFrom (0, start, block, 0, 0, n);
            dry.copyFrom (1, start, block, 1, 0, n);
        }
    }

    // The first 100 ms, ten time constants of the A/B fade, are left out. The limit is strict
    // about alignment: an offset of one sample turns the 11 kHz sine by 1.44 rad, which alone
    // would raise the difference to about -5 dB.
    EXPECT_LT (rmsDifferenceDb (master, dry, 4800), -60.0);
}

TEST_F (CallbackFixture, ABOriginalFadesWithATenMillisecondOnePole)
{
    installResult (neutralControls());
    // Silence in, so only the fade's position shows: master = 0, dry = delayed step.
    juce::AudioBuffer<float> ones (2, 48000);
    ones.clear();
    run (ones);
    EXPECT_NEAR (processor.masterMixLevel(), 1.0f, 1e-3);

    processor.abOriginal = true;
    juce::AudioBuffer<float> block (2, 480);   // 10 ms
    block.clear();
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
    EXPECT_NEAR (processor.masterMixLevel(), std::exp (-1.0f), 2e-3);
    // With the first block this makes 21 time constants, and e^-21 is about 8e-10, well under the
    // limit below.
    for (int i = 0; i < 20; ++i)
        processor.processBlock (block, midi);
    EXPECT_LT (processor.masterMixLevel(), 1e-6f);
}

TEST_F (CallbackFixture, OfflineRenderingIgnoresABOriginal)
{
    installResult (neutralControls());
    processor.abOriginal = true;
    processor.setNonRealtime (true);
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    juce::MidiBuffer midi;
    // One block is enough to tell: a fade towards the original would already have dropped to
    // e^(-512/480), about 0.34.
    processor.processBlock (block, midi);
    EXPECT_FLOAT_EQ (processor.masterMixLevel(), 1.0f);
}

TEST_F (CallbackFixture, RecordsOnlyNonSilentSubBlocks)
{
    processor.pressRecord();
    juce::AudioBuffer<float> song (2, 48000 * 12);
    song.clear();
    for (int i = 480000; i < song.getNumSamples(); ++i)
    {
        const float s = 0.5f * (float) std::sin (i * 0.05);
        song.setSample (0, i, s);
        song.setSample (1, i, s);
    }
    // A silent gap in the middle of the song is skipped too.
    song.clear (480000 + 24000, 4096);
    run (song);
    const auto written = processor.capture.getFramesWritten();
    // Two seconds of sine less the gap. The tolerance is for edges inside a block: the gap starts
    // at sample 504000, which is 192 samples into its block of 512, and the song itself starts in
    // mid-block.
    EXPECT_NEAR ((double) written, 96000.0 - 4096.0, 1024.0);
    EXPECT_NEAR (processor.meters.recordedSeconds.load(), written / rate, 1e-3);
    EXPECT_FALSE (processor.meters.inputClipped.load());
}

TEST_F (CallbackFixture, ClippedInputSetsTheFlagUntilANewRecording)
{
    processor.pressRecord();
    auto loud = noise (2048, 1.5f);
    run (loud);
    EXPECT_TRUE (processor.meters.inputClipped.load());
    run (noise (2048, 0.1f));
    EXPECT_TRUE (processor.meters.inputClipped.load());
    // Pressing record must clear the flag by itself, as no block is processed before the check.
    processor.pressRecord();
    EXPECT_FALSE (processor.meters.inputClipped.load());
}

TEST_F (CallbackFixture, CaptureFullIsPublished)
{
    processor.pressRecord();
    // The fixture's processor has 4 chunks of 10 s; the worker tops up only
    // while it runs, so stop it to make the store run out.
    processor.worker.stop();
    const auto input = noise (48000, 0.2f);
    // 41 runs of one second ask for one second more than the 40 s store holds. The surplus must be
    // dropped, leaving the count at exactly four chunks.
    for (int i = 0; i < 41; ++i)
        run (input);
    EXPECT_TRUE (processor.meters.captureFull.load());
    EXPECT_EQ (processor.capture.getFramesWritten(), 4u * 480000u);
}

TEST_F (CallbackFixture, PlaybackStartResetsMetersAndStopStopsMetering)
{
    TestPlayHead head (rate);
    processor.setPlayHead (&head);
    head.playing = true;
    run (noise (48000, 0.3f));
    const float metered = processor.meters.integratedLufs.load();
    EXPECT_GT (metered, -40.0f);

    head.playing = false;
    run (noise (48000, 0.01f));
    EXPECT_FLOAT_EQ (processor.meters.integratedLufs.load(), metered);   // stopped: nothing metered
    EXPECT_FALSE (processor.meters.transportRunning.load());

    head.playing = true;
    juce::AudioBuffer<float> silence (2, 512);
    silence.clear();
    // The change of `playing` from false to true starts the meters afresh; the test leaves
    // samplePosition alone. One block of silence then leaves the integrated level at its floor.
    run (silence);
    EXPECT_LE (processor.meters.integratedLufs.load(), -199.0f);         // fresh start
    // The play head is local to the test while the processor lives on in the fixture, so the
    // pointer is taken back before it dangles.
    processor.setPlayHead (nullptr);
}

TEST_F (CallbackFixture, WithoutAPlayHeadItMetersContinuously)
{
    run (noise (24000, 0.3f));
    EXPECT_GT (processor.meters.momentaryLufs.load(), -40.0f);
}

TEST_F (CallbackFixture, ReferenceIsLevelMatchedWithinTwentyFourDecibels)
{
    // Each row holds the reference's loudness and the gain expected against a master at -14 LUFS,
    // limited to 24 dB either way. In the last row the reference is 34 dB louder and is lowered by
    // only 24 dB.
    const std::tuple<double, double> cases[] = {
        { -24.0, 10.0 },   // 10 dB quieter: raised 10 dB
        { -44.0, 24.0 },   // 30 dB quieter: raised only 24 dB
        { 20.0, -24.0 },
    };
    for (const auto& [refLufs, expectedDb] : cases)
    {
        auto audio = std::make_shared<ReferencePlayer::Audio>();
        audio->frames = 48000;
        audio->rate = rate;
        // Interleaved stereo with one constant value, so the output level does not depend on the
        // playback position. At full scale 32767 this is 0.0305, which a gain of 10 dB raises to
        // 0.0965.
        audio->samples.assign (2 * 48000, 1000);
        audio->lufs = refLufs;
        processor.reference.setAudio (audio);
        processor.meters.resultOutLufs = -14.0f;
        processor.reference.setListening (true);

        // A second fades the reference fully in; the last block is measured.
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        // 100 blocks are 51200 samples, more than the reference's 48000 frames, so playback has to
        // go round for the last block to carry the level.
        for (int i = 0; i < 100; ++i)
        {
            block.clear();
            processor.processBlock (block, midi);
        }
        const double expected = 1000.0 / 32767.0 * std::pow (10.0, expectedDb / 20.0);
        EXPECT_NEAR (block.getSample (0, 100), expected, expected * 1e-4) << refLufs;
        EXPECT_EQ (processor.reference.mixLevel(), 1.0f) << "no trace of the master under the reference";
    }

    processor.reference.setListening (false);
    juce::AudioBuffer<float> block (2, 4800);
    block.clear();
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
    processor.processBlock (block, midi);
    EXPECT_EQ (processor.reference.mixLevel(), 0.0f);
    processor.reference.setAudio (nullptr);
}

TEST_F (CallbackFixture, InputLouderOnlyAfterAResultAndFallsThreeSecondsLater)
{
    // Uniform noise of amplitude a has power a^2 / 3: this one sits at -25 dB,
    // 2 dB above an analysed level of -30 plus the 3 dB margin.
    const float amplitude = (float) std::sqrt (3.0 * std::pow (10.0, -2.5));
    installResult (neutralControls());
    // Four seconds bring an average with a 1.5 s time constant to 93 % of the noise's power, about
    // -25.3 dB and above the -27 dB threshold. Here the flag may stay off only because the
    // analysed level is missing.
    run (noise (4 * 48000, amplitude));
    EXPECT_FALSE (processor.meters.inputLouder.load());   // no analysed level yet

    processor.meters.analysedMaxShortTerm = -30.0f;
    run (noise (4 * 48000, amplitude));
    EXPECT_TRUE (processor.meters.inputLouder.load());

    // Silence: the power drops below -27 dB after 1.5 * ln (10^0.2) = 0.69 s,
    // then the flag holds for 3 s.
    juce::AudioBuffer<float> quiet (2, 24000);
    quiet.clear();
    // The flag is due to fall at 0.69 + 3 = 3.69 s, between the checks at 3.5 s and 4.5 s.
    for (int i = 0; i < 7; ++i)
        run (quiet);
    EXPECT_TRUE (processor.meters.inputLouder.load());    // 3.5 s
    run (quiet);
    run (quiet);
    EXPECT_FALSE (processor.meters.inputLouder.load());   // 4.5 s
}

TEST_F (CallbackFixture, AResultPublishedDuringABlockAppliesAtTheNextBlock)
{
    processor.mode = Mastered;
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
    EXPECT_FALSE (processor.worker.hasLiveResult());

    MasterResult r;
    r.valid = true;
    processor.worker.offerResult (r);
    // The test holds the lock on the same thread that calls processBlock, so the callback must
    // only try it: a blocking lock would never return. The block is processed without the result,
    // which stays pending for the next one.
    auto held = processor.worker.holdResultLock();
    processor.processBlock (block, midi);          // lock busy: waits
    EXPECT_FALSE (processor.worker.hasLiveResult());
    held.unlock();
    processor.processBlock (block, midi);
    EXPECT_TRUE (processor.worker.hasLiveResult());
    EXPECT_FALSE (processor.worker.hasPendingResult());
}

TEST_F (CallbackFixture, BypassStaysTimeAligned)
{
    const auto input = noise (4096);
    juce::AudioBuffer<float> output (2, 4096);
    juce::MidiBuffer midi;
    for (int start = 0; start < 4096; start += 512)
    {
        juce::AudioBuffer<float> block (2, 512);
        block.copyFrom (0, 0, input, 0, start, 512);
        block.copyFrom (1, 0, input, 1, start, 512);
        // A host goes on compensating for the reported latency while the plug-in is bypassed, so
        // the bypassed signal needs the same delay as the processed one.
        processor.processBlockBypassed (block, midi);
        output.copyFrom (0, start, block, 0, 0, 512);
    }
    const int latency = processor.getLatencySamples();
    for (int i = latency; i < 4096; ++i)
        ASSERT_EQ (output.getSample (0, i), input.getSample (0, i - latency));
}

TEST (Callback, BeforeThePrepareTheInputPassesUntouchedWithNoLatency)
{
    ZIDevevoVodidavad unprepared;
    juce::Random random (3);
    juce::AudioBuffer<float> input (2, 512);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            input.setSample (ch, i, random.nextFloat() - 0.5f);
    // Once prepared, the processor replaces non-finite samples; before that even an infinity must
    // come back as it went in, since the buffer is not to be touched at all.
    input.setSample (1, 7, std::numeric_limits<float>::infinity());

    juce::MidiBuffer midi;
    for (const bool bypassed : { false, true })
    {
        auto block = input;
        if (bypassed)
            unprepared.processBlockBypassed (block, midi);
        else
            unprepared.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (block.getSample (ch, i), input.getSample (ch, i)) << bypassed << " " << ch << " " << i;
    }
    EXPECT_EQ (unprepared.getLatencySamples(), 0);
}

TEST_F (CallbackFixture, AudioThreadNeverAllocatesOrLocks)
{
    // The spectrum, the reference and a play head are switched on so that the counted blocks also
    // run these optional paths. Their buffers are allocated here, before any counter exists.
    processor.meters.spectrumEnabled = true;
    auto audio = std::make_shared<ReferencePlayer::Audio>();
    audio->frames = 48000;
    audio->rate = rate;
    audio->samples.assign (2 * 48000, 500);
    audio->lufs = -20.0;
    processor.reference.setAudio (audio);
    processor.reference.setListening (true);

    TestPlayHead head (rate);
    processor.setPlayHead (&head);
    auto input = noise (512, 0.5f);
    juce::MidiBuffer midi;

    auto countBlocks = [&] (int blocks) {
        AllocationCounter counter;
        for (int i = 0; i < blocks; ++i)
        {
            // The buffer refers to the memory of `input`, so building it allocates nothing that
            // would be counted. Each block's output thereby becomes the next block's input.
            juce::AudioBuffer<float> block (input.getArrayOfWritePointers(), 2, 512);
            processor.processBlock (block, midi);
            head.samplePosition += 512;
        }
        return std::make_pair (counter.allocations(), counter.locks());
    };

    processor.pressRecord();
    countBlocks (2);   // the rewind happens here
    for (auto mode : { Idle, Recording, Solving })
    {
        processor.mode = mode;
        const auto [allocations, locks] = countBlocks (50);
        EXPECT_EQ (allocations, 0u) << mode;
        EXPECT_EQ (locks, 0u) << mode;
    }

    installResult (neutralControls());
    {
        const auto [allocations, locks] = countBlocks (50);   // includes the hand-over
        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (locks, 0u);
    }
    processor.abOriginal = true;
    {
        const auto [allocations, locks] = countBlocks (20);
        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (locks, 0u);
    }
    processor.setPlayHead (nullptr);
    processor.reference.setAudio (nullptr);
}
