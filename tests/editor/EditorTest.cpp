/*
 * Drives the plug-in's editor against a live processor, without a host or a window on screen.
 * Tests open the editor through a shared fixture, act on it by calling mouse handlers directly or
 * by setting parameters, and then read the outcome from the editor's members, the parameters and
 * the processor's state. Clickable areas such as the theme tab get their place while the content
 * paints, so a test either paints before clicking or sets the areas itself. State meant to outlive
 * a window, such as scale, theme and open view, sits in the processor's editorState and is set
 * before opening.
 */
#include "editor/Format.h"
#include "editor/PluginEditor.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/support/MessagePump.h"

#include <gtest/gtest.h>

using namespace editortest;

namespace
{
// U+2212 as UTF-8 bytes. It is longer than the ASCII hyphen and a different character, so expected
// strings have to be built with it.
const juce::String minus = juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92"));

// Owns the processor and at most one finished editor. Tests change stored state first and call
// open() afterwards when they check what an editor takes over at creation.
struct EditorFixture : ::testing::Test
{
    // The editor holds on to the processor, so it goes first.
    void TearDown() override { editor.reset(); }

    // The new editor is built before the pointer lets go of an old one. A test that reopens calls
    // editor.reset() first, so that closing is complete before the next editor starts.
    ZEDediruEditor& open()
    {
        editor = std::make_unique<ZEDediruEditor> (processor);
        return *editor;
    }

    // The value in the parameter's own units, such as dB, not the 0 to 1 form that hosts use.
    float raw (const char* id) { return processor.parameters.getRawParameterValue (id)->load(); }
    // Takes real units and converts them, since setValueNotifyingHost expects 0 to 1. Going
    // through the notifying call lets listeners hear of the change as they would from a host.
    void setRaw (const char* id, float value)
    {
        auto& p = *processor.parameters.getParameter (id);
        p.setValueNotifyingHost (p.convertTo0to1 (value));
    }

    // Sends only the mouse-down, so buttons must act on the press and not on the release. The
    // handler is called directly, which also reaches a button that is hidden in the current view.
    void press (zemui::PillButton& button) { button.mouseDown (mouseAt (button, { 5.0f, 5.0f })); }
    // Positions are in the content's unscaled 680 x 434 canvas, whatever the window's size. The
    // event goes straight to the content, so child components on top do not intercept it.
    void click (juce::Point<float> canvasPosition)
    {
        editor->content.mouseDown (mouseAt (editor->content, canvasPosition));
    }
    void click (juce::Rectangle<float> area) { click (area.getCentre()); }
    // Renders into an image that is thrown away. What counts is the side effect: painting runs at
    // once and lays out areas such as themeTabArea.
    void paint() { editor->content.createComponentSnapshot (editor->content.getLocalBounds(), true, 1.0f); }

    // Declared before the editor, so it is constructed first and destroyed last.
    ZIDevevoVodidavad processor;
    std::unique_ptr<ZEDediruEditor> editor;
};
} // namespace

// -199 still counts as unmeasured while -198.5 is printed, which pins the limit between them. Zero
// and positive levels carry no sign.
TEST (FormatDb, UsesATrueMinusAndMarksUnmeasuredLevels)
{
    const std::pair<float, juce::String> cases[] = {
        { -200.0f, "--" }, { -199.0f, "--" }, { -1e9f, "--" }, { -198.5f, minus + "198.5" },
        { -14.0f, minus + "14.0" }, { -0.1f, minus + "0.1" }, { 0.0f, "0.0" }, { 1.5f, "1.5" },
    };
    for (const auto& [db, expected] : cases)
        EXPECT_EQ (formatDb (db), expected) << db;
}

