#pragma once

#include <juce_core/juce_core.h>

#include "analysis/SongAnalysis.h"

/** Reading and writing the saved plug-in state's XML attributes.

    Every reader treats the document as untrusted: a missing attribute, and one
    whose number is NaN or infinite, gives the caller's default.
*/
namespace stateXml
{
/** The attribute as a double; missing or non-finite gives `fallback`. */
double readDouble (const juce::XmlElement& element, juce::StringRef key, double fallback);

/** The attribute as a float, clamped to the float range; missing or non-finite gives `fallback`. */
float readFloat (const juce::XmlElement& element, juce::StringRef key, float fallback);

/** The attribute as a boolean ("1", "true", "yes" ...); missing gives `fallback`. */
bool readBool (const juce::XmlElement& element, juce::StringRef key, bool fallback);

/** The leading base-10 integer of the attribute text, saturated to the int range;
    0 when the attribute is missing or holds no digits. */
int readInt (const juce::XmlElement& element, juce::StringRef key);

/** `count` values, each with exactly `decimals` decimal places, separated by single spaces. */
juce::String formatValues (const double* values, int count, int decimals);

/** Fills `values[0 .. maxCount)` from the space-separated numbers in `text`; missing or
    non-finite numbers read as 0. Tokens past `maxCount` are ignored.
    Returns how many tokens were present, at most `maxCount`. */
int parseValues (const juce::String& text, double* values, int maxCount);

/** Adds `analysis` to `element` as the keys "valid" .. "hasSpec". */
void writeAnalysis (juce::XmlElement& element, const SongAnalysis& analysis);

/** Reads the keys written by `writeAnalysis`; missing keys keep the record's defaults.
    A non-finite loudness makes the analysis invalid; hasSpec needs all ten bands. */
SongAnalysis readAnalysis (const juce::XmlElement& element);
} // namespace stateXml
