/*
 * Checks what a host sees of the processor (parameter texts, defaults, value steps, programs, bus
 * layouts) and when a parameter change asks the worker for a solve. The fixture swaps the worker's
 * clock for a counter that the tests move by hand, so due times compare exactly and nothing has to
 * wait. Most tests set a parameter as a host would, then read back the stored value or the
 * worker's request. The last one does without the fixture and times creation plus destruction.
 */
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
struct ShellFixture : ::testing::Test
{
    ZIDevevoVodidavad processor;
    uint32_t now = 1000;

    // The lambda reads now through this on every call, so a test that advances now moves the
    // worker's time with it.
    ShellFixture() { processor.worker.clock = [this] { return now; }; }

    juce::RangedAudioParameter& param (const char* id) { return *processor.parameters.getParameter (id); }

    void setValue (const char* id, float value)
    {
        auto& p = param (id);
        // The notifying setter takes a normalised 0 to 1 value, so the real one is converted
        // first.
        p.setValueNotifyingHost (p.convertTo0to1 (value));
    }
};
} // namespace

TEST_F (ShellFixture, DefaultTextsAsTheHostShowsThem)
{
    const std::pair<const char*, const char*> cases[] = {
        { "target", "-14.0 LUFS" }, { "ceiling", "-1.0 dBTP" }, { "density", "7.0 dB" },
        { "match", "70 %" },        { "autoeq", "60 %" },       { "tone", "100 %" },
        { "width", "100 %" },       { "character", "AI" },      { "charmode", "OFF" },
    };
    for (const auto& [id, text] : cases)
        EXPECT_EQ (param (id).getCurrentValueAsText(), juce::String (text)) << id;
}

TEST_F (ShellFixture, ChoiceAndBoolDefaults)
{
    const std::pair<const char*, float> cases[] = {
        { "character", 1.0f }, { "sag", 0.0f },     { "charmode", 0.0f },  { "noise", 0.0f },
        { "glue", 0.0f },      { "autosub", 1.0f }, { "refon", 0.0f },     { "ref_bal", 1.0f },
        { "ref_den", 1.0f },   { "ref_pump", 1.0f }, { "ref_wid", 1.0f },  { "ref_phase", 0.0f },
        { "ref_loud", 0.0f },
    };
    for (const auto& [id, value] : cases)
        EXPECT_EQ (processor.parameters.getRawParameterValue (id)->load(), value) << id;
}

TEST_F (ShellFixture, ValuesSnapToTheirInterval)
{
    // Steps of 0.1 and of 1 both occur, and a value halfway between two steps goes up: 150.5
    // becomes 151.
    const std::tuple<const char*, float, float> cases[] = {
        { "target", -13.96f, -14.0f }, { "ceiling", -0.94f, -0.9f }, { "density", 3.14f, 3.1f },
        { "match", 42.4f, 42.0f },     { "tone", 99.6f, 100.0f },    { "width", 150.5f, 151.0f },
    };
    for (const auto& [id, given, snapped] : cases)
    {
        setValue (id, given);
        EXPECT_NEAR (processor.parameters.getRawParameterValue (id)->load(), snapped, 1e-4) << id;
    }
}

TEST_F (ShellFixture, ParameterChangesRequestASolveOnlyWhileSolvingOrMastered)
{
    const std::pair<ProcessorMode, bool> cases[] = {
        { Idle, false }, { Recording, false }, { Solving, true }, { Mastered, true },
    };
    float target = -14.0f;
    for (const auto& [mode, requests] : cases)
    {
        // Drops the request left by the round before, which would otherwise satisfy or spoil this
        // round's check.
        processor.worker.cancelRequest();
        processor.mode = mode;
        // Every round needs a new value, from -13.5 up to -12.0, because setting an unchanged one
        // notifies no listener.
        target += 0.5f;
        setValue ("target", target);
        EXPECT_EQ (processor.worker.isSolveRequested(), requests) << mode;
        if (requests)
            EXPECT_EQ (processor.worker.dueTime(), (int64_t) now + 250);
    }
}

TEST_F (ShellFixture, ABurstOfChangesGivesOneDueTimeAfterTheLast)
{
    processor.mode = Mastered;
    for (int i = 0; i < 10; ++i)
    {
        setValue ("density", 4.0f + 0.1f * (float) i);
        EXPECT_TRUE (processor.worker.isSolveRequested());
        EXPECT_EQ (processor.worker.dueTime(), (int64_t) now + 250);
        now += 100;
    }
    // The last change came at 1900 and the loop then moved now on to 2000, so the due time stays
    // at 2150.
    EXPECT_EQ (processor.worker.dueTime(), (int64_t) now - 100 + 250);
}

TEST_F (ShellFixture, SteadyChangesPutTheSolveOffAtMostTwoSeconds)
{
    processor.mode = Mastered;
    const auto first = now;
    for (int i = 0; i < 19; ++i)   // the request never falls due meanwhile
    {
        setValue ("density", 4.0f + 0.1f * (float) (i % 10));
        // The cap counts from the first change at 1000: the change at 2700 still gives 2950, but
        // the one at 2800 gives 3000 instead of 3050.
        EXPECT_EQ (processor.worker.dueTime(), (int64_t) std::min (now + 250, first + 2000)) << i;
        now += 100;
    }
}

TEST_F (ShellFixture, DueTimeWrapsWithTheMillisecondCounter)
{
    now = 0xFFFFFFF0u;
    processor.mode = Mastered;
    setValue ("tone", 80.0f);
    // The sum has to wrap in 32 bits before it is widened: 0xFFFFFFF0 + 250 gives 234.
    EXPECT_EQ (processor.worker.dueTime(), (int64_t) (uint32_t) (0xFFFFFFF0u + 250u));
}

TEST_F (ShellFixture, IdentityProgramsAndLayouts)
{
    EXPECT_EQ (processor.getName(), juce::String ("VE.VOZODUROZ"));
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_TRUE (processor.getProgramName (0).isEmpty());
    processor.setCurrentProgram (3);
    processor.changeProgramName (0, "x");
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_TRUE (processor.getProgramName (0).isEmpty());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_TRUE (processor.hasEditor());

    using Set = juce::AudioChannelSet;
    auto layout = [] (Set in, Set out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };
    EXPECT_TRUE (processor.checkBusesLayoutSupported (layout (Set::stereo(), Set::stereo())));
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layout (Set::mono(), Set::mono())));
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layout (Set::mono(), Set::stereo())));
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layout (Set::create5point1(), Set::create5point1())));
    EXPECT_FALSE (processor.checkBusesLayoutSupported (layout (Set::disabled(), Set::stereo())));
}

TEST (ProcessorLifetime, DestroyedRightAfterCreationReturnsQuickly)
{
    const auto start = juce::Time::getMillisecondCounterHiRes();
    {
        // The inner scope runs the destructor before the time is read, so shutdown counts towards
        // the limit.
        ZIDevevoVodidavad processor;
    }
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, 4500.0);
}
