/*
 * Builds the plug-in window, places its widgets for three views and turns clicks into parameter
 * changes or calls on the processor. Buttons, sliders and text fields sit on one canvas with fixed
 * coordinates, which resized() scales to the window. Two view flags in processor.editorState
 * decide what shows: setView() writes them, then updateLayout() reads them back through
 * currentView(). Painting fills in the hit rectangles that Content::mouseDown() tests later.
 * Scale, theme, view and own target live in the processor's state, so a reopened window can pick
 * them up.
 */
#include "editor/PluginEditor.h"
#include "editor/ViewHelpers.h"

#include "editor/Format.h"

#include <cmath>
#include <cstring>

namespace
{
// The canvas size times minScale and maxScale: 680 x 0.7 = 476 and 434 x 0.7 = 303.8, cut to 303;
// doubled it is 1360 x 868. Change these together with the canvas or the scales.
constexpr int minWidth = 476, maxWidth = 1360, minHeight = 303, maxHeight = 868;
// In window pixels, not canvas units, because the corner is a child of the editor and is not
// scaled.
constexpr int cornerSize = 16;
/** Timer ticks (about 3 s) the information line says why DENSITY does not switch. */
constexpr int densityNoticeDuration = 90;

juce::String formatPercent (float v) { return juce::String (lroundf (v)) + " %"; }

// Takes the value in the parameter's own units and normalises it for the host. The begin and end
// calls bracket the write so that the host sees one finished edit.
void setAsCompleteGesture (juce::RangedAudioParameter& p, float value)
{
    p.beginChangeGesture();
    p.setValueNotifyingHost (p.convertTo0to1 (value));
    p.endChangeGesture();
}
} // namespace

ZEDediruEditor::ZEDediruEditor (ZIDevevoVodidavad& p)
    : juce::AudioProcessorEditor (p), processor (p), fontSet (zemui::FontSet::createEmbedded())
{
    // Must come before styleFeedbackFields(), which copies the ink colour into the text fields.
    colours = zemui::Palette::forTheme (processor.editorState.dark);
    addAndMakeVisible (content);

    const auto withDb = [] (float v) { return formatDb (v) + " DB"; };
    targetControl = std::make_unique<zemui::ValueControl> (*this, parameter (parameterId::target), "LUFS",
                                                           [] (float v) { return formatDb (v); });
    ceilingControl = std::make_unique<zemui::ValueControl> (*this, parameter (parameterId::ceiling), "CEILING", withDb);
    densityControl = std::make_unique<zemui::ValueControl> (*this, parameter (parameterId::density), "DENSITY", withDb);
    toneControl = std::make_unique<zemui::ValueControl> (*this, parameter (parameterId::tone), "TONE", formatPercent);
    autoEqControl = std::make_unique<zemui::ValueControl> (*this, parameter (parameterId::autoEq), "AUTO EQ", formatPercent);
    widthControl = std::make_unique<zemui::ValueControl> (*this, parameter (parameterId::width), "WIDTH", formatPercent);
    matchSlider = std::make_unique<zemui::HSlider> (*this, parameter (parameterId::match));

    // DENSITY is added like the others although updateLayout() keeps it hidden.
    for (auto* control : { targetControl.get(), ceilingControl.get(), densityControl.get(), toneControl.get(),
                           autoEqControl.get(), widthControl.get() })
        content.addAndMakeVisible (*control);
    content.addAndMakeVisible (*matchSlider);
    for (auto* button : { &recButton, &masterButton, &abOriginalButton, &loadReferenceButton, &matchButton,
                          &abReferenceButton, &backButton, &sendWishButton })
        content.addAndMakeVisible (*button);

    // Clearing both flags selects the main view, since currentView() falls through to it. The
    // remaining steps match those of setView (mainView).
    backButton.onClick = [this]
    {
        processor.editorState.refView = false;
        processor.editorState.wishView = false;
        processor.meters.spectrumEnabled.store (false);
        processor.reference.setListening (false);
        juce::Component::unfocusAllComponents();
        updateLayout();
        content.repaint();
    };
    sendWishButton.onClick = [this] { sendWishClicked(); };

    wishText.setMultiLine (true, true);
    wishText.setReturnKeyStartsNewLine (true);
    wishText.setInputRestrictions (600);
    // An edited wish is no longer the one the last verdict was about, so the verdict is dropped.
    wishText.onTextChange = [this]
    {
        processor.wish.forgetVerdict();
        content.repaint();
    };
    emailText.setMultiLine (false);
    emailText.setInputRestrictions (120);
    content.addAndMakeVisible (wishText);
    content.addAndMakeVisible (emailText);
    styleFeedbackFields();

    recButton.onClick = [this] { processor.pressRecord(); };
    masterButton.onClick = [this] { processor.pressMaster(); };
    abOriginalButton.onClick = [this] { processor.abOriginal.store (! processor.abOriginal.load()); };
    loadReferenceButton.onClick = [this] { chooseReference(); };
    matchButton.onClick = [this]
    {
        toggleParameter (parameterId::refOn);
        content.repaint();
    };
    abReferenceButton.onClick = [this]
    {
        // Only switches on while reference audio is loaded.
        processor.reference.setListening (! processor.reference.isListening() && processor.reference.hasAudio());
    };

    // Our own corner and limits replace the editor's built-in resizer; limits are set
    // before the constrainer is attached so the host learns that it may resize.
    setResizable (false, false);
    constrainer.setSizeLimits (minWidth, minHeight, maxWidth, maxHeight);
    // The fixed ratio lets resized() derive one scale from the width and still fill the height.
    constrainer.setFixedAspectRatio ((double) canvasWidth / (double) canvasHeight);
    setConstrainer (&constrainer);
    // Created before setSize() below, so that the resized() it triggers already finds a corner to
    // place.
    corner = std::make_unique<juce::ResizableCornerComponent> (this, &constrainer);
    addAndMakeVisible (*corner);

    // A saved scale outside 0.7 to 2.0 is pulled back into range. A scale of 1.5 opens a window of
    // 1020 x 651, and resized() then stores 1020 / 680 = 1.5 again.
    const auto scale = juce::jlimit (minScale, maxScale, processor.editorState.scale);
    setSize ((int) lroundf ((float) canvasWidth * scale), (int) lroundf ((float) canvasHeight * scale));

    updateLayout();
    // The view flag may still be set from an earlier window, so the spectrum has to be switched on
    // here as setView() would do.
    processor.meters.spectrumEnabled.store (processor.editorState.refView);
    // About 30 ticks a second. Durations counted in ticks depend on this period: 90 ticks x 33 ms
    // is 2.97 s.
    startTimer (33);
}

