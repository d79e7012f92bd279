#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "analysis/LoudnessMeter.h"
#include "analysis/MasterResult.h"
#include "engine/MasteringEngine.h"
#include "engine/Primitives.h"
#include "analysis/CaptureStore.h"
#include "plugin/EditorState.h"
#include "plugin/ParameterIds.h"
#include "plugin/PublishedMeters.h"
#include "plugin/ReferencePlayer.h"
#include "plugin/WishPoster.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

/** Transport state of the processor. */
enum ProcessorMode : int
{
    Idle = 0,
    Recording = 1,
    Solving = 2,
    Mastered = 3
};

/** The automatic mastering processor: records the song, has the worker solve
    a master for it, and plays that master live. */
class ZIDevevoVodidavad : public juce::AudioProcessor,
                          public juce::AudioProcessorValueTreeState::Listener,
                          public juce::Thread
{
public:
    ZIDevevoVodidavad();
    ~ZIDevevoVodidavad() override;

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
    void requestSolve (uint32_t delayMs);

    /** Milliseconds on a 32-bit wrapping clock; tests may replace it. */
    std::function<uint32_t()> clock = [] { return juce::Time::getMillisecondCounter(); };

    //==============================================================================
    juce::AudioProcessorValueTreeState parameters;
    PublishedMeters meters;
    EditorState editorState;
    WishPoster wish;

    // 9.
    std::atomic<int> mode { Idle };

    // 10.
    std::atomic<bool> abOriginal { false }, meterResetRequested { false };

    // 11.
    CaptureStore capture;

    // 12.
    MasteringEngine engine;

    // 13.
    LoudnessMeter outputMeter;

    // 14.
    TruePeakInterpolator truePeakMeter;

    // 15.
    double sampleRate = 48000.0;
    /** The developer overrides, read off the audio thread when made and at every prepare (under
        captureLock); the engine keeps its own copy and the worker copies it for each solve. */
    EngineTuning engineTuning = EngineTuning::fromEnvironment();
    int latencySamples = 0;
    juce::AudioBuffer<float> dryDelay;
    bool dryDelaySilent = true;
    int dryWriteIndex = 0;
    float masterMix = 0.0f;
    float crossfadeCoefficient = 1.0f;   // 10 ms one-pole at the prepared rate

    // 16.
    std::mutex resultLock, captureLock;

    // 17.
    MasterResult liveResult, pendingResult;
    SolveGoals resultGoals;

    // 18. Worker hand-over flags
    std::atomic<bool> pendingReady { false }, engineReady { false }, solveRequested { false },
        abortSolve { false }, solving { false };
    /** Raised by REC and by a restore (after clearing solveRequested): a solve
        cycle that began under an older value publishes nothing. */
    std::atomic<uint32_t> resultEpoch { 0 };

    // 19. Input-louder detector
    double louderPower = 0.0;
    int louderHold = 0;
    std::atomic<bool> louderResetRequested { false }; // the audio thread owns the detector's state
    std::atomic<bool> captureResetDeferred { false };  // a rate change arrived while a solve read the store

    // 21.
    std::atomic<int64_t> solveDue { 0 };
    bool wasPlaying = false, lastNonRealtime = false;
    std::atomic<bool> engineResetRequested { false };
    int lastMode = Idle;
    bool lastEngineReady = false;
    double truePeakHold = 0.0;

    // 23.
    BiquadSection spectrumFilters[10];
    double spectrumPower[10] {};

    // Last, so it is destroyed first: its loader thread calls back into the processor.
    ReferencePlayer reference { [this] { referenceLoaded(); } };

private:
    void referenceLoaded();
    void run() override;
    void runSolveCycle (uint32_t epoch);
    void resetCaptureLocked();
    void performDeferredCaptureReset (bool solveCycleEnded);
    SolveGoals readGoals() const;
    bool storePending (const MasterResult&, const SolveGoals&, uint32_t epoch);

    static constexpr int subBlockLength = 512;
    static constexpr int dryDelayExtraSamples = 513;

    void resetMeters() noexcept;
    void designSpectrumFilters();
    void handOverPendingResult() noexcept;
    void runInputLouderDetector (const float* left, const float* right, int n) noexcept;
    void analyseSpectrum (const juce::AudioBuffer<float>&) noexcept;
    void delayDryInput (const float* left, const float* right, float* delayedLeft, float* delayedRight, int n) noexcept;
    void meterOutput (const float* left, const float* right, int n) noexcept;
    void publishMeters (bool ready, bool clipped) noexcept;

    // Looked up once: the audio thread reads the target without a string search.
    std::atomic<float>* targetValue = parameters.getRawParameterValue (parameterId::target);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZIDevevoVodidavad)
};
