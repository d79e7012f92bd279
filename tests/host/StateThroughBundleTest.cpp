// A master solved in-process, saved, and restored into the built bundle through JUCE's
// VST3 hosting: the bundle must play the same master without solving again.
#include "plugin/PluginProcessor.h"

#include "support/HostedBundle.h"
#include "support/TestPlayHead.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

/** A few seconds of "song": a bass line, a chord and noise bursts with a beat. */
void fillSong (juce::AudioBuffer<float>& block, int64_t start, juce::Random& random)
{
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    for (int i = 0; i < block.getNumSamples(); ++i)
    {
        const double t = (double) (start + i) / rate;
        const double beat = std::fmod (t, 0.5);
        const double envelope = std::exp (-beat * 8.0);
        const double bass = 0.3 * envelope * std::sin (twoPi * 55.0 * t);
        const double chord = 0.08 * (std::sin (twoPi * 440.0 * t) + std::sin (twoPi * 554.4 * t) + std::sin (twoPi * 659.3 * t));
        const double hat = 0.1 * std::exp (-beat * 40.0) * (random.nextDouble() * 2.0 - 1.0);
        block.setSample (0, i, (float) (bass + chord + hat));
        block.setSample (1, i, (float) (bass + 0.8 * chord - hat));
    }
}

/** The processor's own blob as the VST3 host stores it: the component state, base64 encoded. */
juce::MemoryBlock asHostedState (const juce::MemoryBlock& processorState)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (processorState.toBase64Encoding());
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (state, blob);
    return blob;
}
} // namespace

TEST (StateThroughBundle, RestoredBundlePlaysTheSameMasterWithoutSolving)
{
    ZIDevevoVodidavad mastering;
    mastering.setRateAndBufferSizeDetails (rate, blockSize);
    mastering.prepareToPlay (rate, blockSize);

    juce::Random random (20240601);
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    mastering.pressRecord();
    for (int64_t start = 0; start < (int64_t) (8 * rate); start += blockSize)
    {
        fillSong (block, start, random);
        mastering.processBlock (block, midi);
    }
    ASSERT_TRUE (mastering.pressMaster());
    for (int i = 0; i < 600 && mastering.mode.load() != Mastered; ++i)
        juce::Thread::sleep (100);
    ASSERT_EQ (mastering.mode.load(), Mastered);
    juce::Thread::sleep (100);
    ASSERT_FALSE (mastering.worker.isSolveRequested());
    const float masteredLufs = mastering.meters.resultOutLufs.load();

    juce::MemoryBlock saved;
    mastering.getStateInformation (saved);

    // The same project reopened twice: in the bundle, and in-process as the reference.
    auto hosted = loadBundle (rate, blockSize);
    ASSERT_NE (hosted, nullptr);
    const auto hostedState = asHostedState (saved);
    hosted->setStateInformation (hostedState.getData(), (int) hostedState.getSize());
    hosted->setRateAndBufferSizeDetails (rate, blockSize);
    hosted->prepareToPlay (rate, blockSize);

    ZIDevevoVodidavad reopened;
    reopened.setStateInformation (saved.getData(), (int) saved.getSize());
    reopened.setRateAndBufferSizeDetails (rate, blockSize);
    reopened.prepareToPlay (rate, blockSize);
    mastering.prepareToPlay (rate, blockSize);

    // All start playing together, which resets every engine to the same state.
    TestPlayHead heads[3] { TestPlayHead (rate), TestPlayHead (rate), TestPlayHead (rate) };
    juce::AudioProcessor* players[3] = { &mastering, &reopened, hosted.get() };
    juce::Random songs[3] = { juce::Random (7), juce::Random (7), juce::Random (7) };
    juce::AudioBuffer<float> outputs[3];
    for (int k = 0; k < 3; ++k)
    {
        players[k]->setPlayHead (&heads[k]);
        outputs[k].setSize (2, blockSize);
    }

    float maxLevel = 0.0f, reopenedDifference = 0.0f, originalDifference = 0.0f;
    for (int64_t start = 0; start < (int64_t) (4 * rate); start += blockSize)
    {
        if (start == (int64_t) (2 * rate))
            juce::Thread::sleep (400); // time for a solve to fall due, were one requested

        for (int k = 0; k < 3; ++k)
        {
            fillSong (outputs[k], start, songs[k]);
            heads[k].samplePosition = start;
            players[k]->processBlock (outputs[k], midi);
        }
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
            {
                const float bundle = outputs[2].getSample (ch, i);
                maxLevel = std::max (maxLevel, std::abs (bundle));
                reopenedDifference = std::max (reopenedDifference, std::abs (outputs[1].getSample (ch, i) - bundle));
                originalDifference = std::max (originalDifference, std::abs (outputs[0].getSample (ch, i) - bundle));
            }
    }
    for (auto* player : players)
        player->setPlayHead (nullptr);
    hosted->releaseResources();

    EXPECT_GT (maxLevel, 0.05f);                 // the master is audible ...
    EXPECT_LE (reopenedDifference, 1e-6f);       // ... the bundle plays the saved master exactly ...
    EXPECT_LE (originalDifference, 1e-4f);       // ... which differs from the live one only by the saved rounding
    EXPECT_EQ (reopened.mode.load(), Mastered);
    EXPECT_FALSE (reopened.worker.isSolveRequested());
    EXPECT_EQ (mastering.meters.resultOutLufs.load(), masteredLufs);
    EXPECT_EQ (mastering.mode.load(), Mastered);
}
