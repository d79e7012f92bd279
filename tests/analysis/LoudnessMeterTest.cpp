/*
 * Compares LoudnessMeter with libebur128 on generated stereo signals and pins down its own rules
 * for block length, first readings, gating, silence, reset and merging. The generators append
 * interleaved frames to one vector, and the feeding helper passes the same range to both meters so
 * that their readings describe the same audio. A meter gets its rate through init before it takes
 * samples; momentary and short-term loudness are then read as fields and integrated loudness
 * through a call. A reading of -200 stands for nothing measured and differs from the reading of
 * silence.
 */
#include "analysis/LoudnessMeter.h"
#include "support/PinkNoise.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;

/** Interleaved stereo float signal. */
using Signal = std::vector<float>;

struct Ebur128Deleter
{
    // ebur128_destroy takes the address of the pointer and clears it; here that is the by-value
    // parameter, so the unique_ptr's own copy is not touched.
    void operator() (ebur128_state* state) const { ebur128_destroy (&state); }
};
using ReferenceMeter = std::unique_ptr<ebur128_state, Ebur128Deleter>;

ReferenceMeter makeReference (double rate)
{
    ReferenceMeter meter (ebur128_init (2, (unsigned long) rate, EBUR128_MODE_S | EBUR128_MODE_I));
    // 3000 ms is the longest window the tests ask for. referenceWindow relies on it, because
    // libebur128 refuses a window longer than its maximum.
    ebur128_set_max_window (meter.get(), 3000);
    return meter;
}

double referenceMomentary (ebur128_state* s) { double v; ebur128_loudness_momentary (s, &v); return v; }
double referenceShortTerm (ebur128_state* s) { double v; ebur128_loudness_shortterm (s, &v); return v; }
double referenceWindow (ebur128_state* s, unsigned long ms) { double v; ebur128_loudness_window (s, ms, &v); return v; }
double referenceIntegrated (ebur128_state* s) { double v; ebur128_loudness_global (s, &v); return v; }

//==============================================================================
// Generators. Each appends `seconds` of audio; levels are peak amplitudes in dBFS unless said otherwise.

double gainOf (double db) { return std::pow (10.0, db / 20.0); }

// The phase starts from zero on every call, so consecutive sines form separate segments and need
// not join smoothly. Only the right channel is shifted by rightPhase; 0.5 * pi puts the channels
// in quadrature.
void appendSine (Signal& signal, double rate, double seconds, double frequency, double levelDb, double rightPhase = 0.0)
{
    const auto frames = (size_t) std::lround (seconds * rate);
    const double amplitude = gainOf (levelDb);
    for (size_t n = 0; n < frames; ++n)
    {
        const double phase = 2.0 * pi * frequency * (double) n / rate;
        signal.push_back ((float) (amplitude * std::sin (phase)));
        signal.push_back ((float) (amplitude * std::sin (phase + rightPhase)));
    }
}

/** Pink noise (Kellet's filter on fixed-seed white noise), independent per channel; levelDb is a rough RMS. */
void appendPink (Signal& signal, double rate, double seconds, double levelDb, unsigned seed)
{
    // One generator serves both channels in turn, left then right, which keeps them independent
    // while the seed still fixes the whole signal.
    std::mt19937 random (seed);
    std::normal_distribution<double> white (0.0, 1.0);
    KelletPink state[2];
    const auto frames = (size_t) std::lround (seconds * rate);
    const double gain = gainOf (levelDb) * 0.2;
    for (size_t n = 0; n < frames; ++n)
        for (auto& filter : state)
        {
            const double pink = filter.next (white (random));
            signal.push_back ((float) (gain * pink));
        }
}

/** Feeds `frames` frames from `offset` to both meters. */
void feed (LoudnessMeter& meter, ebur128_state* reference, const Signal& signal, size_t offset, size_t frames)
{
    // Offsets and lengths count frames, and each frame is two floats, hence the factor of two here
    // and in the pointer passed to the reference.
    for (size_t n = offset; n < offset + frames; ++n)
        meter.addSample (signal[2 * n], signal[2 * n + 1]);
    if (reference != nullptr)
        ebur128_add_frames_float (reference, signal.data() + 2 * offset, frames);
}

