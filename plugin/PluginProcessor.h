#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "analysis/LoudnessMeter.h"
#include "analysis/MasterResult.h"
#include "engine/BandGrid.h"
#include "engine/Biquad.h"
#include "engine/MasteringEngine.h"
#include "engine/TruePeakInterpolator.h"
#include "plugin/EditorState.h"
#include "plugin/OriginalMatch.h"
#include "plugin/ParameterIds.h"
#include "plugin/PublishedMeters.h"
#include "plugin/ReferencePlayer.h"
#include "plugin/SolveWorker.h"
#include "plugin/WishPoster.h"

#include <atomic>
#include <cstdint>
#include <functional>

/** The automatic mastering processor: records the song, has the worker solve
    a master for it, and plays that master live. */
class ZIDevevoVodidavad : public juce::AudioProcessor,
                          public juce::AudioProcessorValueTreeState::Listener
{
public:
    ZIDevevoVodidavad();
    ~ZIDevevoVodidavad() override;

    /** While recording, a block whose peak is no higher than this (about -90.5 dBFS) is not
        recorded: silence before and between takes is left out of the song. */
    static constexpr float recordSilenceThreshold = 3e-5f;

    //==============================================================================
    const juce::String getName() const override { return "VE.VOZODUROZ"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void memoryWarningReceived() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    bool canAddBus (bool) const override { return false; }
    bool canRemoveBus (bool) const override { return false; }
    bool supportsDoublePrecisionProcessing() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }
    void reset() override { engineResetRequested.store (true); }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    void parameterChanged (const juce::String& parameterID, float newValue) override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();

    //==============================================================================
    // Transport transitions, called by the editor and the command-line tool.

    /** REC / ANALYSE: aborts any solve and starts a new recording. */
    void pressRecord();
    /** MASTER: starts the solve from Recording (with enough audio) or returns
        to the master from Idle. Returns false when it did nothing. */
    bool pressMaster();

    //==============================================================================
    // Reference song.

    /** Stops any running load and starts decoding and measuring `file` at the host rate. */
    void loadReference (const juce::File& file);
    /** Loads synchronously (for the command-line tool); true when the reference was loaded. */
    bool loadReferenceAndWait (const juce::File& file);
    /** EJECT: forgets the reference profile, its name and its audio. */
    void ejectReference();

    //==============================================================================
    /** Posts a wish on the wish poster's thread. */
    void sendWish (const juce::String& category, const juce::String& text, const juce::String& email);

    //==============================================================================
    /** Asks the worker for a solve `delayMs` from now. */
    void requestSolve (uint32_t delayMs) { worker.requestSolve (delayMs); }

    /** The default output stage sets the density from the target and the ceiling; only the
        legacy stage applies the density goal and its matching. Message thread. */
    bool densityFollowsTheGoal() const noexcept { return legacyOutputStage; }

    /** Offline delivery only (the command-line tool): the next solves start the output limiter
        `dB` below the ceiling (SolveGoals::limiterMarginDb). Never a parameter, never saved. */
    void setLimiterMargin (double dB) noexcept { limiterMarginDb.store (dB); }

    /** Without an editor (the command-line tool) nobody reads the output's loudness and true-peak
        meters: off, the audio thread skips them (they read unmeasured). On by default. */
    void setOutputMetering (bool shouldMeter) noexcept { outputMetering.store (shouldMeter); }

    /** How much of the master the output holds, 1 when A/B ORIGINAL is off and settled. */
    float masterMixLevel() const noexcept { return masterMix; }

    //==============================================================================
    // The parts, in the order they are made; the reference player, whose loader calls back
    // into the processor, is destroyed first and the worker next.
    juce::AudioProcessorValueTreeState parameters;
    PublishedMeters meters;
    EditorState editorState;
    WishPoster wish;
    std::atomic<int> mode { Idle };
    /** A/B ORIGINAL, and a request from the editor to restart the meters. */
    std::atomic<bool> abOriginal { false }, meterResetRequested { false };
    /** A/B ORIGINAL plays the recording at the master's loudness; off plays its raw level. */
    std::atomic<bool> originalLevelMatched { true };
    CaptureStore capture;
    SolveWorker worker { capture, mode, meters, [this] { return readGoals(); } };
    ReferencePlayer reference { [this] { referenceLoaded(); } };

    /** The goals a solve started now would work to, from the parameters and the reference. */
    SolveGoals readGoals() const;

private:
    void referenceLoaded();
    /** Worker: carries out the presses a host made through the transport's switches, and
        returns each switch to off. */
    void carryOutHostPresses();

    // A rise of a transport switch, noted on whichever thread the host set it (the audio
    // thread among them, where a press may neither lock nor allocate).
    std::atomic<bool> hostRecordPress { false }, hostMasterPress { false };

    static constexpr int subBlockLength = 512;
    static constexpr int dryDelayExtraSamples = 513;

    void resetMeters() noexcept;
    void designSpectrumFilters();
    void runInputLouderDetector (const float* left, const float* right, int n) noexcept;
    void analyseSpectrum (const juce::AudioBuffer<float>&) noexcept;
    void delayDryInput (const float* left, const float* right, float* delayedLeft, float* delayedRight, int n) noexcept;
    void meterOutput (const float* left, const float* right, int n) noexcept;
    void publishMeters (bool ready, bool clipped) noexcept;

    // Set at prepare, read by the audio thread and the reference loader.
    double sampleRate = 48000.0;
    bool legacyOutputStage = EngineTuning::fromEnvironment().legacyOutput;
    int latencySamples = 0;

    // Audio thread only.
    MasteringEngine engine;
    LoudnessMeter outputMeter;
    TruePeakInterpolator truePeakMeter;
    double truePeakHold = 0.0;
    juce::AudioBuffer<float> dryDelay;
    bool dryDelaySilent = true;
    int dryWriteIndex = 0;
    float masterMix = 0.0f;
    float originalGain = 1.0f, matchedOriginalGain = 1.0f;   // gain of the dry path under A/B ORIGINAL
    float crossfadeCoefficient = 1.0f;   // 10 ms one-pole at the prepared rate
    bool wasPlaying = false, lastNonRealtime = false, lastEngineReady = false;
    int lastMode = Idle;
    BiquadSection spectrumFilters[bandGridCount];
    double spectrumPower[bandGridCount] {};

    // The input-louder detector; the audio thread owns its state and resets it on request.
    double louderPower = 0.0;
    int louderHold = 0;
    std::atomic<bool> louderResetRequested { false };
    std::atomic<bool> engineResetRequested { false };

    std::atomic<double> limiterMarginDb { 0.0 };
    std::atomic<bool> outputMetering { true };

    // Looked up once: the audio thread reads the target without a string search.
    std::atomic<float>* targetValue = parameters.getRawParameterValue (parameterId::target);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZIDevevoVodidavad)
};
