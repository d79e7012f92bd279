#include "plugin/PluginProcessor.h"

#include "plugin/StateXml.h"

#include "engine/BandGrid.h"
#include "engine/LookaheadLimiter.h"
#include "engine/OutputStage.h"

#include <algorithm>
#include <cmath>

using namespace stateXml;

namespace
{
constexpr int maxSubBands = 3;
constexpr double defaultSubHz = 60.0;
constexpr juce::uint32 stateMagic = 0x21324356; // copyXmlToBinary's header

/** The saved document's format. A project without it was saved in format 1, which this release
    writes too; a release that changes what a saved key means writes the next number. */
constexpr int stateFormat = 1;
constexpr char stateFormatKey[] = "version";

juce::String subKey (const char* name, int band)
{
    return juce::String (name) + juce::String (band);
}

// The saved result's numbers, in their saved order. Around them: the auto-sub bands after
// the controls, the two analyses and the value lists after the solver's choices.

// Generous physical bounds: a number outside them counts as absent, so no restored
// project can drive a design into overflow.
constexpr Range level { -200.0, 30.0 };
constexpr Range gain { -60.0, 60.0 };
constexpr Range levelOrOff { -200.0, 30.0, stageOffThresholdDb, 1000.0 };
constexpr Range ceiling { -20.0, 0.0, stageOffThresholdDb, 1000.0 };
constexpr Range tone { 0.0, 1.5 };
constexpr Range widthFactor { 0.0, 4.0 };
constexpr Range fraction { 0.0, 1.0 };
constexpr Range autoEqGain { -6.0, 6.0 };
constexpr Range spectrumDb { -200.0, 200.0 };
constexpr Range subHzRange { 10.0, 24000.0 };

const Key<EngineControls> controlKeys[] = {
    { "inGain", &EngineControls::inGain, 0.0, gain },
    { "tone", &EngineControls::tone, 1.0, tone },
    { "width", &EngineControls::width, 1.0, widthFactor },
    { "ai", &EngineControls::ai, 1.0 },
    { "thr", &EngineControls::thr, 100.0, levelOrOff },
    { "outGain", &EngineControls::outGain, 0.0, gain },
    { "ceil", &EngineControls::ceil, -1.0, ceiling },
    { "sag", &EngineControls::sag, 0.0 },
    { "cm", &EngineControls::cm, 0.0, { 0.0, 4.0 } },
    { "noise", &EngineControls::noise, 0.0 },
    { "glue", &EngineControls::glue, 0.0, fraction },
    { "prot", &EngineControls::prot, 0.0 },
    { "lvl", &EngineControls::lvl, 100.0, levelOrOff },
    { "limTrim", &EngineControls::limTrim, 0.0, { -SmoothLimiter::ceilingMarginDb, 20.0 } },
    { "subStop", &EngineControls::subStop, 0.0 },   // absent in projects saved before it: they play as saved
    { "toneLow", &EngineControls::toneLow, 1.0, fraction },
    { "tonePresence", &EngineControls::tonePresence, 1.0, fraction },
    { "toneAir", &EngineControls::toneAir, 1.0, fraction },
    { "asub", &EngineControls::asub, 0.0 },
    { "clip", &EngineControls::clip, 1.0 },
    { "subN", &EngineControls::subN },   // limited to the bands there are, below
};

/** What the solver matched. Written from the table; read by the rules in readResult,
    because older projects lack them and two repeat a control. */
const Key<MasterResult> matchedKeys[] = {
    { "mD", &MasterResult::mD, 0.0, gain },     { "mG", &MasterResult::mG, 0.0, fraction },
    { "mW", &MasterResult::mW, 1.0, widthFactor }, { "mT", &MasterResult::mT, -14.0, level },
    { "mP", &MasterResult::mP },
};

const Key<MasterResult> measuredKeys[] = {
    { "hasSpec", &MasterResult::hasSpec, 0.0 },
    { "inLufs", &MasterResult::inLufs, 0.0, level },
    { "inPeak", &MasterResult::inPeak, 0.0, { 0.0, 31.7 } },   // linear, up to +30 dBFS
    { "outLufs", &MasterResult::outLufs, 0.0, level },
    { "outTp", &MasterResult::outTp, 0.0, level },
    { "limGr", &MasterResult::limGr, 0.0, gain },
    { "aLufs", &MasterResult::aLufs, 0.0, level },
    { "pkRef", &MasterResult::pkRef, 0.0, level },
    { "secs", &MasterResult::secs, 0.0, { 0.0, 1.0e6 } },
    { "tooLoud", &MasterResult::tooLoud, 0.0 },
    { "autoDrive", &MasterResult::autoDrive, 0.0 },
    { "inMaxSt", &MasterResult::inMaxSt, -200.0, level },
    { "pred", &MasterResult::predicted, 0.0 },   // absent in older projects, whose figures were measured
};

const Key<SolveGoals> goalKeys[] = {
    { "uT", &SolveGoals::target, -14.0, level },  { "uC", &SolveGoals::ceiling, -1.0, ceiling },
    { "uD", &SolveGoals::density, 7.0, gain },    { "uA", &SolveGoals::ai, 1.0 },
    { "uTo", &SolveGoals::tone, 1.0, tone },      { "uE", &SolveGoals::autoEq, 0.2, fraction },
    { "uW", &SolveGoals::width, 1.0, widthFactor }, { "uS", &SolveGoals::sag, 0.0 },
    { "uSub", &SolveGoals::autoSub, 0.0 },
};

/** The gain response in one attribute: the base output gain, the ride's base threshold, whether
    the loudness follows the gain 1:1 below the lowest point, then offset, loudness, true peak and
    limiter reduction of each point. */
constexpr char responseKey[] = "gResp";
constexpr int responseHeader = 3, responseFields = 4;
constexpr int responseMostValues = responseHeader + responseFields * GainResponse::maxPoints;

void writeResponse (juce::XmlElement& e, const GainResponse& r)
{
    if (! r.isUsable())
        return;
    double values[responseMostValues];
    int n = 0;
    values[n++] = r.baseOutGainDb;
    values[n++] = r.baseRideLufs;
    values[n++] = r.linearBelow ? 1.0 : 0.0;
    for (int i = 0; i < r.count; ++i)
    {
        const auto& p = r.points[i];
        values[n++] = p.offsetDb;
        values[n++] = p.lufs;
        values[n++] = p.truePeakDb;
        values[n++] = p.limiterReductionDb;
    }
    e.setAttribute (responseKey, formatValues (values, n, 4));
}

/** Empty unless every number is present and in range and the points rise: a project without
    the attribute, or with a damaged one, asks for a new recording to re-target. */
GainResponse readResponse (const juce::XmlElement& e)
{
    // Numbers only: parseValues would read a word or a non-finite number as 0.
    const auto text = e.getStringAttribute (responseKey);
    if (! text.containsOnly ("0123456789.-+eE "))
        return {};
    double values[responseMostValues + 1];
    const int n = parseValues (text, values, responseMostValues + 1);
    if (n < responseHeader + 2 * responseFields || n > responseMostValues || (n - responseHeader) % responseFields != 0)
        return {};

    // Held as written (four decimals), so a response read back is written back the same.
    for (int k = 0; k < n; ++k)
        values[k] = std::round (values[k] * 1.0e4) / 1.0e4;

    GainResponse r;
    r.baseOutGainDb = values[0];
    r.baseRideLufs = values[1];
    if (! gain.contains (r.baseOutGainDb) || ! levelOrOff.contains (r.baseRideLufs) || (values[2] != 0.0 && values[2] != 1.0))
        return {};
    r.linearBelow = values[2] != 0.0;
    for (int k = responseHeader; k < n; k += responseFields)
    {
        auto& p = r.points[r.count++];
        p.offsetDb = values[k];
        p.lufs = values[k + 1];
        p.truePeakDb = values[k + 2];
        p.limiterReductionDb = values[k + 3];
        if (! gain.contains (r.baseOutGainDb + p.offsetDb) || ! level.contains (p.lufs) || ! level.contains (p.truePeakDb)
            || ! gain.contains (p.limiterReductionDb) || p.limiterReductionDb < 0.0)
            return {};
    }
    return r.isUsable() ? r : GainResponse();
}

void writeResult (juce::XmlElement& e, const MasterResult& r, const SolveGoals& g)
{
    const auto& c = r.controls;
    writeKeys (e, c, controlKeys);
    for (int j = 0; j < juce::jlimit (0, maxSubBands, (int) c.subN); ++j)
    {
        e.setAttribute (subKey ("subHz", j), c.subHz[j]);
        e.setAttribute (subKey ("subThr", j), c.subThr[j]);
    }
    writeKeys (e, r, matchedKeys);

    writeAnalysis (*e.createNewChildElement ("INM"), r.INM);
    writeAnalysis (*e.createNewChildElement ("OUTM"), r.OUTM);

    e.setAttribute ("autoEq", formatValues (c.autoEq, bandGridCount, 4));
    e.setAttribute ("spectrum", formatValues (r.spectrum, SongAnalysis::numBands, 3));
    writeKeys (e, r, measuredKeys);
    writeResponse (e, r.response);
    writeKeys (e, g, goalKeys);
}

void readResult (const juce::XmlElement& e, MasterResult& r, SolveGoals& g)
{
    r = MasterResult();
    g = SolveGoals();
    r.valid = true;

    auto& c = r.controls;
    readKeys (e, c, controlKeys);
    // limTrim is absent in projects saved before the true-peak receipt.
    c.asub = false; // auto-sub only comes back with a new solve
    c.subN = std::min (std::max ((int) c.subN, 0), maxSubBands);
    for (int j = 0; j < maxSubBands; ++j)
    {
        const bool present = j < c.subN;
        c.subHz[j] = present ? readDouble (e, subKey ("subHz", j), defaultSubHz) : defaultSubHz;
        c.subThr[j] = present ? readDouble (e, subKey ("subThr", j), 0.0) : 0.0;
        if (! subHzRange.contains (c.subHz[j]))
            c.subHz[j] = defaultSubHz;
        if (! gain.contains (c.subThr[j]))
            c.subThr[j] = 0.0;
    }
    parseValues (e.getStringAttribute ("autoEq"), c.autoEq, bandGridCount, autoEqGain);

    readKeys (e, g, goalKeys);

    auto readMatched = [&e] (const char* name, double absent, Range range) {
        const double value = readDouble (e, name, absent);
        return range.contains (value) ? value : absent;
    };
    r.mD = readMatched ("mD", g.density, gain);
    r.mG = c.glue;
    r.mW = readMatched ("mW", c.width, widthFactor);
    r.mT = readMatched ("mT", g.target, level);
    r.mP = c.prot;

    if (auto* inm = e.getChildByName ("INM"))
        r.INM = readAnalysis (*inm);
    if (auto* outm = e.getChildByName ("OUTM"))
        r.OUTM = readAnalysis (*outm);

    parseValues (e.getStringAttribute ("spectrum"), r.spectrum, SongAnalysis::numBands, spectrumDb);
    readKeys (e, r, measuredKeys);
    r.response = readResponse (e);

    // Each figure in range may still contradict another; A/B ORIGINAL's gain is made of them.
    // No programme reads louder than its peak allows: both channels at full scale through the
    // K-weighting's +4 dB shelf make +6.3 LUFS. A pair that says otherwise is damaged, and the
    // figure that drives the gain counts as absent.
    constexpr double mostLoudnessAbovePeakDb = 7.0;
    if (r.inPeak > 0.0 && r.inLufs > amplitudeToDb (r.inPeak) + mostLoudnessAbovePeakDb)
        r.inPeak = 0.0;
    if (r.outLufs > r.outTp + mostLoudnessAbovePeakDb)
        r.outLufs = unmeasuredLevel;
}

/** The document of a blob written by copyXmlToBinary, or null when there is none.

    Reads the same format as getXmlFromBinary, but hands the XML parser only the text
    before the first zero byte, and only when it is valid UTF-8: JUCE's string and XML
    code read past the end of their buffers on either. A processing instruction past the
    prolog is refused too: followed by text inside an element, it sends JUCE's parser round
    in circles for good, and a written document never holds one (attribute values escape '<'). */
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

