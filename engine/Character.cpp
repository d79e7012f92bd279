/*
 * Colours stereo audio in place with two independent stages: a saturation whose strength follows
 * the signal level, and a switchable emulation of tape, cassette, sampler or vinyl. The emulation
 * runs a mode's fixed filters over the whole block first, then the part that depends on level,
 * then a delay ring, and adds noise last so that it bypasses the ring. Levels, phases and counters
 * carry over between calls, so the block size does not shift their timing. Coefficients and ring
 * sizes come from prepare, which must run first; a change of mode clears the history.
 */
#include "engine/Character.h"
#include "engine/BiquadWavefront.h"
#include "engine/Levels.h"
#include "engine/Simd.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>

namespace
{
    constexpr double twoPi = 6.283185307179586;

    constexpr double sagAttackSeconds = 0.025;
    constexpr double sagReleaseSeconds = 0.4;
    // Above this RMS level the saturation stops growing; both branches meet there.
    constexpr double sagKneeRms = 0.375;
    // These two values equal the growing branch at the knee, so neither gain nor curve jumps
    // there: at rms 0.375 drive is 0.14 * 0.375 = 0.0525, giving 1 - 0.45 * 0.0525 = 0.976375 and
    // 0.018 * (1 + 3.75) = 0.0855. Moving the knee or either slope in processBlock means
    // recomputing both.
    constexpr double sagLoudGain = 0.976375;
    constexpr double sagLoudCurve = 0.0855;

    constexpr double tapeLevelAttackSeconds = 0.03;
    constexpr double tapeLevelReleaseSeconds = 0.3;
    constexpr int tapeRedesignInterval = 32;       // the adaptive EQ costs five designs
    // Fraction of the remaining distance covered at a redesign. A target that jumps from 0 to 1
    // takes the position to 0.25, 0.4375 and 0.578 in turn, which spreads the filter change over
    // several steps.
    constexpr double tapePositionStep = 0.25;

    constexpr double vinylLevelSeconds = 0.005;
    constexpr double vinylAttackSeconds = 0.008;
    constexpr double vinylReleaseSeconds = 0.3;
    constexpr double vinylReferenceDb = -21.0;
    // At 0.6 dB of cut per dB over the reference, this cap is reached 10 dB above it, at -11 dB.
    constexpr double vinylMaximumCutDb = 6.0;

    constexpr double crackleDecaySeconds = 0.00025;
    constexpr double clicksPerSecond = 2.5;

    // Peak wow and flutter as fractions of pitch, and their rates in Hz.
    constexpr double cassetteWowFraction = 0.0012, cassetteWowHz = 0.7;
    constexpr double cassetteFlutterFraction = 0.0004, cassetteFlutterHz = 6.5;
    constexpr double vinylWowFraction = 0.0005, vinylWowHz = 0.55;

    constexpr double samplerClipStart = 0.7;
    constexpr double samplerClipRange = 0.3;

    /** tanh through a single exp, which is several times cheaper than std::tanh; the absolute
        error stays within a few 1e-16. Beyond |x| = 19 tanh is 1 to double precision. */
    double fastTanh (double x) noexcept
    {
        // Besides saving the exp, this guard keeps large inputs finite: past about x = 355 the exp
        // would overflow to infinity and the quotient below would be NaN.
        if (std::abs (x) > 19.0)
            return std::copysign (1.0, x);
        const double e = std::exp (2.0 * x);
        return (e - 1.0) / (e + 1.0);
    }

    template <typename Section, typename Design, typename... Args>
    void designStereo (Section& section, Design design, Args... args) noexcept
    {
        BiquadCoefficients coefficients;
        design (coefficients, args...);
        section.setCoefficients (coefficients);
    }

    // One subtraction is enough to wrap as long as the increment is non-negative and below a full
    // turn; 6.5 Hz at 96 kHz advances by about 0.0004 rad. Wrapping keeps the sine argument small,
    // so its precision does not fade over a long run.
    void advancePhase (double& phase, double increment) noexcept
    {
        phase += increment;
        if (phase >= twoPi)
            phase -= twoPi;
    }
}