ZEDediruEditor::~ZEDediruEditor()
{
    // Stopped first so that no tick runs while the window is being taken down.
    stopTimer();
    processor.meters.spectrumEnabled.store (false);
    // Members go in reverse order of declaration: corner, text fields, chooser, slider,
    // buttons, value controls, content, typefaces.
}

// The id must name an existing parameter: the assertion checks this in debug builds only, and the
// pointer is dereferenced regardless.
juce::RangedAudioParameter& ZEDediruEditor::parameter (const char* id) const
{
    auto* p = processor.parameters.getParameter (id);
    jassert (p != nullptr);
    return *p;
}

//==============================================================================
void ZEDediruEditor::resized()
{
    const auto scale = (float) getWidth() / (float) canvasWidth;
    // The canvas keeps its logical size and only its transform changes, so painting and mouse
    // positions inside it stay in canvas units at every window size.
    content.setBounds (0, 0, canvasWidth, canvasHeight);
    content.setTransform (juce::AffineTransform::scale (scale));
    processor.editorState.scale = scale;
    if (corner != nullptr)
        corner->setBounds (getWidth() - cornerSize, getHeight() - cornerSize, cornerSize, cornerSize);
}

int ZEDediruEditor::currentView() const noexcept
{
    // The feedback flag is tested first and wins if both flags happen to be set.
    if (processor.editorState.wishView)
        return feedbackView;
    return processor.editorState.refView ? referenceView : mainView;
}

void ZEDediruEditor::setView (int view)
{
    // Both flags come from the one argument, so at most one is set, and a number other than 1 or 2
    // leads to the main view. They must be written before updateLayout(), which reads them.
    processor.editorState.refView = view == referenceView;
    processor.editorState.wishView = view == feedbackView;
    processor.meters.spectrumEnabled.store (view == referenceView);

    // The A/B REFERENCE button is hidden outside the reference view, so listening ends here rather
    // than going on without its switch.
    if (view != referenceView)
        processor.reference.setListening (false);
    if (view == feedbackView)
    {
        // A finished send makes room for a new wish; a send in progress is left alone.
        processor.wish.forgetSent();
    }

    // Takes the keyboard away from a text field that is about to be hidden.
    juce::Component::unfocusAllComponents();
    updateLayout();
    content.repaint();
}

