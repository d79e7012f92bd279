/*
 * Turns saved XML attributes into bounded numbers, and a song analysis into attributes and back.
 * The scalar readers replace or clamp what they cannot use, and the list functions do the same for
 * space-separated numbers. One key table drives both saving and restoring of the analysis, so the
 * two directions cannot drift apart; the spectrum and its flag are handled beside it.
 */
#include "plugin/StateXml.h"

#include <cfloat>
#include <climits>
#include <cmath>

namespace stateXml
{
double readDouble (const juce::XmlElement& element, juce::StringRef key, double fallback)
{
    if (! element.hasAttribute (key))
        return fallback;
    const double value = element.getDoubleAttribute (key, fallback);
    return std::isfinite (value) ? value : fallback;
}

float readFloat (const juce::XmlElement& element, juce::StringRef key, float fallback)
{
    // Clamped while still a double, since converting a value beyond the float range is undefined:
    // 1e300 reads as FLT_MAX.
    return (float) juce::jlimit (-(double) FLT_MAX, (double) FLT_MAX, readDouble (element, key, fallback));
}

bool readBool (const juce::XmlElement& element, juce::StringRef key, bool fallback)
{
    return element.getBoolAttribute (key, fallback);
}

int readInt (const juce::XmlElement& element, juce::StringRef key)
{
    // Parsed here rather than by getIntValue, whose negation of the smallest int overflows.
    const auto text = element.getStringAttribute (key).trimStart();
    auto p = text.getCharPointer();
    const bool negative = *p == '-';
    if (negative || *p == '+')
        ++p;

    // Capped at INT_MAX + 1 after each digit, so a long run of digits cannot overflow; the extra
    // one lets INT_MIN be reached. "-99999999999" stops at 2147483648 and gives -2147483648.
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = std::min (value * 10 + (long long) (*p - '0'), (long long) INT_MAX + 1);

    return (int) juce::jlimit ((long long) INT_MIN, (long long) INT_MAX, negative ? -value : value);
}

juce::String formatValues (const double* values, int count, int decimals)
{
    juce::String text;
    for (int i = 0; i < count; ++i)
    {
        if (i > 0)
            text << ' ';
        text << juce::String (values[i], decimals);
    }
    return text.trim();
}

int parseValues (const juce::String& text, double* values, int maxCount, Range range)
{
    // Cleared first, so a short text leaves zeros in the rest.
    for (int i = 0; i < maxCount; ++i)
        values[i] = 0.0;

    // Tokenised by hand so a huge text costs no more than its first maxCount numbers.
    int count = 0;
    auto p = text.getCharPointer();
    while (count < maxCount)
    {
        while (*p == ' ')
            ++p;
        // Tested after the spaces are skipped, so trailing spaces do not count as another number.
        if (p.isEmpty())
            break;

        auto end = p;
        while (! end.isEmpty() && *end != ' ')
            ++end;

        const double value = juce::String (p, end).getDoubleValue();
        // A rejected number still takes its place, keeping later ones in position: "1 nan 3" gives
        // 1, 0, 3 and a count of 3.
        values[count++] = std::isfinite (value) && range.contains (value) ? value : 0.0;
        p = end;
    }
    return count;
}

namespace
{
// Both ends are included, so the -200 that stands for an absent level reads back as a legal value.
constexpr Range level { -200.0, 30.0 };
constexpr Range decibels { -200.0, 200.0 };

/** The numbers of an analysis, in their saved order; "spec" and "hasSpec" follow them. */
const Key<SongAnalysis> analysisKeys[] = {
    { "valid", &SongAnalysis::valid, 0.0 },
    { "lufs", &SongAnalysis::lufs, -200.0, level },
    { "crest", &SongAnalysis::crest, 0.0, decibels },
    { "lra", &SongAnalysis::lra, 0.0, decibels },
    { "pump", &SongAnalysis::pump, 0.0, decibels },
    { "width", &SongAnalysis::width, 0.0, { 0.0, 100.0 } },
    { "asym", &SongAnalysis::asym, 0.0, decibels },
    { "secs", &SongAnalysis::secs, 0.0, { 0.0, 1.0e6 } },
    { "loudRms", &SongAnalysis::loudRms, -200.0, level },
    { "pkSpread", &SongAnalysis::pkSpread, 0.0, decibels },
    { "peak", &SongAnalysis::peak, -200.0, level },   // absent before it was kept: not measured
};
} // namespace

void writeAnalysis (juce::XmlElement& element, const SongAnalysis& a)
{
    writeKeys (element, a, analysisKeys);
    element.setAttribute ("spec", formatValues (a.spec, SongAnalysis::numBands, 3));
    element.setAttribute ("hasSpec", a.hasSpec ? 1 : 0);
}

SongAnalysis readAnalysis (const juce::XmlElement& element)
{
    SongAnalysis a;
    readKeys (element, a, analysisKeys);
    // Looks at the raw attribute, because readKeys has already replaced a bad loudness with -200.
    // It must follow readKeys, which sets `valid` from the file.
    if (element.hasAttribute ("lufs") && ! level.contains (element.getDoubleAttribute ("lufs")))
        a.valid = false; // a loudness target taken from it would be NaN or absurd
    const int bands = parseValues (element.getStringAttribute ("spec"), a.spec, SongAnalysis::numBands, decibels);
    a.hasSpec = readBool (element, "hasSpec", false) && bands == SongAnalysis::numBands;
    return a;
}
} // namespace stateXml
