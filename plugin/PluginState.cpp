#include "plugin/PluginProcessor.h"

#include "plugin/StateXml.h"

#include <algorithm>
#include <cmath>

using namespace stateXml;

namespace
{
constexpr int maxSubBands = 3;
constexpr double defaultSubHz = 60.0;
constexpr juce::uint32 stateMagic = 0x21324356; // copyXmlToBinary's header

juce::String subKey (const char* name, int band)
{
    return juce::String (name) + juce::String (band);
}

void writeResult (juce::XmlElement& e, const MasterResult& r, const SolveGoals& g)
{
    const auto& c = r.controls;
    e.setAttribute ("inGain", c.inGain);
    e.setAttribute ("tone", c.tone);
    e.setAttribute ("width", c.width);
    e.setAttribute ("ai", c.ai ? 1 : 0);
    e.setAttribute ("thr", c.thr);
    e.setAttribute ("outGain", c.outGain);
    e.setAttribute ("ceil", c.ceil);
    e.setAttribute ("sag", c.sag ? 1 : 0);
    e.setAttribute ("cm", (int) c.cm);
    e.setAttribute ("noise", c.noise ? 1 : 0);
    e.setAttribute ("glue", c.glue);
    e.setAttribute ("prot", c.prot ? 1 : 0);
    e.setAttribute ("lvl", c.lvl);
    e.setAttribute ("limTrim", c.limTrim);
    e.setAttribute ("asub", c.asub ? 1 : 0);
    e.setAttribute ("clip", c.clip ? 1 : 0);
    e.setAttribute ("subN", (int) c.subN);
    for (int j = 0; j < juce::jlimit (0, maxSubBands, (int) c.subN); ++j)
    {
        e.setAttribute (subKey ("subHz", j), c.subHz[j]);
        e.setAttribute (subKey ("subThr", j), c.subThr[j]);
    }
    e.setAttribute ("mD", r.mD);
    e.setAttribute ("mG", r.mG);
    e.setAttribute ("mW", r.mW);
    e.setAttribute ("mT", r.mT);
    e.setAttribute ("mP", r.mP ? 1 : 0);

    writeAnalysis (*e.createNewChildElement ("INM"), r.INM);
    writeAnalysis (*e.createNewChildElement ("OUTM"), r.OUTM);

    e.setAttribute ("autoEq", formatValues (c.autoEq, 10, 4));
    e.setAttribute ("spectrum", formatValues (r.spectrum, SongAnalysis::numBands, 3));
    e.setAttribute ("hasSpec", r.hasSpec ? 1 : 0);
    e.setAttribute ("inLufs", r.inLufs);
    e.setAttribute ("inPeak", r.inPeak);
    e.setAttribute ("outLufs", r.outLufs);
    e.setAttribute ("outTp", r.outTp);
    e.setAttribute ("limGr", r.limGr);
    e.setAttribute ("aLufs", r.aLufs);
    e.setAttribute ("pkRef", r.pkRef);
    e.setAttribute ("secs", r.secs);
    e.setAttribute ("tooLoud", r.tooLoud ? 1 : 0);
    e.setAttribute ("autoDrive", r.autoDrive ? 1 : 0);
    e.setAttribute ("inMaxSt", r.inMaxSt);

    e.setAttribute ("uT", g.target);
    e.setAttribute ("uC", g.ceiling);
    e.setAttribute ("uD", g.density);
    e.setAttribute ("uA", g.ai ? 1 : 0);
    e.setAttribute ("uTo", g.tone);
    e.setAttribute ("uE", g.autoEq);
    e.setAttribute ("uW", g.width);
    e.setAttribute ("uS", g.sag ? 1 : 0);
    e.setAttribute ("uSub", g.autoSub ? 1 : 0);
}

void readResult (const juce::XmlElement& e, MasterResult& r, SolveGoals& g)
{
    r = MasterResult();
    g = SolveGoals();
    r.valid = true;

    auto& c = r.controls;
    c.inGain = readDouble (e, "inGain", 0.0);
    c.tone = readDouble (e, "tone", 1.0);
    c.width = readDouble (e, "width", 1.0);
    c.ai = readBool (e, "ai", true);
    c.thr = readDouble (e, "thr", 100.0);
    c.outGain = readDouble (e, "outGain", 0.0);
    c.ceil = readDouble (e, "ceil", -1.0);
    c.sag = readBool (e, "sag", false);
    c.cm = readInt (e, "cm");
    c.noise = readBool (e, "noise", false);
    c.glue = readDouble (e, "glue", 0.0);
    c.prot = readBool (e, "prot", false);
    c.lvl = readDouble (e, "lvl", 100.0);
    // Absent in projects saved before the true-peak receipt; a trim beyond 20 dB is no correction.
    c.limTrim = std::clamp (readDouble (e, "limTrim", 0.0), 0.0, 20.0);
    c.asub = false; // auto-sub only comes back with a new solve
    c.clip = readBool (e, "clip", true);
    c.subN = std::min (std::max (readInt (e, "subN"), 0), maxSubBands);
    for (int j = 0; j < maxSubBands; ++j)
    {
        const bool present = j < c.subN;
        c.subHz[j] = present ? readDouble (e, subKey ("subHz", j), defaultSubHz) : defaultSubHz;
        c.subThr[j] = present ? readDouble (e, subKey ("subThr", j), 0.0) : 0.0;
    }
    parseValues (e.getStringAttribute ("autoEq"), c.autoEq, 10);

    r.mD = readDouble (e, "mD", readDouble (e, "uD", 7.0));
    r.mG = c.glue;
    r.mW = readDouble (e, "mW", c.width);
    r.mT = readDouble (e, "mT", readDouble (e, "uT", -14.0));
    r.mP = c.prot;

    if (auto* inm = e.getChildByName ("INM"))
        r.INM = readAnalysis (*inm);
    if (auto* outm = e.getChildByName ("OUTM"))
        r.OUTM = readAnalysis (*outm);

    parseValues (e.getStringAttribute ("spectrum"), r.spectrum, SongAnalysis::numBands);
    r.hasSpec = readBool (e, "hasSpec", false);
    r.inLufs = readDouble (e, "inLufs", 0.0);
    r.inPeak = readDouble (e, "inPeak", 0.0);
    r.outLufs = readDouble (e, "outLufs", 0.0);
    r.outTp = readDouble (e, "outTp", 0.0);
    r.limGr = readDouble (e, "limGr", 0.0);
    r.aLufs = readDouble (e, "aLufs", 0.0);
    r.pkRef = readDouble (e, "pkRef", 0.0);
    r.secs = readDouble (e, "secs", 0.0);
    r.tooLoud = readBool (e, "tooLoud", false);
    r.autoDrive = readBool (e, "autoDrive", false);
    r.inMaxSt = readDouble (e, "inMaxSt", -200.0);

    g.target = readDouble (e, "uT", -14.0);
    g.ceiling = readDouble (e, "uC", -1.0);
    g.density = readDouble (e, "uD", 7.0);
    g.ai = readBool (e, "uA", true);
    g.tone = readDouble (e, "uTo", 1.0);
    g.autoEq = readDouble (e, "uE", 0.2);
    g.width = readDouble (e, "uW", 1.0);
    g.sag = readBool (e, "uS", false);
    g.autoSub = readBool (e, "uSub", false);
}

/** The document of a blob written by copyXmlToBinary, or null when there is none.

    Reads the same format as getXmlFromBinary, but hands the XML parser only the text
    before the first zero byte, and only when it is valid UTF-8: JUCE's string and XML
    code read past the end of their buffers on either. */
std::unique_ptr<juce::XmlElement> readStateDocument (const void* data, int sizeInBytes)
{
    constexpr int headerBytes = 8;
    if (data == nullptr || sizeInBytes <= headerBytes
        || juce::ByteOrder::littleEndianInt (data) != stateMagic)
        return {};

    const auto storedLength = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if (storedLength <= 0)
        return {};

    const auto* text = static_cast<const char*> (data) + headerBytes;
    const int available = std::min (sizeInBytes - headerBytes, storedLength);
    const int length = (int) (std::find (text, text + available, '\0') - text);
    if (length == 0 || ! juce::CharPointer_UTF8::isValidString (text, length))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (text, length));
}

