#include "engine/MasteringEngine.h"
#include "support/TruePeakReference.h"
#include "support/PinkNoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{
    constexpr double pi = 3.141592653589793;

    /** A tuning record with some overrides set, as the environment would give them. */
    template <typename Change>
    EngineTuning tuningWith (Change&& change)
    {
        EngineTuning t;
        change (t);
        return t;
    }

    /** Gain in dB of the front end for a sine of `frequency`, by a DFT of its settled second half. */
    double frontGainDb (MasteringEngine& engine, double rate, double frequency)
    {
        engine.reset();
        const int length = (int) (rate * 4.0);
        std::vector<float> left ((size_t) length), right;
        for (int n = 0; n < length; ++n)
            left[(size_t) n] = (float) (0.25 * std::sin (2.0 * pi * frequency * n / rate));
        right = left;
        engine.processFront (left.data(), right.data(), length);
        std::complex<double> sum;
        const int start = length / 2;
        for (int n = start; n < length; ++n)
            sum += (double) left[(size_t) n] * std::polar (1.0, -2.0 * pi * frequency * n / rate);
        return 20.0 * std::log10 (2.0 * std::abs (sum) / (length - start) / 0.25);
    }

    /** Every stage that could colour or limit the signal switched off. */
    EngineControls neutralControls()
    {
        EngineControls c;
        c.tone = 0.0;
        c.thr = 100.0;
        c.lvl = 100.0;
        c.ceil = 100.0;
        return c;
    }

    /** Everything switched on: the record the heavy paths are checked and timed with. */
    EngineControls heavyControls()
    {
        EngineControls c;
        c.inGain = 2.0;
        c.tone = 1.5;
        for (int i = 0; i < 10; ++i)
            c.autoEq[i] = (i % 2 == 0 ? 1.0 : -1.0) * (0.5 + 0.2 * i);
        c.width = 1.3;
        c.prot = true;
        c.sag = true;
        c.cm = characterTape;
        c.glue = 0.5;
        c.thr = -8.0;
        c.outGain = 3.0;
        c.lvl = -12.0;
        c.ceil = -1.0;
        return c;
    }

    void prepareWith (MasteringEngine& engine, double rate, const EngineControls& controls, const EngineTuning& tuning = {})
    {
        engine.prepare (rate, tuning);
        engine.applyControls (controls, true);
        engine.reset();
    }

    /** A loud, busy stereo test signal with a fixed seed. */
    void makeProgramme (std::vector<float>& left, std::vector<float>& right, int length, double rate, double level = 0.5)
    {
        std::mt19937 random (1234);
        std::normal_distribution<double> noise (0.0, 0.1);
        left.resize ((size_t) length);
        right.resize ((size_t) length);
        for (int n = 0; n < length; ++n)
        {
            const double t = n / rate;
            const double bass = std::sin (2.0 * pi * 55.0 * t) * (0.6 + 0.4 * std::sin (2.0 * pi * 2.0 * t));
            const double mid = 0.4 * std::sin (2.0 * pi * 440.0 * t + 0.3 * std::sin (2.0 * pi * 3.0 * t));
            left[(size_t) n] = (float) (level * (bass + mid + noise (random)));
            right[(size_t) n] = (float) (level * (0.8 * bass - mid + noise (random)));
        }
    }

    void runLive (MasteringEngine& engine, std::vector<float>& left, std::vector<float>& right, int blockSize)
    {
        for (size_t start = 0; start < left.size(); start += (size_t) blockSize)
        {
            const int count = (int) std::min ((size_t) blockSize, left.size() - start);
            engine.processLiveBlock (left.data() + start, right.data() + start, count);
        }
    }
}

