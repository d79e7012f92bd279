// REC / ANALYSE and MASTER as host parameters: momentary switches a host drives from any
// thread, the audio thread among them.
#include "plugin/PluginProcessor.h"

#include "support/AllocationCounter.h"
#include "support/TestPlayHead.h"
#include "support/TestSongs.h"

#include <gtest/gtest.h>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

struct SwitchFixture : ::testing::Test
{
    ZIDevevoVodidavad processor;
    TestPlayHead head { rate };
    juce::MidiBuffer midi;

    SwitchFixture()
    {
        processor.setRateAndBufferSizeDetails (rate, blockSize);
        processor.prepareToPlay (rate, blockSize);
        processor.setPlayHead (&head);
    }
    // Members are destroyed in reverse order, head before processor, so the pointer is cleared
    // here while both still exist.
    ~SwitchFixture() override { processor.setPlayHead (nullptr); }

    juce::RangedAudioParameter& param (const char* id) { return *processor.parameters.getParameter (id); }

    /** Sets a switch as a host's audio thread does, counting the allocations it makes there. */
    std::size_t press (const char* id)
    {
        // The counter covers the lookup of the parameter as well as the set, and is read before it
        // goes out of scope.
        AllocationCounter counter;
        param (id).setValueNotifyingHost (1.0f);
        return counter.allocations();
    }

    // The worker carries out a press on its own thread, so the outcome is polled every 10 ms: 5.0
    // seconds allows up to 500 sleeps. The last call of done() still counts a condition that came
    // true during the final sleep.
    template <typename Condition>
    bool waitFor (Condition done, double seconds = 5.0)
    {
        for (int i = 0; i < (int) (seconds * 100.0) && ! done(); ++i)
            juce::Thread::sleep (10);
        return done();
    }

    void play (const juce::AudioBuffer<float>& song)
    {
        // Only whole blocks are played and a shorter tail is left out: 6 s at 48 kHz is 288000
        // samples, so 562 blocks, or 287744 samples, go through, about 5.99 s.
        for (int start = 0; start + blockSize <= song.getNumSamples(); start += blockSize)
        {
            juce::AudioBuffer<float> block (2, blockSize);
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, song, ch, start, blockSize);
            head.samplePosition = start;
            processor.processBlock (block, midi);
        }
    }

    bool isOff (const char* id) { return param (id).getValue() < 0.5f; }
};
} // namespace

TEST_F (SwitchFixture, AppendedAfterTheGoalsWithClearNames)
{
    const auto& all = processor.getParameters();
    // An assert, since the next lines index up to 21. The count and the two fixed indices together
    // also catch a parameter inserted before the switches.
    ASSERT_EQ (all.size(), 22);
    EXPECT_EQ (dynamic_cast<juce::RangedAudioParameter*> (all[20])->paramID, "record");
    EXPECT_EQ (dynamic_cast<juce::RangedAudioParameter*> (all[21])->paramID, "master");
    EXPECT_EQ (all[20]->getName (100), "REC / ANALYSE");
    EXPECT_EQ (all[21]->getName (100), "MASTER");
    EXPECT_EQ (all[20]->getCurrentValueAsText(), "Off");
    EXPECT_TRUE (all[20]->isAutomatable());
}

TEST_F (SwitchFixture, RecordAndMasterFromTheHostWithoutAllocatingOnItsThread)
{
    EXPECT_EQ (press (parameterId::record), 0u);
    // Both conditions matter: the mode shows that the press was carried out, and the switch back
    // at off shows that it can be pressed again.
    ASSERT_TRUE (waitFor ([&] { return processor.mode.load() == Recording && isOff (parameterId::record); }));
    EXPECT_FALSE (processor.worker.isSolveRequested()) << "a switch is no goal";

    const auto song = makeTestMix (rate, 6.0, TestMix::dynamic);
    play (song);
    const float recorded = processor.meters.recordedSeconds.load();
    EXPECT_GT (recorded, 5.0f);

    // A rise sent again while recording (a host echoing its automation) keeps the take.
    press (parameterId::record);
    ASSERT_TRUE (waitFor ([&] { return isOff (parameterId::record); }));
    // The released switch shows that the press was taken. The 60 ms leaves a restarted take time
    // to show, and as no block is played meanwhile, the recorded seconds must match exactly.
    juce::Thread::sleep (60);
    EXPECT_EQ (processor.mode.load(), Recording);
    EXPECT_EQ (processor.meters.recordedSeconds.load(), recorded);

    EXPECT_EQ (press (parameterId::master), 0u);
    ASSERT_TRUE (waitFor ([&] { return processor.mode.load() == Mastered && ! processor.worker.isSolveRequested(); }, 120.0));
    EXPECT_TRUE (isOff (parameterId::master));
    const auto solves = processor.worker.finishedSolves();

    // In Mastered, neither switch's change re-solves the master.
    press (parameterId::master);
    ASSERT_TRUE (waitFor ([&] { return isOff (parameterId::master); }));
    EXPECT_FALSE (processor.worker.isSolveRequested());
    // Longer than the 250 ms after which a parameter change falls due, so a solve wrongly
    // requested by the switch would no longer be waiting for its time.
    juce::Thread::sleep (400);
    EXPECT_EQ (processor.worker.finishedSolves(), solves);
    EXPECT_EQ (processor.mode.load(), Mastered);

    // REC from Mastered starts a new take, as the button does.
    press (parameterId::record);
    ASSERT_TRUE (waitFor ([&] { return processor.mode.load() == Recording; }));
}

TEST_F (SwitchFixture, NeverSavedOrRestoredPressed)
{
    // A state that says both are pressed (hand-made, or from a faulty host) restores them off,
    // and presses nothing.
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
    ASSERT_NE (xml, nullptr);
    int entries = 0;
    for (auto* entry : xml->getChildWithTagNameIterator ("PARAM"))
        if (entry->getStringAttribute ("id") == parameterId::record || entry->getStringAttribute ("id") == parameterId::master)
        {
            // The default of -1 makes a missing attribute fail instead of passing as off.
            EXPECT_EQ (entry->getDoubleAttribute ("value", -1.0), 0.0);
            entry->setAttribute ("value", 1.0);
            ++entries;
        }
    // Without this count the loop could match nothing and still pass.
    EXPECT_EQ (entries, 2);
    // The state now also claims a master, though none was solved and saved with it; the reopened
    // processor must still come up in Idle.
    xml->setAttribute ("mode", "master");

    juce::MemoryBlock pressed;
    juce::AudioProcessor::copyXmlToBinary (*xml, pressed);
    ZIDevevoVodidavad reopened;
    reopened.setStateInformation (pressed.getData(), (int) pressed.getSize());
    juce::Thread::sleep (100);
    EXPECT_EQ (reopened.mode.load(), Idle);
    EXPECT_EQ (reopened.parameters.getParameter (parameterId::record)->getValue(), 0.0f);
    EXPECT_EQ (reopened.parameters.getParameter (parameterId::master)->getValue(), 0.0f);

    // Saved right after a host's press, before the worker returns the switch: written off.
    press (parameterId::record);
    juce::MemoryBlock whilePressed;
    processor.getStateInformation (whilePressed);
    const auto document = juce::AudioProcessor::getXmlFromBinary (whilePressed.getData(), (int) whilePressed.getSize());
    ASSERT_NE (document, nullptr);
    for (auto* entry : document->getChildWithTagNameIterator ("PARAM"))
        if (entry->getStringAttribute ("id") == parameterId::record)
            EXPECT_EQ (entry->getDoubleAttribute ("value", -1.0), 0.0);
}
