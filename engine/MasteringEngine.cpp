/*
 * Runs stereo audio through a mastering chain in three parts: a front at the base rate (tone bank,
 * phase rotation, side equaliser and width, sub stage), a core at twice that rate (sag, character,
 * glue, dynamics), and an output stage. prepare sizes everything, applies the stored controls and
 * resets; until then the processing calls leave their buffers alone. processLiveBlock runs the
 * whole chain with gliding gains, while the other entry points run single parts with the input
 * gain already at its target, sharing the same filter and delay states. applyControls redesigns
 * filters and passes settings on without a general reset, so it can be used between blocks.
 */
#include "engine/MasteringEngine.h"

#include "engine/AutoEq.h"
#include "engine/BiquadWavefront.h"
#include "engine/Levels.h"
#include "engine/Simd.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
    constexpr double defaultSampleRate = 48000.0;
    constexpr double gainGlideSeconds = 0.02;

    // Tone and auto-EQ bank layout.
    constexpr int rumbleSlotFirst = 0;          // two high passes, ZEM_HP
    // Slot order is also processing order, so the high passes run ahead of the tone and auto-EQ
    // sections.
    constexpr int toneSlotFirst = 2;            // four tone sections
    constexpr int autoEqSlotFirst = 6;          // the auto-EQ bands
    // Gains this small are inaudible; skipping them keeps a flat bank free.
    constexpr double minimumActiveEqDb = 1e-4;
    // Keeps design and evaluation frequencies below Nyquist, which is 0.5 of the rate.
    constexpr double highestBandFraction = 0.45;

    constexpr double rumbleHighPassHz = 25.92;   // fourth-order Butterworth as two sections
    constexpr double rumbleHighPassQ[2] = { 0.5412, 1.3066 };

    // The sub-sonic stop: the bank's response may rise at most this much anywhere from
    // subStopLowestHz up to subStopHighestHz, checked every Hz.
    constexpr double subStopLiftDb = 0.4;
    constexpr double subStopLowestHz = 5.0, subStopHighestHz = 30.0;
    constexpr double subStopMaximumHz = 50.0;

    // The master is brought to its loudness after the bank: where the bank takes loudness away,
    // all it leaves alone, the sub-sonic band too, comes up by as much. Its loudness change is
    // estimated as the power mean of its response over these octaves, which carry about equal
    // K-weighted power in music.
    constexpr double loudnessOctavesHz[] = { 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0 };

    /** dB by which `sections` change a song's loudness, estimated. */
    double loudnessChangeDb (const BiquadCoefficients* sections, int count, double rateHz) noexcept
    {
        // Powers are averaged, not decibels, so a strongly lifted octave weighs more than an
        // equally deep cut takes away. A flat response yields 0 dB.
        double power = 0.0;
        // At low sample rates the top octave is moved down: at 16 kHz the 8000 Hz point is read at
        // 7200 Hz.
        for (const double hz : loudnessOctavesHz)
            power += dbToPower (cascadeResponseDb (sections, count, std::min (hz, highestBandFraction * rateHz), rateHz));
        return powerToDb (power / (double) std::size (loudnessOctavesHz));
    }

    /** The lowest corner of the rumble slots' fourth-order Butterworth high pass that keeps the
        response of `sections` plus the high pass within subStopLiftDb below 30 Hz, relative to
        the sections' loudness change where they lower the loudness; 0 when nothing there rises
        above that. A Butterworth of order 4 passes 1 / (1 + (fc / f)^8) of the power at f, so each
        frequency asks for fc = f (10^(excess / 10) - 1)^(1/8). */
    double subStopFrequency (const BiquadCoefficients* sections, int count, double rateHz) noexcept
    {
        // A bank that lowers the loudness by 2 dB tightens the limit from 0.4 to -1.6 dB; one that
        // raises it leaves the limit at 0.4 dB.
        const double liftDb = subStopLiftDb + std::min (0.0, loudnessChangeDb (sections, count, rateHz));
        double corner = 0.0;
        for (double f = subStopLowestHz; f <= subStopHighestHz; f += 1.0)
        {
            const double excessDb = cascadeResponseDb (sections, count, f, rateHz) - liftDb;
            // The largest corner satisfies every checked frequency. An excess of 10 dB at 20 Hz
            // asks for 20 * 9^(1/8), about 26.3 Hz. The test for a positive excess also keeps the
            // value under the root from going negative.
            if (excessDb > 0.0)
                corner = std::max (corner, f * std::pow (std::pow (10.0, excessDb / 10.0) - 1.0, 0.125));
        }
        // The cap protects audible bass, at the price that an extreme lift is not fully held: at
        // 30 Hz it is reached from an excess of about 17.8 dB.
        return std::min (corner, subStopMaximumHz);
    }

    constexpr double phaseRotationHz = 180.0;
    constexpr double phaseRotationQ = 0.6;

    constexpr int characterModeCount = 5;

    void designIdentity (BiquadCoefficients& target) noexcept { target = BiquadCoefficients {}; }

    /** `count` samples into the chain's double precision, times `gain`. */
    void readScaled (const float* left, const float* right, double gain, double* l, double* r, int count) noexcept
    {
        for (int n = 0; n < count; ++n)
        {
            l[n] = left[n] * gain;
            r[n] = right[n] * gain;
        }
    }

    void writeRounded (const double* l, const double* r, float* left, float* right, int count) noexcept
    {
        for (int n = 0; n < count; ++n)
        {
            left[n] = (float) l[n];
            right[n] = (float) r[n];
        }
    }
}

