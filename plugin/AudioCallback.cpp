/*
 * Runs the plug-in's audio callback: input is cleaned, recorded or mastered in place, and
 * crossfaded with a delayed copy of itself. prepareToPlay sizes the delay to the engine's latency,
 * so dry sound, master and bypass leave equally late. processBlock first takes over new results
 * and pending reset requests, then works through short sub-blocks, and last feeds the spectrum,
 * the reference and the meters. Requests and readings pass through atomic values, and a request
 * flag is cleared as it is read.
 */
#include "plugin/PluginProcessor.h"

#include "engine/Levels.h"

#include <cmath>

namespace
{
constexpr float clipThreshold = 1.0f;
constexpr double crossfadeSeconds = 0.01;
constexpr float crossfadeSnap = 1e-4f;   // -80 dB
constexpr double louderPowerSeconds = 1.5;
constexpr double louderMarginDb = 3.0;
constexpr double louderHoldSeconds = 3.0;
constexpr double spectrumSmoothingSeconds = 1.2;
constexpr double spectrumBandQ = 1.41;
} // namespace

//==============================================================================
void ZIDevevoVodidavad::prepareToPlay (double newRate, int)
{
    // The developer overrides are read here, off the audio thread, and travel as one value.
    const auto tuning = EngineTuning::fromEnvironment();
    sampleRate = newRate;
    legacyOutputStage = tuning.legacyOutput;
    worker.prepare (newRate, tuning);
    reference.prepare (newRate);

    engine.prepare (sampleRate, tuning);
    if (worker.hasLiveResult())
        engine.applyControls (worker.liveControls(), true);

    latencySamples = engine.getLatency();
    if (latencySamples != getLatencySamples())
        setLatencySamples (latencySamples);

    // Reading latencySamples back takes at least one slot more than that: in a ring of exactly
    // that length the read would land on the sample just written and give no delay.
    const int delayLength = latencySamples + dryDelayExtraSamples;
    if (dryDelay.getNumChannels() != 2 || dryDelay.getNumSamples() != delayLength)
        dryDelay.setSize (2, delayLength);
    dryDelay.clear();
    dryDelaySilent = true;
    dryWriteIndex = 0;

    // One-pole step per sample: at 48 kHz the time constant is 480 samples, giving about 0.0021,
    // so 63 % of a change is done after 10 ms.
    crossfadeCoefficient = 1.0f - std::exp (-1.0f / (float) (crossfadeSeconds * sampleRate));
    outputMeter.init (sampleRate);
    truePeakMeter.prepare (sampleRate);
    truePeakHold = 0.0;
    designSpectrumFilters();
}

void ZIDevevoVodidavad::designSpectrumFilters()
{
    for (int k = 0; k < bandGridCount; ++k)
    {
        // The cap keeps a centre below half the sample rate; at 44.1 kHz anything above 19845 Hz
        // is moved down to it.
        const double f = std::min (bandGridCentresHz[k], 0.45 * sampleRate);
        designBandPass (spectrumFilters[k], sampleRate, f, spectrumBandQ);
        spectrumFilters[k].reset();
        spectrumPower[k] = 0.0;
    }
    meters.spectrumCounter.store (0);
}

//==============================================================================
void ZIDevevoVodidavad::resetMeters() noexcept
{
    outputMeter.reset();
    truePeakMeter.reset();
    truePeakHold = 0.0;
}

void ZIDevevoVodidavad::delayDryInput (const float* left, const float* right, float* delayedLeft,
                                       float* delayedRight, int n) noexcept
{
    const int length = dryDelay.getNumSamples();
    float* dl = dryDelay.getWritePointer (0);
    float* dr = dryDelay.getWritePointer (1);

    for (int i = 0; i < n; ++i)
    {
        dl[dryWriteIndex] = left[i];
        dr[dryWriteIndex] = right[i];
        // With a latency of 100 and a ring of 101, write position 3 gives -97 and wraps to 4, the
        // oldest sample, which the next step overwrites.
        int readIndex = dryWriteIndex - latencySamples;
        if (readIndex < 0)
            readIndex += length;
        delayedLeft[i] = dl[readIndex];
        delayedRight[i] = dr[readIndex];
        if (++dryWriteIndex == length)
            dryWriteIndex = 0;
    }
    dryDelaySilent = false;
}