//==============================================================================
void SagStage::prepare (double internalRateHz) noexcept
{
    detector.setCoefficients (smoothingCoefficient (sagAttackSeconds, internalRateHz),
                              smoothingCoefficient (sagReleaseSeconds, internalRateHz));
    for (auto& blocker : dcBlocker)
        blocker.prepare (internalRateHz);
    reset();
}

void SagStage::reset() noexcept
{
    level = 0.0;
    for (auto& blocker : dcBlocker)
        blocker.reset();
}

ZEM_CLONED_FOR_AVX2 void SagStage::processBlock (double* left, double* right, int count) noexcept
{
    // The states live in locals: stores through the sample pointers could alias them.
    double power = level;
    // step takes the old level and returns the new one, so this copy can be const and the level is
    // the detector state to carry over.
    const Follower follower = detector;
    DcBlocker blockers[2] = { dcBlocker[0], dcBlocker[1] };
    for (int n = 0; n < count; ++n)
    {
        // Both channels feed one level and so get the same gain and curve, which keeps the stereo
        // balance. A sample of 0.5 on the left and silence on the right pulls the level towards
        // 0.125.
        power = follower.step (power, 0.5 * (left[n] * left[n] + right[n] * right[n]));

        const double rms = std::sqrt (power);
        double gain = sagLoudGain;
        double curve = sagLoudCurve;
        if (rms < sagKneeRms)
        {
            const double drive = 0.14 * rms;
            gain = 1.0 - 0.45 * drive;
            curve = 0.018 * (1.0 + drive * 2.5 / 0.035);
        }

        double* channels[2] = { left + n, right + n };
        for (int ch = 0; ch < 2; ++ch)
        {
            // The square is taken after the gain. With the loud curve, y = 0.5 becomes 0.521 and y
            // = -0.5 becomes -0.479; that asymmetry creates the even harmonics, and also the
            // offset the blocker has to remove.
            double y = gain * *channels[ch];
            y += curve * y * y;
            *channels[ch] = blockers[ch].process (y);
        }
    }
    // The locals must be stored back, or the next block would restart from the old level and
    // blocker history.
    level = power;
    dcBlocker[0] = blockers[0];
    dcBlocker[1] = blockers[1];
}