// Gives the rate-dependent designs a usable rate of 48 kHz, and the core 96 kHz, before the first
// prepare.
MasteringEngine::MasteringEngine()
{
    sizes = PreparationSizes {};
    sizes.baseRate = defaultSampleRate;
    sizes.internalRate = 2.0 * defaultSampleRate;
}

//==============================================================================
void MasteringEngine::prepare (double sampleRate, const EngineTuning& newTuning)
{
    // The sizes derive from the tuning and every stage below is prepared from the sizes, so these
    // two assignments come first. The rings are resized here, so this does not belong on the audio
    // thread.
    tuning = newTuning;
    sizes = PreparationSizes::compute (sampleRate, tuning);
    const double fs = sizes.baseRate;
    const double r2 = sizes.internalRate;

    dynamics.prepare (r2, sizes.internalLimiterWindow, sizes.fullBandHold, sizes.lowBandHold,
                      sizes.highBandHold, sizes.crossoverHz, sizes.multiband);
    // The plain delay is as long as the limiters' look-ahead, with the same floor of 1, so that
    // the soft compressor's path lines up with the limiter's.
    for (auto& ring : softDelay)
        ring.assign ((size_t) std::max (1, sizes.internalLimiterWindow), 0.0);

    sag.prepare (r2);
    character.prepare (r2, sizes.characterBaseDelay);
    glue.prepare (r2);
    autoSub.prepare (fs);

    OutputStageLayout layout;
    layout.baseRateHz = fs;
    layout.legacy = sizes.legacyOutput;
    layout.smoothLimiterWindow = sizes.smoothLimiterWindow;
    layout.smoothLimiterPeakHold = sizes.smoothLimiterPeakHold;
    layout.smoothLimiterFastSeconds = sizes.smoothLimiterFastSeconds;
    layout.smoothLimiterMediumWeight = sizes.smoothLimiterMediumWeight;
    layout.legacyLimiterWindow = sizes.legacyLimiterWindow;
    layout.legacyLimiterHold = sizes.legacyLimiterHold;
    outputStage.prepare (layout);

    gainSmoothing = smoothingCoefficient (gainGlideSeconds, fs);
    prepared = true;

    // The stored controls are applied again because the filter coefficients depend on the sample
    // rate.
    applyControls (controls, true);
    // Comes after applyControls: it copies the gain targets computed there and clears a drain that
    // a mode change may have started.
    reset();
}

//==============================================================================
void designToneSections (BiquadCoefficients sections[toneSectionCount], double rateHz, const EngineControls& controls,
                         const ApplyTuning& tuning) noexcept
{
    // All four gains scale with tone, so a tone of 0 makes every section flat. With tone and its
    // partial amounts at 1 the sections get +4, -0.286, +1.727 and +1.537 dB.
    const double tone = controls.tone;
    designLowShelf (sections[0], rateHz, tuning.toneLowShelfHz, 4.0 * tone * controls.toneLow, tuning.toneLowShelfQ);
    designPeak (sections[1], rateHz, 303.45, -0.286 * tone, 0.873);
    designHighShelf (sections[2], rateHz, 981.38, 1.727 * tone * controls.tonePresence, 0.614);
    // The corner is capped for low rates: at 16 kHz it becomes 7200 Hz.
    designHighShelf (sections[3], rateHz, std::min (highestBandFraction * rateHz, 7948.87), 1.537 * tone * controls.toneAir, 0.57);
}