void ZIDevevoVodidavad::meterOutput (const float* left, const float* right, int n) noexcept
{
    outputMeter.addSamples (left, right, n);
    truePeakHold = std::max (truePeakHold, truePeakMeter.processPeak (left, right, n));
}

void ZIDevevoVodidavad::runInputLouderDetector (const float* left, const float* right, int n) noexcept
{
    const double k = 1.0 - std::exp (-1.0 / (louderPowerSeconds * sampleRate));
    double largest = 0.0;

    for (int i = 0; i < n; ++i)
    {
        const double l = left[i], r = right[i];
        // Running mean of both channels' power; at 48 kHz k is about 0.000014, which gives the 1.5
        // s time constant.
        louderPower += ((l * l + r * r) * 0.5 - louderPower) * k;
        largest = std::max (largest, louderPower);
    }

    const float analysed = meters.analysedMaxShortTerm.load();
    // An analysed loudness of -150 or less counts as none. With -14 the input must exceed -11 dB,
    // and each such block restarts the hold, 144000 samples at 48 kHz, which otherwise runs down
    // by n.
    if (analysed > -150.0f && powerToDbAbove (largest, 1e-20) > (double) analysed + louderMarginDb)
        louderHold = (int) (louderHoldSeconds * sampleRate);
    else
        louderHold = std::max (0, louderHold - n);

    meters.inputLouder.store (louderHold > 0);
}

void ZIDevevoVodidavad::analyseSpectrum (const juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    const float* left = buffer.getReadPointer (0);
    const float* right = buffer.getReadPointer (1);
    // The step follows the block length, so smoothing takes the same time at any host setting: 512
    // samples at 48 kHz give about 0.0088.
    const double a = 1.0 - std::exp (-(double) n / (spectrumSmoothingSeconds * sampleRate));

    for (int k = 0; k < bandGridCount; ++k)
    {
        auto& filter = spectrumFilters[k];
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const double y = filter.process (((double) left[i] + (double) right[i]) * 0.5);
            sum += y * y;
        }
        spectrumPower[k] += (sum / n - spectrumPower[k]) * a;
        meters.spectrumBands[k].store ((float) spectrumPower[k]);
    }
    meters.spectrumCounter.fetch_add (1);
}

void ZIDevevoVodidavad::publishMeters (bool ready, bool clipped) noexcept
{
    meters.momentaryLufs.store ((float) outputMeter.momentary);
    meters.shortTermLufs.store ((float) outputMeter.shortTerm);
    meters.integratedLufs.store ((float) outputMeter.integrated());
    meters.truePeakDb.store ((float) amplitudeToDb (truePeakHold));

    if (ready)
    {
        const auto engineMeters = engine.readMeterValues();
        engine.readInternalLimiterMinGain();
        meters.rideCutDb.store ((float) engineMeters.loudnessRideMaxCutDb);
        // Negated so a reduction reads positive: a lowest gain of 0.5 shows as about 6 dB.
        meters.limiterGrDb.store ((float) -amplitudeToDb (engineMeters.outputLimiterMinGain));
        meters.glueGrDb.store ((float) -amplitudeToDb (engineMeters.glueMinGain));
        meters.autoSubCutDb.store ((float) engineMeters.autoSubMaxCutDb);
    }
    else
    {
        meters.rideCutDb.store (0.0f);
        meters.limiterGrDb.store (0.0f);
        meters.glueGrDb.store (0.0f);
        meters.autoSubCutDb.store (0.0f);
    }

    meters.recordedSeconds.store ((float) capture.getRecordedSeconds());
    meters.captureFull.store (capture.isFull());
    if (clipped)
        meters.inputClipped.store (true);
}

