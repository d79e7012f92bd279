#pragma once

#include "editor/zemui/Theme.h"

#include <functional>

namespace zemui
{
/** A pill-shaped push button that acts on press. The editor's timer writes `on`,
    `enabled`, `highlight`, `text` and `icon` and repaints. */
class PillButton : public juce::Component
{
public:
    /** Icons drawn left of the caption. */
    enum Icon : int { noIcon = 0, recordIcon = 1, playIcon = 2, ejectIcon = 3, envelopeIcon = 4 };

    PillButton (Owner& owner, juce::String text, int icon);

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    std::function<void()> onClick;
    bool on = false;        ///< drawn filled
    bool enabled = true;    ///< clicks act only when true; drawn dimmed otherwise
    bool highlight = false; ///< solid outline instead of the dashed one
    juce::String text;
    int icon = noIcon;
    float textHeight = 10.0f;
    float kerning = 0.28f;
    Owner* owner;
    bool hover = false;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PillButton)
};
} // namespace zemui