// Designs every slot first, then decides which ones run, and only then loads the coefficients into
// the filters. The order matters because the high pass in the first slots is derived from the
// finished designs of those behind it.
void MasteringEngine::designToneBank (const ApplyTuning& tuning) noexcept
{
    const double fs = sizes.baseRate;
    const double tone = controls.tone;

    BiquadCoefficients designs[toneSlots];
    bool active[toneSlots] {};

    designToneSections (designs + toneSlotFirst, fs, controls, tuning);
    const bool toneActive = ! (tone == 0.0); // a NaN tone counts as active
    for (int i = 0; i < toneSectionCount; ++i)
        active[toneSlotFirst + i] = toneActive;

    const double* eq = controls.autoEq;
    for (int band = 0; band < autoEqBandCount; ++band)
    {
        designAutoEqBand (designs[autoEqSlotFirst + band], band, fs, eq[band]);
        // A NaN gain fails this comparison, so its band stays out of the cascade.
        active[autoEqSlotFirst + band] = std::abs (eq[band]) >= minimumActiveEqDb;
    }

    // The tone's low shelf and the auto EQ's low bands would lift everything down to DC, where
    // speakers play nothing and the lift only costs the limiter headroom: the high pass ahead of
    // them stops it below 30 Hz. Inactive slots hold identities, so the whole bank can be read.
    double highPassHz = tuning.rumbleHighPass ? rumbleHighPassHz : 0.0;
    // The higher of the two corners wins, so the stop can raise the fixed rumble filter but never
    // lower it. The rumble slots themselves are not part of the response that is examined.
    if (controls.subStop)
        highPassHz = std::max (highPassHz, subStopFrequency (designs + toneSlotFirst, toneSlots - toneSlotFirst, fs));
    for (int i = 0; i < 2; ++i)
    {
        // While the high pass is off, the slots are still designed at the fixed corner, so no
        // filter is ever designed at 0 Hz; the active flag keeps them out of the signal.
        designHighPass (designs[rumbleSlotFirst + i], fs, highPassHz > 0.0 ? highPassHz : rumbleHighPassHz, rumbleHighPassQ[i]);
        active[rumbleSlotFirst + i] = highPassHz > 0.0;
    }

    // Taken before activeSlots is rebuilt below; afterwards the previous selection is gone.
    bool wasActive[toneSlots] {};
    for (int i = 0; i < activeSlotCount; ++i)
        wasActive[activeSlots[i]] = true;

    activeSlotCount = 0;
    for (int slot = 0; slot < toneSlots; ++slot)
    {
        toneBank[slot].setCoefficients (designs[slot]);
        // A slot coming back would otherwise replay the state it froze with long ago.
        if (active[slot] && ! wasActive[slot])
            toneBank[slot].reset();
        // Filled in ascending slot order, which processFrontBlock relies on for the order of the
        // cascade.
        if (active[slot])
            activeSlots[activeSlotCount++] = slot;
    }
}

