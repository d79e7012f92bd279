/*
 * Builds synthetic mouse input for components and records what a host is told about one parameter.
 * mouseAt goes through mouseEvent with equal points, so it describes a press without a drag.
 * HostRecorder is added to a processor as a listener; its callbacks append to one event list,
 * which kinds() flattens to a string that a test can compare. JUCE keeps listeners as raw
 * pointers, so a recorder must be removed before it is destroyed.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace editortest
{
/** A synthetic mouse event on `component` at `position`, pressed at `downPosition`. */
inline juce::MouseEvent mouseEvent (juce::Component& component, juce::Point<float> position,
                                    juce::Point<float> downPosition, juce::ModifierKeys mods = {}, int clicks = 1)
{
    // One timestamp serves as event time and press time, so no time seems to pass between them.
    // The last argument marks the mouse as moved only if the two points differ.
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &component, &component, now, downPosition, now,
                             clicks, position != downPosition);
}

inline juce::MouseEvent mouseAt (juce::Component& component, juce::Point<float> position, juce::ModifierKeys mods = {})
{
    return mouseEvent (component, position, position, mods);
}

inline juce::MouseWheelDetails wheel (float deltaY, bool reversed = false)
{
    juce::MouseWheelDetails details {};
    details.deltaX = 0.0f;
    details.deltaY = deltaY;
    details.isReversed = reversed;
    details.isSmooth = false;
    details.isInertial = false;
    return details;
}

/** Records what the host would see of one parameter: gesture starts, values, gesture ends. */
struct HostRecorder : juce::AudioProcessorListener
{
    explicit HostRecorder (int index) : parameterIndex (index) {}

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        // A listener hears about every parameter of its processor, so events of other indices are
        // dropped here.
        if (index == parameterIndex)
            events.push_back ({ 'S', value });
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        if (index == parameterIndex)
            events.push_back ({ 'B', 0.0f });
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        if (index == parameterIndex)
            events.push_back ({ 'E', 0.0f });
    }

    /** The event kinds in order, e.g. "BSSE". */
    std::string kinds() const
    {
        std::string s;
        for (auto& e : events)
            s += e.kind;
        return s;
    }

    struct Event
    {
        // 'B' for a gesture's begin, 'S' for a value set, 'E' for its end; value is meaningful
        // only for 'S'.
        char kind;
        float value;
    };
    int parameterIndex;
    std::vector<Event> events;
};
} // namespace editortest
