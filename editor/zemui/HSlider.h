#pragma once

#include "editor/zemui/Theme.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace zemui
{
/** A thin horizontal slider bound to a parameter; the value jumps to the pointer. */
class HSlider : public juce::Component
{
public:
    HSlider (Owner& owner, juce::RangedAudioParameter& parameter);

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    Owner& owner;
    juce::RangedAudioParameter& parameter;
    juce::ParameterAttachment attachment;
    float value = 0.0f; ///< current denormalised value

private:
    void setFromPosition (const juce::MouseEvent&);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HSlider)
};
} // namespace zemui
