/*
 * Draws a pill with an optional icon and a caption centred together, and runs a callback on mouse
 * press. Its look follows public fields that are read at paint time, so whoever changes one must
 * also repaint; only the hover state is kept up to date here. A lit pill is filled with its
 * caption in the background colour, an unlit one is outlined.
 */
#include "editor/zemui/PillButton.h"

namespace zemui
{
PillButton::PillButton (Owner& o, juce::String caption, int iconNumber)
    : text (std::move (caption)), icon (iconNumber), owner (&o)
{
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
}

void PillButton::mouseEnter (const juce::MouseEvent&)
{
    hover = true;
    repaint();
}

void PillButton::mouseExit (const juce::MouseEvent&)
{
    hover = false;
    repaint();
}

void PillButton::mouseDown (const juce::MouseEvent&)
{
    // Nothing waits for the release, so dragging off the button does not cancel the click. An
    // unset callback is skipped, since calling an empty std::function would throw.
    if (onClick && enabled)
        onClick();
}

void PillButton::paint (juce::Graphics& g)
{
    const auto& colours = owner->palette();
    // The half-unit inset keeps a 1-unit outline, centred on the pill's edge, inside the
    // component. A width of 100 gives a pill from 0.5 to 99.5; the clamp keeps a collapsed button
    // from getting a negative size.
    const auto w = juce::jmax (0.0f, (float) getWidth() - 1.0f);
    const auto h = juce::jmax (0.0f, (float) getHeight() - 1.0f);
    const auto radius = h > 0.0f ? h * 0.5f : 0.0f;
    const juce::Rectangle<float> pill (0.5f, 0.5f, w, h);

    const auto base = colours.ink.withMultipliedAlpha (enabled ? 1.0f : 0.35f);
    juce::Colour captionColour = base;

    if (on)
    {
        g.setColour (base);
        g.fillRoundedRectangle (pill, radius);
        captionColour = colours.background;
    }
    else
    {
        // The disabled alpha is the resting 0.85 times the 0.35 used for the caption. Hover shows
        // only on an enabled, unlit pill.
        const auto outlineAlpha = enabled ? (hover ? 1.0f : 0.85f) : 0.2975f;
        g.setColour (colours.ink.withMultipliedAlpha (outlineAlpha));
        if (highlight)
        {
            g.drawRoundedRectangle (pill, radius, 1.2f);
        }
        else
        {
            juce::Path outline, dashed;
            outline.addRoundedRectangle (pill, radius);
            const float dashes[] = { 4.0f, 4.0f };
            juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt)
                .createDashedStroke (dashed, outline, dashes, 2);
            g.fillPath (dashed);
        }
    }

    g.setColour (captionColour);
    const auto font = makeFont (owner->fonts().regular, textHeight).withExtraKerningFactor (kerning);
    const auto captionWidth = textWidth (font, text);

    const auto cx = w * 0.5f + 0.5f;
    const auto cy = radius + 0.5f;
    // The icon's width plus a gap: 7 + 6 for record and play, 8 + 5 for eject, 11 + 6 for the
    // envelope. A new icon needs its own sum here as well as a branch below.
    const auto iconSpace = icon == noIcon ? 0.0f : (icon == envelopeIcon ? 17.0f : 13.0f);
    // Icon and caption are centred as one block. With w = 99, a 40-unit caption and the record
    // icon, cx is 50, x0 is 23.5 and the text starts at 36.5.
    const auto x0 = cx - (captionWidth + iconSpace) * 0.5f;

    if (icon == recordIcon)
    {
        g.fillEllipse (x0, cy - 3.5f, 7.0f, 7.0f);
    }
    else if (icon == playIcon)
    {
        juce::Path triangle;
        triangle.addTriangle (x0, cy - 4.0f, x0, cy + 4.0f, x0 + 7.0f, cy);
        g.fillPath (triangle);
    }
    else if (icon == ejectIcon)
    {
        juce::Path triangle;
        triangle.addTriangle (x0, cy + 1.0f, x0 + 8.0f, cy + 1.0f, x0 + 4.0f, cy - 4.5f);
        g.fillPath (triangle);
        g.fillRect (juce::Rectangle<float> (x0, cy + 2.5f, 8.0f, 1.5f));
    }
    else if (icon == envelopeIcon)
    {
        juce::Path envelope;
        envelope.addRoundedRectangle (x0, cy - 4.0f, 11.0f, 8.0f, 1.0f);
        // A new subpath keeps the flap's V from being joined to the envelope's body by a stray
        // line.
        envelope.startNewSubPath (x0 + 0.4f, cy - 3.6f);
        envelope.lineTo (x0 + 5.5f, cy + 0.4f);
        envelope.lineTo (x0 + 10.6f, cy - 3.6f);
        g.strokePath (envelope, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }

    g.setFont (font);
    // The 8 spare units keep a caption that fills its measured width from being cut off at the
    // right.
    g.drawText (text, juce::Rectangle<float> (x0 + iconSpace, 0.5f, captionWidth + 8.0f, h),
                juce::Justification::centredLeft, false);
}
} // namespace zemui