//==============================================================================
void CharacterBlock::prepare (double internalRateHz, int baseDelaySamples)
{
    // Stored before anything else because reset, called at the end, designs the tape EQ from it;
    // addNoise also derives the click probability from it.
    rate = internalRateHz;
    const double r2 = rate;

    baseDelay = baseDelaySamples;
    // Cassette has the deepest modulation: about 26.2 samples of wow plus 0.9 of flutter at 96
    // kHz, some 0.28 ms in total. The base delay has to stay above that sum, or readDelayed would
    // reach for samples not yet written.
    ringLength = 2 * baseDelay + ringSpare;
    delayLeft.assign ((size_t) ringLength, 0.0);
    delayRight.assign ((size_t) ringLength, 0.0);

    // A sinusoidal delay of amplitude A at f Hz bends the pitch by up to 2 pi f A.
    cassetteWowDepth = r2 * (cassetteWowFraction / (twoPi * cassetteWowHz));
    cassetteFlutterDepth = r2 * (cassetteFlutterFraction / (twoPi * cassetteFlutterHz));
    vinylWowDepth = r2 * (vinylWowFraction / (twoPi * vinylWowHz));
    wowIncrement = twoPi * cassetteWowHz / r2;
    flutterIncrement = twoPi * cassetteFlutterHz / r2;
    vinylWowIncrement = twoPi * vinylWowHz / r2;

    // Cap that keeps a low-pass corner under half the rate. At 96 kHz it is 47040 Hz and has no
    // effect; the 11091.6 Hz corner is held back only at rates below about 22.6 kHz.
    const double nearNyquist = 0.49 * r2;
    designStereo (tape.preEmphasis, designHighShelf, r2, 6000.0, 4.0, 0.6);
    // Same arguments as the pre-emphasis except for the sign of the gain: what is lifted ahead of
    // the saturation is taken back after it, so the highs saturate sooner while quiet material
    // keeps its balance. Change the two together.
    designStereo (tape.deEmphasis, designHighShelf, r2, 6000.0, -4.0, 0.6);
    designStereo (tape.rumble, designHighPass, r2, 29.6, 0.668);
    designStereo (tape.lowBump, designPeak, r2, 198.8, 0.54, 0.3);
    designStereo (tape.topCut, designLowPass, r2, 12000.0, 0.701);
    designStereo (tape.tilt, designHighShelf, r2, 2211.8, -0.75, 0.7);
    // Not part of the audio cascade: runTapeLevel uses it to isolate the lows that set the drive
    // distortion and the level.
    designStereo (tape.lowBand, designLowPass, r2, 150.0, 0.7);

    designStereo (cassette.preEmphasis, designHighShelf, r2, 2300.0, 6.0, 0.6);
    designStereo (cassette.deEmphasis, designHighShelf, r2, 2300.0, -6.0, 0.6);
    designStereo (cassette.rumble, designHighPass, r2, 25.5, 0.504);
    designStereo (cassette.lowBump, designPeak, r2, 60.0, 1.48, 0.545);
    designStereo (cassette.tilt, designHighShelf, r2, 1510.3, -0.86, 0.7);
    designStereo (cassette.lowPass, designLowPass, r2, std::min (nearNyquist, 6324.3), 0.496);
    designStereo (cassette.topLowPass, designLowPass, r2, 9371.1, 1.427);
    designStereo (cassette.hissShelf, designHighShelf, r2, 3000.0, 6.0, 0.7);
    designStereo (cassette.hissLowPass, designLowPass, r2, 12000.0, 0.7);

    designStereo (sampler.lowPass, designLowPass, r2, 6180.4, 0.7);
    designStereo (sampler.topLowPass, designLowPass, r2, 11130.4, 1.563);
    designLowPass (sampler.noiseLowPass, r2, 9000.0, 0.7);
    designHighPass (sampler.noiseHighPass, r2, 200.0, 0.7);

    designStereo (vinyl.rumble, designHighPass, r2, 39.2, 0.575);
    designStereo (vinyl.lowBump, designPeak, r2, 144.3, 2.89, 0.993);
    designStereo (vinyl.lowPass, designLowPass, r2, 6511.4, 0.584);
    designStereo (vinyl.topLowPass, designLowPass, r2, std::min (nearNyquist, 11091.6), 1.086);
    designStereo (vinyl.hissLowPass, designLowPass, r2, 5000.0, 0.6);
    designStereo (vinyl.hissHighPass, designHighPass, r2, 60.0, 0.7);
    designStereo (vinyl.crackleResonance, designPeak, r2, 3500.0, 9.0, 0.9);

    tapeFollower.setCoefficients (smoothingCoefficient (tapeLevelAttackSeconds, r2),
                                  smoothingCoefficient (tapeLevelReleaseSeconds, r2));
    vinylLevelCoefficient = smoothingCoefficient (vinylLevelSeconds, r2);
    vinylAttack = smoothingCoefficient (vinylAttackSeconds, r2);
    vinylRelease = smoothingCoefficient (vinylReleaseSeconds, r2);
    crackleDecay = std::exp (-1.0 / (crackleDecaySeconds * r2));

    // Has to come last, since it designs the adaptive tape sections for the new rate.
    reset();
}