    const auto document = juce::String::fromUTF8 (text, length);
    const int prologEnd = document.startsWith ("<?") ? document.indexOf ("?>") : 0;
    if (prologEnd < 0 || document.indexOf (prologEnd, "<?") >= 0)
        return {};
    return juce::parseXML (document);
}

bool isTransportSwitch (const juce::String& id)
{
    return id == parameterId::record || id == parameterId::master;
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

        // A transport switch restores off, whatever a foreign or hand-made state says.
        double value = isTransportSwitch (id) ? 0.0 : parameter->convertFrom0to1 (parameter->getValue());
        for (auto* child : root.getChildWithTagNameIterator ("PARAM"))
        {
            if (child->getStringAttribute ("id") != id || isTransportSwitch (id))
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
    // A press is an act, not a setting: a project never reopens pressing a button.
    for (auto* entry : xml->getChildWithTagNameIterator ("PARAM"))
        if (isTransportSwitch (entry->getStringAttribute ("id")))
            entry->setAttribute ("value", 0.0);

    xml->setAttribute (stateFormatKey, stateFormat);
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
    xml->setAttribute ("abMatch", originalLevelMatched.load() ? 1 : 0);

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

    worker.beginRestore();
    editorState.dark = readBool (*xml, "dark", false);
    editorState.refView = readBool (*xml, "refView", false);
    editorState.wishView = false;
    editorState.ownTarget = readFloat (*xml, "ownTarget", -14.0f);
    originalLevelMatched.store (readBool (*xml, "abMatch", true));   // absent in older projects

    if (auto* ref = xml->getChildByName ("REF"))
    {
        // An invalid REF is treated as absent, so it never hides a loaded reference.
        const auto profile = readAnalysis (*ref);
        if (profile.valid)
            reference.restore (profile, ref->getStringAttribute ("name"));
    }

    editorState.scale = readFloat (*xml, "scale", 1.0f);

    const bool savedMaster = xml->getStringAttribute ("mode") == "master";
    // A later format may mean something else by the result's numbers: its master is not
    // played as this release would read it, and a new solve makes it again. The settings
    // keep their ids and meanings for good.
    const bool knownFormat = xml->getIntAttribute (stateFormatKey, stateFormat) <= stateFormat;
    const auto* resultElement = knownFormat ? xml->getChildByName ("RESULT") : nullptr;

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

    worker.endRestore();
    mode.store (savedMaster && resultElement != nullptr ? Mastered : Idle);
}
