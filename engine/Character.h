#pragma once

#include "engine/Biquad.h"
#include "engine/OnePole.h"
#include "engine/Simd.h"

#include <cstdint>
#include <vector>

/** Level-dependent even-harmonic saturation followed by a 4 Hz DC blocker, at the internal
    rate. The second-order term grows with the RMS level from 0.018 to 0.0855 while the gain
    trims by up to 0.207 dB; the DC blocker removes the offset the square creates. */
struct SagStage
{
    Follower detector;        // rises in 25 ms, falls in 400 ms
    double level = 0.0;       // mean square of the stereo input
    DcBlocker dcBlocker[2];

    /** Coefficients for internalRateHz; clears the state. */
    void prepare (double internalRateHz) noexcept;
    void reset() noexcept;

    /** One internal-rate stereo sample in place. */
    void process (double& left, double& right) noexcept { processBlock (&left, &right, 1); }
    /** Internal-rate stereo samples in place. */
    void processBlock (double* left, double* right, int count) noexcept;
};

/** Character modes as carried by the cm control. */
enum CharacterMode : int
{
    characterOff = 0,
    characterTape = 1,
    characterCassette = 2,
    characterSampler = 3,
    characterVinyl = 4
};

/** Tape, cassette, sampler and vinyl emulations at the internal rate. Every mode, OFF
    included, delays by the base delay D (0.4 ms, even, at least 16 samples); the cassette
    and vinyl modes modulate that delay (wow and flutter) and read it with a Catmull-Rom
    cubic. Noise (cassette, sampler, vinyl) comes from a xorshift64 generator reseeded by
    reset, so two blocks reset together produce the same noise. */
class CharacterBlock
{
public:
    /** Designs every section for internalRateHz and sizes the delay rings for a base delay
        of baseDelaySamples (PreparationSizes::characterBaseDelay), then resets. Allocates. */
    void prepare (double internalRateHz, int baseDelaySamples);

    /** Clears every state, reseeds the noise, designs the tape EQ for position 0. */
    void reset() noexcept;

    /** Sets the mode (already clamped to 0..4); a different mode resets the block so it
        starts from clean filters, an empty delay and a fresh noise sequence. */
    void setMode (int newMode) noexcept;
    int getMode() const noexcept { return mode; }

    /** Noise is only ever added in the cassette, sampler and vinyl modes. */
    void setNoise (bool on) noexcept { noiseOn = on; }

    /** Base delay D in internal-rate samples. */
    int getBaseDelay() const noexcept { return baseDelay; }
    /** Length of each delay ring, 2 D + 8. */
    int getRingLength() const noexcept { return ringLength; }

    /** Runs the code for any x86-64 even where AVX2 is available; the two agree within a rounding. */
    void usePortableCode() noexcept { wide = false; }

    /** One internal-rate stereo sample in place. Before prepare it does nothing. */
    void process (double& left, double& right) noexcept;
    /** Internal-rate samples in place, as process would take them one by one. */
    void processBlock (double* left, double* right, int numSamples) noexcept;

    /** Smoothed tape level position 0..1 (for inspection). */
    double getTapePosition() const noexcept { return tapePosition; }
    /** Current tape adaptive section design, index 0..4 (for inspection). */
    const BiquadCoefficients& getTapeAdaptiveDesign (int index) const noexcept { return tape.adaptive[index].coefficients; }
    /** Current vinyl compressor gain, linear (for inspection). */
    double getVinylGain() const noexcept { return vinylGain; }

private:
    struct TapeSections
    {
        StereoDirectBiquad preEmphasis, lowBand; // each runs alone, sample by sample
        StereoBiquad deEmphasis, rumble, lowBump, topCut, tilt;
        StereoBiquad adaptive[5];
    };
    struct CassetteSections
    {
        StereoDirectBiquad preEmphasis; // runs alone, sample by sample
        StereoBiquad deEmphasis, rumble, lowBump, tilt, lowPass, topLowPass;
        StereoBiquad hissShelf, hissLowPass;
    };
    struct SamplerSections
    {
        StereoBiquad lowPass, topLowPass;
        BiquadSection noiseLowPass, noiseHighPass; // one mono noise feeds both channels
    };
    struct VinylSections
    {
        StereoBiquad rumble, lowBump, lowPass, topLowPass;
        StereoBiquad hissLowPass, hissHighPass, crackleResonance;
    };

    /** The mode's fixed sections and saturation over a block, ahead of the rest. */
    void runSections (double* left, double* right, int numSamples) noexcept;
    /** Tape's level-dependent drive and sections over a block after runSections: between two
        redesigns the sections run as a wavefront. The delay is not modulated. */
    void runTapeLevel (double* left, double* right, int numSamples) noexcept;
    /** The rest of the other modes for one sample after runSections; each returns the delay's
        modulation in samples. Cassette: wow and flutter. */
    double runCassetteWow() noexcept;
    /** Vinyl: the compressor and the wow. */
    double runVinylLevel (double& left, double& right) noexcept;
    static void clipSampler (double& sample) noexcept;
    void addNoise (double& left, double& right) noexcept;
    void designTapeAdaptive (double position) noexcept;
    double nextNoise() noexcept;
    double readDelayed (const std::vector<double>& ring, double delaySamples) const noexcept;
    /** The delay (modulated by `modulation` samples) and the noise, after a mode's sections. */
    void delayAndAddNoise (double& left, double& right, double modulation) noexcept;

    static constexpr std::uint64_t noiseSeed = 0x9e3779b97f4a7c15ull;
    // Room beyond the deepest modulated read (D + F + 2 back, F below D).
    static constexpr int ringSpare = 8;

    double rate = 96000.0;
    int mode = characterOff;
    bool noiseOn = false;
    bool wide = lanes::cpuHasAvx2Fma;
    int baseDelay = 0;

    std::vector<double> delayLeft, delayRight;
    int ringLength = 0;
    int writeIndex = 0;

    double wowPhase = 0.0, flutterPhase = 0.0;
    double wowIncrement = 0.0, flutterIncrement = 0.0, vinylWowIncrement = 0.0;
    double cassetteWowDepth = 0.0, cassetteFlutterDepth = 0.0, vinylWowDepth = 0.0; // samples

    TapeSections tape;
    CassetteSections cassette;
    SamplerSections sampler;
    VinylSections vinyl;

    double tapeLevel = 0.0;
    double tapePosition = 0.0;
    double tapeDesignedPosition = 0.0;  // position the adaptive sections were last designed for
    int tapeCounter = 0;
    Follower tapeFollower;

    double vinylLevel = 0.0;
    double vinylGain = 1.0;
    double vinylLevelCoefficient = 0.0, vinylAttack = 0.0, vinylRelease = 0.0;

    std::uint64_t rngState = noiseSeed;
    double crackleEnvelope = 0.0;
    double crackleDecay = 0.0;
};
