#pragma once

#include "editor/zemui/Theme.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace zemui
{
/** A caption above a large number, bound to a parameter. Dragging up or right raises
    it (a full sweep is 240 px, 1200 px with Shift); the wheel steps; double click
    restores the default. */
class ValueControl : public juce::Component
{
public:
    using Format = std::function<juce::String (float)>;

    ValueControl (Owner& owner, juce::RangedAudioParameter& parameter, juce::String label, Format format);

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;

    /** Normalised drag rate per pixel: a sweep of the range in 240 px, or 1200 px with Shift. */
    static constexpr float dragRatePerPixel = 1.0f / 240.0f;
    static constexpr float fineDragRatePerPixel = 1.0f / 1200.0f;
    /** Wheel step as a fraction of the range; never less than one parameter interval. */
    static constexpr float wheelStep = 0.01f;
    static constexpr float fineWheelStep = 0.002f;

    Owner& owner;
    juce::RangedAudioParameter& parameter;
    juce::ParameterAttachment attachment;
    juce::String label;
    Format format;
    float value = 0.0f;      ///< current denormalised value
    float dragStart = 0.0f;  ///< normalised value at mouse down
    bool dragging = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ValueControl)
};
} // namespace zemui