void CharacterBlock::reset() noexcept
{
    auto clear = [] (auto&... sections) { (sections.reset(), ...); };
    clear (tape.preEmphasis, tape.deEmphasis, tape.rumble, tape.lowBump, tape.topCut, tape.tilt, tape.lowBand);
    for (auto& a : tape.adaptive)
        a.reset();
    clear (cassette.preEmphasis, cassette.deEmphasis, cassette.rumble, cassette.lowBump, cassette.tilt,
           cassette.lowPass, cassette.topLowPass, cassette.hissShelf, cassette.hissLowPass);
    clear (sampler.lowPass, sampler.topLowPass, sampler.noiseLowPass, sampler.noiseHighPass);
    clear (vinyl.rumble, vinyl.lowBump, vinyl.lowPass, vinyl.topLowPass, vinyl.hissLowPass, vinyl.hissHighPass,
           vinyl.crackleResonance);

    // Overwrites the contents without resizing, so nothing is allocated here, and before prepare
    // the empty rings are simply left empty.
    std::fill (delayLeft.begin(), delayLeft.end(), 0.0);
    std::fill (delayRight.begin(), delayRight.end(), 0.0);
    writeIndex = 0;
    wowPhase = 0.0;
    flutterPhase = 0.0;

    tapeLevel = 0.0;
    tapePosition = 0.0;
    tapeCounter = 0;
    vinylLevel = 0.0;
    vinylGain = 1.0;
    crackleEnvelope = 0.0;
    // The seed must not be zero: xorshift maps zero to itself and the noise would stay constant.
    rngState = noiseSeed;
    // Brings the filters back in line with the zeroed position. Otherwise the redesign test in
    // runTapeLevel would compare against a position left from the previous run.
    designTapeAdaptive (0.0);
}

void CharacterBlock::setMode (int newMode) noexcept
{
    // Lets a caller repeat the current mode freely; without this test, a repeated call would empty
    // the delay and interrupt the sound.
    if (newMode == mode)
        return;
    mode = newMode;
    reset();
}

// Interpolates the EQ between a quiet setting (p = 0) and a loud one (p = 1). At p = 0.5 the
// high-pass sits at 19 Hz and the 36.9 Hz peak has a gain of 3.31. The final low-pass depends on
// the rate alone. Recording p first is what lets runTapeLevel skip designs that would change
// nothing.
void CharacterBlock::designTapeAdaptive (double p) noexcept
{
    tapeDesignedPosition = p;
    designStereo (tape.adaptive[0], designHighPass, rate, 13.0 + 12.0 * p, 0.7);
    designStereo (tape.adaptive[1], designPeak, rate, 36.9, 4.85 + (1.77 - 4.85) * p, 1.02 + 0.79 * p);
    designStereo (tape.adaptive[2], designPeak, rate, 50.0, -2.53 + (-0.26 + 2.53) * p, 0.82 - 0.52 * p);
    designStereo (tape.adaptive[3], designHighShelf, rate, 5072.0, 0.4 - 0.4 * p, 0.7);
    designStereo (tape.adaptive[4], designLowPass, rate, std::min (0.49 * rate, 21000.0), 0.707);
}

double CharacterBlock::nextNoise() noexcept
{
    // xorshift64 (Marsaglia 2003), mapped to [-1, 1) from its top 53 bits.
    rngState ^= rngState << 13;
    rngState ^= rngState >> 7;
    rngState ^= rngState << 17;
    // The shift leaves an integer from 0 to 2^53 - 1, which a double holds exactly; scaling by
    // 2^-53 gives [0, 1), then doubling and subtracting 1 gives [-1, 1).
    return (double) (rngState >> 11) * 0x1.0p-53 * 2.0 - 1.0;
}

//==============================================================================
namespace
{
/** Odd-symmetric saturation tanh (drive y) / drive (unity slope at zero, ceiling 1 / drive),
    on a vector of either width: tanh as (e - 1) / (e + 1) with e = exp (2 x), where |x| is
    held at 19 (tanh is 1 there to double precision). */
struct Saturation
{
    // Must not be zero, as the result is divided by it. At 1.1 an input of 1 gives tanh (1.1) /
    // 1.1 = 0.728, under a ceiling of 0.909; at 1.35 the ceiling falls to 0.741.
    double drive;