// With snapGains the input and output gains jump to their targets; without it processLiveBlock
// glides there. The controls are stored first because designToneBank reads them from the member.
void MasteringEngine::applyControls (const EngineControls& newControls, bool snapGains) noexcept
{
    controls = newControls;
    const ApplyTuning& apply = tuning.apply;
    const double fs = sizes.baseRate;

    designToneBank (apply);

    // The three side sections run on every sample whatever the settings, so a switched-off high
    // pass is replaced by an identity and not skipped.
    if (apply.sideHighPass)
        designHighPass (sideSections[0], fs, 68.78, 0.649);
    else
        designIdentity (sideSections[0]);
    // The side follows tone only up to 1: with tone at 1.5 and tonePresence at 1, its peak stays
    // at 1.472 dB while the main bank's gains keep growing.
    const double sideTone = std::min (controls.tone, 1.0) * controls.tonePresence;
    designPeak (sideSections[1], fs, 1000.27, 1.472 * sideTone, 0.352);
    designHighShelf (sideSections[2], fs, 2306.8, 0.515 * sideTone, 0.7);

    InternalDynamicsSettings dynamicsSettings;
    dynamicsSettings.thresholdDb = controls.thr;
    dynamicsSettings.fastLimiter = controls.ai;
    dynamicsSettings.softCompressorRequested = apply.softCompressor;
    dynamicsSettings.softAttackMs = apply.softAttackMs;
    dynamicsSettings.softReleaseMs = apply.softReleaseMs;
    dynamicsSettings.softRatio = apply.softRatio;
    dynamicsSettings.softKneeDb = apply.softKneeDb;
    dynamicsSettings.lowBandOffsetDb = apply.lowBandOffsetDb;
    dynamicsSettings.lowBandReleaseMs = apply.lowBandReleaseMs;
    dynamicsSettings.highBandOffsetDb = apply.highBandOffsetDb;
    // Has to be read before applySettings, which may change the mode.
    const bool wasSoft = dynamics.isSoftCompressorActive();
    dynamics.applySettings (dynamicsSettings);
    // Leaving the soft mode starts a drain of one full ring, because the ring still holds
    // compressed audio that has not been played. Entering the soft mode, or returning to it during
    // a drain, cancels the countdown.
    if (dynamics.isSoftCompressorActive())
        softDelayDrain = 0;
    else if (wasSoft)
        softDelayDrain = (int) softDelay[0].size();

    OutputStageSettings outputSettings;
    outputSettings.ceilingDb = controls.ceil;
    outputSettings.limiterTrimDb = controls.limTrim;
    outputSettings.loudnessThresholdLufs = controls.lvl;
    // The clipper needs both ai and clip, and the tuning can veto it.
    outputSettings.clipRequested = controls.ai && controls.clip && ! apply.clipperDisabled;
    outputSettings.clipAboveCeilingDb = apply.clipAboveCeilingDb;
    outputSettings.clipKneeFraction = apply.clipKneeFraction;
    outputSettings.fullBandClip = apply.fullBandClip;
    outputStage.applySettings (outputSettings);

    // Values outside 0 to 4 are pulled to the nearest mode, so 7 selects mode 4.
    character.setMode (std::clamp ((int) controls.cm, 0, characterModeCount - 1));
    character.setNoise (controls.noise);

    glue.setAmount (controls.glue);

    autoSub.setBands (controls.asub, controls.subN, controls.subHz, controls.subThr);

    // The corner and Q are fixed, but the coefficients depend on the base rate, which prepare may
    // have changed.
    BiquadCoefficients allPass;
    designAllPass (allPass, fs, phaseRotationHz, phaseRotationQ);
    phaseRotation.setCoefficients (allPass);

    // processLiveBlock moves towards these targets; the other entry points that apply an input
    // gain use its target directly.
    inputGainTarget = dbToGain (controls.inGain);
    outputGainTarget = dbToGain (controls.outGain);
    if (snapGains)
    {
        inputGain = inputGainTarget;
        outputGain = outputGainTarget;
    }
}

// Clears the audio history but keeps the controls, coefficients and ring sizes. Both gains jump to
// their targets, so a new piece of audio does not start with a glide.
void MasteringEngine::reset() noexcept
{
    for (auto& section : toneBank)
        section.reset();
    for (auto& section : sideSections)
        section.reset();
    phaseRotation.reset();

    autoSub.reset();
    oversampler.reset();
    sag.reset();
    character.reset();
    glue.reset();
    dynamics.reset();
    outputStage.reset();
    for (auto& ring : softDelay)
        std::fill (ring.begin(), ring.end(), 0.0);
    softDelayIndex = 0;
    softDelayDrain = 0;

    inputGain = inputGainTarget;
    outputGain = outputGainTarget;
}

// Wavefronts shrink to at most four sections, and the stages with a choice of their own are told
// as well.
void MasteringEngine::usePortableCode() noexcept
{
    wideSections = false;
    oversampler.usePortableCode();
    character.usePortableCode();
    outputStage.usePortableCode();
}