//==============================================================================
TEST (MasteringEngine, ImpulsePeaksExactlyAtTheReportedLatency)
{
    constexpr int A = TruePeakInterpolator::alignmentDelaySamples;
    struct Case
    {
        const char* label;
        double rate;
        EngineTuning tuning;
        double thr;
        int expectedLatency;
    };
    const std::vector<Case> cases = {
        // The front chain (129 / 138 / 254), the true-peak estimator's alignment (A) and the
        // output limiter's look-ahead: its 0.1-ms ramp less one sample, plus its 2-sample hold.
        { "44.1 kHz",                 44100.0, {}, 100.0, 129 + A + 3 + 2 },
        { "48 kHz",                   48000.0, {}, 100.0, 138 + A + 4 + 2 },
        { "96 kHz",                   96000.0, {}, 100.0, 254 + A + 9 + 2 },
        // Legacy stage: its clipper's oversampler (23) and its 3 ms limiter window join in.
        { "legacy 48 kHz",            48000.0, tuningWith ([] (auto& t) { t.legacyOutput = true; }), 100.0, 23 + 19 + 96 + 23 + A + 144 },
        { "legacy 44.1 kHz",          44100.0, tuningWith ([] (auto& t) { t.legacyOutput = true; }), 100.0, 23 + 18 + 88 + 23 + A + 132 },
        // The soft compressor has no look-ahead; a plain delay keeps the chain aligned.
        { "soft compressor active",   48000.0, tuningWith ([] (auto& t) { t.apply.softCompressor = true; }), 40.0, 138 + A + 6 },
        { "soft compressor 96 kHz",   96000.0, tuningWith ([] (auto& t) { t.apply.softCompressor = true; }), 40.0, 254 + A + 11 },
        { "soft requested, thr off",  48000.0, tuningWith ([] (auto& t) { t.apply.softCompressor = true; }), 100.0, 138 + A + 6 },
        { "two-band, degenerate xo",  48000.0, tuningWith ([] (auto& t) { t.multiband = true; t.crossoverHz = 0.0; t.lowBandHoldMs = -5.0; }), 100.0, 138 + A + 6 },
        { "smooth limiter 0.5 ms",    48000.0, tuningWith ([] (auto& t) { t.smoothLimiterWindowMs = 0.5; }), 100.0, 138 + A + 23 + 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        auto controls = neutralControls();
        controls.thr = c.thr;
        MasteringEngine engine;
        prepareWith (engine, c.rate, controls, c.tuning);
        EXPECT_EQ (engine.getLatency(), c.expectedLatency);
        EXPECT_EQ (engine.getInternalDynamics().isSoftCompressorActive(), c.thr < 50.0 && c.tuning.apply.softCompressor);

        constexpr int impulseAt = 10;
        std::vector<float> left (1500, 0.0f), right (1500, 0.0f);
        left[impulseAt] = 0.25f;
        right[impulseAt] = 0.25f;
        runLive (engine, left, right, 256);

        const auto peak = std::max_element (left.begin(), left.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
        EXPECT_EQ ((int) (peak - left.begin()) - impulseAt, engine.getLatency());
        EXPECT_GT (std::abs (*peak), 0.15f);
        EXPECT_EQ (left, right);
        for (float v : left)
            ASSERT_TRUE (std::isfinite (v));
    }
}

TEST (MasteringEngine, PreparationAppliesTheTuningToItsStages)
{
    MasteringEngine engine;
    engine.prepare (48000.0, tuningWith ([] (auto& t) { t.multiband = true; t.lowBandHoldMs = -5.0; }));
    EXPECT_TRUE (engine.getInternalDynamics().isMultiband());
    // A negative hold acts as none: the minimum window is just the look-ahead, W + 1.
    EXPECT_EQ (engine.getInternalDynamics().getLowBandLimiter().getHoldSpan(), 192 + 1);
    EXPECT_EQ (engine.getInternalDynamics().getHighBandLimiter().getHoldSpan(), 192 + 1 + 288);
    EXPECT_EQ (engine.getCharacter().getBaseDelay(), 38);
    EXPECT_EQ (engine.getCharacter().getRingLength(), 84);
    EXPECT_EQ (engine.getOutputStage().getSmoothLimiter().getWindow(), 5);
    EXPECT_EQ (engine.getOutputStage().getSmoothLimiter().getPeakHold(), 2);
}

//==============================================================================
TEST (MasteringEngine, ActiveToneSlotsFollowToneAutoEqAndTheRumbleFilter)
{
    struct Case
    {
        const char* label;
        double tone;
        int eqBand;        // -1 for none
        double eqGain;
        bool rumble;
        std::vector<int> slots;
    };
    const std::vector<Case> cases = {
        { "flat",                       0.0,   -1, 0.0,     false, {} },
        { "default tone, sub stop",     1.0,   -1, 0.0,     false, { 0, 1, 2, 3, 4, 5 } },
        { "tiny auto-EQ skipped",       0.0,   3,  0.00005, false, {} },
        { "threshold auto-EQ active",   0.0,   3,  -0.0001, false, { 9 } },
        { "low shelf band, sub stop",   0.0,   0,  1.0,     false, { 0, 1, 6 } },
        { "low cut needs no stop",      0.0,   0,  -1.0,    false, { 6 } },
        { "top shelf band",             0.0,   9,  -2.0,    false, { 15 } },
        { "rumble filter",              0.0,   -1, 0.0,     true,  { 0, 1 } },
        { "NaN tone counts as active",  std::nan (""), -1, 0.0, false, { 2, 3, 4, 5 } },
        { "peak band lifts no sub",     0.0,   5,  3.0,     false, { 11 } },
        { "everything",                 0.5,   8,  1.0,     true,  { 0, 1, 2, 3, 4, 5, 14 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        auto controls = neutralControls();
        controls.tone = c.tone;
        if (c.eqBand >= 0)
            controls.autoEq[c.eqBand] = c.eqGain;
        MasteringEngine engine;
        prepareWith (engine, 48000.0, controls, tuningWith ([&c] (auto& t) { t.apply.rumbleHighPass = c.rumble; }));
        std::vector<int> slots;
        for (int i = 0; i < engine.getActiveToneSlotCount(); ++i)
            slots.push_back (engine.getActiveToneSlot (i));
        EXPECT_EQ (slots, c.slots);
    }
}

// The bank's lifts stop below 30 Hz: measured as sines through the front end, nothing from 10 to
// 30 Hz rises by more than 0.5 dB (plus the measurement's slack), whatever the tone and the
// auto EQ's low bands ask for, while the low end above keeps most of its lift; a record that
// has the stop off (a project saved before it) plays the bank as it always did.
TEST (MasteringEngine, SubStopKeepsTheLiftAbove30Hz)
{
    struct Case
    {
        const char* label;
        double tone, lowShelf, lowPeak;
        bool subStop;
    };
    const Case cases[] = {
        { "default tone", 1.0, 0.0, 0.0, true },
        { "most tone, auto EQ's low bands at +6", 1.5, 6.0, 6.0, true },
        { "auto EQ alone", 0.0, 4.0, 0.0, true },
        { "stop off: the old bank", 1.0, 0.0, 0.0, false },
    };
    const double rate = 48000.0;
    auto gainAt = [rate] (MasteringEngine& engine, double frequency) { return frontGainDb (engine, rate, frequency); };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        auto controls = neutralControls();
        controls.tone = c.tone;
        controls.autoEq[0] = c.lowShelf;
        controls.autoEq[1] = c.lowPeak;
        controls.subStop = c.subStop;
        MasteringEngine engine;
        prepareWith (engine, rate, controls);

        // The bank without the high pass, from the closed-form designs of its other slots.
        auto bankDb = [&engine, rate] (double f)
        {
            double db = 0.0;
            for (int i = 0; i < engine.getActiveToneSlotCount(); ++i)
                if (engine.getActiveToneSlot (i) >= 2)
                    db += 20.0 * std::log10 (engine.getToneSlotDesign (engine.getActiveToneSlot (i)).magnitudeAt (f, rate));
            return db;
        };
        double highest = -100.0, highestOfBank = -100.0;
        for (double f : { 10.0, 15.0, 20.0, 25.0, 28.0, 30.0 })
        {
            highest = std::max (highest, gainAt (engine, f));
            highestOfBank = std::max (highestOfBank, bankDb (f));
        }
        if (c.subStop)
        {
            EXPECT_LT (highest, 0.55);
            EXPECT_GT (gainAt (engine, 60.0), bankDb (60.0) - 1.5);   // the low end keeps its lift
        }
        else
        {
            EXPECT_NEAR (highest, highestOfBank, 0.05);   // the shelf's full lift
            EXPECT_GT (highest, 3.0);
        }
    }
}

// At equal loudness the master comes up by whatever loudness the bank takes away, the band below
// 30 Hz included: where the auto EQ cuts the mids and lifts the lows, the stop holds what is
// below 30 Hz to its lift relative to the bank's loudness change, measured by libebur128 on pink
// noise through the front end.
TEST (MasteringEngine, SubStopHoldsBelow30HzRelativeToTheLoudnessTheBankTakes)
{
    const double rate = 48000.0;
    auto controls = neutralControls();
    controls.autoEq[0] = 4.0;                  // the low shelf lifts
    for (const int band : { 3, 4, 5, 6 })      // 500 Hz .. 4 kHz cut
        controls.autoEq[band] = -4.0;
    MasteringEngine engine;
    prepareWith (engine, rate, controls);

    // Pink noise (Paul Kellet's filter), 10 s.
    const int length = (int) (rate * 10.0);
    std::vector<float> left ((size_t) length), right ((size_t) length);
    std::mt19937 random (41u);
    std::normal_distribution<double> white (0.0, 0.05);
    KelletPink pink;
    for (int n = 0; n < length; ++n)
        left[(size_t) n] = right[(size_t) n] = (float) pink.next (white (random));
    const double before = ebur128Integrated (left.data(), right.data(), left.size(), rate);
    engine.processFront (left.data(), right.data(), length);
    const double loudnessChangeDb = ebur128Integrated (left.data(), right.data(), left.size(), rate) - before;
    ASSERT_LT (loudnessChangeDb, -0.5);   // the bank does take loudness away

    double highest = -100.0;
    for (double f : { 10.0, 15.0, 20.0, 25.0, 28.0, 30.0 })
        highest = std::max (highest, frontGainDb (engine, rate, f));
    std::printf ("loudness change %.2f dB, highest gain below 30 Hz %.2f dB\n", loudnessChangeDb, highest);
    EXPECT_LT (highest - loudnessChangeDb, 0.75);
    EXPECT_GT (frontGainDb (engine, rate, 60.0), 1.0);   // the low end above keeps a lift
}

TEST (MasteringEngine, FlatFrontEndPassesTheSignalUnchanged)
{
    MasteringEngine engine;
    prepareWith (engine, 48000.0, neutralControls());
    std::vector<float> left, right;
    makeProgramme (left, right, 4800, 48000.0);
    auto outLeft = left, outRight = right;
    engine.processFront (outLeft.data(), outRight.data(), (int) outLeft.size());
    for (size_t n = 0; n < left.size(); ++n)
    {
        ASSERT_NEAR (outLeft[n], left[n], 1e-6);
        ASSERT_NEAR (outRight[n], right[n], 1e-6);
    }
}

// The engine's auto-EQ slots are exactly the sections the fit and the editor design: a low shelf
// at 69 Hz, peaks at 125 .. 12000 Hz and a high shelf at 13.6 kHz, the upper ones kept below
// 0.45 x rate, written out here as the bank has always been built.
TEST (MasteringEngine, AutoEqSlotsAreTheSharedBandDesignsBitForBit)
{
    const double peakHz[8] = { 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0, 12000.0 };
    for (const double rate : { 22050.0, 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        auto controls = neutralControls();
        for (int band = 0; band < 10; ++band)
            controls.autoEq[band] = 0.37 * (band - 4.5);
        MasteringEngine engine;
        prepareWith (engine, rate, controls);

        const double highest = 0.45 * rate;
        BiquadCoefficients expected[10];
        designLowShelf (expected[0], rate, 69.0, controls.autoEq[0], 0.8);
        for (int band = 1; band <= 8; ++band)
            designPeak (expected[band], rate, std::min (highest, peakHz[band - 1]), controls.autoEq[band], 1.4);
        designHighShelf (expected[9], rate, std::min (highest, 13600.0), controls.autoEq[9], 0.8);

        for (int band = 0; band < 10; ++band)
        {
            const auto& got = engine.getToneSlotDesign (6 + band);
            EXPECT_EQ (got.b0, expected[band].b0) << band;
            EXPECT_EQ (got.b1, expected[band].b1) << band;
            EXPECT_EQ (got.b2, expected[band].b2) << band;
            EXPECT_EQ (got.a1, expected[band].a1) << band;
            EXPECT_EQ (got.a2, expected[band].a2) << band;
        }
    }
}

TEST (MasteringEngine, ToneScalesTheBankButTheSideToneStopsAtOne)
{
    // A pure side signal at 1 kHz: its level after the front end is the bank's response times
    // the side sections' response, both from closed-form designs.
    const double rate = 48000.0, frequency = 1000.0;
    for (double tone : { 0.5, 1.0, 1.5 })
    {
        SCOPED_TRACE (tone);
        auto controls = neutralControls();
        controls.tone = tone;
        MasteringEngine engine;
        prepareWith (engine, rate, controls);

        BiquadCoefficients bank[4], side[2];
        designLowShelf (bank[0], rate, 60.0, 4.0 * tone, 0.7);
        designPeak (bank[1], rate, 303.45, -0.286 * tone, 0.873);
        designHighShelf (bank[2], rate, 981.38, 1.727 * tone, 0.614);
        designHighShelf (bank[3], rate, 7948.87, 1.537 * tone, 0.57);
        const double t = std::min (tone, 1.0);
        designPeak (side[0], rate, 1000.27, 1.472 * t, 0.352);
        designHighShelf (side[1], rate, 2306.8, 0.515 * t, 0.7);
        double expected = 1.0;
        for (auto& b : bank)
            expected *= b.magnitudeAt (frequency, rate);
        for (auto& s : side)
            expected *= s.magnitudeAt (frequency, rate);

        for (int slot = 2; slot <= 5; ++slot)
        {
            const auto& got = engine.getToneSlotDesign (slot);
            EXPECT_NEAR (got.b0, bank[slot - 2].b0, 1e-12);
            EXPECT_NEAR (got.a1, bank[slot - 2].a1, 1e-12);
        }

        const int length = 48000;
        std::vector<float> left ((size_t) length), right ((size_t) length);
        for (int n = 0; n < length; ++n)
        {
            left[(size_t) n] = (float) (0.25 * std::sin (2.0 * pi * frequency * n / rate));
            right[(size_t) n] = -left[(size_t) n];
        }
        engine.processFront (left.data(), right.data(), length);
        std::complex<double> sum;
        const int start = length / 2;
        for (int n = start; n < length; ++n)
            sum += (double) left[(size_t) n] * std::polar (1.0, -2.0 * pi * frequency * n / rate);
        const double amplitude = 2.0 * std::abs (sum) / (length - start);
        EXPECT_NEAR (amplitude / 0.25, expected, 1e-4);
    }
}

// The solver's regional shares scale the low, presence and air shelves on top of TONE (and the
// side tone with the presence); the low-mid dip follows TONE alone.
TEST (MasteringEngine, ToneSharesScaleTheirShelves)
{
    const double rate = 48000.0, tone = 1.2;
    auto controls = neutralControls();
    controls.tone = tone;
    controls.toneLow = 0.5;
    controls.tonePresence = 0.25;
    controls.toneAir = 0.0;
    MasteringEngine engine;
    prepareWith (engine, rate, controls);

    BiquadCoefficients bank[4];
    designLowShelf (bank[0], rate, 60.0, 4.0 * tone * 0.5, 0.7);
    designPeak (bank[1], rate, 303.45, -0.286 * tone, 0.873);
    designHighShelf (bank[2], rate, 981.38, 1.727 * tone * 0.25, 0.614);
    designHighShelf (bank[3], rate, 7948.87, 0.0, 0.57);
    for (int slot = 2; slot <= 5; ++slot)
    {
        const auto& got = engine.getToneSlotDesign (slot);
        EXPECT_NEAR (got.b0, bank[slot - 2].b0, 1e-12) << slot;
        EXPECT_NEAR (got.b1, bank[slot - 2].b1, 1e-12) << slot;
        EXPECT_NEAR (got.a1, bank[slot - 2].a1, 1e-12) << slot;
        EXPECT_NEAR (got.a2, bank[slot - 2].a2, 1e-12) << slot;
    }
}

TEST (MasteringEngine, WidthScalesOnlyTheSideSignal)
{
    std::vector<float> left, right;
    makeProgramme (left, right, 2000, 48000.0);
    for (double width : { 0.0, 1.0, 2.0 })
    {
        SCOPED_TRACE (width);
        auto controls = neutralControls();
        controls.width = width;
        MasteringEngine engine;
        prepareWith (engine, 48000.0, controls);
        auto outLeft = left, outRight = right;
        engine.processFront (outLeft.data(), outRight.data(), (int) left.size());
        for (size_t n = 0; n < left.size(); ++n)
        {
            const double mid = 0.5 * ((double) left[n] + right[n]);
            const double side = 0.5 * ((double) left[n] - right[n]);
            ASSERT_NEAR (outLeft[n], mid + width * side, 1e-6);
            ASSERT_NEAR (outRight[n], mid - width * side, 1e-6);
        }
    }
}

//==============================================================================
TEST (MasteringEngine, CharacterModeIsClampedAndOnlyAChangeResetsIt)
{
    MasteringEngine engine;
    auto controls = neutralControls();
    controls.cm = 9;
    prepareWith (engine, 48000.0, controls);
    EXPECT_EQ (engine.getCharacter().getMode(), characterVinyl);

    std::vector<float> left (4800, 0.9f), right (4800, -0.9f);
    runLive (engine, left, right, 512);
    const double compressed = engine.getCharacter().getVinylGain();
    EXPECT_LT (compressed, 1.0);

    engine.applyControls (controls, false);
    EXPECT_EQ (engine.getCharacter().getVinylGain(), compressed);
    controls.cm = characterVinyl;
    engine.applyControls (controls, false);
    EXPECT_EQ (engine.getCharacter().getVinylGain(), compressed);

    controls.cm = -3;
    engine.applyControls (controls, false);
    EXPECT_EQ (engine.getCharacter().getMode(), characterOff);
}

TEST (MasteringEngine, GlueRunsOnlyAboveItsMinimumAmount)
{
    struct Case { double glue; bool active; double thresholdDb; };
    for (const auto& c : { Case { 0.001, false, -17.507 }, Case { 0.0011, true, -17.5077 }, Case { 1.0, true, -24.5 },
                           Case { 3.0, true, -24.5 }, Case { -1.0, false, -17.5 } })
    {
        SCOPED_TRACE (c.glue);
        auto controls = neutralControls();
        controls.glue = c.glue;
        MasteringEngine engine;
        prepareWith (engine, 48000.0, controls);
        EXPECT_EQ (engine.getGlue().isActive(), c.active);
        EXPECT_NEAR (engine.getGlue().getThresholdDb(), c.thresholdDb, 1e-9);

        std::vector<float> left, right;
        makeProgramme (left, right, 9600, 48000.0, 0.8);
        runLive (engine, left, right, 512);
        const auto meters = engine.readMeterValues();
        if (c.active)
            EXPECT_LT (meters.glueMinGain, 0.99);
        else
            EXPECT_EQ (meters.glueMinGain, 1.0);
        EXPECT_EQ (engine.readMeterValues().glueMinGain, 1.0); // read resets it
    }
}

TEST (MasteringEngine, GainsGlideWithTwentyMillisecondsOrSnap)
{
    MasteringEngine engine;
    prepareWith (engine, 48000.0, neutralControls());
    auto controls = neutralControls();
    controls.inGain = -6.0;
    controls.outGain = 6.0;
    engine.applyControls (controls, false);
    EXPECT_EQ (engine.getCurrentInputGain(), 1.0);
    EXPECT_NEAR (engine.getOutputGain(), std::pow (10.0, 6.0 / 20.0), 1e-15);

    std::vector<float> left (960, 0.0f), right (960, 0.0f);
    engine.processLiveBlock (left.data(), right.data(), 0);
    engine.processLiveBlock (left.data(), right.data(), -5);
    EXPECT_EQ (engine.getCurrentInputGain(), 1.0); // empty blocks do not advance anything

    runLive (engine, left, right, 100); // 20 ms at 48 kHz
    const double target = std::pow (10.0, -6.0 / 20.0);
    const double reached = (engine.getCurrentInputGain() - 1.0) / (target - 1.0);
    EXPECT_NEAR (reached, 1.0 - std::exp (-1.0), 1e-9);
    const double outTarget = std::pow (10.0, 6.0 / 20.0);
    EXPECT_NEAR ((engine.getCurrentOutputGain() - 1.0) / (outTarget - 1.0), 1.0 - std::exp (-1.0), 1e-9);

    engine.applyControls (controls, true);
    EXPECT_EQ (engine.getCurrentInputGain(), target);
}

TEST (MasteringEngine, EmptyBlocksAndUnpreparedEnginesLeaveAudioUntouched)
{
    std::vector<float> left { 0.5f, -0.25f }, right { 0.125f, 1.0f };
    const auto originalLeft = left, originalRight = right;

    MasteringEngine unprepared;
    unprepared.processLiveBlock (left.data(), right.data(), 2);
    unprepared.processBlock (left.data(), right.data(), 2);
    unprepared.processFront (left.data(), right.data(), 2);
    EXPECT_EQ (left, originalLeft);
    EXPECT_EQ (right, originalRight);
    EXPECT_EQ (unprepared.getLatency(), 138 + TruePeakInterpolator::alignmentDelaySamples);

    // An empty block touches no state: the engine continues exactly like one that never saw it.
    MasteringEngine a, b;
    prepareWith (a, 48000.0, heavyControls());
    prepareWith (b, 48000.0, heavyControls());
    a.processLiveBlock (nullptr, nullptr, 0);
    a.processBlock (left.data(), right.data(), 0);
    a.processFront (left.data(), right.data(), 0);
    EXPECT_EQ (left, originalLeft);
    std::vector<float> l1, r1;
    makeProgramme (l1, r1, 2048, 48000.0);
    auto l2 = l1, r2 = r1;
    runLive (a, l1, r1, 512);
    runLive (b, l2, r2, 512);
    EXPECT_EQ (l1, l2);
    EXPECT_EQ (r1, r2);
}

//==============================================================================
TEST (MasteringEngine, OfflineCorePlusOutputStageEqualsTheLivePath)
{
    for (int mode : { characterTape, characterCassette })
    {
        SCOPED_TRACE (mode);
        auto controls = heavyControls();
        controls.cm = mode;
        controls.noise = true;
        controls.outGain = 9.0; // drive the output limiter as well
        const double rate = 48000.0;

        MasteringEngine live, offline;
        prepareWith (live, rate, controls);
        prepareWith (offline, rate, controls);

        std::vector<float> left, right;
        makeProgramme (left, right, 96000, rate, 0.7);
        auto liveLeft = left, liveRight = right;
        runLive (live, liveLeft, liveRight, 512);

        const double gain = offline.getOutputGain();
        for (size_t start = 0; start < left.size(); start += 4096)
        {
            const int count = (int) std::min<size_t> (4096, left.size() - start);
            offline.processBlock (left.data() + start, right.data() + start, count);
            for (size_t n = start; n < start + (size_t) count; ++n)
            {
                double l = left[n] * gain, r = right[n] * gain;
                offline.processOutputSample (l, r);
                left[n] = (float) l;
                right[n] = (float) r;
            }
        }

        double worst = 0.0;
        for (size_t n = 0; n < left.size(); ++n)
            worst = std::max ({ worst, std::abs ((double) left[n] - liveLeft[n]), std::abs ((double) right[n] - liveRight[n]) });
        EXPECT_LT (worst, 1e-6);

        const auto liveMeters = live.readMeterValues();
        const auto offlineMeters = offline.readMeterValues();
        EXPECT_GT (liveMeters.loudnessRideMaxCutDb, 0.0);
        EXPECT_LT (liveMeters.outputLimiterMinGain, 1.0);
        EXPECT_NEAR (liveMeters.loudnessRideMaxCutDb, offlineMeters.loudnessRideMaxCutDb, 1e-4);
        EXPECT_NEAR (liveMeters.glueMinGain, offlineMeters.glueMinGain, 1e-6);
    }
}

TEST (MasteringEngine, BlockBoundariesAndResetLeaveNoTrace)
{
    auto controls = heavyControls();
    controls.cm = characterVinyl;
    controls.noise = true;
    controls.asub = true;
    controls.subN = 2;
    controls.subHz[0] = 50.0;
    controls.subHz[1] = 90.0;
    controls.subThr[0] = -30.0;
    controls.subThr[1] = -30.0;

    std::vector<float> left, right;
    makeProgramme (left, right, 24000, 48000.0);

    MasteringEngine whole;
    prepareWith (whole, 48000.0, controls);
    auto wholeLeft = left, wholeRight = right;
    whole.processLiveBlock (wholeLeft.data(), wholeRight.data(), (int) left.size());

    MasteringEngine split;
    prepareWith (split, 48000.0, controls);
    // A huge burst first, then reset: the engine must be as good as new.
    std::vector<float> burstLeft (5000, 30.0f), burstRight (5000, -30.0f);
    split.processLiveBlock (burstLeft.data(), burstRight.data(), 5000);
    split.reset();
    auto splitLeft = left, splitRight = right;
    split.processLiveBlock (splitLeft.data(), splitRight.data(), 7);
    split.processLiveBlock (splitLeft.data() + 7, splitRight.data() + 7, 10000);
    split.processLiveBlock (splitLeft.data() + 10007, splitRight.data() + 10007, (int) left.size() - 10007);

    EXPECT_EQ (splitLeft, wholeLeft);
    EXPECT_EQ (splitRight, wholeRight);
    EXPECT_GT (whole.readMeterValues().autoSubMaxCutDb, 0.0);
}

TEST (MasteringEngine, EveryBlockLengthGivesTheSameSamplesInEveryCharacterWithEitherCodeOfTheWideSections)
{
    // The chain runs stage by stage over blocks, its cascades as wavefronts: a block of one
    // sample is the plain per-sample chain, and every other length must match it bit for bit,
    // with the wide sections (usePortableCode: oversamplers, cascades, character, estimator) on
    // their AVX2 or their portable code. The function clones and the lane loops keep the body
    // this machine selects, so the chain a machine without AVX2 runs is not what this covers.
    std::vector<float> left, right;
    makeProgramme (left, right, 24000, 48000.0);

    for (int mode : { characterOff, characterTape, characterCassette, characterSampler, characterVinyl })
    {
        auto controls = heavyControls();
        controls.cm = mode;
        controls.noise = true;

        std::vector<float> pathLeft[2], pathRight[2];
        for (bool portable : { false, true })
        {
            MasteringEngine perSample;
            prepareWith (perSample, 48000.0, controls);
            if (portable)
                perSample.usePortableCode();
            auto expectedLeft = left, expectedRight = right;
            for (size_t n = 0; n < left.size(); ++n)
                perSample.processLiveBlock (expectedLeft.data() + n, expectedRight.data() + n, 1);

            for (int blockLength : { 2, 127, 128, 129, 4096 })
            {
                SCOPED_TRACE (std::to_string (mode) + " in blocks of " + std::to_string (blockLength)
                              + (portable ? ", wide sections on their portable code" : ""));
                MasteringEngine blocks;
                prepareWith (blocks, 48000.0, controls);
                if (portable)
                    blocks.usePortableCode();
                auto blockLeft = left, blockRight = right;
                for (size_t start = 0; start < left.size(); start += (size_t) blockLength)
                {
                    const int count = (int) std::min<size_t> ((size_t) blockLength, left.size() - start);
                    blocks.processLiveBlock (blockLeft.data() + start, blockRight.data() + start, count);
                }
                EXPECT_EQ (blockLeft, expectedLeft);
                EXPECT_EQ (blockRight, expectedRight);
            }
            pathLeft[portable] = expectedLeft;
            pathRight[portable] = expectedRight;
        }

        // The two code paths round differently (fused multiply-adds) and agree far inside 1e-6.
        for (size_t n = 0; n < left.size(); ++n)
        {
            ASSERT_NEAR (pathLeft[0][n], pathLeft[1][n], 1e-6) << "mode " << mode << ", sample " << n;
            ASSERT_NEAR (pathRight[0][n], pathRight[1][n], 1e-6) << "mode " << mode << ", sample " << n;
        }
    }
}

TEST (MasteringEngine, DefaultControlsHoldTheCeiling)
{
    MasteringEngine engine;
    prepareWith (engine, 48000.0, EngineControls {});
    std::vector<float> left, right;
    makeProgramme (left, right, 48000, 48000.0, 1.5);
    runLive (engine, left, right, 512);
    const float ceiling = (float) std::pow (10.0, -1.0 / 20.0);
    for (size_t n = 0; n < left.size(); ++n)
    {
        ASSERT_LE (std::abs (left[n]), ceiling);
        ASSERT_LE (std::abs (right[n]), ceiling);
    }
    const auto meters = engine.readMeterValues();
    EXPECT_LT (meters.outputLimiterMinGain, 0.5);
    EXPECT_EQ (meters.loudnessRideMaxCutDb, 0.0); // lvl off
    const auto again = engine.readMeterValues();
    EXPECT_EQ (again.outputLimiterMinGain, 1.0);
}

TEST (MasteringEngine, SwitchingTheSoftCompressorKeepsTheTimeline)
{
    // A new result that turns the soft mode on or off must not make the live audio jump: the
    // plain delay standing in for the limiter holds the most recent audio either way.
    const double rate = 48000.0, frequency = 1234.5, amplitude = 0.3; // no whole period fits the switch spacing
    MasteringEngine engine;
    prepareWith (engine, rate, neutralControls(), tuningWith ([] (auto& t) { t.apply.softCompressor = true; }));

    const int length = 19200;
    std::vector<float> left ((size_t) length), right ((size_t) length);
    for (int n = 0; n < length; ++n)
        left[(size_t) n] = right[(size_t) n] = (float) (amplitude * std::sin (2.0 * pi * frequency * n / rate));

    auto soft = neutralControls();
    soft.thr = 40.0; // soft mode, far above the signal
    const auto limiter = neutralControls();
    const int switches[] = { 4800, 9600, 9700, 14400, length };
    int start = 0;
    for (int i = 0; i < 5; ++i)
    {
        engine.processLiveBlock (left.data() + start, right.data() + start, switches[i] - start);
        start = switches[i];
        engine.applyControls (i % 2 == 0 ? soft : limiter, false);
        ASSERT_EQ (engine.getInternalDynamics().isSoftCompressorActive(), i % 2 == 0);
    }

    const double largestStep = amplitude * 2.0 * pi * frequency / rate;
    for (int n = engine.getLatency() + 10; n < length; ++n)
        // The crossover's own phase shift in the soft mode allows a little more than a pure sine's step.
        ASSERT_LT (std::abs (left[(size_t) n] - left[(size_t) n - 1]), 1.5 * largestStep) << n;
}
