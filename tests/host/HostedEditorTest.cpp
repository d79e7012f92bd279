// Opens and closes the bundle's editor inside JUCE's VST3 host, as a DAW does when the
// user shows and hides the plug-in window.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include "support/HostedBundle.h"
#include "support/MessagePump.h"

TEST (HostedEditor, OpensAndClosesTenTimesInARow)
{
    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->hasEditor());
    plugin->prepareToPlay (48000.0, 512);

    for (int round = 0; round < 10; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr) << "round " << round;
        editor->addToDesktop (juce::ComponentPeer::windowIsTemporary);
        editor->setVisible (true);
        pumpMessages (60);

        // The window opens at the plug-in's stored size, never below its lower limit.
        EXPECT_GE (editor->getWidth(), 476) << "round " << round;
        EXPECT_GE (editor->getHeight(), 303) << "round " << round;

        editor.reset();
        pumpMessages (20);
        EXPECT_EQ (plugin->getActiveEditor(), nullptr) << "round " << round;
    }

    // The instance still processes audio after its windows are gone.
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    juce::MidiBuffer midi;
    plugin->processBlock (block, midi);
    plugin->releaseResources();
}