void ZEDediruEditor::updateLayout()
{
    const auto view = currentView();
    const bool main = view == mainView, ref = view == referenceView, wish = view == feedbackView;

    // DENSITY stays bound to its parameter but has no place on the canvas.
    densityControl->setVisible (false);

    zemui::ValueControl* controls[] = { targetControl.get(), ceilingControl.get(), toneControl.get(),
                                        autoEqControl.get(), widthControl.get() };
    // A step of 130 with a width of 116 leaves gaps of 14; the fifth control runs from 540 to 656.
    for (int i = 0; i < 5; ++i)
    {
        controls[i]->setBounds (20 + 130 * i, 322, 116, 46);
        controls[i]->setVisible (main);
    }

    zemui::PillButton* mainButtons[] = { &recButton, &masterButton, &abOriginalButton };
    zemui::PillButton* refButtons[] = { &loadReferenceButton, &matchButton, &abReferenceButton };
    for (int i = 0; i < 3; ++i)
    {
        // The main and reference buttons share three slots at x = 20, 234 and 448, and visibility
        // decides which set shows. BACK reuses the first slot, SEND WISH spans the other two.
        const juce::Rectangle<int> bounds (20 + 214 * i, 390, 210, 32);
        mainButtons[i]->setBounds (bounds);
        mainButtons[i]->setVisible (main);
        refButtons[i]->setBounds (bounds);
        refButtons[i]->setVisible (ref);
    }

    backButton.setBounds (20, 390, 210, 32);
    backButton.setVisible (wish);
    sendWishButton.setBounds (234, 390, 426, 32);
    sendWishButton.setVisible (wish);
    wishText.setBounds (21, 87, 638, 206);
    wishText.setVisible (wish);
    emailText.setBounds (138, 300, 452, 22);
    emailText.setVisible (wish);

    matchSlider->setBounds (402, 124, 258, 22);
    matchSlider->setVisible (ref);
}

void ZEDediruEditor::toggleParameter (const char* id)
{
    auto& p = parameter (id);
    p.beginChangeGesture();
    // getValue() is normalised, and exactly 0.5 counts as off, so it flips to 1. isParameterOn()
    // draws the line at the same place on the raw value.
    p.setValueNotifyingHost (p.getValue() > 0.5f ? 0.0f : 1.0f);
    p.endChangeGesture();
    content.repaint();
}

bool ZEDediruEditor::isParameterOn (const char* id) const
{
    auto* raw = processor.parameters.getRawParameterValue (id);
    return raw != nullptr && raw->load() > 0.5f;
}

void ZEDediruEditor::followReferenceLoudness (const ReferenceProfile& profile)
{
    setAsCompleteGesture (parameter (parameterId::target), referenceTarget (profile));
}

void ZEDediruEditor::setLoudnessLikeReference (bool on)
{
    // One copy of the profile serves both the validity test and the new target. Without a valid
    // reference, switching on leaves the target alone and writes the switch as off.
    const auto profile = processor.reference.profile();

    auto& target = parameter (parameterId::target);
    const bool follow = on && profile.valid;
    if (follow)
    {
        // Must be read before the next line overwrites the target. Callers should pass true only
        // while the switch is off, otherwise the reference's loudness would be remembered as the
        // own target; mouseDown() passes the opposite of the current state.
        processor.editorState.ownTarget = processor.parameters.getRawParameterValue (parameterId::target)->load();
        followReferenceLoudness (profile);
    }
    else if (! on && isParameterOn (parameterId::refLoud))
    {
        // Reached only if the switch was on, so switching off twice does not put back an outdated
        // own target.
        setAsCompleteGesture (target, processor.editorState.ownTarget);
    }

    // Written after the target, so the switch turns on once the target already matches the
    // reference.
    setAsCompleteGesture (parameter (parameterId::refLoud), follow ? 1.0f : 0.0f);
    content.repaint();
}

void ZEDediruEditor::toggleTheme()
{
    processor.editorState.dark = ! processor.editorState.dark;
    colours = zemui::Palette::forTheme (processor.editorState.dark);
    // The text fields hold their own copies of the colours and would otherwise keep the old
    // theme's ink.
    styleFeedbackFields();
    content.repaint();
}