//==============================================================================
ZEM_CLONED_FOR_AVX2 void MasteringEngine::processFrontBlock (double* left, double* right, int numSamples) noexcept
{
    // The tone bank's active sections as wavefronts of up to four (eight in AVX2 registers) of
    // about equal length, each one cascade on its own over the block: the same operations per
    // sample as one long wavefront, in fewer registers.
    StereoBiquad* active[toneSlots];
    for (int k = 0; k < activeSlotCount; ++k)
        active[k] = &toneBank[activeSlots[k]];
    constexpr int longestWide = 8, longestPortable = 4;
    const int longest = wideSections ? longestWide : longestPortable;
    // Rounds up twice to balance the groups: 10 active sections make two groups of 5 in the wide
    // form, and 4, 4 and 2 in the portable one. With no active section the length is 0 and the
    // loop does not run, so the zero step does no harm.
    const int groups = (activeSlotCount + longest - 1) / longest;
    const int groupLength = groups > 0 ? (activeSlotCount + groups - 1) / groups : 0;
    for (int first = 0; first < activeSlotCount; first += groupLength)
        processBiquadWavefront<longestWide> (std::min (groupLength, activeSlotCount - first), active + first, left, right,
                                              numSamples, wideSections);

    // The states and settings live in locals: stores through the sample pointers could alias them.
    StereoDirectBiquad rotation = phaseRotation;
    BiquadSection side0 = sideSections[0], side1 = sideSections[1], side2 = sideSections[2];
    // Read once, so one setting holds for the whole block.
    const bool rotates = controls.prot, subs = autoSub.isEnabled();
    const double width = controls.width;
    for (int n = 0; n < numSamples; ++n)
    {
        double& l = left[n];
        double& r = right[n];
        if (rotates)
        {
            const lanes::Doubles rotated = rotation.process (lanes::Doubles { l, r });
            l = rotated[0];
            r = rotated[1];
        }

        // Only the difference signal is filtered, so the mid stays as it is. With flat side
        // sections, (1, 0) splits into mid 0.5 and side 0.5: a width of 1 restores (1, 0), and a
        // width of 0 gives (0.5, 0.5), which is mono.
        const double side = side2.process (side1.process (side0.process (0.5 * (l - r))));
        const double mid = 0.5 * (l + r);
        l = mid + width * side;
        r = mid - width * side;

        // Runs after the width, so the sub stage hears the final stereo image of the front.
        if (subs)
            autoSub.process (l, r);
    }
    // The copies go back into the members; without this the next block would continue from stale
    // filter states.
    phaseRotation = rotation;
    sideSections[0] = side0;
    sideSections[1] = side1;
    sideSections[2] = side2;
}

// Handles one sample while the soft mode runs or its delay drains. The ring is accessed in every
// branch, so its index moves with each sample and stays valid across mode changes.
void MasteringEngine::processInternalDynamics (double& left, double& right) noexcept
{
    auto& ringLeft = softDelay[0];
    auto& ringRight = softDelay[1];
    const auto index = (size_t) softDelayIndex;
    if (dynamics.isSoftCompressorActive())
    {
        // The compressor adds no delay of its own, so its output waits in the ring: each swap
        // stores the newest sample and takes out the one from a full ring length ago.
        dynamics.process (left, right);
        std::swap (left, ringLeft[index]);
        std::swap (right, ringRight[index]);
    }
    else if (softDelayDrain > 0)
    {
        // The limiter's look-ahead still holds audio from before the soft mode: let it fill
        // with the present while the soft mode's last samples play out of the plain delay.
        double delayedLeft = left, delayedRight = right;
        // The dry input goes into the ring as the old output comes out. After one full pass the
        // ring holds only input again, and the limiter's look-ahead holds only audio from after
        // the switch.
        std::swap (delayedLeft, ringLeft[index]);
        std::swap (delayedRight, ringRight[index]);
        dynamics.process (left, right);
        left = delayedLeft;
        right = delayedRight;
        --softDelayDrain;
    }
    else
    {
        // Reached when the drain runs out partway through a block: the ring only records, and the
        // limiter's own delay supplies the output.
        ringLeft[index] = left;
        ringRight[index] = right;
        dynamics.process (left, right);
    }
    if (++softDelayIndex == (int) ringLeft.size())
        softDelayIndex = 0;
}

