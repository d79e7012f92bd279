#pragma once

#include "engine/AutoSub.h"
#include "engine/Biquad.h"
#include "engine/Character.h"
#include "engine/EngineControls.h"
#include "engine/EngineTuning.h"
#include "engine/GlueCompressor.h"
#include "engine/InternalDynamics.h"
#include "engine/OutputStage.h"
#include "engine/Oversampler2x.h"
#include "engine/Simd.h"

#include <vector>

/** The tone curve's sections in the bank's order: a low shelf, a low-mid dip, a presence shelf and
    an air shelf. */
constexpr int toneSectionCount = 4;

/** Designs the tone curve for `controls` at rateHz: TONE scales every section, and the low,
    presence and air shelves are scaled by their shares besides. The low shelf's corner and Q
    come from `tuning`. */
void designToneSections (BiquadCoefficients sections[toneSectionCount], double rateHz, const EngineControls& controls,
                         const ApplyTuning& tuning) noexcept;

/** Meter values the engine collects between two reads by its owner. */
struct EngineMeterValues
{
    double loudnessRideMaxCutDb = 0.0;  // largest loudness-ride cut, dB >= 0
    double outputLimiterMinGain = 1.0;  // smallest gain of the active output limiter, linear
    double glueMinGain = 1.0;           // smallest glue gain, linear
    double autoSubMaxCutDb = 0.0;       // largest auto-sub band cut, dB >= 0
};

/** The mastering chain, configured entirely by one EngineControls record.

    Per base-rate sample: input gain, tone and auto-EQ bank, optional phase rotation, mid/side
    tone and width, auto-sub; then 2x upsampling, sag, character, glue and the internal-rate
    dynamics at twice the rate; downsampling, output gain and the output stage.

    Use from one thread: construct (48 kHz, default controls; inert until prepared), prepare,
    then any number of applyControls and process calls. prepare allocates; nothing else does,
    and every process call is noexcept. Blocks of fewer than one sample, and any block before
    the first prepare, are left untouched. */
class MasteringEngine
{
public:
    MasteringEngine();

    /** Sizes and designs everything for sampleRate (Hz) with the overrides in `tuning` (kept
        for every later applyControls), then applies the stored controls with snapped gains and
        resets. Allocates: call only while no block is being processed. */
    void prepare (double sampleRate, const EngineTuning& tuning = {});

    /** Maps controls onto the stages with the prepared overrides. States are kept, so
        a new record takes effect without interruption; only a change of character mode
        resets the character block. With snapGains the input and output gains jump to their
        new values, otherwise they glide with a 20 ms time constant (live path only). */
    void applyControls (const EngineControls& controls, bool snapGains) noexcept;

    /** Clears every state; the current gains jump to their targets. */
    void reset() noexcept;

    /** Runs the oversamplers, the cascades, the character and the true-peak estimator with the code
        for any x86-64 even where AVX2 is available. The samples agree within roundings (the AVX2
        code fuses multiply-adds); each path gives the same samples at any block length. */
    void usePortableCode() noexcept;

    /** The live chain in place on numSamples base-rate samples per channel: smoothed gains,
        every stage and the output stage. Delayed by getLatency() samples. */
    void processLiveBlock (float* left, float* right, int numSamples) noexcept;

    /** The offline core in place: input gain (unsmoothed) up to and including the 2x
        downsampler. No output gain and no output stage; apply getOutputGain() and then
        processOutputBlock to complete the chain. */
    void processBlock (float* left, float* right, int numSamples) noexcept;

    /** Only the front end in place: input gain (unsmoothed), tone and auto-EQ bank, phase
        rotation, mid/side and auto-sub. Later stages keep their state. */
    void processFront (float* left, float* right, int numSamples) noexcept;

    /** processBlock in two halves, for two engines with the same controls on two threads: the
        front end into double samples, so nothing is rounded between the halves, then the core
        from them. Together they give processBlock's samples exactly. */
    void processFront (const float* left, const float* right, double* frontLeft, double* frontRight, int numSamples) noexcept;
    void processCore (const double* frontLeft, const double* frontRight, float* left, float* right, int numSamples) noexcept;