TEST_F (EditorFixture, ControlsShowTheirParametersInTheirFormats)
{
    // Opened before the parameters change, so the checks cover values that reach controls already
    // on screen.
    auto& ed = open();
    setRaw ("ceiling", -1.0f);
    setRaw ("density", 7.0f);
    setRaw ("tone", 100.0f);
    EXPECT_EQ (ed.targetControl->label, "LUFS");
    EXPECT_EQ (ed.targetControl->format (-14.0f), minus + "14.0");
    EXPECT_EQ (ed.ceilingControl->format (ed.ceilingControl->value), minus + "1.0 DB");
    EXPECT_EQ (ed.densityControl->format (ed.densityControl->value), "7.0 DB");
    EXPECT_EQ (ed.toneControl->format (ed.toneControl->value), "100 %");
    // Percentages are shown without decimals, and the half is rounded up.
    EXPECT_EQ (ed.autoEqControl->format (59.5f), "60 %");
    EXPECT_EQ (ed.widthControl->label, "WIDTH");
    // Compares addresses: the slider has to be bound to the processor's own parameter object, not
    // to one with an equal value.
    EXPECT_EQ (&ed.matchSlider->parameter, processor.parameters.getParameter ("match"));
}

TEST_F (EditorFixture, EachViewShowsItsOwnWidgetsAndNeverDensity)
{
    auto& ed = open();
    // Each widget with the one view that shows it. The density control has -1, which equals no
    // view, so it is expected to be hidden throughout.
    std::vector<std::pair<juce::Component*, int>> owners = {
        { ed.targetControl.get(), 0 }, { ed.ceilingControl.get(), 0 }, { ed.toneControl.get(), 0 },
        { ed.autoEqControl.get(), 0 }, { ed.widthControl.get(), 0 },   { &ed.recButton, 0 },
        { &ed.masterButton, 0 },       { &ed.abOriginalButton, 0 },    { &ed.loadReferenceButton, 1 },
        { &ed.matchButton, 1 },        { &ed.abReferenceButton, 1 },   { ed.matchSlider.get(), 1 },
        { &ed.backButton, 2 },         { &ed.sendWishButton, 2 },      { &ed.wishText, 2 },
        { &ed.emailText, 2 },          { ed.densityControl.get(), -1 },
    };
    // Ends on 0 again, so that returning to the first view is checked as well as leaving it.
    for (int view : { 0, 1, 2, 0 })
    {
        ed.setView (view);
        EXPECT_EQ (ed.currentView(), view);
        for (auto [component, shownIn] : owners)
            EXPECT_EQ (component->isVisible(), shownIn == view) << "view " << view << " child " << component->getName();
    }
    // Density is hidden but still a child of the content, so it is not missing altogether.
    EXPECT_EQ (ed.densityControl->getParentComponent(), &ed.content);
    EXPECT_EQ (ed.widthControl->getBounds(), juce::Rectangle<int> (540, 322, 116, 46));
    EXPECT_EQ (ed.abReferenceButton.getBounds(), juce::Rectangle<int> (448, 390, 210, 32));
    EXPECT_EQ (ed.sendWishButton.getBounds(), juce::Rectangle<int> (234, 390, 426, 32));
    EXPECT_EQ (ed.matchSlider->getBounds(), juce::Rectangle<int> (402, 124, 258, 22));
}

TEST_F (EditorFixture, OpensAtTheStoredScaleClampedToItsRange)
{
    struct Case
    {
        float storedScale;
        int width, height;
    };
    // The scale is held between 0.7 and 2: 0.5 is raised to 0.7, giving 680 x 0.7 = 476 and 434 x
    // 0.7 = 303.8, rounded to 304, and 3.0 is lowered to 2, giving 1360 x 868.
    for (const auto& c : { Case { 0.5f, 476, 304 }, Case { 1.0f, 680, 434 }, Case { 3.0f, 1360, 868 } })
    {
        processor.editorState.scale = c.storedScale;
        auto& ed = open();
        EXPECT_EQ (ed.getWidth(), c.width) << c.storedScale;
        EXPECT_EQ (ed.getHeight(), c.height) << c.storedScale;
        // The clamped scale is written back, so an out-of-range value does not stay in the stored
        // state.
        EXPECT_FLOAT_EQ (processor.editorState.scale, (float) c.width / 680.0f);
        // The content keeps its canvas size at each scale; only the window and the corner grip
        // follow it.
        EXPECT_EQ (ed.content.getBounds(), juce::Rectangle<int> (0, 0, 680, 434));
        EXPECT_EQ (ed.corner->getBounds(), juce::Rectangle<int> (c.width - 16, c.height - 16, 16, 16));
        editor.reset();
    }
}