    template <typename V>
    __attribute__ ((always_inline)) V operator() (V y) const noexcept
    {
        const V limit = lanes::splat<V> (19.0);
        V x = drive * y;
        x = x > limit ? limit : x;
        x = x < -limit ? -limit : x;
        const V e = lanes::exp (2.0 * x);
        return (e - 1.0) / ((e + 1.0) * drive);
    }
};

/** `preEmphasis`, the saturation at `drive`, then the sections `after`. The pre-emphasis runs
    on its own and the saturation over whole channels, several samples at once: inside the
    cascade's wavefront the saturation's long latency held every step back. */
template <size_t numAfter>
void runSaturatedSections (StereoDirectBiquad& preEmphasis, double drive, StereoBiquad* const (&after)[numAfter], double* left,
                           double* right, int numSamples, bool wide) noexcept
{
    StereoDirectBiquad pre = preEmphasis; // in a local: stores through the samples could alias it
    for (int n = 0; n < numSamples; ++n)
    {
        // Left and right travel as the two lanes of one vector, so a single filter step serves
        // both channels.
        const lanes::Doubles y = pre.process (lanes::Doubles { left[n], right[n] });
        left[n] = y[0];
        right[n] = y[1];
    }
    preEmphasis = pre;

    // Source and destination are the same channel. Both channels must be finished before the
    // cascade starts, since it filters the saturated samples.
    for (double* channel : { left, right })
        lanes::forEach (channel, channel, numSamples, Saturation { drive }, wide);
    processBiquadWavefront (after, left, right, numSamples, wide);
}
} // namespace

ZEM_CLONED_FOR_AVX2 void CharacterBlock::runSections (double* left, double* right, int numSamples) noexcept
{
    // Each mode's filters before anything that hears the level; a cascade runs as a wavefront
    // (see processWavefront), which overlaps its sections' recurrences.
    switch (mode)
    {
        case characterTape:
        {
            // The array order is the order in which the signal passes the sections.
            StereoBiquad* const after[] = { &tape.deEmphasis, &tape.rumble, &tape.lowBump, &tape.topCut, &tape.tilt };
            runSaturatedSections (tape.preEmphasis, 1.1, after, left, right, numSamples, wide);
            break;
        }
        case characterCassette:
        {
            StereoBiquad* const after[] = { &cassette.deEmphasis, &cassette.rumble, &cassette.lowBump, &cassette.tilt,
                                            &cassette.lowPass, &cassette.topLowPass };
            runSaturatedSections (cassette.preEmphasis, 1.35, after, left, right, numSamples, wide);
            break;
        }
        case characterSampler:
            // The callback runs stage k on one sample. The two stages touch separate filters,
            // which allows their steps to overlap across samples. The clipper shares a stage with
            // topLowPass because it must hear that filter's output.
            processWavefront (2, [this] (int k, double& l, double& r)
            {
                if (k == 0)
                {
                    sampler.lowPass.process (l, r);
                    return;
                }
                sampler.topLowPass.process (l, r);
                clipSampler (l);
                clipSampler (r);
            }, left, right, numSamples);
            break;
        case characterVinyl:
        {
            StereoBiquad* const sections[] = { &vinyl.rumble, &vinyl.lowBump, &vinyl.lowPass, &vinyl.topLowPass };
            processBiquadWavefront (sections, left, right, numSamples, wide);
            break;
        }
        default:
            break;
    }
}