//==============================================================================
void ZIDevevoVodidavad::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    // Before the first prepare there is nothing to process with: the input passes untouched.
    if (buffer.getNumChannels() < 2 || numSamples == 0 || dryDelay.getNumSamples() == 0)
        return;

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    // A NaN or infinity would lodge in the recursive states, such as louderPower, and spoil each
    // later value, so it is removed before anything reads the input.
    zeroNonFinite (left, numSamples);
    zeroNonFinite (right, numSamples);

    // While the recording waits for its reset to a new rate, the worker owns it.
    const bool captureWritable = worker.captureIsWritable();
    if (captureWritable)
        capture.performPendingRewind();
    if (louderResetRequested.exchange (false))
    {
        louderPower = 0.0;
        louderHold = 0;
    }

    // A first result starts from a cleared engine. The gain for the original is worked out with
    // the controls, and its target is read only afterwards, so both belong to the same result.
    worker.handOver ([this] (const MasterResult& result, bool firstResult) {
        if (firstResult)
            engine.reset();
        engine.applyControls (result.controls, firstResult);
        matchedOriginalGain = (float) dbToGain (OriginalMatch::of (result).gainDb);
    });
    const float originalGainTarget = originalLevelMatched.load() ? matchedOriginalGain : 1.0f;

    const bool offline = isNonRealtime();
    bool running = true;

    if (auto* head = getPlayHead())
    {
        if (auto position = head->getPosition())
        {
            if (auto seconds = position->getTimeInSeconds())
                meters.hostTimeSeconds.store ((float) *seconds);

            const bool playing = position->getIsPlaying();
            if (playing)
            {
                // Only the step from stopped to playing asks for the resets; both requests are
                // taken up further down in this same block.
                if (! wasPlaying)
                {
                    meterResetRequested.store (true);
                    engineResetRequested.store (true);
                }
                meters.transportRunning.store (true);
            }
            else
            {
                // A stopped transport pauses the meters and the spectrum but not the audio; an
                // offline render counts as running whatever the host reports.
                running = offline;
                meters.transportRunning.store (offline);
            }
            wasPlaying = playing;
        }
    }

    if (offline != lastNonRealtime)
    {
        lastNonRealtime = offline;
        engineResetRequested.store (true);
    }

    // Engine and dry delay are emptied together so neither side of the crossfade carries old
    // sound, and the mix jumps to its target instead of fading from the earlier state.
    if (engineResetRequested.exchange (false))
    {
        engine.reset();
        if (! dryDelaySilent)
            dryDelay.clear();
        dryDelaySilent = true;
        dryWriteIndex = 0;
        masterMix = (abOriginal.load() && ! offline) ? 0.0f : 1.0f;
        originalGain = originalGainTarget;
        resetMeters();
    }

    if (meterResetRequested.exchange (false))
        resetMeters();

    const int m = mode.load();
    // After REC the aborted solve reads the old take until its next chunk; the new take
    // waits for it. Read after the mode: the worker checks the mode after raising the flag.
    const bool recordable = captureWritable && ! worker.isSolving();
    const bool ready = m == Mastered && worker.hasLiveResult();
    // Dry and mastered sound must not share one integrated loudness or held peak, so the meters
    // restart at each switch.
    if (m != lastMode || ready != lastEngineReady)
        resetMeters();
    lastMode = m;
    lastEngineReady = ready;

    const float mixTarget = (abOriginal.load() && ! offline) ? 0.0f : 1.0f;
    const float c = crossfadeCoefficient;
    bool clipped = false;

    const bool metering = running && outputMetering.load();
    float delayedLeft[subBlockLength], delayedRight[subBlockLength];

    for (int start = 0; start < numSamples; start += subBlockLength)
    {
        const int n = std::min (subBlockLength, numSamples - start);
        float* l = left + start;
        float* r = right + start;

        if (m == Recording)
        {
            float peak = 0.0f;
            for (int i = 0; i < n; ++i)
                peak = std::max (peak, std::max (std::abs (l[i]), std::abs (r[i])));
            // The gate works on whole sub-blocks, so a quiet one takes no room in the take;
            // clipping is noted even when nothing can be written.
            if (peak > recordSilenceThreshold && recordable)
                capture.write (l, r, n);
            if (peak > clipThreshold)
                clipped = true;
        }
        else if (ready)
        {
            runInputLouderDetector (l, r, n);
        }

        // This has to come before the engine, which overwrites l and r, and it runs in every mode
        // so the delay already holds sound when mastering starts.
        delayDryInput (l, r, delayedLeft, delayedRight, n);

        if (ready)
        {
            engine.processLiveBlock (l, r, n);
            // Metered ahead of the crossfade, so the readings stay those of the master while the
            // original is heard.
            if (metering)
                meterOutput (l, r, n);

            for (int i = 0; i < n; ++i)
            {
                masterMix += (mixTarget - masterMix) * c;
                originalGain += (originalGainTarget - originalGain) * c;
                // With masterMix 0.25 and originalGain 0.8 the output is 0.25 of the master plus
                // 0.6 of the original.
                const float original = (1.0f - masterMix) * originalGain;
                l[i] = masterMix * l[i] + original * delayedLeft[i];
                r[i] = masterMix * r[i] + original * delayedRight[i];
            }
            // The one-pole stalls 1.4e-5 short of 1 in float, which would leave the original
            // at -97 dB under the master for good; the last step from there is inaudible.
            if (std::abs (mixTarget - masterMix) < crossfadeSnap)
                masterMix = mixTarget;
        }
        else
        {
            if (metering)
                meterOutput (delayedLeft, delayedRight, n);
            std::copy (delayedLeft, delayedLeft + n, l);
            std::copy (delayedRight, delayedRight + n, r);
            // The first ready block thus begins on the master, and fades from there if the
            // original is selected.
            masterMix = 1.0f;
        }
    }

    // Taken after the crossfade and before the reference is mixed in, so the bands show what the
    // plug-in itself puts out.
    if (meters.spectrumEnabled.load() && running)
        analyseSpectrum (buffer);

    const float resultLufs = meters.resultOutLufs.load();
    // A result loudness of -199 or less stands for no result yet; the reference is then matched to
    // the chosen target.
    const double referenceMatchLufs = resultLufs > -199.0f ? (double) resultLufs : (double) targetValue->load();
    reference.mix (buffer, c, offline, referenceMatchLufs, getPlayHead(), latencySamples, sampleRate);
    publishMeters (ready, clipped);
}

void ZIDevevoVodidavad::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Bypass stays time-aligned with the host's delay compensation; the
    // recording and the engine are left alone.
    juce::ScopedNoDenormals noDenormals;

    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 2 || numSamples == 0 || dryDelay.getNumSamples() == 0)
        return;

    float* left = buffer.getWritePointer (0);
    float* right = buffer.getWritePointer (1);
    zeroNonFinite (left, numSamples);
    zeroNonFinite (right, numSamples);

    float delayedLeft[subBlockLength], delayedRight[subBlockLength];
    for (int start = 0; start < numSamples; start += subBlockLength)
    {
        const int n = std::min (subBlockLength, numSamples - start);
        // The ring is the one processBlock uses, so switching bypass on or off continues the same
        // delayed stream.
        delayDryInput (left + start, right + start, delayedLeft, delayedRight, n);
        std::copy (delayedLeft, delayedLeft + n, left + start);
        std::copy (delayedRight, delayedRight + n, right + start);
    }
    for (int ch = 2; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, numSamples);
}