TEST_F (EditorFixture, CornerDragKeepsTheProportionAndStoresTheScale)
{
    auto& ed = open();
    juce::Component& corner = *ed.corner; // its mouse handlers are protected there
    const juce::Point<float> down (8.0f, 8.0f);
    // A drag mostly sideways, one inwards, then one far beyond each limit. The drags build on each
    // other, as each starts from the size the last one left.
    for (auto offset : { juce::Point<float> (200.0f, 10.0f), juce::Point<float> (-150.0f, -100.0f),
                         juce::Point<float> (5000.0f, 5000.0f), juce::Point<float> (-5000.0f, -5000.0f) })
    {
        corner.mouseDown (mouseAt (corner, down));
        corner.mouseDrag (mouseEvent (corner, down + offset, down));
        corner.mouseUp (mouseEvent (corner, down + offset, down));

        const auto w = ed.getWidth(), h = ed.getHeight();
        // The tolerance allows for whole pixels: 476 / 304 is 1.5658, while 680 / 434 is 1.5668.
        EXPECT_NEAR ((double) w / h, 680.0 / 434.0, 0.01) << w << " x " << h;
        EXPECT_GE (w, 476);
        EXPECT_LE (w, 1360);
        EXPECT_FLOAT_EQ (processor.editorState.scale, (float) w / 680.0f);
        // Resizing changes the content's transform and leaves its bounds alone, which is why
        // layout and clicks can stay in canvas units.
        EXPECT_TRUE (ed.content.getTransform() == juce::AffineTransform::scale ((float) w / 680.0f));
        EXPECT_EQ (ed.content.getBounds(), juce::Rectangle<int> (0, 0, 680, 434));
    }
    EXPECT_EQ (ed.getWidth(), 476); // the last drag ran into the lower limit
}

TEST_F (EditorFixture, ThemeTabTogglesThePaletteAndNamesTheOtherTheme)
{
    processor.editorState.dark = true;
    auto& ed = open();
    const auto first = ed.palette();
    EXPECT_EQ (first.background, juce::Colour (0xFF222222));
    EXPECT_EQ (first.ink, juce::Colour (0xFFBBBBBB));

    // Has to match the font the tab is drawn with, because the label is recognised by its width
    // alone.
    const auto tabFont = zemui::makeFont (ed.fonts().regular, 9.0f).withExtraKerningFactor (0.2f);
    // The area is laid out while painting, so it must be painted before it can be measured or
    // clicked.
    paint();
    EXPECT_FLOAT_EQ (ed.themeTabArea.getWidth(), zemui::textWidth (tabFont, "LIGHT"));

    click (ed.themeTabArea);
    EXPECT_FALSE (processor.editorState.dark);
    EXPECT_EQ (ed.palette().background, juce::Colour (0xFFBBBBBB));
    EXPECT_EQ (ed.palette().ink, juce::Colour (0xFF222222));
    // Text fields keep colours of their own, so the new palette has to be handed on to them.
    EXPECT_EQ (ed.wishText.findColour (juce::TextEditor::textColourId), juce::Colour (0xFF222222));
    paint();
    EXPECT_FLOAT_EQ (ed.themeTabArea.getWidth(), zemui::textWidth (tabFont, "DARK"));

    click (ed.themeTabArea);
    EXPECT_TRUE (processor.editorState.dark);
    EXPECT_EQ (ed.palette().background, first.background);
    EXPECT_EQ (ed.palette().ink, first.ink);
    EXPECT_EQ (ed.emailText.findColour (juce::TextEditor::textColourId), first.ink);
}

