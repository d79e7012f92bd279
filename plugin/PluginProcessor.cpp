/*
 * Turns button presses, parameter changes and reference loads into mode changes and solve
 * requests. The atomic mode decides what an event may do: a goal change requests a solve while
 * Solving or Mastered, and MASTER needs a recording or an earlier result. Solves are left to the
 * worker, which fetches the goals through readGoals. Presses made by the host take a detour
 * through two flags, which the worker's tick picks up.
 */
#include "plugin/PluginProcessor.h"

#include "editor/PluginEditor.h"

ZIDevevoVodidavad::ZIDevevoVodidavad()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "ZEDEDIRU", createLayout())
{
    for (const auto* id : parameterId::all)
        parameters.addParameterListener (id, this);
    for (const auto* id : parameterId::transport)
        parameters.addParameterListener (id, this);

    // Set before start, because the worker's thread may call it from its first tick on.
    worker.everyTick = [this] { carryOutHostPresses(); };
    worker.start();
}

ZIDevevoVodidavad::~ZIDevevoVodidavad()
{
    // Stopped while the members are still alive, as its tick calls back into this object.
    worker.stop();
}

bool ZIDevevoVodidavad::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo()
        && layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo();
}

juce::AudioProcessorEditor* ZIDevevoVodidavad::createEditor()
{
    return new ZEDediruEditor (*this);
}

//==============================================================================
SolveGoals ZIDevevoVodidavad::readGoals() const
{
    // Raw values are in the parameter's own units, not 0..1. Switches and the two-item choice read
    // as 0 or 1, hence the test against 0.5.
    auto value = [this] (const char* id) { return parameters.getRawParameterValue (id)->load(); };
    auto on = [&value] (const char* id) { return value (id) > 0.5f; };

    SolveGoals g;
    g.target = value (parameterId::target);
    g.ceiling = value (parameterId::ceiling);
    g.density = value (parameterId::density);
    g.ai = on (parameterId::character);
    g.tone = value (parameterId::tone) / 100.0;
    g.autoEq = value (parameterId::autoEq) / 100.0;
    g.width = value (parameterId::width) / 100.0;
    g.sag = on (parameterId::sag);
    // The choice arrives as a float index; rounding keeps a value just below 2 from becoming 1.
    g.charMode = (int) std::lround (value (parameterId::charMode));
    g.noise = on (parameterId::noise);
    g.glue = on (parameterId::glue);
    g.autoSub = false;
    g.refOn = on (parameterId::refOn);
    g.match = value (parameterId::match) / 100.0;
    g.refBal = on (parameterId::refBal);
    g.refDen = on (parameterId::refDen);
    g.refPump = on (parameterId::refPump);
    g.refWid = on (parameterId::refWid);
    g.refPhase = on (parameterId::refPhase);
    g.refLoud = on (parameterId::refLoud);
    g.reference = reference.profile();
    g.limiterMarginDb = limiterMarginDb.load();
    return g;
}

void ZIDevevoVodidavad::parameterChanged (const juce::String& id, float value)
{
    // The transport's switches press a button; they are no goal, so they never re-solve.
    if (id == parameterId::record || id == parameterId::master)
    {
        // Only the rise is noted. The return to off arrives here as 0 and is dropped, so the
        // worker's own reset never presses the button again.
        if (value > 0.5f)
            (id == parameterId::record ? hostRecordPress : hostMasterPress).store (true);
        return;
    }

    const int m = mode.load();
    // In Idle and Recording nothing is requested: a solve started later reads the goals as they
    // are by then.
    if (m == Solving || m == Mastered)
        requestSolve (250);
}

void ZIDevevoVodidavad::pressRecord()
{
    // The running solve is dropped first and the mode is set last, so whoever sees Recording finds
    // the new take requested and the old figures cleared.
    worker.startNewTake();
    capture.requestNewRecording();
    meters.captureFull.store (false);
    meters.inputClipped.store (false);
    meters.inputLouder.store (false);
    louderResetRequested.store (true);
    meters.resultTooLoud.store (false);
    meters.resultPredicted.store (false);
    meters.resultOutLufs.store (-200.0f);
    meters.solveProgress.store (0.0f);
    abOriginal.store (false);
    meterResetRequested.store (true);
    mode.store (Recording);
}

bool ZIDevevoVodidavad::pressMaster()
{
    const int m = mode.load();

    if (m == Recording && capture.hasEnoughToSolve())
    {
        // Set before the request, so a goal changed from here on passes the mode check in
        // parameterChanged, and a second press finds no Recording and does nothing.
        mode.store (Solving);
        meters.solveProgress.store (0.0f);
        requestSolve (0);
        return true;
    }

    // The existing master plays again at once. The solve follows because goals changed during Idle
    // requested none.
    if (m == Idle && worker.hasLiveResult())
    {
        mode.store (Mastered);
        requestSolve (250);
        return true;
    }

    return false;
}

void ZIDevevoVodidavad::carryOutHostPresses()
{
    // A switch already at off is left alone, which spares the host a needless notification.
    auto returnToOff = [this] (const char* id) {
        if (auto* parameter = parameters.getParameter (id); parameter != nullptr && parameter->getValue() > 0.5f)
            parameter->setValueNotifyingHost (0.0f);
    };

    // exchange reads and clears the flag in one step, so a press that comes in afterwards waits
    // for the next tick, and several rises between two ticks count as one.
    if (hostRecordPress.exchange (false))
    {
        // A host may send the switch's rise again after it learns of the return to off (its
        // automation still on, or a queued value): a take under way goes on.
        if (mode.load() != Recording)
            pressRecord();
        returnToOff (parameterId::record);
    }

    if (hostMasterPress.exchange (false))
    {
        // The answer is ignored: the switch goes back to off even when MASTER had nothing to do.
        pressMaster();
        returnToOff (parameterId::master);
    }
}

//==============================================================================
void ZIDevevoVodidavad::loadReference (const juce::File& file)
{
    // Uses the rate of the last prepare, or 48 kHz before the first one.
    reference.load (file, sampleRate);
}

bool ZIDevevoVodidavad::loadReferenceAndWait (const juce::File& file)
{
    return reference.loadAndWait (file, sampleRate);
}

void ZIDevevoVodidavad::ejectReference()
{
    // Ejected before the request, so the new solve no longer finds the profile.
    reference.eject();
    if (mode.load() == Mastered)
        requestSolve (250);
}

void ZIDevevoVodidavad::referenceLoaded()
{
    // With Reference Match off the current master did not use a reference, so a new one gives no
    // reason to solve again.
    if (mode.load() == Mastered && parameters.getRawParameterValue (parameterId::refOn)->load() > 0.5f)
        requestSolve (250);
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new ZIDevevoVodidavad();
}

//==============================================================================
void ZIDevevoVodidavad::sendWish (const juce::String& category, const juce::String& text, const juce::String& email)
{
    WishFields fields;
    fields.wish = text;
    fields.email = email;
    fields.category = category;
    wish.post (fields);
}
