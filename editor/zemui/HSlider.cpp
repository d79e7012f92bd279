/*
 * Turns pointer positions into parameter values and draws the result as a thin track with a filled
 * part and a handle. Mouse input never writes `value` itself: it goes through the attachment,
 * whose callback stores the new value and repaints, so host changes and drags take the same path.
 * A press opens the gesture that drag writes belong to and the release closes it.
 */
#include "editor/zemui/HSlider.h"

namespace zemui
{
HSlider::HSlider (Owner& o, juce::RangedAudioParameter& p)
    : owner (o), parameter (p), attachment (p, [this] (float newValue) { value = newValue; repaint(); }, nullptr)
{
    // The attachment reports later changes only, so without this call the slider would show 0
    // until the parameter first moved.
    attachment.sendInitialUpdate();
    setMouseCursor (juce::MouseCursor::LeftRightResizeCursor);
}

void HSlider::mouseDown (const juce::MouseEvent& e)
{
    attachment.beginGesture();
    setFromPosition (e);
}

void HSlider::mouseDrag (const juce::MouseEvent& e) { setFromPosition (e); }

void HSlider::mouseUp (const juce::MouseEvent&) { attachment.endGesture(); }

void HSlider::mouseDoubleClick (const juce::MouseEvent&)
{
    // The default is stored normalised while the attachment takes real units, hence the
    // conversion.
    attachment.setValueAsCompleteGesture (parameter.convertFrom0to1 (parameter.getDefaultValue()));
}

void HSlider::setFromPosition (const juce::MouseEvent& e)
{
    // No grab offset: the value jumps to the pointer. A collapsed slider divides by 1.
    const auto normalised = juce::jlimit (0.0f, 1.0f, e.position.x / (float) juce::jmax (1, getWidth()));
    attachment.setValueAsPartOfGesture (parameter.convertFrom0to1 (normalised));
}

void HSlider::paint (juce::Graphics& g)
{
    const auto& ink = owner.palette().ink;
    const auto width = (float) getWidth();
    const auto centreY = (float) getHeight() * 0.5f;
    const auto normalised = parameter.convertTo0to1 (value);

    g.setColour (ink.withAlpha (0.5f));
    g.fillRect (juce::Rectangle<float> (0.0f, centreY - 0.5f, width, 1.0f));
    g.setColour (ink);
    g.fillRect (juce::Rectangle<float> (0.0f, centreY - 0.75f, normalised * width, 1.5f));
    // The handle's left edge travels the width less its own 3 units, so it never leaves the
    // slider. At width 103 and half way it covers 50 to 53.
    g.fillRect (juce::Rectangle<float> ((width - 3.0f) * normalised, centreY - 8.0f, 3.0f, 16.0f));
}
} // namespace zemui