ZEM_CLONED_FOR_AVX2 void MasteringEngine::processCoreBlock (double* left, double* right, int numSamples) noexcept
{
    // Twice the base-rate length, for the doubled rate; numSamples must not exceed
    // frontBlockLength, which the callers ensure by splitting.
    double l[2 * frontBlockLength], r[2 * frontBlockLength];
    oversampler.upsample (left, right, l, r, numSamples);

    const int internalSamples = 2 * numSamples;
    if (controls.sag)
        sag.processBlock (l, r, internalSamples);
    // Called unconditionally, unlike sag and glue, because getLatency counts its base delay
    // whatever the controls are.
    character.processBlock (l, r, internalSamples);
    if (glue.isActive())
        glue.processBlock (l, r, internalSamples);
    // Per-sample work is needed only while the ring contributes to the output; otherwise the
    // faster block path below serves.
    if (dynamics.isSoftCompressorActive() || softDelayDrain > 0)
    {
        for (int i = 0; i < internalSamples; ++i)
            processInternalDynamics (l[i], r[i]);
    }
    else
    {
        // The plain delay hears the dynamics input, ready for a switch into the soft mode: copied
        // in runs up to the ring's end.
        const int ringLength = (int) softDelay[0].size();
        for (int done = 0; done < internalSamples;)
        {
            // With a ring of 96, the index at 90 and 64 samples to store, the runs are 6 and 58,
            // leaving the index at 58.
            const int run = std::min (internalSamples - done, ringLength - softDelayIndex);
            std::copy_n (l + done, run, softDelay[0].begin() + softDelayIndex);
            std::copy_n (r + done, run, softDelay[1].begin() + softDelayIndex);
            softDelayIndex = softDelayIndex + run == ringLength ? 0 : softDelayIndex + run;
            done += run;
        }
        // Works in place, so the ring has to copy its input first.
        dynamics.processBlock (l, r, internalSamples);
    }

    oversampler.downsample (l, r, left, right, numSamples);
}

void MasteringEngine::processOutputSample (double& left, double& right) noexcept
{
    processOutputBlock (&left, &right, 1);
}

// The output gain is not applied here; processLiveBlock is the path that multiplies it in.
void MasteringEngine::processOutputBlock (double* left, double* right, int numSamples) noexcept
{
    if (prepared && numSamples > 0)
        outputStage.processBlock (left, right, numSamples);
}

//==============================================================================
void MasteringEngine::processLiveBlock (float* left, float* right, int numSamples) noexcept
{
    if (numSamples < 1 || ! prepared)
        return;

    // Split so that each part fits the fixed-size stack buffers here and in processCoreBlock.
    for (int start = 0; start < numSamples; start += frontBlockLength)
    {
        const int count = std::min (frontBlockLength, numSamples - start);
        float* blockLeft = left + start;
        float* blockRight = right + start;
        double l[frontBlockLength], r[frontBlockLength], outputGains[frontBlockLength];
        auto glide = [this] (double gain, double target) { return gain + (target - gain) * gainSmoothing; };
        // Rest means that another step changes nothing, not that the target is reached: rounding
        // can stop a one-pole glide just short of its target, and an equality test against the
        // target would then never succeed.
        if (glide (inputGain, inputGainTarget) == inputGain && glide (outputGain, outputGainTarget) == outputGain)
        {
            // Both glides at rest (a step no longer moves either gain): the loop below would
            // give every sample these gains.
            readScaled (blockLeft, blockRight, inputGain, l, r, count);
            std::fill_n (outputGains, count, outputGain);
        }
        else
        {
            for (int n = 0; n < count; ++n)
            {
                inputGain = glide (inputGain, inputGainTarget);
                outputGain = glide (outputGain, outputGainTarget);
                l[n] = blockLeft[n] * inputGain;
                r[n] = blockRight[n] * inputGain;
                // Recorded per sample, because the output gain is applied only after the front and
                // the core have run.
                outputGains[n] = outputGain;
            }
        }

        processFrontBlock (l, r, count);
        processCoreBlock (l, r, count);

        // Applied ahead of the output stage, so its limiting acts on the signal with the gain
        // included.
        for (int n = 0; n < count; ++n)
        {
            l[n] *= outputGains[n];
            r[n] *= outputGains[n];
        }
        outputStage.processBlock (l, r, count);
        writeRounded (l, r, blockLeft, blockRight, count);
    }
}

