#pragma once

#include "engine/Primitives.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

/** Runs a cascade of stereo stages over a block as a wavefront: in step s, stage k takes
    sample s - k, which stage k - 1 finished in step s - 1. The stages' recurrences then run
    side by side instead of one after another, and each stage still takes its samples in
    order, so the result is the sample-by-sample cascade's exactly. `stage (k, left, right)`
    runs stage k on one sample in place. */
template <typename Stage>
void processWavefront (int numStages, Stage&& stage, double* left, double* right, int numSamples) noexcept
{
    for (int step = 0; step < numSamples + numStages - 1; ++step)
    {
        const int first = std::max (0, step - numSamples + 1), last = std::min (numStages - 1, step);
        for (int k = first; k <= last; ++k)
            stage (k, left[step - k], right[step - k]);
    }
}

namespace wavefrontDetail
{
/** Every stage once in one step, each with its own constant index. */
template <typename Stage, int... k>
inline __attribute__ ((always_inline)) void everyStage (Stage& stage, double* left, double* right, int step,
                                                        std::integer_sequence<int, k...>) noexcept
{
    (stage (k, left[step - k], right[step - k]), ...);
}

/** One step t of pairedWavefront. On an edge step (the wavefront filling or draining) a section
    with no sample of the block keeps its state. */
template <bool edge, size_t numPairs>
inline __attribute__ ((always_inline, target ("avx2,fma"))) void pairedStep (StereoBiquadPair (&pairs)[numPairs],
                                                                         StereoBiquadPair::Quad (&y)[numPairs], double* left,
                                                                         double* right, int t, int numSamples, int last) noexcept
{
    using Quad = StereoBiquadPair::Quad;
    Quad x[numPairs];
    const bool inBlock = ! edge || t < numSamples;
    x[0] = Quad { inBlock ? left[t] : 0.0, inBlock ? right[t] : 0.0, y[0][0], y[0][1] };
    for (size_t p = 1; p < numPairs; ++p)
        x[p] = __builtin_shufflevector (y[p - 1], y[p], 2, 3, 4, 5);
    for (size_t p = 0; p < numPairs; ++p)
    {
        if constexpr (edge)
        {
            // Section k takes sample t - k, if the block has it.
            const int k = 2 * (int) p;
            const int64_t lowRuns = t - k >= 0 && t - k < numSamples ? -1 : 0;
            const int64_t highRuns = t - k - 1 >= 0 && t - k - 1 < numSamples ? -1 : 0;
            const lanes::QuadBits runs = { lowRuns, lowRuns, highRuns, highRuns };
            const Quad s1 = pairs[p].s1, s2 = pairs[p].s2;
            y[p] = pairs[p].process (x[p]);
            pairs[p].s1 = runs ? pairs[p].s1 : s1;
            pairs[p].s2 = runs ? pairs[p].s2 : s2;
        }
        else
        {
            y[p] = pairs[p].process (x[p]);
        }
    }
    if (! edge || t >= last)
    {
        const size_t p = (size_t) last / 2, lane = 2 * ((size_t) last % 2);
        left[t - last] = y[p][lane];
        right[t - last] = y[p][lane + 1];
    }
}

/** The whole wavefront with neighbouring sections paired in 256-bit registers (AVX2). Each
    step hands every section's output on to the next section by one lane shuffle, so only the
    cascade's input and output touch memory. */
template <int numSections>
__attribute__ ((target ("avx2,fma"))) void pairedWavefront (StereoBiquad* sections, double* left, double* right,
                                                        int numSamples) noexcept
{
    constexpr size_t count = (size_t) numSections;
    constexpr size_t numPairs = (count + 1) / 2;
    constexpr int last = numSections - 1;

    // An odd count's spare half runs a pass-through section whose output nothing reads.
    StereoBiquad spare;
    auto high = [&] (size_t p) -> StereoBiquad& { return 2 * p + 1 < count ? sections[2 * p + 1] : spare; };

    StereoBiquadPair pairs[numPairs];
    for (size_t p = 0; p < numPairs; ++p)
        pairs[p].load (sections[2 * p], high (p));
    StereoBiquadPair::Quad y[numPairs] {}; // each section's output of the step before

    // Steps [full, fullEnd) give every section a sample of the block; the others fill and drain.
    const int full = std::min (last, numSamples), fullEnd = std::max (full, numSamples);
    int t = 0;
    for (; t < full; ++t)
        pairedStep<true> (pairs, y, left, right, t, numSamples, last);
    for (; t < fullEnd; ++t)
        pairedStep<false> (pairs, y, left, right, t, numSamples, last);
    for (; t < numSamples + last; ++t)
        pairedStep<true> (pairs, y, left, right, t, numSamples, last);

    for (size_t p = 0; p < numPairs; ++p)
        pairs[p].storeStates (sections[2 * p], high (p));
}

/** The whole wavefront in the code for any x86-64: the filling and draining steps stage by
    stage, the steps in between with every stage's index a constant. */
template <int numSections>
void portableWavefront (StereoBiquad* sections, double* left, double* right, int numSamples) noexcept
{
    auto stage = [sections] (int k, double& l, double& r) { sections[k].process (l, r); };
    auto partialStep = [&] (int step)
    {
        for (int k = std::max (0, step - numSamples + 1); k <= std::min (numSections - 1, step); ++k)
            stage (k, left[step - k], right[step - k]);
    };

    int step = 0;
    for (; step < std::min (numSections - 1, numSamples + numSections - 1); ++step)
        partialStep (step);
    for (; step < numSamples; ++step)
        everyStage (stage, left, right, step, std::make_integer_sequence<int, numSections> {});
    for (; step < numSamples + numSections - 1; ++step)
        partialStep (step);
}
} // namespace wavefrontDetail

