#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zemui
{
/** The two theme colours. Every shade on screen is one of them with an alpha applied. */
struct Palette
{
    juce::Colour background; ///< window fill; text on lit buttons
    juce::Colour ink;        ///< every line, fill and text

    static Palette dark() noexcept { return { juce::Colour (0xFF222222), juce::Colour (0xFFBBBBBB) }; }
    static Palette light() noexcept { return { juce::Colour (0xFFBBBBBB), juce::Colour (0xFF222222) }; }
    static Palette forTheme (bool isDark) noexcept { return isDark ? dark() : light(); }
};

/** The three embedded typefaces. A slot whose font data failed to load stays null and
    fonts built from it use JUCE's default typeface. */
struct FontSet
{
    juce::Typeface::Ptr regular;
    juce::Typeface::Ptr extraLight;
    juce::Typeface::Ptr thin;

    /** Creates the typefaces from the embedded font files. */
    static FontSet createEmbedded();
};

/** Theme interface of the editor. Widgets keep a reference for their whole life and
    read it on every paint, so a theme change shows at the next repaint. */
class Owner
{
public:
    virtual ~Owner() = default;
    virtual const Palette& palette() const = 0;
    virtual const FontSet& fonts() const = 0;
};

/** A font of `height` from `typeface`: no tracking, horizontal scale 1. A null typeface
    gives JUCE's default font of that height. */
juce::Font makeFont (const juce::Typeface::Ptr& typeface, float height);
/** makeFont with the set's ExtraLight face. */
juce::Font makeExtraLightFont (const FontSet& fonts, float height);
/** makeFont with the set's Thin face (the big numbers; has U+2212). */
juce::Font makeThinFont (const FontSet& fonts, float height);

/** Width of the bounding box of `text`'s glyphs laid out on one line. */
float textWidth (const juce::Font& font, const juce::String& text);
} // namespace zemui
