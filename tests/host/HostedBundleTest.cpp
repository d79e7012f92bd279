// Loads the built VST3 bundle through JUCE's own VST3 hosting, as a DAW does.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include "support/HostedBundle.h"
#include "support/MessagePump.h"

TEST (HostedBundle, IdentityAsTheHostSeesIt)
{
    auto types = scanBundle();
    // Stops the test before types[0] is read from an empty list.
    ASSERT_EQ (types.size(), 1);
    const auto& d = *types[0];
    EXPECT_EQ (d.name, "VE.VOZODUROZ");
    EXPECT_EQ (d.manufacturerName, "Quillmere");
    EXPECT_EQ (d.category, "Fx|Mastering|Dynamics");
    EXPECT_EQ (d.version, "1.3.0");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.pluginFormatName, "VST3");
}

TEST (HostedBundle, ParametersInOrderWithTheirDefaultTexts)
{
    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);

    // The order is part of the check: the tests below reach parameters by index, such as 0 for
    // Target, 5 for Character Mode and 17 for Tone.
    const std::pair<const char*, const char*> expected[] = {
        { "Target", "-14.0 LUFS" },
        { "Ceiling", "-1.0 dBTP" },
        { "Density", "7.0 dB" },
        { "Character", "AI" },
        { "Sag", "Off" },
        { "Character Mode", "OFF" },
        { "Noise", "Off" },
        { "Glue", "Off" },
        { "Auto Sub", "On" },
        { "Reference Match", "Off" },
        { "Match", "70 %" },
        { "Match Balance", "On" },
        { "Match Density", "On" },
        { "Match Pump", "On" },
        { "Match Width", "On" },
        { "Match Phase", "Off" },
        { "Loudness Like Reference", "Off" },
        { "Tone", "100 %" },
        { "Auto EQ", "60 %" },
        { "Width", "100 %" },
        { "REC / ANALYSE", "Off" },
        { "MASTER", "Off" },
    };

    const auto& params = plugin->getParameters();
    // The 22 listed above plus Bypass, which comes last and is checked by name after the loop.
    ASSERT_EQ (params.size(), 23);
    for (int i = 0; i < 22; ++i)
    {
        EXPECT_EQ (params[i]->getName (100), juce::String (expected[i].first)) << i;
        EXPECT_EQ (params[i]->getCurrentValueAsText(), juce::String (expected[i].second)) << i;
    }
    // REC / ANALYSE and MASTER, the two switches at the end of the list.
    EXPECT_TRUE (params[20]->isAutomatable());
    EXPECT_TRUE (params[21]->isAutomatable());
    EXPECT_EQ (params[22]->getName (100), juce::String ("Bypass"));
}

TEST (HostedBundle, LayoutsTailAndLatency)
{
    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);

    using Set = juce::AudioChannelSet;
    // Builds a layout with one input bus and one output bus.
    auto layout = [] (Set in, Set out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (layout (Set::mono(), Set::mono())));
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (layout (Set::create5point1(), Set::create5point1())));
    // A stereo output is not enough; the input must be stereo as well.
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (layout (Set::mono(), Set::stereo())));
    EXPECT_TRUE (plugin->checkBusesLayoutSupported (layout (Set::stereo(), Set::stereo())));
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);

    plugin->prepareToPlay (48000.0, 512);
    // Lets messages posted during preparation be handled before the latency is read.
    pumpMessages (300);
    EXPECT_GT (plugin->getLatencySamples(), 0);
    plugin->releaseResources();
}

