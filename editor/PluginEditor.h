#pragma once

#include "editor/DisplayCache.h"
#include "editor/zemui/HSlider.h"
#include "editor/zemui/PillButton.h"
#include "editor/zemui/Theme.h"
#include "editor/zemui/ValueControl.h"
#include "plugin/PluginProcessor.h"

#include <memory>

/** A parameter's plain value, as the audio thread reads it. */
inline float rawParameter (const ZIDevevoVodidavad& p, const char* id)
{
    return p.parameters.getRawParameterValue (id)->load();
}

/** The plug-in window: a 680 x 434 canvas scaled uniformly to the window size, with a
    main, a reference and a feedback view. Everything that must outlive the window
    lives in the processor; the editor only polls it (33 ms timer) and writes its
    public members on the message thread. */
class ZEDediruEditor : public juce::AudioProcessorEditor,
                       public zemui::Owner,
                       public juce::FileDragAndDropTarget,
                       public juce::Timer
{
public:
    explicit ZEDediruEditor (ZIDevevoVodidavad&);
    ~ZEDediruEditor() override;

    /** Logical canvas size; every layout rectangle is in these units. */
    static constexpr int canvasWidth = 680;
    static constexpr int canvasHeight = 434;
    static constexpr float minScale = 0.7f, maxScale = 2.0f;

    /** View numbers for setView. */
    enum View : int { mainView = 0, referenceView = 1, feedbackView = 2 };

    /** Feedback categories in display and hit-test order. */
    static constexpr const char* feedbackCategories[4] = { "FEATURE", "SOUND", "WORKFLOW", "BUG" };
    /** Matching switches in display and hit-test order. */
    static constexpr const char* matchSwitchIds[5] = { parameterId::refBal, parameterId::refDen, parameterId::refPump,
                                                       parameterId::refWid, parameterId::refPhase };

    //==============================================================================
    /** The painted canvas and click dispatcher; every widget is its child. */
    class Content : public juce::Component
    {
    public:
        explicit Content (ZEDediruEditor& e) : editor (&e) {}
        void paint (juce::Graphics& g) override { editor->paintContent (g); }
        void paintOverChildren (juce::Graphics& g) override { editor->paintDropOverlay (g); }
        void mouseDown (const juce::MouseEvent&) override;

        ZEDediruEditor* editor;
    };

    //==============================================================================
    void resized() override;
    const zemui::Palette& palette() const override { return colours; }
    const zemui::FontSet& fonts() const override { return fontSet; }

    /** 0 main, 1 reference, 2 feedback, from the processor's view flags. */
    int currentView() const noexcept;
    void setView (int view);
    /** Places and shows or hides the child widgets for the current view. */
    void updateLayout();
    /** Flips a boolean parameter as one host gesture and repaints. */
    void toggleParameter (const char* id);
    /** True when the parameter's raw value is above 0.5. */
    bool isParameterOn (const char* id) const;
    /** Switches "ref_loud"; on with a valid reference sets the target to the reference's
        loudness and remembers the own target, off restores it. */
    void setLoudnessLikeReference (bool on);
    /** Sets the target to the reference's loudness, as one host gesture. */
    void followReferenceLoudness (const ReferenceProfile&);
    /** Flips the theme flag and restyles everything that caches colours. */
    void toggleTheme();
    /** EJECT: forgets the reference and re-solves a finished master. */
    void ejectReferenceClicked();
    /** Colours and fonts of the two feedback text fields for the current theme. */
    void styleFeedbackFields();

    // Timer, drag and drop, file chooser (EditorTimer.cpp).
    /** One tick: the steps below in order, then a repaint. */
    void timerCallback() override;
    /** Turns the reels while audio is recorded or the master plays, and lets them coast briefly after. */
    void turnReels (int mode, float recordedSeconds);
    /** Eases the level meter and the four reduction meters towards the published values. */
    void smoothMeters (int mode);
    /** Every tenth tick, copies the newest result and the reference profile for the views. */
    void copyResultAndReference();
    /** State, highlight and enabling of every button from the transport and the reference. */
    void updateButtons (int mode, float recordedSeconds);
    /** Moving the target away from the reference's loudness ends "like reference". */
    void keepLoudnessLikeReferenceHonest();
    /** Eases the reference view's master curve towards the live spectrum, or the result's prediction. */
    void followTonalBalance();
    bool isInterestedInFileDrag (const juce::StringArray&) override;
    void fileDragEnter (const juce::StringArray&, int, int) override;
    void fileDragExit (const juce::StringArray&) override;
    void filesDropped (const juce::StringArray&, int, int) override;
    void chooseReference();

    // Painting (MainView.cpp, ReferenceView.cpp, FeedbackView.cpp).
    /** Header and body of the current view; writes the hit areas. */
    void paintContent (juce::Graphics&);
    /** While a file is dragged over the window: veils every view, widgets included. */
    void paintDropOverlay (juce::Graphics&);
    void paintFeedbackView (juce::Graphics&);
    /** SEND WISH: sends, or hands a failed wish to the mail program. */
    void sendWishClicked();
    /** Per-tick caption, icon and state of SEND WISH from the feedback status (called by the timer). */
    void updateSendWishButton();

    //==============================================================================
    // Declaration order gives the construction order (typefaces, content, buttons,
    // text fields, value controls, slider) and the reverse destruction order.
    ZIDevevoVodidavad& processor;
    zemui::FontSet fontSet;
    zemui::Palette colours;
    Content content { *this };

    std::unique_ptr<zemui::ValueControl> targetControl, ceilingControl, densityControl, toneControl,
        autoEqControl, widthControl;

    zemui::PillButton recButton { *this, "REC / ANALYSE", zemui::PillButton::recordIcon },
        masterButton { *this, "MASTER", zemui::PillButton::playIcon },
        abOriginalButton { *this, "A/B ORIGINAL", zemui::PillButton::noIcon },
        loadReferenceButton { *this, "LOAD REFERENCE", zemui::PillButton::ejectIcon },
        matchButton { *this, "MATCH", zemui::PillButton::playIcon },
        abReferenceButton { *this, "A/B REFERENCE", zemui::PillButton::noIcon },
        backButton { *this, "BACK", zemui::PillButton::noIcon },
        sendWishButton { *this, "SEND WISH", zemui::PillButton::noIcon };

    std::unique_ptr<zemui::HSlider> matchSlider;
    std::unique_ptr<juce::FileChooser> chooser;

    juce::TextEditor wishText, emailText;
    juce::String category { "FEATURE" };
    DisplayCache display;
    bool dragHover = false; ///< a file drag is over the window

    // Hit areas in canvas units, written while painting and read by Content::mouseDown.
    // An area never painted stays empty and is never hit.
    juce::Rectangle<float> titleArea;
    juce::Rectangle<float> glueTabArea, sagTabArea, refTabArea, themeTabArea, feedbackTabArea;
    juce::Rectangle<float> meterResetArea;
    juce::Rectangle<float> originalLevelArea;   ///< empty unless a master plays
    juce::Rectangle<float> categoryAreas[4];     ///< in feedbackCategories order
    juce::Rectangle<float> matchSwitchAreas[5];  ///< in matchSwitchIds order
    juce::Rectangle<float> loudnessSwitchArea;
    juce::Rectangle<float> ejectArea;

    juce::ComponentBoundsConstrainer constrainer;
    std::unique_ptr<juce::ResizableCornerComponent> corner;

private:
    juce::RangedAudioParameter& parameter (const char* id) const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZEDediruEditor)
};