ZEM_CLONED_FOR_AVX2 void CharacterBlock::runTapeLevel (double* left, double* right, int numSamples) noexcept
{
    // The adaptive sections run over every span that shares one design at once, as one
    // wavefront: the level they are designed from hears the low band of the input, not them.
    StereoBiquad* const adaptive[] = { &tape.adaptive[0], &tape.adaptive[1], &tape.adaptive[2], &tape.adaptive[3], &tape.adaptive[4] };
    static_assert (std::size (adaptive) == std::extent_v<decltype (tape.adaptive)>);
    int designedFrom = 0; // the first sample the adaptive sections have not yet run
    for (int start = 0; start < numSamples;)
    {
        // tapeCounter survives between calls, so redesigns fall on the same samples whatever the
        // block size. After a reset it steps to 1 and the first span is 31 samples long, which
        // leaves it at 31; the next pass reaches 32, redesigns at sample 31 and then takes a span
        // of 32. This increment counts the first sample of a span, and count - 1 below adds the
        // rest.
        if (++tapeCounter == tapeRedesignInterval)
        {
            tapeCounter = 0;
            // -30 dB of low-band level maps to position 0, -12 dB to 1.
            const double target = std::clamp ((powerToDbAbove (tapeLevel, 1e-12) + 30.0) / 18.0, 0.0, 1.0);
            // At a level of -21 dB the target is 9 / 18 = 0.5, so a position of 0 moves to 0.125.
            tapePosition += (target - tapePosition) * tapePositionStep;
            if (tapePosition != tapeDesignedPosition) // a settled position needs no new design
            {
                // Samples before start still belong to the old design, so they go through the
                // sections before the coefficients change. When the redesign falls on the first
                // unfiltered sample there is nothing to flush.
                if (start > designedFrom)
                    processBiquadWavefront (adaptive, left + designedFrom, right + designedFrom, start - designedFrom, wide);
                designedFrom = start;
                designTapeAdaptive (tapePosition);
            }
        }

        // The samples up to the next redesign share one drive.
        const int count = std::min (numSamples - start, tapeRedesignInterval - tapeCounter);
        tapeCounter += count - 1;
        double* l = left + start;
        double* r = right + start;

        // The states live in locals: stores through the sample pointers could alias them.
        const double drive = (0.7 * tapePosition + 0.3) * 0.05;
        StereoDirectBiquad lowBand = tape.lowBand;
        const Follower follower = tapeFollower;
        double level = tapeLevel;
        for (int n = 0; n < count; ++n)
        {
            const lanes::Doubles low = lowBand.process (lanes::Doubles { l[n], r[n] });
            const double lowLeft = low[0], lowRight = low[1];
            // Subtracts a cubic of the low band from the full signal, so the lows are compressed
            // and gain odd harmonics while the rest passes. The drive runs from 0.015 at position
            // 0 to 0.05 at position 1; there, a low-band sample of 0.5 takes off 0.00625.
            l[n] -= drive * lowLeft * lowLeft * lowLeft;
            r[n] -= drive * lowRight * lowRight * lowRight;

            const double energy = 0.5 * (lowLeft * lowLeft + lowRight * lowRight);
            level = follower.step (level, energy);
        }
        tape.lowBand = lowBand;
        tapeLevel = level;
        start += count;
    }
    // Filters the samples since the last redesign, or the whole block if there was none. Without
    // it the tail would leave with the drive but no adaptive EQ.
    processBiquadWavefront (adaptive, left + designedFrom, right + designedFrom, numSamples - designedFrom, wide);
}

// Reads both sines before advancing them, so the first sample after a reset has zero modulation
// and takes the whole-sample path in delayAndAddNoise.
double CharacterBlock::runCassetteWow() noexcept
{
    const double modulation = cassetteWowDepth * std::sin (wowPhase) + cassetteFlutterDepth * std::sin (flutterPhase);
    advancePhase (wowPhase, wowIncrement);
    advancePhase (flutterPhase, flutterIncrement);
    return modulation;
}

// Leaves magnitudes up to 0.7 untouched and bends the rest towards 1.0. The tanh has unit slope at
// zero, so the curve joins without a corner; an input of 1.0 becomes 0.7 + 0.3 * tanh (1) = 0.928,
// and the sign is put back at the end.
void CharacterBlock::clipSampler (double& y) noexcept
{
    const double magnitude = std::abs (y);
    if (magnitude > samplerClipStart)
        y = std::copysign (samplerClipStart + samplerClipRange * fastTanh ((magnitude - samplerClipStart) / samplerClipRange), y);
}