TEST_F (EditorFixture, MasterStartsTheSolveOnlyFromThreeSecondsOfRecording)
{
    constexpr double rate = 48000.0;
    // 10 ms per block, so the recorded length can be brought to just below three seconds and then
    // onto them.
    constexpr int blockSize = 480;
    processor.prepareToPlay (rate, blockSize);
    auto& ed = open();
    press (ed.recButton);
    // Without recording, the capture loops below would have nothing to count.
    ASSERT_EQ (processor.mode.load(), Recording);

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    juce::Random random (7);
    auto recordOneBlock = [&]
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (ch, i, 0.2f * (random.nextFloat() - 0.5f));
        processor.processBlock (block, midi);
    };
    const auto threeSeconds = (uint64_t) (3.0 * rate);

    // Stops one block short: with whole blocks captured, 299 of them make 143520 frames, and one
    // more would reach the 144000 of three seconds.
    while (processor.capture.getFramesWritten() + blockSize < threeSeconds)
        recordOneBlock();
    // Guards the refusal below: the recording must be nearly long enough, so that it is the
    // three-second limit being tested and not an empty capture.
    ASSERT_GE (processor.capture.getFramesWritten(), (uint64_t) (2.9 * rate));
    press (ed.masterButton);
    EXPECT_EQ (processor.mode.load(), Recording);
    EXPECT_FALSE (processor.worker.isSolveRequested());

    // One more block brings it to exactly 144000 frames, and that is already enough.
    while (processor.capture.getFramesWritten() < threeSeconds)
        recordOneBlock();
    press (ed.masterButton);
    EXPECT_EQ (processor.mode.load(), Solving);
    // Ends the solve that the press started, so it does not carry on into the teardown.
    processor.worker.abort();
}

TEST_F (EditorFixture, MasterWhileIdleWithoutAResultDoesNothing)
{
    auto& ed = open();
    // Both conditions are checked first, as the button may well act once a result exists.
    ASSERT_EQ (processor.mode.load(), Idle);
    ASSERT_FALSE (processor.worker.hasLiveResult());
    press (ed.masterButton);
    EXPECT_EQ (processor.mode.load(), Idle);
    EXPECT_FALSE (processor.worker.isSolveRequested());
}

TEST_F (EditorFixture, ABButtonsAndTheReferenceListeningRules)
{
    auto& ed = open();
    press (ed.abOriginalButton);
    EXPECT_TRUE (processor.abOriginal.load());
    press (ed.abOriginalButton);
    EXPECT_FALSE (processor.abOriginal.load());

    ed.setView (ZEDediruEditor::referenceView);
    press (ed.abReferenceButton);
    // With nothing loaded the press is refused, so listening cannot be on without audio to play.
    EXPECT_FALSE (processor.reference.isListening()) << "no reference audio loaded";

    // The smallest audio that counts as loaded: one frame, with one sample for each of two
    // channels.
    auto audio = std::make_shared<ReferencePlayer::Audio>();
    audio->frames = 1;
    audio->samples.assign (2, 0);
    processor.reference.setAudio (audio);
    press (ed.abReferenceButton);
    EXPECT_TRUE (processor.reference.isListening());
    ed.setView (ZEDediruEditor::mainView);
    EXPECT_FALSE (processor.reference.isListening());

    // Listening has to end however the reference view is left. -1 stands for the back button,
    // which press() can reach even though it is shown in another view.
    for (int leaveTo : { (int) ZEDediruEditor::feedbackView, -1 })
    {
        ed.setView (ZEDediruEditor::referenceView);
        press (ed.abReferenceButton);
        ASSERT_TRUE (processor.reference.isListening());
        if (leaveTo >= 0)
            ed.setView (leaveTo);
        else
            press (ed.backButton);
        EXPECT_FALSE (processor.reference.isListening()) << "left to " << leaveTo;
    }
}

