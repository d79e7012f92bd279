// libFuzzer target for the processor's own state restore.
//
// Every input goes to setStateInformation, as a host would hand over a project's blob, on top of
// the same baseline: a mastered project with a default result. The state it leaves is then saved
// and restored once more: a saved state must read back to the same document, whatever the input
// was. Then the processor plays one block of a hot test signal, as a host would right after
// opening the project, and its output must be finite and within the restored master's ceiling
// (or, when no master plays, within the input's peak).

#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockLength = 64;
/** Float rounding of a ceiling in dB to a linear gain. */
constexpr double ceilingTolerance = 1e-6;

// All live until the process ends; held here so the leak check sees them as reachable.
juce::ScopedJuceInitialiser_GUI* juceInitialiser = nullptr;
ZIDevevoVodidavad* processor = nullptr;
juce::MemoryBlock* baseline = nullptr;
juce::AudioBuffer<float>* block = nullptr;
juce::MidiBuffer* midi = nullptr;
bool baselineIntact = false;

/** A full-scale sine on the left and a full-scale square wave on the right, whose true peaks
    lie well above its samples; 64 samples repeat, so every block is the same. */
void fillTestSignal (juce::AudioBuffer<float>& buffer)
{
    for (int i = 0; i < blockLength; ++i)
    {
        const double phase = 2.0 * juce::MathConstants<double>::pi * 3.0 * i / blockLength;
        buffer.setSample (0, i, (float) std::sin (phase));
        buffer.setSample (1, i, std::sin (phase) >= 0.0 ? 1.0f : -1.0f);
    }
}
constexpr float testSignalPeak = 1.0f;

} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
    processor = new ZIDevevoVodidavad();
    processor->worker.clock = [] { return 0u; }; // a solve a restore requests never falls due
    processor->setRateAndBufferSizeDetails (sampleRate, blockLength);
    processor->prepareToPlay (sampleRate, blockLength);

    MasterResult result;
    result.valid = true;
    processor->worker.restoreResult (result, SolveGoals());
    processor->mode.store (Mastered);
    baseline = new juce::MemoryBlock();
    processor->getStateInformation (*baseline);

    block = new juce::AudioBuffer<float> (2, blockLength);
    midi = new juce::MidiBuffer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;

    // A restore that takes a blob replaces the parameters' tree; one that refuses it leaves the
    // baseline as it was, which needs neither restoring again nor the round trip below.
    if (! baselineIntact)
        processor->setStateInformation (baseline->getData(), (int) baseline->getSize());
    const auto baselineTree = processor->parameters.state;
    processor->setStateInformation (data, (int) size);
    baselineIntact = processor->parameters.state == baselineTree;

    if (! baselineIntact)
    {
        juce::MemoryBlock saved, again;
        processor->getStateInformation (saved);
        processor->setStateInformation (saved.getData(), (int) saved.getSize());
        processor->getStateInformation (again);

        if (! (saved == again))
        {
            std::fprintf (stderr, "A saved state did not read back to itself.\nfirst:  %.*s\nsecond: %.*s\n",
                          (int) saved.getSize() - 8, static_cast<const char*> (saved.getData()) + 8,
                          (int) again.getSize() - 8, static_cast<const char*> (again.getData()) + 8);
            std::abort();
        }
    }

    MasterResult result;
    SolveGoals goals;
    const bool mastered = processor->mode.load() == Mastered && processor->worker.resultToKeep (result, goals);
    const double limit = mastered ? std::pow (10.0, result.controls.ceil / 20.0) * (1.0 + ceilingTolerance)
                                  : (double) testSignalPeak;

    fillTestSignal (*block);
    processor->processBlock (*block, *midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockLength; ++i)
        {
            const float x = block->getSample (ch, i);
            if (! std::isfinite (x) || std::abs ((double) x) > limit)
            {
                // libFuzzer keeps the input that led here.
                std::fprintf (stderr, "Output %.9g at sample %d of channel %d breaks its bound %.9g (%s, ceiling %.6g dB).\n",
                              (double) x, i, ch, limit, mastered ? "mastered" : "not mastered", result.controls.ceil);
                std::abort();
            }
        }
    return 0;
}