/** The parameter entries for the value-tree state: one per parameter, in the order the
    state already has, and nothing else. Anything more handed to the value-tree state
    would come back at the next save beside the new records, and a repeated or unknown
    id would make it add entries of its own. An entry that is missing, or whose value is
    not a finite number, keeps the parameter's current value. */
juce::ValueTree parameterEntries (const juce::XmlElement& root, juce::AudioProcessorValueTreeState& parameters,
                                  const juce::Array<juce::AudioProcessorParameter*>& all)
{
    juce::StringArray ids;
    for (const auto& entry : parameters.state)
        ids.addIfNotAlreadyThere (entry.getProperty ("id").toString());
    for (auto* parameter : all)
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            ids.addIfNotAlreadyThere (ranged->paramID);

    juce::ValueTree tree (parameters.state.getType());
    for (const auto& id : ids)
    {
        auto* parameter = parameters.getParameter (id);
        if (parameter == nullptr)
            continue;

        double value = parameter->convertFrom0to1 (parameter->getValue());
        for (auto* child : root.getChildWithTagNameIterator ("PARAM"))
        {
            if (child->getStringAttribute ("id") != id)
                continue;
            const double stored = child->getDoubleAttribute ("value", value);
            if (std::isfinite (stored))
                value = stored;
            break;
        }

        juce::ValueTree entry ("PARAM");
        entry.setProperty ("id", id, nullptr);
        entry.setProperty ("value", value, nullptr);
        tree.appendChild (entry, nullptr);
    }
    return tree;
}
} // namespace

