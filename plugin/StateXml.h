#pragma once

#include <juce_core/juce_core.h>

#include "analysis/SongAnalysis.h"

#include <cstdint>
#include <limits>
#include <variant>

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

/** The values a saved number may take: generous physical bounds. A number outside them
    counts as absent, as a non-finite one does. */
struct Range
{
    double low = std::numeric_limits<double>::lowest(), high = std::numeric_limits<double>::max();
    /** A second interval, for a setting whose "off" lies far from its working values. */
    double offLow = 1.0, offHigh = 0.0;

    bool contains (double value) const noexcept
    {
        return (value >= low && value <= high) || (value >= offLow && value <= offHigh);
    }
};

/** `count` values, each with exactly `decimals` decimal places, separated by single spaces. */
juce::String formatValues (const double* values, int count, int decimals);

/** Fills `values[0 .. maxCount)` from the space-separated numbers in `text`; missing,
    non-finite or out-of-range numbers read as 0. Tokens past `maxCount` are ignored.
    Returns how many tokens were present, at most `maxCount`. */
int parseValues (const juce::String& text, double* values, int maxCount, Range range = {});

/** One saved number of a record: its attribute, the member it lives in, its value when
    the attribute is absent, and the values it may take. The table of a record's keys is
    the one list both saving and restoring follow. */
template <typename Record>
struct Key
{
    const char* name;
    std::variant<double Record::*, bool Record::*, std::int32_t Record::*> member;
    double absent = 0.0;
    Range range = {};
};

inline void writeValue (juce::XmlElement& e, const char* name, double value) { e.setAttribute (name, value); }
inline void writeValue (juce::XmlElement& e, const char* name, bool value) { e.setAttribute (name, value ? 1 : 0); }
inline void writeValue (juce::XmlElement& e, const char* name, std::int32_t value) { e.setAttribute (name, (int) value); }

inline void readValue (const juce::XmlElement& e, const char* name, double absent, Range range, double& value)
{
    const double read = readDouble (e, name, absent);
    value = range.contains (read) ? read : absent;
}

inline void readValue (const juce::XmlElement& e, const char* name, double absent, Range, bool& value)
{
    value = readBool (e, name, absent != 0.0);
}

inline void readValue (const juce::XmlElement& e, const char* name, double absent, Range range, std::int32_t& value)
{
    const int read = readInt (e, name);
    value = range.contains (read) ? read : (std::int32_t) absent;
}

/** Writes every key of the table as an attribute, in the table's order: numbers as
    numbers, flags as 0 or 1. */
template <typename Record, size_t numKeys>
void writeKeys (juce::XmlElement& e, const Record& record, const Key<Record> (&keys)[numKeys])
{
    for (const auto& key : keys)
        std::visit ([&] (auto member) { writeValue (e, key.name, record.*member); }, key.member);
}

/** Reads every key of the table, by the readers above; integers read 0 when absent. */
template <typename Record, size_t numKeys>
void readKeys (const juce::XmlElement& e, Record& record, const Key<Record> (&keys)[numKeys])
{
    for (const auto& key : keys)
        std::visit ([&] (auto member) { readValue (e, key.name, key.absent, key.range, record.*member); }, key.member);
}

/** Adds `analysis` to `element` as the keys "valid" .. "hasSpec". */
void writeAnalysis (juce::XmlElement& element, const SongAnalysis& analysis);

/** Reads the keys written by `writeAnalysis`; missing keys keep the record's defaults.
    A non-finite loudness makes the analysis invalid; hasSpec needs all ten bands. */
SongAnalysis readAnalysis (const juce::XmlElement& element);
} // namespace stateXml