/** processWavefront over `numSections` stereo biquads. The sections run as copies in locals,
    their states written back after the block: stores to the samples cannot alias a local, so
    the states stay in registers across the steps. `wide` (AVX2 and FMA present) pairs
    neighbouring sections in one register, their multiply-adds fused (a rounding apart). */
template <int numSections>
void processBiquadWavefront (StereoBiquad* const* sections, double* left, double* right, int numSamples, bool wide) noexcept
{
    std::array<StereoBiquad, (size_t) numSections> local;
    for (int k = 0; k < numSections; ++k)
        local[(size_t) k] = *sections[k];

    // A lone section gains nothing from a register shared with a spare.
    if (wide && numSections > 1)
        wavefrontDetail::pairedWavefront<numSections> (local.data(), left, right, numSamples);
    else
        wavefrontDetail::portableWavefront<numSections> (local.data(), left, right, numSamples);

    for (int k = 0; k < numSections; ++k)
        *sections[k] = local[(size_t) k];
}

template <size_t numSections>
void processBiquadWavefront (StereoBiquad* const (&sections)[numSections], double* left, double* right, int numSamples,
                             bool wide) noexcept
{
    processBiquadWavefront<(int) numSections> (sections + 0, left, right, numSamples, wide);
}

namespace wavefrontDetail
{
using Cascade = void (*) (StereoBiquad* const*, double*, double*, int, bool) noexcept;

template <int... n>
constexpr std::array<Cascade, sizeof... (n)> cascadesOfLength (std::integer_sequence<int, n...>) noexcept
{
    return { &processBiquadWavefront<n + 1>... };
}
} // namespace wavefrontDetail

/** processBiquadWavefront for a count known only when running, from 1 to maxSections. */
template <int maxSections>
void processBiquadWavefront (int numSections, StereoBiquad* const* sections, double* left, double* right, int numSamples,
                             bool wide) noexcept
{
    static constexpr auto cascades = wavefrontDetail::cascadesOfLength (std::make_integer_sequence<int, maxSections> {});
    cascades[(size_t) numSections - 1] (sections, left, right, numSamples, wide);
}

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
