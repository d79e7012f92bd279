#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

/** Decodes percent escapes strictly, byte by byte, as a receiving server would; '+' is a space
    in form bodies. Returns false for a malformed escape. */
inline bool percentDecode (const juce::String& text, juce::String& decoded, bool plusIsSpace)
{
    const std::string raw = text.toStdString();
    std::string bytes;

    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] == '%')
        {
            if (i + 2 >= raw.size())
                return false;

            const auto high = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) raw[i + 1]);
            const auto low = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) raw[i + 2]);

            if (high < 0 || low < 0)
                return false;

            bytes.push_back ((char) (high * 16 + low));
            i += 2;
        }
        else
        {
            bytes.push_back (plusIsSpace && raw[i] == '+' ? ' ' : raw[i]);
        }
    }

    decoded = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    return true;
}

/** The fields of an application/x-www-form-urlencoded body, in their order. */
inline std::vector<std::pair<juce::String, juce::String>> decodeForm (const juce::String& body)
{
    std::vector<std::pair<juce::String, juce::String>> fields;

    for (const auto& part : juce::StringArray::fromTokens (body, "&", ""))
    {
        juce::String key, value;
        percentDecode (part.upToFirstOccurrenceOf ("=", false, false), key, true);
        percentDecode (part.fromFirstOccurrenceOf ("=", false, false), value, true);
        fields.emplace_back (key, value);
    }

    return fields;
}
