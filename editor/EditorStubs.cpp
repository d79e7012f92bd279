// Temporary definitions that keep the plug-in linking while the views, the timer and
// the feedback form are written. Whoever implements one of these deletes it here in
// the same commit; delete this file when it is empty.

#include "editor/PluginEditor.h"

void ZEDediruEditor::timerCallback() {}
bool ZEDediruEditor::isInterestedInFileDrag (const juce::StringArray&) { return false; }
void ZEDediruEditor::fileDragEnter (const juce::StringArray&, int, int) {}
void ZEDediruEditor::fileDragExit (const juce::StringArray&) {}
void ZEDediruEditor::filesDropped (const juce::StringArray&, int, int) {}
void ZEDediruEditor::chooseReference() {}

// Background and the header's hit areas only.
void ZEDediruEditor::paintContent (juce::Graphics& g)
{
    g.fillAll (colours.background);
    titleArea = { 20.0f, 16.0f, 190.0f, 30.0f };
    const auto font = zemui::makeFont (fontSet.regular, 9.0f).withExtraKerningFactor (0.2f);
    float right = 660.0f;
    for (auto* tab : { &feedbackTabArea, &themeTabArea, &refTabArea, &sagTabArea, &glueTabArea })
    {
        const juce::String label = tab == &feedbackTabArea ? "FEEDBACK"
                                 : tab == &themeTabArea    ? (processor.dark ? "LIGHT" : "DARK")
                                 : tab == &refTabArea      ? "REF"
                                 : tab == &sagTabArea      ? "SAG"
                                                           : "GLUE";
        const auto width = zemui::textWidth (font, label);
        *tab = { right - width, 16.0f, width, 30.0f };
        right -= width + 22.0f;
    }
    if (currentView() == feedbackView)
        paintFeedbackView (g);
}

void ZEDediruEditor::paintFeedbackView (juce::Graphics&) {}
void ZEDediruEditor::sendWishClicked() {}
