#include "plugin/PluginProcessor.h"

#include "editor/PluginEditor.h"

ZIDevevoVodidavad::ZIDevevoVodidavad()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      juce::Thread ("ZE.DEDIRU worker"),
      parameters (*this, nullptr, "ZEDEDIRU", createLayout())
{
    for (const auto* id : parameterId::all)
        parameters.addParameterListener (id, this);

    startThread (juce::Thread::Priority::low);
}

ZIDevevoVodidavad::~ZIDevevoVodidavad()
{
    abortSolve.store (true);
    stopThread (4000);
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
void ZIDevevoVodidavad::requestSolve (uint32_t delayMs)
{
    solveDue.store ((int64_t) (uint32_t) (clock() + delayMs));
    solveRequested.store (true);
}

void ZIDevevoVodidavad::parameterChanged (const juce::String&, float)
{
    const int m = mode.load();
    if (m == Solving || m == Mastered)
        requestSolve (250);
}

void ZIDevevoVodidavad::resetCaptureLocked()
{
    capture.reset (sampleRate);
    captureResetDeferred.store (false);
}

void ZIDevevoVodidavad::pressRecord()
{
    abortSolve.store (true);
    solveRequested.store (false);
    resultEpoch.fetch_add (1);

    if (captureResetDeferred.load())
    {
        // A sample-rate change arrived during a solve: the aborted solve lets go
        // of the store within milliseconds, then the recording starts at the new rate.
        for (int i = 0; i < 400 && solving.load(); ++i)
            juce::Thread::sleep (5);
        const std::lock_guard<std::mutex> lock (captureLock);
        if (! solving.load())
            resetCaptureLocked();
    }

    capture.requestNewRecording();
    engineReady.store (false);
    meters.captureFull.store (false);
    meters.inputClipped.store (false);
    meters.inputLouder.store (false);
    louderResetRequested.store (true);
    meters.resultTooLoud.store (false);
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
        mode.store (Solving);
        meters.solveProgress.store (0.0f);
        requestSolve (0);
        return true;
    }

    if (m == Idle && engineReady.load())
    {
        mode.store (Mastered);
        requestSolve (250);
        return true;
    }

    return false;
}

//==============================================================================
void ZIDevevoVodidavad::loadReference (const juce::File& file)
{
    reference.load (file, sampleRate);
}

bool ZIDevevoVodidavad::loadReferenceAndWait (const juce::File& file)
{
    return reference.loadAndWait (file, sampleRate);
}

void ZIDevevoVodidavad::ejectReference()
{
    reference.eject();
    if (mode.load() == Mastered)
        requestSolve (250);
}

void ZIDevevoVodidavad::referenceLoaded()
{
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