// Front and core in one go, without the output gain and the output stage. The input gain is used
// at its target with no glide, so the result does not depend on an earlier fade.
void MasteringEngine::processBlock (float* left, float* right, int numSamples) noexcept
{
    if (numSamples < 1 || ! prepared)
        return;

    for (int start = 0; start < numSamples; start += frontBlockLength)
    {
        const int count = std::min (frontBlockLength, numSamples - start);
        double l[frontBlockLength], r[frontBlockLength];
        readScaled (left + start, right + start, inputGainTarget, l, r, count);
        processFrontBlock (l, r, count);
        processCoreBlock (l, r, count);
        writeRounded (l, r, left + start, right + start, count);
    }
}

// Keeps the front's result in double precision for processCore; the two calls in sequence do the
// work of processBlock. Both output arrays need room for numSamples values.
void MasteringEngine::processFront (const float* left, const float* right, double* frontLeft, double* frontRight,
                                    int numSamples) noexcept
{
    if (numSamples < 1 || ! prepared)
        return;

    for (int start = 0; start < numSamples; start += frontBlockLength)
    {
        const int count = std::min (frontBlockLength, numSamples - start);
        readScaled (left + start, right + start, inputGainTarget, frontLeft + start, frontRight + start, count);
        processFrontBlock (frontLeft + start, frontRight + start, count);
    }
}

void MasteringEngine::processCore (const double* frontLeft, const double* frontRight, float* left, float* right,
                                   int numSamples) noexcept
{
    if (numSamples < 1 || ! prepared)
        return;

    for (int start = 0; start < numSamples; start += frontBlockLength)
    {
        const int count = std::min (frontBlockLength, numSamples - start);
        double l[frontBlockLength], r[frontBlockLength];
        // Copied because the core works in place, which leaves the caller's front signal unchanged
        // for another use.
        std::copy (frontLeft + start, frontLeft + start + count, l);
        std::copy (frontRight + start, frontRight + start + count, r);
        processCoreBlock (l, r, count);
        writeRounded (l, r, left + start, right + start, count);
    }
}

// The in-place form rounds the front to float, unlike the overload above, which hands on full
// precision.
void MasteringEngine::processFront (float* left, float* right, int numSamples) noexcept
{
    if (numSamples < 1 || ! prepared)
        return;

    for (int start = 0; start < numSamples; start += frontBlockLength)
    {
        const int count = std::min (frontBlockLength, numSamples - start);
        double l[frontBlockLength], r[frontBlockLength];
        readScaled (left + start, right + start, inputGainTarget, l, r, count);
        processFrontBlock (l, r, count);
        writeRounded (l, r, left + start, right + start, count);
    }
}

//==============================================================================
int MasteringEngine::getLatency() const noexcept
{
    // In base-rate samples, so the two delays counted at the internal rate are halved: a window of
    // 96 adds 48. The window counts in the soft mode too, where the plain delay takes the place of
    // the look-ahead.
    return Oversampler2x::latencySamples
         + sizes.characterBaseDelay / 2
         + sizes.internalLimiterWindow / 2
         + outputStage.getLatencySamples();
}

// Reading also resets the meters, so each call covers the time since the previous one, and a
// second reader would take values away from the first.
EngineMeterValues MasteringEngine::readMeterValues() noexcept
{
    EngineMeterValues values;
    values.loudnessRideMaxCutDb = outputStage.getLoudnessRideMaxCutDb();
    values.outputLimiterMinGain = outputStage.getOutputLimiterMinGain();
    values.glueMinGain = glue.getMinGain();
    values.autoSubMaxCutDb = autoSub.getMaxCutDb();
    outputStage.resetMeterValues();
    glue.resetMinGain();
    autoSub.resetMaxCut();
    return values;
}

// The dynamics' reduction is read and reset on its own; readMeterValues does not touch it.
double MasteringEngine::readInternalLimiterMinGain() noexcept
{
    const double value = dynamics.getMinGain();
    dynamics.resetMinGains();
    return value;
}