TEST_F (EditorFixture, LoudnessLikeReferenceFollowsOnlyAValidReference)
{
    auto& ed = open();
    setRaw ("target", -10.0f);

    // No profile has been set yet, so the switch must stay off and the target untouched.
    ed.setLoudnessLikeReference (true);
    EXPECT_FALSE (ed.isParameterOn ("ref_loud"));
    EXPECT_FLOAT_EQ (raw ("target"), -10.0f);

    ReferenceProfile profile;
    profile.valid = true;
    // Lies between two tenths on purpose: the target has to land on -8.0, not on -8.04.
    profile.lufs = -8.04;
    processor.reference.setProfile (profile, {});
    ed.setLoudnessLikeReference (true);
    EXPECT_TRUE (ed.isParameterOn ("ref_loud"));
    EXPECT_NEAR (raw ("target"), -8.0f, 1e-5f);
    // The user's own target is put aside when the switch goes on, so that switching off can bring
    // it back.
    EXPECT_FLOAT_EQ (processor.editorState.ownTarget, -10.0f);

    ed.setLoudnessLikeReference (false);
    EXPECT_FALSE (ed.isParameterOn ("ref_loud"));
    EXPECT_NEAR (raw ("target"), -10.0f, 1e-5f);

    // Off while already off leaves a target the user set since.
    setRaw ("target", -12.0f);
    ed.setLoudnessLikeReference (false);
    EXPECT_NEAR (raw ("target"), -12.0f, 1e-5f);

    profile.lufs = -2.0; // louder than the target range allows
    processor.reference.setProfile (profile, {});
    ed.setLoudnessLikeReference (true);
    // The reference's -2 is held at -6, the upper end of the target's range.
    EXPECT_NEAR (raw ("target"), -6.0f, 1e-5f);
}

TEST_F (EditorFixture, ClickMapDispatchesByViewAndArea)
{
    auto& ed = open();
    // Disjoint areas, set directly so the map is tested apart from the painting.
    auto area = [] (int i) { return juce::Rectangle<float> (10.0f + 40.0f * (float) i, 200.0f, 30.0f, 20.0f); };
    // Each area is 30 wide and starts 40 after the one before, so neighbours are 10 apart and a
    // click at a centre can hit only one.
    ed.titleArea = area (0);
    ed.glueTabArea = area (1);
    ed.sagTabArea = area (2);
    ed.refTabArea = area (3);
    ed.feedbackTabArea = area (4);
    ed.meterResetArea = area (5);
    ed.categoryAreas[2] = area (6);
    ed.matchSwitchAreas[4] = area (7);
    ed.loudnessSwitchArea = area (8);
    const auto nowhere = juce::Point<float> (600.0f, 20.0f);

    click (area (2));
    EXPECT_TRUE (ed.isParameterOn ("sag"));
    click (area (1));
    EXPECT_TRUE (ed.isParameterOn ("glue"));
    click (area (1));
    EXPECT_FALSE (ed.isParameterOn ("glue"));

    // Areas of other views are dead in the main view.
    click (area (6));
    click (area (7));
    // Neither click had an effect: the category area belongs to the feedback view and the match
    // switch to the reference view.
    EXPECT_EQ (ed.category, "FEATURE");
    EXPECT_FALSE (ed.isParameterOn ("ref_phase"));
    click (nowhere);
    EXPECT_FALSE (processor.meterResetRequested.load());
    click (area (5));
    EXPECT_TRUE (processor.meterResetRequested.load());
    ed.originalLevelArea = area (9);
    click (area (9));
    // Level matching starts switched on, so the first click turns it off.
    EXPECT_FALSE (processor.originalLevelMatched.load());
    click (area (9));
    EXPECT_TRUE (processor.originalLevelMatched.load());

    struct Step
    {
        int area, expectedView;
    };
    // Pairs of clicked area and resulting view. A tab opens its view and, clicked again, returns
    // to the main one: 3 leads to 1, then back to 0. From one tab the other opens directly, as 4
    // does after 3, and the title, area 0, leads back to the main view.
    const Step tabs[] = { { 3, 1 }, { 3, 0 }, { 4, 2 }, { 3, 1 }, { 4, 2 }, { 4, 0 }, { 3, 1 }, { 0, 0 } };
    for (const auto& step : tabs)
    {
        click (area (step.area));
        EXPECT_EQ (ed.currentView(), step.expectedView) << "after area " << step.area;
        // The live spectrum follows each change of view and is on only in view 1.
        EXPECT_EQ (processor.meters.spectrumEnabled.load(), step.expectedView == 1);
    }

    ed.setView (ZEDediruEditor::referenceView);
    click (area (7));
    EXPECT_TRUE (ed.isParameterOn ("ref_phase"));

    // DENSITY has no say in the default output stage: a click explains and changes nothing.
    ASSERT_FALSE (processor.densityFollowsTheGoal());
    ed.matchSwitchAreas[1] = area (10);
    const bool densityBefore = ed.isParameterOn ("ref_den");
    click (area (10));
    EXPECT_EQ (ed.isParameterOn ("ref_den"), densityBefore);
    EXPECT_GT (ed.display.densityNoticeTicks, 0);
    click (area (8));
    EXPECT_FALSE (ed.isParameterOn ("ref_loud")) << "no valid reference";
    click (area (5));

    // The reset click in the main view left this flag set. It is cleared here, or the last check
    // could not show that the feedback view ignores the meter area.
    processor.meterResetRequested.store (false);
    ed.setView (ZEDediruEditor::feedbackView);
    click (area (6));
    // The same area did nothing in the main view; here it selects the third category.
    EXPECT_EQ (ed.category, "WORKFLOW");
    click (area (5));
    EXPECT_FALSE (processor.meterResetRequested.load());
}

