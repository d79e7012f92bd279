// The drawing helpers every view shares: dashed rules, text in a box, tab labels, minus signs.

#include "editor/ViewHelpers.h"

namespace views
{
void drawDashedLine (juce::Graphics& g, float x1, float y1, float x2, float y2)
{
    static const float dashes[] = { 4.0f, 4.0f };
    g.drawDashedLine ({ x1, y1, x2, y2 }, dashes, 2, 1.0f);
}

void fillDashedRoundedRectangle (juce::Graphics& g, juce::Rectangle<float> area, float cornerSize)
{
    static const float dashes[] = { 4.0f, 4.0f };
    juce::Path outline, dashed;
    outline.addRoundedRectangle (area, cornerSize);
    // The dashed stroke comes out as a closed shape covering each dash, so it is filled rather
    // than stroked again.
    juce::PathStrokeType (1.0f).createDashedStroke (dashed, outline, dashes, 2);
    g.fillPath (dashed);
}

// The caller sets the colour first. `font` stays selected in the graphics context afterwards.
void drawText (juce::Graphics& g, const juce::Font& font, const juce::String& text, juce::Rectangle<float> area,
               juce::Justification justification)
{
    g.setFont (font);
    g.drawText (text, area, justification, false);
}

void drawTabLabel (juce::Graphics& g, const zemui::Owner& owner, const juce::String& text, juce::Rectangle<float> area,
                   float fontHeight, bool active)
{
    const auto ink = owner.palette().ink;
    const auto font = zemui::makeFont (owner.fonts().regular, fontHeight).withExtraKerningFactor (0.2f);
    g.setColour (active ? ink : ink.withAlpha (0.55f));
    drawText (g, font, text, area, juce::Justification::centredRight);
    if (active)
    {
        // The measured width includes the tracking of 0.2 font heights after the last letter, so
        // the underline stops short by that much. With height 10, width 60 and a right edge of 200
        // it runs from 140 to 198, 7.5 below the centre.
        const float tw = zemui::textWidth (font, text);
        g.fillRect (juce::Rectangle<float> (area.getRight() - tw, area.getCentreY() + 0.75f * fontHeight,
                                            tw - 0.2f * fontHeight, 1.0f));
    }
}

juce::String withMinusSigns (const juce::String& text)
{
    // The bytes are UTF-8 and must be wrapped as such. Hyphens inside words are replaced too, so
    // pass only number texts.
    return text.replace ("-", juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92")));
}
} // namespace views
