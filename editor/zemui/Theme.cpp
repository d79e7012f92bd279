/*
 * Builds the embedded typefaces and the fonts made from them, and measures text for the widgets
 * that place things around it. A typeface that cannot be made stays null in the set and is only
 * dealt with when a font is requested, so callers need no check of their own.
 */
#include "editor/zemui/Theme.h"

#include <BinaryData.h>

namespace zemui
{
namespace
{
juce::Typeface::Ptr createTypeface (const char* data, int size)
{
    // Missing or empty data gives a null typeface, which makeFont accepts.
    if (data == nullptr || size <= 0)
        return {};
    return juce::Typeface::createSystemTypefaceFor (data, (size_t) size);
}
} // namespace

FontSet FontSet::createEmbedded()
{
    FontSet set;
    set.regular = createTypeface (BinaryData::JetBrainsMonoRegular_ttf, BinaryData::JetBrainsMonoRegular_ttfSize);
    set.extraLight = createTypeface (BinaryData::JetBrainsMonoExtraLight_ttf, BinaryData::JetBrainsMonoExtraLight_ttfSize);
    set.thin = createTypeface (BinaryData::RobotoMonoThin_ttf, BinaryData::RobotoMonoThin_ttfSize);
    return set;
}

juce::Font makeFont (const juce::Typeface::Ptr& typeface, float height)
{
    // Font (Typeface::Ptr) starts at height 14 with no kerning and horizontal scale 1.
    if (typeface == nullptr)
        return juce::Font (height);
    return juce::Font (typeface).withHeight (height);
}

juce::Font makeExtraLightFont (const FontSet& fonts, float height) { return makeFont (fonts.extraLight, height); }

juce::Font makeThinFont (const FontSet& fonts, float height) { return makeFont (fonts.thin, height); }

float textWidth (const juce::Font& font, const juce::String& text)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (font, text, 0.0f, 0.0f);
    // A count of -1 takes in all glyphs, and `true` counts whitespace, so leading or trailing
    // spaces widen the result.
    return glyphs.getBoundingBox (0, -1, true).getWidth();
}
} // namespace zemui
