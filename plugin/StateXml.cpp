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

int parseValues (const juce::String& text, double* values, int maxCount)
{
    for (int i = 0; i < maxCount; ++i)
        values[i] = 0.0;

    // Tokenised by hand so a huge text costs no more than its first maxCount numbers.
    int count = 0;
    auto p = text.getCharPointer();
    while (count < maxCount)
    {
        while (*p == ' ')
            ++p;
        if (p.isEmpty())
            break;

        auto end = p;
        while (! end.isEmpty() && *end != ' ')
            ++end;

        const double value = juce::String (p, end).getDoubleValue();
        values[count++] = std::isfinite (value) ? value : 0.0;
        p = end;
    }
    return count;
}

void writeAnalysis (juce::XmlElement& element, const SongAnalysis& a)
{
    element.setAttribute ("valid", a.valid ? 1 : 0);
    element.setAttribute ("lufs", a.lufs);
    element.setAttribute ("crest", a.crest);
    element.setAttribute ("lra", a.lra);
    element.setAttribute ("pump", a.pump);
    element.setAttribute ("width", a.width);
    element.setAttribute ("asym", a.asym);
    element.setAttribute ("secs", a.secs);
    element.setAttribute ("loudRms", a.loudRms);
    element.setAttribute ("pkSpread", a.pkSpread);
    element.setAttribute ("spec", formatValues (a.spec, SongAnalysis::numBands, 3));
    element.setAttribute ("hasSpec", a.hasSpec ? 1 : 0);
}

SongAnalysis readAnalysis (const juce::XmlElement& element)
{
    SongAnalysis a;
    a.valid = readBool (element, "valid", false);
    a.lufs = readDouble (element, "lufs", -200.0);
    if (element.hasAttribute ("lufs") && ! std::isfinite (element.getDoubleAttribute ("lufs")))
        a.valid = false; // a loudness target taken from it would be NaN
    a.crest = readDouble (element, "crest", 0.0);
    a.lra = readDouble (element, "lra", 0.0);
    a.pump = readDouble (element, "pump", 0.0);
    a.width = readDouble (element, "width", 0.0);
    a.asym = readDouble (element, "asym", 0.0);
    a.secs = readDouble (element, "secs", 0.0);
    a.loudRms = readDouble (element, "loudRms", -200.0);
    a.pkSpread = readDouble (element, "pkSpread", 0.0);
    const int bands = parseValues (element.getStringAttribute ("spec"), a.spec, SongAnalysis::numBands);
    a.hasSpec = readBool (element, "hasSpec", false) && bands == SongAnalysis::numBands;
    return a;
}
} // namespace stateXml