//==============================================================================
struct ReferenceCase
{
    std::string name;
    double rate;
    std::function<void (Signal&, double)> generate;
    // The default lies above the -200 of an unmeasured meter, so every case also proves that some
    // audio passed the gates.
    double integratedAtLeast = -150.0;
};

TEST (LoudnessMeter, AgreesWithLibebur128OnGeneratedSignals)
{
    const ReferenceCase cases[] = {
        { "997 Hz at -20 dBFS", 48000.0, [] (Signal& s, double r) { appendSine (s, r, 6.0, 997.0, -20.0); } },
        { "100 Hz at -6 dBFS", 44100.0, [] (Signal& s, double r) { appendSine (s, r, 5.0, 100.0, -6.0); } },
        { "5 kHz at -30 dBFS", 96000.0, [] (Signal& s, double r) { appendSine (s, r, 5.0, 5000.0, -30.0); } },
        { "40 Hz at -12 dBFS, quadrature channels", 48000.0, [] (Signal& s, double r) { appendSine (s, r, 5.0, 40.0, -12.0, 0.5 * pi); } },
        { "pink noise", 48000.0, [] (Signal& s, double r) { appendPink (s, r, 8.0, -20.0, 3); } },
        { "pink noise at 96 kHz", 96000.0, [] (Signal& s, double r) { appendPink (s, r, 5.0, -30.0, 4); } },
        { "quiet intro, loud body", 48000.0, [] (Signal& s, double r) {
              // The intro is nominally 33 dB below the body, far more than the 10 LU of the
              // relative gate, so a meter that failed to drop it would read too low.
              appendPink (s, r, 6.0, -45.0, 5);
              appendPink (s, r, 8.0, -12.0, 6);
          } },
        { "different channels", 44100.0, [] (Signal& s, double r) {
              // Both parts are generated in stereo with equal length, then the left channel of one
              // is paired with the right channel of the other.
              Signal left, right;
              appendSine (left, r, 6.0, 440.0, -10.0);
              appendPink (right, r, 6.0, -25.0, 7);
              for (size_t n = 0; n < left.size() / 2; ++n)
              {
                  s.push_back (left[2 * n]);
                  s.push_back (right[2 * n + 1]);
              }
          } },
        { "loud, above +5 LUFS", 48000.0, [] (Signal& s, double r) { appendSine (s, r, 4.0, 4000.0, 6.0); }, 5.0 },
        // The ends of the rates songs and references may have.
        { "pink noise at 8 kHz", 8000.0, [] (Signal& s, double r) { appendPink (s, r, 6.0, -20.0, 8); } },
        { "3 kHz at -15 dBFS at 8 kHz", 8000.0, [] (Signal& s, double r) { appendSine (s, r, 5.0, 3000.0, -15.0); } },
        { "pink noise at 768 kHz", 768000.0, [] (Signal& s, double r) { appendPink (s, r, 5.0, -20.0, 9); } },
        { "level steps", 44100.0, [] (Signal& s, double r) {
              // Each step lasts 1.7 s, or 74970 frames, which is exactly 17 blocks of 4410. The
              // windows after a change still mix the old and new levels, and the quietest steps
              // fall under the relative gate.
              for (double db : { -30.0, -10.0, -50.0, -20.0, -15.0 })
                  appendSine (s, r, 1.7, 1500.0, db);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Signal signal;
        c.generate (signal, c.rate);

        LoudnessMeter meter;
        meter.init (c.rate);
        auto reference = makeReference (c.rate);
        const auto block = (size_t) meter.getBlockLength();
        const size_t frames = signal.size() / 2;

        // Feeding whole blocks makes both meters' windows end on the same frame when they are
        // compared. A remainder shorter than a block is left out for both.
        for (size_t offset = 0; offset + block <= frames; offset += block)
        {
            feed (meter, reference.get(), signal, offset, block);
            const auto blocks = meter.getTotalBlocks();
            // The momentary window is 400 ms, four blocks of 100 ms, and the meter has no reading
            // before it is full.
            if (blocks >= 4)
                ASSERT_NEAR (meter.momentary, referenceMomentary (reference.get()), 0.01) << "block " << blocks;
            // Before 3 s the reference averages its window with the silence before the start.
            if (blocks >= 30)
                ASSERT_NEAR (meter.shortTerm, referenceShortTerm (reference.get()), 0.01) << "block " << blocks;
        }
        EXPECT_NEAR (meter.integrated(), referenceIntegrated (reference.get()), 0.05);
        EXPECT_GT (meter.integrated(), c.integratedAtLeast);
    }
}

TEST (LoudnessMeter, AnyRateOrSampleKeepsTheDesignStableAndTheFiguresInRange)
{
    // Damaged headers claim such rates; below about 3.4 kHz the shelf's corner lies above Nyquist.
    for (double rate : { 1.0, 7.0, 100.0, 999.0, 1000.0, 2000.0, 3000.0, 3300.0, 4000.0, 8000.0, 768000.0, 1.0e9 })
    {
        SCOPED_TRACE (rate);
        BiquadCoefficients shelf, highPass;
        LoudnessMeter::designKWeighting (rate, shelf, highPass);
        for (const auto& stage : { shelf, highPass })
        {
            // Poles inside the unit circle: the stability triangle of a1 and a2.
            EXPECT_LT (std::abs (stage.a2), 1.0);
            // With a2 = 0.9, for example, a1 has to stay within 1.9 either way.
            EXPECT_LT (std::abs (stage.a1), 1.0 + stage.a2);
        }

        auto meter = std::make_unique<LoudnessMeter>();
        meter->init (rate);
        // Four seconds of full-scale white noise, or forty blocks at the lowest rates.
        Signal signal;
        std::mt19937 random (11);
        std::uniform_real_distribution<float> fullScale (-1.0f, 1.0f);
        // At 1 Hz four seconds would be only 4 frames, so the count is raised to 40, one per
        // block. At 1e9 Hz they would be four billion, so no samples are fed and only the design
        // and the starting values are checked.
        const auto frames = rate > 1.0e6 ? 0 : std::max<size_t> (40, (size_t) (4.0 * rate));
        for (size_t n = 0; n < 2 * frames; ++n)
            signal.push_back (fullScale (random));
        feed (*meter, nullptr, signal, 0, frames);
        // Below the rates files may have the figures mean little, but they stay numbers.
        EXPECT_TRUE (std::isfinite (meter->momentary)) << meter->momentary;
        EXPECT_TRUE (std::isfinite (meter->integrated())) << meter->integrated();
    }

    // Infinite samples give no block a bin; the loudest finite ones fall in the last.
    LoudnessMeter meter;
    meter.init (48000.0);
    const float infinity = std::numeric_limits<float>::infinity(), largest = std::numeric_limits<float>::max();
    // One second is ten blocks, enough for a reading, so the -200 below comes from the samples and
    // not from too short a signal.
    for (int i = 0; i < 48000; ++i)
        meter.addSample (infinity, -infinity);
    EXPECT_EQ (meter.integrated(), -200.0);
    // The reset has to clear the filter memory as well: an infinity left in a recursive filter
    // would spoil every later sample.
    meter.reset();
    // The left channel flips sign on every sample, while the right one is constant and is removed
    // by the high-pass. The square of the largest float is about 1.2e77, beyond float but well
    // within double, so a finite result needs the energy held in double.
    for (int i = 0; i < 48000; ++i)
        meter.addSample (i % 2 == 0 ? largest : -largest, largest);
    EXPECT_TRUE (std::isfinite (meter.integrated())) << meter.integrated();
    EXPECT_GT (meter.integrated(), 5.0);
}

TEST (LoudnessMeter, SineAtMinusTwentyReadsMinusTwentyLufs)
{
    LoudnessMeter meter;
    meter.init (48000.0);
    Signal signal;
    appendSine (signal, 48000.0, 3.0, 997.0, -20.0);
    feed (meter, nullptr, signal, 0, signal.size() / 2);
    // An amplitude of 0.1 has a mean square of 0.005 per channel and 0.01 for both, which is -20
    // dB. The K-weighting gain at 997 Hz cancels the standard's offset of -0.691, so the level in
    // dBFS is also the loudness.
    EXPECT_NEAR (meter.momentary, -20.0, 0.05);
    EXPECT_NEAR (meter.shortTerm, -20.0, 0.05);
    EXPECT_NEAR (meter.integrated(), -20.0, 0.05);
}

TEST (LoudnessMeter, BlockLengthIsATenthOfASecond)
{
    // A tenth of a second at 4 Hz is 0.4 samples and at 1 Hz 0.1; both are held at one sample, so
    // a block is never empty.
    const struct { double rate; int samples; } cases[] = {
        { 48000.0, 4800 }, { 44100.0, 4410 }, { 96000.0, 9600 }, { 22050.0, 2205 }, { 4.0, 1 }, { 1.0, 1 },
    };
    for (const auto& c : cases)
    {
        LoudnessMeter meter;
        meter.init (c.rate);
        EXPECT_EQ (meter.getBlockLength(), c.samples) << c.rate;
    }
}

TEST (LoudnessMeter, FirstReadingsAtTheFourthBlock)
{
    constexpr double rate = 48000.0;
    Signal signal;
    appendSine (signal, rate, 1.0, 1000.0, -10.0);
    LoudnessMeter meter;
    meter.init (rate);
    auto reference = makeReference (rate);

    // This is 19199 frames, one short of the end of the fourth block, so all three figures must
    // still read as unmeasured.
    feed (meter, reference.get(), signal, 0, 3 * 4800 + 4799);
    EXPECT_EQ (meter.getTotalBlocks(), 3);
    EXPECT_EQ (meter.momentary, -200.0);
    EXPECT_EQ (meter.shortTerm, -200.0);
    EXPECT_EQ (meter.integrated(), -200.0);

    // The single missing frame completes the block and has to bring all three readings at once.
    feed (meter, reference.get(), signal, 3 * 4800 + 4799, 1);
    EXPECT_NEAR (meter.momentary, referenceMomentary (reference.get()), 0.01);
    EXPECT_EQ (meter.shortTerm, meter.momentary); // four blocks held: the same 400 ms
    // Only one gating window exists at this point, so the integrated loudness can be nothing but
    // that window's own.
    EXPECT_NEAR (meter.integrated(), meter.momentary, 0.02);
}

TEST (LoudnessMeter, ShortTermAveragesOnlyTheBlocksHeld)
{
    constexpr double rate = 48000.0;
    Signal signal;
    appendSine (signal, rate, 0.4, 1000.0, -10.0);
    appendSine (signal, rate, 0.6, 1000.0, -30.0);
    LoudnessMeter meter;
    meter.init (rate);
    auto reference = makeReference (rate);
    feed (meter, reference.get(), signal, 0, signal.size() / 2);

    ASSERT_EQ (meter.getTotalBlocks(), 10);
    // Averaged over the one second held, the energy is 0.4 * 0.1 + 0.6 * 0.001 = 0.0406, about
    // -13.9 dB. Spread over three seconds it would be 4.8 dB lower, which the next check tells
    // apart with its limit of 4.
    EXPECT_NEAR (meter.shortTerm, referenceWindow (reference.get(), 1000), 0.01);
    EXPECT_GT (meter.shortTerm - referenceWindow (reference.get(), 3000), 4.0); // not diluted to 3 s
    EXPECT_NEAR (meter.momentary, referenceMomentary (reference.get()), 0.01);
}

/** Amplitude of a 1 kHz sine that reads `lufs`, calibrated with the reference meter. */
double amplitudeForLoudness (double lufs, double rate)
{
    Signal probe;
    appendSine (probe, rate, 2.0, 1000.0, 0.0);
    auto reference = makeReference (rate);
    ebur128_add_frames_float (reference.get(), probe.data(), probe.size() / 2);
    // Loudness follows gain dB for dB, so the distance from the full-scale probe's reading to the
    // wanted loudness is the gain itself.
    return gainOf (lufs - referenceMomentary (reference.get()));
}

TEST (LoudnessMeter, AbsoluteGateAtMinusSeventy)
{
    constexpr double rate = 48000.0;
    // The first two cases lie 0.01 LU either side of the gate, so a gate misplaced by more than
    // that fails one of them.
    const struct { double lufs; bool enters; } cases[] = { { -70.0 + 0.01, true }, { -70.0 - 0.01, false }, { -90.0, false } };
    for (const auto& c : cases)
    {
        const double amplitude = amplitudeForLoudness (c.lufs, rate);
        LoudnessMeter meter;
        meter.init (rate);
        // A steady tone puts its gating windows on the same side of the gate, so the integrated
        // figure is either the tone's loudness or unmeasured.
        for (int n = 0; n < 48000; ++n)
        {
            const auto x = (float) (amplitude * std::sin (2.0 * pi * 1000.0 * n / rate));
            meter.addSample (x, x);
        }
        // The tolerance is a fifth of the 0.01 LU offset, which proves that the tone really lies
        // on its intended side of the gate.
        EXPECT_NEAR (meter.momentary, c.lufs, 0.002);
        if (c.enters)
            EXPECT_NEAR (meter.integrated(), c.lufs, 0.003) << c.lufs;
        else
            EXPECT_EQ (meter.integrated(), -200.0) << c.lufs;
    }
}

TEST (LoudnessMeter, SilenceReadsTheFloorAndNeverGates)
{
    LoudnessMeter meter;
    meter.init (44100.0);
    for (int n = 0; n < 44100; ++n)
        meter.addSample (0.0f, 0.0f);
    // This is the standard's offset of -0.691 on an energy floor of -300 dB; the logarithm of zero
    // would be minus infinity. Silence therefore reads lower than the unmeasured -200, so the two
    // values cannot be ranked by loudness.
    EXPECT_DOUBLE_EQ (meter.momentary, -300.691);
    EXPECT_DOUBLE_EQ (meter.shortTerm, -300.691);
    EXPECT_EQ (meter.integrated(), -200.0);
}

TEST (LoudnessMeter, ResetKeepsTheDesign)
{
    constexpr double rate = 44100.0;
    Signal loud, measured;
    appendPink (loud, rate, 2.0, 0.0, 8);
    // The quiet opening follows much louder noise, so anything the reset left in the filters or
    // windows would show in the first readings.
    appendSine (measured, rate, 0.5, 300.0, -40.0);
    appendPink (measured, rate, 3.5, -18.0, 9);

    LoudnessMeter used, fresh;
    used.init (rate);
    fresh.init (rate);
    // Stopping 123 frames early makes the reset fall inside a block: 88077 frames are 19 blocks
    // and 4287 of the next 4410 samples.
    feed (used, nullptr, loud, 0, loud.size() / 2 - 123);
    used.reset();
    EXPECT_EQ (used.momentary, -200.0);
    EXPECT_EQ (used.getTotalBlocks(), 0);
    EXPECT_EQ (used.integrated(), -200.0);

    for (size_t n = 0; n < measured.size() / 2; ++n)
    {
        used.addSample (measured[2 * n], measured[2 * n + 1]);
        fresh.addSample (measured[2 * n], measured[2 * n + 1]);
        // The comparison is exact on every sample, because after a reset the same input must go
        // through the same arithmetic as in a new meter.
        ASSERT_EQ (used.momentary, fresh.momentary) << n;
        ASSERT_EQ (used.shortTerm, fresh.shortTerm) << n;
    }
    EXPECT_EQ (used.integrated(), fresh.integrated());
    // init is not called again, so the block length for 44100 Hz must have survived the reset.
    EXPECT_EQ (used.getBlockLength(), 4410);
}

TEST (LoudnessMeter, BlocksOfAnyLengthReadAsSampleBySample)
{
    constexpr double rate = 44100.0;
    Signal signal;
    appendPink (signal, rate, 4.0, -14.0, 3);
    const int frames = (int) signal.size() / 2;
    std::vector<float> left ((size_t) frames), right ((size_t) frames);
    for (int n = 0; n < frames; ++n)
    {
        left[(size_t) n] = signal[2 * (size_t) n];
        right[(size_t) n] = signal[2 * (size_t) n + 1];
    }

    LoudnessMeter reference;
    reference.init (rate);
    for (int n = 0; n < frames; ++n)
        reference.addSample (left[(size_t) n], right[(size_t) n]);

    // Lengths that end a block exactly, fall one short of it, or span several.
    for (const int length : { 1, 4409, 4410, 4411, 10000, frames })
    {
        LoudnessMeter meter;
        meter.init (rate);
        // The last call takes what is left: with a length of 10000, the 176400 frames become 17
        // full calls and one of 6400.
        for (int start = 0; start < frames; start += length)
            meter.addSamples (left.data() + start, right.data() + start, std::min (length, frames - start));
        EXPECT_EQ (meter.getTotalBlocks(), reference.getTotalBlocks()) << length;
        EXPECT_EQ (meter.momentary, reference.momentary) << length;
        EXPECT_EQ (meter.shortTerm, reference.shortTerm) << length;
        EXPECT_EQ (meter.integrated(), reference.integrated()) << length;
        // Equal block totals could still hide a different position inside the current block, which
        // would move every later block end.
        EXPECT_EQ (meter.samplesLeftInBlock(), reference.samplesLeftInBlock()) << length;
    }
}
} // namespace

namespace
{
TEST (LoudnessMeter, GatingBlocksOfSeveralProgrammesReadAsLibebur128ReadsThemTogether)
{
    // An album: songs far apart in loudness, so the relative gate over all of them differs from
    // any song's own.
    constexpr double rate = 44100.0;
    // By nominal levels the pooled mean is near -18, which puts the relative gate near -28. The
    // -30 sine, which counts in full when measured alone, then drops out, as does the -40 part of
    // the third song, while its -20 part stays.
    Signal songs[3];
    appendPink (songs[0], rate, 6.0, -14.0, 11);
    appendSine (songs[1], rate, 4.0, 300.0, -30.0);
    appendPink (songs[2], rate, 5.0, -40.0, 12);
    appendPink (songs[2], rate, 3.0, -20.0, 13);

    // This meter gets no samples of its own; its integrated figure comes entirely from the blocks
    // the song meters hand over.
    LoudnessMeter together;
    together.init (rate);
    ReferenceMeter references[3];
    // libebur128 takes an array of plain pointers. The owning array beside it keeps the states
    // alive until the combined reading after the loop.
    ebur128_state* states[3];
    for (int s = 0; s < 3; ++s)
    {
        LoudnessMeter meter;
        meter.init (rate);
        references[s] = makeReference (rate);
        states[s] = references[s].get();
        feed (meter, states[s], songs[s], 0, songs[s].size() / 2);
        // The song has to be fed completely before this call. Its meter is destroyed at the end of
        // the pass, while the combined loudness is read after the loop, so nothing added here may
        // depend on that meter still existing.
        together.addGatingBlocks (meter);
    }
    double reference = 0.0;
    // This gates the blocks of all three states as one programme, which is not the same as
    // averaging three integrated figures.
    ebur128_loudness_global_multiple (states, 3, &reference);
    EXPECT_NEAR (together.integrated(), reference, 0.02);

    // Nothing added to nothing stays unmeasured; a silent song adds no blocks.
    LoudnessMeter empty, silent;
    empty.init (rate);
    silent.init (rate);
    for (int n = 0; n < 44100; ++n)
        silent.addSample (0.0f, 0.0f);
    empty.addGatingBlocks (silent);
    EXPECT_EQ (empty.integrated(), -200.0);
}
} // namespace