TEST (HostedBundle, OutputIsTheInputDelayedByTheReportedLatency)
{
    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000.0, 512);
    pumpMessages (300);
    const int latency = plugin->getLatencySamples();
    // With a latency of zero the check for leading silence below would test nothing.
    ASSERT_GT (latency, 0);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    std::vector<float> outLeft, outRight;
    // The fixed seed gives the same noise on every run. Noise does not repeat the way a steady
    // tone does, so a wrong delay cannot match by chance.
    juce::Random random (7);
    std::vector<float> inLeft, inRight;

    // Four blocks make 2048 frames, so the delayed signal also has to carry on correctly across
    // block borders. The latency must be below 2048 for the comparison to reach any delayed input.
    for (int block = 0; block < 4; ++block)
    {
        for (int i = 0; i < 512; ++i)
        {
            const float l = random.nextFloat() - 0.5f, r = random.nextFloat() - 0.5f;
            // Kept aside because processBlock works in place and overwrites the buffer with its
            // output.
            inLeft.push_back (l);
            inRight.push_back (r);
            buffer.setSample (0, i, l);
            buffer.setSample (1, i, r);
        }
        plugin->processBlock (buffer, midi);
        for (int i = 0; i < 512; ++i)
        {
            outLeft.push_back (buffer.getSample (0, i));
            outRight.push_back (buffer.getSample (1, i));
        }
    }

    for (int i = 0; i < latency; ++i)
        ASSERT_EQ (outLeft[(size_t) i], 0.0f);
    for (size_t i = (size_t) latency; i < outLeft.size(); ++i)
    {
        // Compared for exact equality, with no tolerance: at the default settings, with MASTER
        // off, the samples must pass through unchanged.
        ASSERT_EQ (outLeft[i], inLeft[i - (size_t) latency]) << i;
        ASSERT_EQ (outRight[i], inRight[i - (size_t) latency]) << i;
    }

    // A host reset touches no audio state until the next block, which then starts fresh.
    plugin->reset();
    // The buffer still holds the last output, so it has to be cleared to give a silent input.
    buffer.clear();
    plugin->processBlock (buffer, midi);
    // Without a fresh start, the last frames of noise still held in the delay would come out here.
    EXPECT_EQ (buffer.getMagnitude (0, 512), 0.0f);
    plugin->releaseResources();
}

TEST (HostedBundle, ParameterStateSurvivesIntoASecondInstance)
{
    auto first = loadBundle();
    // Never has its parameters set directly, so the values checked at the end must have come
    // through the state.
    auto second = loadBundle();
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);

    auto& params = first->getParameters();
    // setValueNotifyingHost takes a normalised value from 0 to 1, so the text is converted first.
    // The three values chosen differ from the defaults of -14.0 LUFS, OFF and 100 %; otherwise a
    // restore that did nothing would pass.
    params[0]->setValueNotifyingHost (params[0]->getValueForText ("-9.5"));
    params[5]->setValueNotifyingHost (params[5]->getValueForText ("VINYL"));
    params[17]->setValueNotifyingHost (params[17]->getValueForText ("120"));

    juce::MemoryBlock state;
    first->getStateInformation (state);
    second->setStateInformation (state.getData(), (int) state.getSize());
    pumpMessages (100);

    auto& restored = second->getParameters();
    EXPECT_EQ (restored[0]->getCurrentValueAsText(), juce::String ("-9.5 LUFS"));
    EXPECT_EQ (restored[5]->getCurrentValueAsText(), juce::String ("VINYL"));
    EXPECT_EQ (restored[17]->getCurrentValueAsText(), juce::String ("120 %"));
}

TEST (HostedBundle, AnOldProjectOpensWithItsGoalsAndTheSwitchesOff)
{
    // Saved before the transport's switches existed, at -9 LUFS with TAPE and glue.
    juce::MemoryBlock saved;
    ASSERT_TRUE (juce::File (ZEM_TEST_DATA_DIR).getChildFile ("old-machine-wars-9.state").loadFileAsData (saved));
    // JUCE's VST3 host keeps a plug-in's state as XML, with the component's own bytes as base64
    // text under IComponent. The file holds the bare bytes, so they are wrapped that way before
    // the hosted plug-in is given them.
    juce::XmlElement hostState ("VST3PluginState");
    hostState.createNewChildElement ("IComponent")->addTextElement (saved.toBase64Encoding());
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (hostState, blob);

    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);
    plugin->setStateInformation (blob.getData(), (int) blob.getSize());
    pumpMessages (100);

    // In the order of the parameter list. Target, Character Mode and Glue, at indexes 0, 5 and 7,
    // differ from the defaults, which shows that the file was really read. The last two are the
    // transport's switches, which the old state does not know and which must be off.
    const char* expected[] = { "-9.0 LUFS", "-1.0 dBTP", "7.0 dB", "AI", "Off", "TAPE", "Off", "On", "On", "Off", "70 %",
                               "On", "On", "On", "On", "Off", "Off", "100 %", "60 %", "100 %", "Off", "Off" };
    const auto& params = plugin->getParameters();
    ASSERT_EQ (params.size(), 23);
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ (params[i]->getCurrentValueAsText(), juce::String (expected[i])) << params[i]->getName (100);
}

TEST (HostedBundle, DestroyedRightAfterCreationReturnsQuickly)
{
    auto plugin = loadBundle();
    ASSERT_NE (plugin, nullptr);
    // Taken after loading, so the time covers destruction alone. Nothing is prepared or pumped in
    // between, so the plug-in is taken down while it may still be starting up.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    plugin.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 4500.0);
}