//==============================================================================
void ZIDevevoVodidavad::getStateInformation (juce::MemoryBlock& destData)
{
    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return;

    const int m = mode.load();
    xml->setAttribute ("mode", (m == Solving || m == Mastered) ? "master" : "idle");
    xml->setAttribute ("dark", editorState.dark ? 1 : 0);
    xml->setAttribute ("scale", (double) editorState.scale);

    // The result that is or will be live: a restored or solved result waiting for the
    // audio thread's hand-over counts, so a project saved before playback keeps its master.
    MasterResult result;
    SolveGoals goals;
    if (worker.resultToKeep (result, goals) && result.valid)
        writeResult (*xml->createNewChildElement ("RESULT"), result, goals);

    xml->setAttribute ("refView", editorState.refView ? 1 : 0);
    xml->setAttribute ("wishView", editorState.wishView ? 1 : 0);
    xml->setAttribute ("ownTarget", (double) editorState.ownTarget);

    const auto referenceIdentity = reference.identity();
    if (referenceIdentity.profile.valid)
    {
        auto* ref = xml->createNewChildElement ("REF");
        ref->setAttribute ("name", referenceIdentity.name);
        writeAnalysis (*ref, referenceIdentity.profile);
    }

    copyXmlToBinary (*xml, destData);
}

void ZIDevevoVodidavad::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readStateDocument (data, sizeInBytes);
    if (xml == nullptr || ! xml->hasTagName (parameters.state.getType().toString()))
        return;

    editorState.dark = readBool (*xml, "dark", false);
    editorState.refView = readBool (*xml, "refView", false);
    editorState.wishView = false;
    editorState.ownTarget = readFloat (*xml, "ownTarget", -14.0f);

    if (auto* ref = xml->getChildByName ("REF"))
    {
        // An invalid REF is treated as absent, so it never hides a loaded reference.
        const auto profile = readAnalysis (*ref);
        if (profile.valid)
            reference.restore (profile, ref->getStringAttribute ("name"));
    }

    editorState.scale = readFloat (*xml, "scale", 1.0f);

    const bool savedMaster = xml->getStringAttribute ("mode") == "master";
    const auto* resultElement = xml->getChildByName ("RESULT");

    if (resultElement != nullptr)
    {
        MasterResult result;
        SolveGoals goals;
        readResult (*resultElement, result, goals);

        worker.restoreResult (result, goals);
        meters.publishResult (result);
    }

    parameters.replaceState (parameterEntries (*xml, parameters, getParameters()));

    bool hasAutoSub = false;
    for (auto* child : xml->getChildIterator())
        hasAutoSub = hasAutoSub || child->getStringAttribute ("id") == parameterId::autoSub;
    if (! hasAutoSub)
        if (auto* autoSub = parameters.getParameter (parameterId::autoSub))
            autoSub->setValueNotifyingHost (0.0f);

    worker.cancelRequest();
    mode.store (savedMaster && resultElement != nullptr ? Mastered : Idle);
}