void ZEDediruEditor::ejectReferenceClicked()
{
    processor.ejectReference();
    content.repaint();
}

void ZEDediruEditor::styleFeedbackFields()
{
    const auto ink = colours.ink;
    const auto placeholder = ink.withMultipliedAlpha (0.42f);

    for (auto* field : { &wishText, &emailText })
    {
        // Background and outlines are transparent so that the canvas painted underneath shows
        // through.
        field->setColour (juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
        field->setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
        field->setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
        field->setColour (juce::TextEditor::textColourId, ink);
        field->setColour (juce::TextEditor::highlightColourId, ink.withMultipliedAlpha (0.25f));
        field->setColour (juce::CaretComponent::caretColourId, ink);
        // setColour() affects text typed from now on; text already in the field has to be
        // recoloured separately. The same goes for the fonts below.
        field->applyColourToAllText (ink);
    }

    wishText.setFont (zemui::makeFont (fontSet.regular, 13.0f));
    wishText.applyFontToAllText (wishText.getFont());
    wishText.setTextToShowWhenEmpty ("Your wish - every one is read, the best go into future versions.", placeholder);
    wishText.setIndents (14, 12);

    emailText.setFont (zemui::makeFont (fontSet.regular, 11.0f).withExtraKerningFactor (0.16f));
    emailText.applyFontToAllText (emailText.getFont());
    emailText.setTextToShowWhenEmpty (juce::String (ZEM_EMAIL_PLACEHOLDER).toUpperCase(), placeholder);
    emailText.setIndents (2, 4);
}

//==============================================================================
void ZEDediruEditor::Content::mouseDown (const juce::MouseEvent& e)
{
    auto& ed = *editor;
    auto& proc = ed.processor;
    const auto pos = e.position;

    // The header tabs and the title are tested before the view's own areas and work in all three
    // views. The first hit ends the handling.
    if (ed.themeTabArea.contains (pos))
        return ed.toggleTheme();
    if (ed.sagTabArea.contains (pos))
        return ed.toggleParameter (parameterId::sag);
    if (ed.glueTabArea.contains (pos))
        return ed.toggleParameter (parameterId::glue);
    // REF leads from the main or feedback view to the reference view, and from the reference view
    // back to main.
    if (ed.refTabArea.contains (pos))
        return ed.setView (proc.editorState.wishView ? referenceView : (proc.editorState.refView ? mainView : referenceView));
    if (ed.feedbackTabArea.contains (pos))
        return ed.setView (proc.editorState.wishView ? mainView : feedbackView);
    if (ed.titleArea.contains (pos))
        return ed.setView (mainView);

    // Hit areas keep what was last painted into them, so the current view decides which ones
    // count.
    switch (ed.currentView())
    {
        case feedbackView:
            for (int i = 0; i < 4; ++i)
            {
                if (ed.categoryAreas[i].contains (pos))
                {
                    ed.category = feedbackCategories[i];
                    repaint();
                    return;
                }
            }
            break;

        case referenceView:
            for (int i = 0; i < 5; ++i)
            {
                if (! ed.matchSwitchAreas[i].contains (pos))
                    continue;
                // The ids are compared as text, because equal string constants need not share an
                // address. While DENSITY does not follow the goal, the click starts the notice
                // instead of changing the parameter.
                if (std::strcmp (matchSwitchIds[i], parameterId::refDen) == 0 && ! proc.densityFollowsTheGoal())
                {
                    ed.display.densityNoticeTicks = densityNoticeDuration;
                    repaint();
                    return;
                }
                return ed.toggleParameter (matchSwitchIds[i]);
            }
            if (ed.loudnessSwitchArea.contains (pos))
                return ed.setLoudnessLikeReference (! ed.isParameterOn (parameterId::refLoud));
            if (ed.ejectArea.contains (pos))
                return ed.ejectReferenceClicked();
            break;

        default:
            if (ed.meterResetArea.contains (pos))
            {
                proc.meterResetRequested.store (true);
                return;
            }
            if (ed.originalLevelArea.contains (pos))
            {
                proc.originalLevelMatched.store (! proc.originalLevelMatched.load());
                repaint();
                return;
            }
            break;
    }

    // Reached when the click hit none of the areas above; it ends text entry.
    juce::Component::unfocusAllComponents();
}
