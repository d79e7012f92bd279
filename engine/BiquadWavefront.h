#pragma once

#include "engine/Biquad.h"
#include "engine/Simd.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

/** Two StereoBiquads side by side in one 256-bit register, for code compiled for AVX2 and FMA:
    the low half runs one section's operations and the high half the other's, as
    StereoBiquad::process with its multiply-adds fused (a rounding apart from it). */
struct StereoBiquadPair
{
    using Quad = lanes::Quad;

    Quad b0, b1, b2, a1, a2, s1, s2;

    inline __attribute__ ((always_inline)) ZEM_AVX2_FMA void load (const StereoBiquad& low, const StereoBiquad& high) noexcept
    {
        b0 = join (low.b0, high.b0);
        b1 = join (low.b1, high.b1);
        b2 = join (low.b2, high.b2);
        a1 = join (low.a1, high.a1);
        a2 = join (low.a2, high.a2);
        s1 = join (low.s1, high.s1);
        s2 = join (low.s2, high.s2);
    }

    /** Writes the states back; the coefficients are the sections' own. */
    inline __attribute__ ((always_inline)) ZEM_AVX2_FMA void storeStates (StereoBiquad& low, StereoBiquad& high) const noexcept
    {
        low.s1 = lowHalf (s1);
        low.s2 = lowHalf (s2);
        high.s1 = highHalf (s1);
        high.s2 = highHalf (s2);
    }

    inline __attribute__ ((always_inline)) ZEM_AVX2_FMA Quad process (Quad x) noexcept
    {
        const Quad y = b0 * x + s1;
        s1 = (b1 * x + s2) - a1 * y;
        s2 = b2 * x - a2 * y;
        return y;
    }

    static inline __attribute__ ((always_inline)) ZEM_AVX2_FMA Quad join (lanes::Doubles low, lanes::Doubles high) noexcept
    {
        return __builtin_shufflevector (low, high, 0, 1, 2, 3);
    }
    static inline __attribute__ ((always_inline)) ZEM_AVX2_FMA lanes::Doubles lowHalf (Quad v) noexcept
    {
        return __builtin_shufflevector (v, v, 0, 1);
    }
    static inline __attribute__ ((always_inline)) ZEM_AVX2_FMA lanes::Doubles highHalf (Quad v) noexcept
    {
        return __builtin_shufflevector (v, v, 2, 3);
    }
};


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
inline __attribute__ ((always_inline)) ZEM_AVX2_FMA void pairedStep (StereoBiquadPair (&pairs)[numPairs],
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
ZEM_AVX2_FMA void pairedWavefront (StereoBiquad* sections, double* left, double* right, int numSamples) noexcept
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