double CharacterBlock::runVinylLevel (double& left, double& right) noexcept
{
    // 6 dB soft knee centred 21 dB below full scale, 2.5:1 above it, at most 6 dB.
    vinylLevel += (0.5 * (left * left + right * right) - vinylLevel) * vinylLevelCoefficient;
    const double over = powerToDbAbove (vinylLevel, 1e-12) - vinylReferenceDb;
    double cut = 0.0;
    // The three pieces join without a step: the quadratic is 0 at -3 dB, 0.45 at the reference and
    // 0.6 * 36 / 12 = 1.8 at +3 dB, which equals 0.6 * 3. A level of -15 dB is 6 dB over and gets
    // 3.6 dB of cut, a gain of 0.66.
    if (over >= 3.0)
        cut = 0.6 * over;
    else if (over > -3.0)
        cut = 0.6 * (over + 3.0) * (over + 3.0) / 12.0;
    cut = std::min (cut, vinylMaximumCutDb);
    const double target = dbToGain (-cut);
    // A target below the current gain means more cut and uses the fast 8 ms attack; recovery uses
    // the 300 ms release. This smoothing comes on top of the 5 ms level smoothing.
    vinylGain += (target - vinylGain) * (target < vinylGain ? vinylAttack : vinylRelease);
    left *= vinylGain;
    right *= vinylGain;

    const double modulation = vinylWowDepth * std::sin (wowPhase);
    advancePhase (wowPhase, vinylWowIncrement);
    return modulation;
}

// Expects cassette, sampler or vinyl; whatever is not one of the first two is treated as vinyl.
// The stereo image depends on how the two draws are used: separate for cassette, one mono mix for
// the sampler, and a right channel that shares half of the left for vinyl. Reordering the draws
// changes the noise sequence.
void CharacterBlock::addNoise (double& left, double& right) noexcept
{
    const double a = nextNoise();
    const double b = nextNoise();

    if (mode == characterCassette)
    {
        double hissLeft = a, hissRight = b;
        cassette.hissShelf.process (hissLeft, hissRight);
        cassette.hissLowPass.process (hissLeft, hissRight);
        left += 0.001 * hissLeft;
        right += 0.001 * hissRight;
    }
    else if (mode == characterSampler)
    {
        const double hiss = 0.0014 * sampler.noiseHighPass.process (sampler.noiseLowPass.process (0.5 * (a + b)));
        left += hiss;
        right += hiss;
    }
    else // vinyl
    {
        double hissLeft = a, hissRight = 0.5 * (a + b);
        vinyl.hissLowPass.process (hissLeft, hissRight);
        vinyl.hissHighPass.process (hissLeft, hissRight);

        double clickAmplitude = 0.0;
        // The draw is uniform over a width of 2, so it lands in the top 2 * clicksPerSecond / rate
        // with probability clicksPerSecond / rate: 2.5 clicks a second on average at any rate.
        if (nextNoise() > 1.0 - 2.0 * clicksPerSecond / rate)
        {
            const double d = nextNoise();
            const double e = nextNoise();
            // Both draws are mapped to [0, 1), so the amplitude runs from 0.004 to just under
            // 0.024. Their product favours small clicks; two middle draws give 0.009.
            clickAmplitude = 0.004 + 0.02 * ((d + 1.0) * 0.5) * ((e + 1.0) * 0.5);
        }
        // Adding to the decaying envelope, not replacing it, lets a click that arrives during
        // another one build on its tail.
        crackleEnvelope = crackleEnvelope * crackleDecay + clickAmplitude;
        const double crackle = nextNoise() * crackleEnvelope;

        double crackleLeft = crackle, crackleRight = 0.85 * crackle;
        vinyl.crackleResonance.process (crackleLeft, crackleRight);
        left += 0.0014 * hissLeft + crackleLeft;
        right += 0.0014 * hissRight + crackleRight;
    }
}