    /** The output stage over base-rate stereo samples in place; the output gain must already
        be applied. */
    void processOutputBlock (double* left, double* right, int numSamples) noexcept;
    void processOutputSample (double& left, double& right) noexcept;

    /** Delay of the live chain in base-rate samples: the core oversampler, the character
        block's base delay, the internal limiter window (kept as a plain delay in the soft
        compressor mode, so the value never changes with the controls) and the output stage.
        211 at 48 kHz with no overrides. */
    int getLatency() const noexcept;

    /** Linear output gain 10^(outGain / 20) of the applied controls. */
    double getOutputGain() const noexcept { return outputGainTarget; }

    double getSampleRate() const noexcept { return sizes.baseRate; }
    const EngineControls& getControls() const noexcept { return controls; }
    const PreparationSizes& getPreparationSizes() const noexcept { return sizes; }

    /** The four meter values collected since the last call (see EngineMeterValues); resets
        them: cuts to 0, minimum gains to 1. Read once per block. */
    EngineMeterValues readMeterValues() noexcept;

    /** Smallest gain of the internal-rate limiters in use since the last read; resets it. */
    double readInternalLimiterMinGain() noexcept;

    /** Slots of the tone and auto-EQ bank that run, in order (for inspection and drawing). */
    int getActiveToneSlotCount() const noexcept { return activeSlotCount; }
    int getActiveToneSlot (int index) const noexcept { return activeSlots[index]; }
    const BiquadCoefficients& getToneSlotDesign (int slot) const noexcept { return toneBank[slot].coefficients; }

    double getCurrentInputGain() const noexcept { return inputGain; }
    double getCurrentOutputGain() const noexcept { return outputGain; }
    const CharacterBlock& getCharacter() const noexcept { return character; }
    const GlueCompressor& getGlue() const noexcept { return glue; }
    const InternalDynamics& getInternalDynamics() const noexcept { return dynamics; }
    const OutputStage& getOutputStage() const noexcept { return outputStage; }

    static constexpr int toneSlots = 16;

private:
    /** Front blocks are at most this long, so their samples fit on the stack. */
    static constexpr int frontBlockLength = 128;

    /** The front end over at most frontBlockLength samples in place, the input gain already
        applied: stage by stage, each stage taking the samples in order, which gives the
        per-sample chain's results exactly. */
    void processFrontBlock (double* left, double* right, int numSamples) noexcept;
    /** The core over at most frontBlockLength base-rate samples in place, stage by stage at the
        internal rate: the same results as sample by sample, with each stage's loop small
        enough that the processor overlaps consecutive samples' filter chains. */
    void processCoreBlock (double* left, double* right, int numSamples) noexcept;
    void processInternalDynamics (double& left, double& right) noexcept;
    void designToneBank (const ApplyTuning& tuning) noexcept;

    EngineControls controls;
    EngineTuning tuning;
    PreparationSizes sizes;
    bool prepared = false;

    double inputGainTarget = 1.0, inputGain = 1.0;
    double outputGainTarget = 1.0, outputGain = 1.0;
    double gainSmoothing = 0.0;

    StereoBiquad toneBank[toneSlots];
    bool wideSections = lanes::cpuHasAvx2Fma; // the tone bank's wavefronts in AVX2 registers
    int activeSlots[toneSlots] {};
    int activeSlotCount = 0;

    BiquadSection sideSections[3];
    StereoDirectBiquad phaseRotation;

    AutoSub autoSub;
    Oversampler2x oversampler;
    SagStage sag;
    CharacterBlock character;
    GlueCompressor glue;
    InternalDynamics dynamics;
    OutputStage outputStage;

    // Stands in for the limiter's look-ahead in the soft compressor mode so the chain's delay
    // never depends on the controls. Fed with the dynamics input while a limiter runs, so a
    // switch into the soft mode continues the timeline without a jump; after a switch back it
    // plays out for one window while the limiter's look-ahead refills (softDelayDrain).
    std::vector<double> softDelay[2];
    int softDelayIndex = 0;
    int softDelayDrain = 0;
};
