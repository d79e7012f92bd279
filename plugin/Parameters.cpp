/*
 * Builds the set of parameters a host can show and automate, each with its id, range, default and
 * display text. createLayout sends each one through a helper that wraps it in the matching JUCE
 * type and gives the layout ownership. The processor's constructor builds its parameter tree from
 * the layout, and readGoals later reads the values back in the units given here.
 */
#include "plugin/PluginProcessor.h"

namespace
{
// The lambda captures by value because the parameter keeps it long after this call returns. With 1
// decimal and " LUFS", -14 reads "-14.0 LUFS".
juce::AudioParameterFloatAttributes withText (int decimals, const juce::String& suffix)
{
    return juce::AudioParameterFloatAttributes().withStringFromValueFunction (
        [decimals, suffix] (float value, int) { return juce::String (value, decimals) + suffix; });
}

using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

// `version` is JUCE's version hint, which Audio Unit builds use to order parameters: one added in
// a later release needs a higher number, and a released one keeps its own. The skew of 1 makes the
// range linear.
void addFloat (Layout& layout, const char* id, const char* name, int version, float start, float end,
               float interval, float defaultValue, int decimals, const char* suffix)
{
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, version }, name,
                                                             juce::NormalisableRange<float> (start, end, interval, 1.0f),
                                                             defaultValue, withText (decimals, suffix)));
}

void addBool (Layout& layout, const char* id, const char* name, int version, bool defaultValue)
{
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, version }, name, defaultValue));
}

void addChoice (Layout& layout, const char* id, const char* name, int version, const juce::StringArray& items,
                int defaultIndex)
{
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, version }, name, items,
                                                              defaultIndex));
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout ZIDevevoVodidavad::createLayout()
{
    Layout layout;
    addFloat (layout, parameterId::target, "Target", 1, -24.0f, -6.0f, 0.1f, -14.0f, 1, " LUFS");
    addFloat (layout, parameterId::ceiling, "Ceiling", 1, -3.0f, -0.1f, 0.1f, -1.0f, 1, " dBTP");
    addFloat (layout, parameterId::density, "Density", 1, 0.0f, 12.0f, 0.1f, 7.0f, 1, " dB");
    addChoice (layout, parameterId::character, "Character", 1, { "CLEAN", "AI" }, 1);
    addBool (layout, parameterId::sag, "Sag", 1, false);
    // readGoals uses the item's position as the number, so TAPE is 1 and VINYL is 4. Inserting or
    // reordering items would change what saved projects mean; a new one belongs at the end.
    addChoice (layout, parameterId::charMode, "Character Mode", 2, { "OFF", "TAPE", "CASSETTE", "SAMPLER", "VINYL" }, 0);
    addBool (layout, parameterId::noise, "Noise", 2, false);
    addBool (layout, parameterId::glue, "Glue", 2, false);
    addBool (layout, parameterId::autoSub, "Auto Sub", 3, true);
    addBool (layout, parameterId::refOn, "Reference Match", 2, false);
    // Percentages are stored as shown and divided by 100 in readGoals: 70 here becomes a match of
    // 0.7.
    addFloat (layout, parameterId::match, "Match", 2, 0.0f, 100.0f, 1.0f, 70.0f, 0, " %");
    addBool (layout, parameterId::refBal, "Match Balance", 2, true);
    addBool (layout, parameterId::refDen, "Match Density", 2, true);
    addBool (layout, parameterId::refPump, "Match Pump", 2, true);
    addBool (layout, parameterId::refWid, "Match Width", 2, true);
    addBool (layout, parameterId::refPhase, "Match Phase", 2, false);
    addBool (layout, parameterId::refLoud, "Loudness Like Reference", 2, false);
    addFloat (layout, parameterId::tone, "Tone", 1, 0.0f, 150.0f, 1.0f, 100.0f, 0, " %");
    addFloat (layout, parameterId::autoEq, "Auto EQ", 1, 0.0f, 100.0f, 1.0f, 60.0f, 0, " %");
    addFloat (layout, parameterId::width, "Width", 1, 0.0f, 200.0f, 1.0f, 100.0f, 0, " %");
    // Both rest at off: parameterChanged takes a value above 0.5 as a press, so a default of true
    // would leave no rise to send.
    addBool (layout, parameterId::record, "REC / ANALYSE", 4, false);
    addBool (layout, parameterId::master, "MASTER", 4, false);
    return layout;
}