// Expects the newest sample to be at writeIndex already. A delay of 38.25 gives n = 38 and t =
// 0.25, and reads the samples 37 to 40 back; t = 0 returns the one at n exactly. The delay must be
// at least 1, so that n - 1 does not point ahead of the newest sample.
double CharacterBlock::readDelayed (const std::vector<double>& ring, double delaySamples) const noexcept
{
    const double whole = std::floor (delaySamples);
    const double t = delaySamples - whole;
    const int n = (int) whole;
    auto back = [&] (int steps)
    {
        int index = writeIndex - steps;
        // One addition wraps the index, because the reads reach back less than a full ring.
        if (index < 0)
            index += ringLength;
        return ring[(size_t) index];
    };
    const double sa = back (n - 1), sb = back (n), sc = back (n + 1), sd = back (n + 2);
    // Catmull-Rom cubic through the four neighbours.
    return sb + t * ((sc - sa) * 0.5
                     + t * ((sa - 2.5 * sb + 2.0 * sc - 0.5 * sd)
                            + t * ((sd - sa) * 0.5 + 1.5 * (sb - sc))));
}

void CharacterBlock::process (double& left, double& right) noexcept
{
    processBlock (&left, &right, 1);
}

ZEM_CLONED_FOR_AVX2 void CharacterBlock::processBlock (double* left, double* right, int numSamples) noexcept
{
    if (ringLength == 0)
        return;

    // The sections keep no state the rest reads: they run ahead over the block.
    runSections (left, right, numSamples);
    if (mode == characterTape)
        runTapeLevel (left, right, numSamples);

    if (mode == characterCassette || mode == characterVinyl)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            // This must finish before the delay call: for vinyl it also applies the compressor
            // gain to the samples that then enter the ring.
            const double modulation = mode == characterCassette ? runCassetteWow() : runVinylLevel (left[i], right[i]);
            delayAndAddNoise (left[i], right[i], modulation);
        }
        return;
    }

    // Unmodulated: the plain delay, then the sampler's noise, which the ring never hears. In
    // runs where neither index wraps; within one the reads may meet the writes, in order.
    double* const ringLeft = delayLeft.data();
    double* const ringRight = delayRight.data();
    int write = writeIndex;
    int read = write - baseDelay < 0 ? write - baseDelay + ringLength : write - baseDelay;
    for (int done = 0; done < numSamples;)
    {
        // With a base delay of 38 the ring holds 84. From write = 0 the read index starts at 46,
        // so the first run stops after 38 samples, where read wraps to 0.
        const int run = std::min ({ numSamples - done, ringLength - write, ringLength - read });
        for (int i = 0; i < run; ++i)
        {
            // The write has to precede the read for each sample. When a run is longer than the
            // base delay, later reads hit slots filled earlier in the same run: with write = 38
            // and read = 0, step 38 reads what step 0 wrote.
            ringLeft[write + i] = left[done + i];
            ringRight[write + i] = right[done + i];
            left[done + i] = ringLeft[read + i];
            right[done + i] = ringRight[read + i];
        }
        write = write + run == ringLength ? 0 : write + run;
        read = read + run == ringLength ? 0 : read + run;
        done += run;
    }
    writeIndex = write;
    if (noiseOn && mode == characterSampler)
        for (int i = 0; i < numSamples; ++i)
            addNoise (left[i], right[i]);
}

void CharacterBlock::delayAndAddNoise (double& left, double& right, double modulation) noexcept
{
    delayLeft[(size_t) writeIndex] = left;
    delayRight[(size_t) writeIndex] = right;

    // An exact zero needs no interpolation, so a single ring slot is read directly.
    if (modulation == 0.0)
    {
        int index = writeIndex - baseDelay;
        if (index < 0)
            index += ringLength;
        left = delayLeft[(size_t) index];
        right = delayRight[(size_t) index];
    }
    else
    {
        const double delay = baseDelay + modulation;
        left = readDelayed (delayLeft, delay);
        right = readDelayed (delayRight, delay);
    }

    // Advances after the reads, because readDelayed counts back from writeIndex as the slot of the
    // current sample.
    if (++writeIndex == ringLength)
        writeIndex = 0;

    if (noiseOn && (mode == characterCassette || mode == characterSampler || mode == characterVinyl))
        addNoise (left, right);
}
