/*
 * Shows a labelled parameter value above a dashed track and edits it by dragging, wheel or
 * double-click. Each edit goes to the attachment in real units, and its callback updates `value`
 * and repaints. A drag is measured from the normalised value held at the press, inside one gesture
 * from press to release, while a wheel notch or double-click is a complete gesture of its own.
 */
#include "editor/zemui/ValueControl.h"

#include <algorithm>

namespace zemui
{
ValueControl::ValueControl (Owner& o, juce::RangedAudioParameter& p, juce::String labelText, Format formatFunction)
    : owner (o),
      parameter (p),
      attachment (p, [this] (float newValue) { value = newValue; repaint(); }, nullptr),
      label (std::move (labelText)),
      format (std::move (formatFunction))
{
    // Fetches the current value, as the attachment calls back only on later changes.
    attachment.sendInitialUpdate();
    setMouseCursor (juce::MouseCursor::UpDownResizeCursor);
}

void ValueControl::mouseDown (const juce::MouseEvent&)
{
    // Kept normalised so that a drag covers the same share of the slider's travel per pixel on
    // skewed ranges too.
    dragStart = parameter.convertTo0to1 (value);
    dragging = true;
    attachment.beginGesture();
    repaint();
}

void ValueControl::mouseDrag (const juce::MouseEvent& e)
{
    // Shift is read on every event: the rate changes mid-drag, relative to the same start.
    const auto distance = (float) (e.getDistanceFromDragStartX() - e.getDistanceFromDragStartY());
    const auto rate = e.mods.isShiftDown() ? fineDragRatePerPixel : dragRatePerPixel;
    // The rate applies to the whole distance since the press, so pressing or releasing Shift
    // mid-drag makes the value jump at the next move.
    const auto normalised = juce::jlimit (0.0f, 1.0f, dragStart + rate * distance);
    attachment.setValueAsPartOfGesture (parameter.convertFrom0to1 (normalised));
}

void ValueControl::mouseUp (const juce::MouseEvent&)
{
    dragging = false;
    attachment.endGesture();
    repaint();
}

void ValueControl::mouseDoubleClick (const juce::MouseEvent&)
{
    attachment.setValueAsCompleteGesture (parameter.convertFrom0to1 (parameter.getDefaultValue()));
}

void ValueControl::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // A step below half an interval would snap back to the same value and the attachment
    // would skip the write, so every notch moves at least one interval.
    const auto& range = parameter.getNormalisableRange();
    const auto fraction = e.mods.isShiftDown() ? fineWheelStep : wheelStep;
    // Works in real units, not normalised ones. On a range of 0 to 10 with interval 0.5, a
    // fraction of 0.01 would give 0.1, so the step becomes 0.5.
    const auto step = std::max (fraction * (range.end - range.start), range.interval);
    auto direction = wheel.deltaY > 0.0f ? 1.0f : -1.0f;
    // Undoes the system's inverted scrolling, so the same physical wheel movement has the same
    // effect under either setting.
    if (wheel.isReversed)
        direction = -direction;
    const auto target = juce::jlimit (range.start, range.end, value + direction * step);
    attachment.setValueAsCompleteGesture (range.snapToLegalValue (target));
}

void ValueControl::paint (juce::Graphics& g)
{
    const auto& colours = owner.palette();
    const auto width = (float) getWidth();
    const auto height = (float) getHeight();

    const auto labelHeight = std::min (14.0f, height);
    g.setColour (colours.ink.withAlpha (0.55f));
    g.setFont (makeFont (owner.fonts().regular, 8.5f).withExtraKerningFactor (0.18f));
    g.drawText (label, juce::Rectangle<float> (0.0f, 0.0f, width, labelHeight), juce::Justification::centredLeft, true);

    // The value row takes what the label leaves, up to 22 units. At height 48 the label has 14,
    // the value 22, and the track lies at 42.
    const auto valueHeight = std::min (22.0f, height - labelHeight);
    g.setColour (colours.ink);
    g.setFont (makeExtraLightFont (owner.fonts(), 15.0f));
    g.drawText (format (value), juce::Rectangle<float> (0.0f, labelHeight, width, valueHeight),
                juce::Justification::centredLeft, false);

    const auto trackY = labelHeight + valueHeight + 6.0f;
    const float dashes[] = { 2.0f, 3.0f };
    g.setColour (colours.ink.withAlpha (0.35f));
    g.drawDashedLine ({ 0.0f, trackY, width, trackY }, dashes, 2, 1.0f);

    // The bar's top edge is fixed, so during a drag it thickens downwards. That depends on
    // `dragging` alone, which is why press and release repaint even if the value stays the same.
    const auto thickness = dragging ? 2.0f : 1.5f;
    g.setColour (colours.ink);
    g.fillRect (juce::Rectangle<float> (0.0f, trackY - 0.75f, parameter.convertTo0to1 (value) * width, thickness));
}
} // namespace zemui