TEST_F (EditorFixture, MatchButtonTogglesReferenceMatching)
{
    auto& ed = open();
    ed.setView (ZEDediruEditor::referenceView);
    press (ed.matchButton);
    EXPECT_TRUE (ed.isParameterOn ("refon"));
    press (ed.matchButton);
    EXPECT_FALSE (ed.isParameterOn ("refon"));
}

TEST_F (EditorFixture, FeedbackStatusResetsOnReopeningAndTyping)
{
    auto& ed = open();
    // Puts the status in place directly, so no wish has to be sent for the test.
    processor.wish.showVerdict (WishPoster::sent, {});
    ed.setView (ZEDediruEditor::feedbackView);
    EXPECT_EQ (processor.wish.status(), WishPoster::idle);

    // A wish still on its way keeps its status through both reopening and typing; only a finished
    // one, sent or failed, is cleared.
    processor.wish.showVerdict (WishPoster::sending, {});
    ed.setView (ZEDediruEditor::mainView);
    ed.setView (ZEDediruEditor::feedbackView);
    EXPECT_EQ (processor.wish.status(), WishPoster::sending);
    ed.wishText.setText ("more bass", juce::sendNotificationSync);
    pumpMessages (50); // the text editor reports changes asynchronously
    EXPECT_EQ (processor.wish.status(), WishPoster::sending);

    processor.wish.showVerdict (WishPoster::failed, {});
    // The text differs from the one before, as setting the same text again would not count as a
    // change.
    ed.wishText.setText ("more bass, please", juce::sendNotificationSync);
    pumpMessages (50);
    EXPECT_EQ (processor.wish.status(), WishPoster::idle);
    EXPECT_EQ (ed.category, "FEATURE");
}

TEST_F (EditorFixture, LiveSpectrumRunsOnlyWhileTheReferenceViewIsOpen)
{
    // Stored before opening, so the editor has to start in the reference view and switch the
    // spectrum on by itself, without a call to setView.
    processor.editorState.refView = true;
    open();
    EXPECT_TRUE (processor.meters.spectrumEnabled.load());
    // Closing the window stops the spectrum, as nobody is left to look at it, but must not alter
    // the stored view.
    editor.reset();
    EXPECT_FALSE (processor.meters.spectrumEnabled.load());
    EXPECT_TRUE (processor.editorState.refView) << "the view survives closing the window";

    processor.editorState.refView = false;
    open();
    EXPECT_FALSE (processor.meters.spectrumEnabled.load());
}
