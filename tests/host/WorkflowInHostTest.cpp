// The whole workflow in a real host: JUCE's VST3 hosting drives the built bundle through the
// host's parameter interface alone, as a DAW's automation, a control surface or a generic
// editor would: record a real song, master, play, save, reopen in a new instance and export.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include "support/HostedBundle.h"
#include "support/MessagePump.h"
#include "support/SongExcerpt.h"
#include "support/TestPlayHead.h"
#include "support/TruePeakReference.h"

#include <cmath>
#include <cstdio>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName (100) == name)
            return p;
    return nullptr;
}

/** The host's transport stopped: a block of silence, which also delivers queued parameter changes. */
void idleBlock (juce::AudioPluginInstance& plugin, TestPlayHead& head)
{
    head.playing = false;
    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();
    juce::MidiBuffer midi;
    plugin.processBlock (block, midi);
}

/** Presses a momentary switch as a host does, and lets the host run a moment with its transport
    stopped, as a user would before playing. The plug-in carries the press out on its own thread
    and returns the switch to off through the processor's output parameter changes (which
    JUCE's host hands to the edit controller, not to its own copy of the value). */
void pressSwitch (juce::AudioPluginInstance& plugin, juce::AudioProcessorParameter& button, TestPlayHead& head)
{
    button.setValueNotifyingHost (1.0f);
    for (int i = 0; i < 25; ++i)
    {
        idleBlock (plugin, head);
        pumpMessages (20);
    }
}

/** The processor's own document inside the host's saved state (the VST3 component state). */
std::unique_ptr<juce::XmlElement> processorDocument (const juce::MemoryBlock& hostState)
{
    const auto host = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (host == nullptr || host->getChildByName ("IComponent") == nullptr)
        return {};
    juce::MemoryBlock component;
    if (! component.fromBase64Encoding (host->getChildByName ("IComponent")->getAllSubText()))
        return {};
    return juce::AudioProcessor::getXmlFromBinary (component.getData(), (int) component.getSize());
}

struct Levels
{
    double lufs, ebur128PeakDb, reconstructedPeakDb;
};

Levels measure (const juce::AudioBuffer<float>& audio)
{
    const auto* l = audio.getReadPointer (0);
    const auto* r = audio.getReadPointer (1);
    const auto n = (size_t) audio.getNumSamples();
    auto toDb = [] (double x) { return 20.0 * std::log10 (std::max (x, 1e-30)); };
    return { ebur128Integrated (l, r, n, rate), toDb (ebur128TruePeak (l, r, n, rate)), toDb (referenceTruePeak (l, r, n)) };
}
} // namespace

TEST (WorkflowInHost, RecordMasterPlaySaveReopenAndExportOnTarget)
{
    const auto file = song_excerpt::songFile ("frontiers.mp3");
    ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName() << " is missing: run scripts/install-deps.sh (asc-music)";
    const auto song = makeSongExcerpt (file, 30.0, 25.0, (int) rate);
    ASSERT_EQ (song.getNumSamples(), (int) (25.0 * rate));

    auto plugin = loadBundle (rate, blockSize);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (rate, blockSize);
    pumpMessages (200);
    auto* record = parameterNamed (*plugin, "REC / ANALYSE");
    auto* master = parameterNamed (*plugin, "MASTER");
    ASSERT_NE (record, nullptr);
    ASSERT_NE (master, nullptr);
    const double target = -14.0, ceiling = -1.0;   // the default goals

    // REC / ANALYSE, then the host plays the song through the plug-in.
    TestPlayHead head (rate);
    plugin->setPlayHead (&head);
    pressSwitch (*plugin, *record, head);
    head.playing = true;
    juce::MidiBuffer midi;
    for (int start = 0; start + blockSize <= song.getNumSamples(); start += blockSize)
    {
        juce::AudioBuffer<float> block (2, blockSize);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, song, ch, start, blockSize);
        head.samplePosition = start;
        plugin->processBlock (block, midi);
    }

    // MASTER; the master exists once the saved state holds a result.
    pressSwitch (*plugin, *master, head);
    std::unique_ptr<juce::XmlElement> document;
    for (int i = 0; i < 600; ++i)
    {
        juce::MemoryBlock state;
        plugin->getStateInformation (state);
        document = processorDocument (state);
        ASSERT_NE (document, nullptr);
        if (document->getChildByName ("RESULT") != nullptr)
            break;
        idleBlock (*plugin, head);
        pumpMessages (200);
    }
    ASSERT_NE (document->getChildByName ("RESULT"), nullptr) << "no master after two minutes";
    EXPECT_NEAR (document->getChildByName ("RESULT")->getDoubleAttribute ("secs"), 25.0, 0.05)
        << "the recording must hold the whole song";
    plugin->setPlayHead (nullptr);

    // Play the master, then save the project.
    const auto played = measure (playThrough (*plugin, song, rate, blockSize));
    juce::MemoryBlock project;
    plugin->getStateInformation (project);
    document = processorDocument (project);
    ASSERT_NE (document, nullptr);
    EXPECT_EQ (document->getStringAttribute ("mode"), "master");
    for (auto* entry : document->getChildWithTagNameIterator ("PARAM"))
        if (entry->getStringAttribute ("id") == "record" || entry->getStringAttribute ("id") == "master")
            EXPECT_EQ (entry->getDoubleAttribute ("value", -1.0), 0.0) << "saved pressed";
    plugin->releaseResources();
    plugin.reset();

    // Reopen in a new instance and export (offline, as a DAW's exporter renders).
    auto reopened = loadBundle (rate, blockSize);
    ASSERT_NE (reopened, nullptr);
    reopened->setStateInformation (project.getData(), (int) project.getSize());
    reopened->setNonRealtime (true);
    reopened->prepareToPlay (rate, blockSize);
    pumpMessages (200);
    EXPECT_EQ (parameterNamed (*reopened, "REC / ANALYSE")->getValue(), 0.0f);
    EXPECT_EQ (parameterNamed (*reopened, "MASTER")->getValue(), 0.0f);
    const auto exported = measure (playThrough (*reopened, song, rate, blockSize));
    reopened->releaseResources();

    std::printf ("played %.3f LUFS, %.3f / %.3f dBTP; exported %.3f LUFS, %.3f / %.3f dBTP (libebur128 / reconstruction)\n",
                 played.lufs, played.ebur128PeakDb, played.reconstructedPeakDb, exported.lufs, exported.ebur128PeakDb,
                 exported.reconstructedPeakDb);
    for (const auto& [name, levels] : { std::pair { "played", played }, std::pair { "exported", exported } })
    {
        EXPECT_NEAR (levels.lufs, target, 0.03) << name;
        EXPECT_LE (levels.ebur128PeakDb, ceiling) << name;
        EXPECT_LE (levels.reconstructedPeakDb, ceiling) << name;
    }
}
