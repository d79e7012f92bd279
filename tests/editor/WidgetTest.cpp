/*
 * Sends synthetic mouse events to the editor's widgets and checks the parameter values, host
 * notifications and painted pixels that follow. A fixture supplies a real processor and an owner
 * with palette and fonts; a test builds a widget on one of the processor's parameters, gives it
 * bounds and calls its mouse handlers directly. Results are read back from the processor in plain
 * units, so the path from pointer position to stored value is covered end to end. Parameters keep
 * their value between cases of one test, so the loops set a start value before each gesture.
 */
#include "editor/zemui/HSlider.h"
#include "editor/zemui/PillButton.h"
#include "editor/zemui/ValueControl.h"
#include "plugin/PluginProcessor.h"
#include "tests/editor/EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editortest;

namespace
{
// Holds the palette and fonts by value, so the references it hands out stay valid as long as the
// owner lives.
struct TestOwner : zemui::Owner
{
    const zemui::Palette& palette() const override { return colours; }
    const zemui::FontSet& fonts() const override { return fontSet; }
    zemui::Palette colours = zemui::Palette::dark();
    zemui::FontSet fontSet = zemui::FontSet::createEmbedded();
};

struct WidgetFixture : ::testing::Test
{
    // Dereferences the lookup without a check, so the id must name an existing parameter.
    juce::RangedAudioParameter& parameter (const char* id) { return *processor.parameters.getParameter (id); }
    // Gives the value in plain units such as percent or dB, not normalised to 0 ... 1.
    float raw (const char* id) { return processor.parameters.getRawParameterValue (id)->load(); }
    // Takes plain units and converts them, because the host call expects 0 ... 1. Listeners are
    // notified too, so a test that records events must clear them afterwards.
    void setRaw (const char* id, float value) { parameter (id).setValueNotifyingHost (parameter (id).convertTo0to1 (value)); }

    std::unique_ptr<zemui::ValueControl> control (const char* id)
    {
        auto c = std::make_unique<zemui::ValueControl> (owner, parameter (id), "L", [] (float v) { return juce::String (v); });
        // The size fixes the centre at (58, 23), the point where drag() presses.
        c->setBounds (0, 0, 116, 46);
        return c;
    }

    /** Presses at the centre, drags by (dx, dy) with `mods` on the drag event, releases. */
    static void drag (juce::Component& c, float dx, float dy, juce::ModifierKeys mods = {})
    {
        const juce::Point<float> start (58.0f, 23.0f);
        c.mouseDown (mouseAt (c, start));
        // The press position travels with the current one, so a widget can work from the total
        // offset rather than from the step since the last event.
        c.mouseDrag (mouseEvent (c, start + juce::Point<float> (dx, dy), start, mods));
        c.mouseUp (mouseEvent (c, start + juce::Point<float> (dx, dy), start, mods));
    }

    // Widgets made inside a test body are destroyed before these members, so the parameters and
    // owner they refer to outlive them.
    ZIDevevoVodidavad processor;
    TestOwner owner;
};
} // namespace

TEST_F (WidgetFixture, ValueControlSweepsItsRangeIn240PixelsOr1200WithShift)
{
    struct Case
    {
        float dx, dy;
        bool shift;
        float expectedNormalised;
    };
    // The expected travel is dx - dy, so right and up both raise the value. Without Shift, 120
    // pixels are 120 / 240 = 0.5 of the range, or 100 %; with Shift, 240 pixels are 240 / 1200 =
    // 0.2, or 40 %. Travel beyond either end stops at the limit, and (-40, -40) adds up to zero.
    const Case cases[] = {
        { 0.0f, -240.0f, false, 1.0f },  { 0.0f, -120.0f, false, 0.5f }, { 120.0f, 0.0f, false, 0.5f },
        { 0.0f, -1200.0f, true, 1.0f },  { 0.0f, -600.0f, true, 0.5f },  { 0.0f, -240.0f, true, 0.2f },
        { 0.0f, -5000.0f, false, 1.0f }, { -50.0f, 0.0f, false, 0.0f },  { -40.0f, -40.0f, false, 0.0f },
    };
    auto width = control ("width"); // 0 ... 200 %, interval 1
    for (const auto& c : cases)
    {
        // Each case must start from the bottom, or the previous result would add to its travel.
        setRaw ("width", 0.0f);
        drag (*width, c.dx, c.dy, c.shift ? juce::ModifierKeys::shiftModifier : juce::ModifierKeys {});
        EXPECT_NEAR (raw ("width"), 200.0f * c.expectedNormalised, 0.5f)
            << "drag " << c.dx << ", " << c.dy << (c.shift ? " with Shift" : "");
        EXPECT_FALSE (width->dragging);
    }
}

TEST_F (WidgetFixture, ShiftPressedMidDragChangesTheRateRelativeToTheSameStart)
{
    auto width = control ("width");
    setRaw ("width", 0.0f);
    const juce::Point<float> start (58.0f, 23.0f);
    width->mouseDown (mouseAt (*width, start));
    width->mouseDrag (mouseEvent (*width, start + juce::Point<float> (0.0f, -120.0f), start));
    EXPECT_NEAR (raw ("width"), 100.0f, 0.5f);
    // The pointer has not moved, yet the value falls from 100 to 20: the whole 120-pixel offset is
    // taken again at the Shift rate, 120 / 1200 * 200. Adding to the value reached so far would
    // give a different result.
    width->mouseDrag (mouseEvent (*width, start + juce::Point<float> (0.0f, -120.0f), start, juce::ModifierKeys::shiftModifier));
    EXPECT_NEAR (raw ("width"), 20.0f, 0.5f);
    width->mouseUp (mouseAt (*width, start));
}

TEST_F (WidgetFixture, DiagonalDragUpLeftCancels)
{
    auto tone = control ("tone");
    // Starting at 80 rather than at the lower end shows that the value really stays put and is not
    // just held by a limit.
    setRaw ("tone", 80.0f);
    drag (*tone, -37.0f, -37.0f);
    EXPECT_FLOAT_EQ (raw ("tone"), 80.0f);
}

TEST_F (WidgetFixture, EveryWheelNotchMovesEveryControl)
{
    // A 1 % step of CEILING's 2.9 dB range is under half its 0.1 dB interval, and a 0.2 %
    // Shift step is for every control: each must still move by at least one interval.
    struct Case
    {
        const char* id;
        float start;
        float deltaY;
        bool reversed, shift;
        float expected;
    };
    // WIDTH spans 200, so a 1 % step is 2 and goes from 100 to 102; the 0.2 % Shift step is 0.4,
    // which is raised to the interval of 1 and gives 101. The size of deltaY does not matter, just
    // its sign: 0.5 makes a full step, 0 counts as down, and the reversed flag swaps the
    // direction. At a limit the value stays where it is.
    const Case cases[] = {
        { "ceiling", -1.0f, 1.0f, false, false, -0.9f },  { "ceiling", -1.0f, 1.0f, false, true, -0.9f },
        { "ceiling", -1.0f, 0.0f, false, false, -1.1f },  { "ceiling", -0.1f, 1.0f, false, false, -0.1f },
        { "width", 100.0f, 0.5f, false, false, 102.0f },  { "width", 100.0f, 0.5f, false, true, 101.0f },
        { "width", 100.0f, 0.0f, false, false, 98.0f },   { "width", 100.0f, 0.5f, true, false, 98.0f },
        { "width", 100.0f, -0.5f, true, false, 102.0f },  { "width", 0.0f, -1.0f, false, false, 0.0f },
        { "target", -14.0f, 1.0f, false, false, -13.8f }, { "target", -14.0f, 1.0f, false, true, -13.9f },
        { "density", 7.0f, -1.0f, false, true, 6.9f },
    };
    for (const auto& c : cases)
    {
        auto v = control (c.id);
        setRaw (c.id, c.start);
        v->mouseWheelMove (mouseAt (*v, { 10.0f, 10.0f }, c.shift ? juce::ModifierKeys::shiftModifier : juce::ModifierKeys {}),
                           wheel (c.deltaY, c.reversed));
        EXPECT_NEAR (raw (c.id), c.expected, 1e-4f)
            << c.id << " from " << c.start << " delta " << c.deltaY << (c.reversed ? " reversed" : "") << (c.shift ? " Shift" : "");
    }
}

TEST_F (WidgetFixture, DoubleClickRestoresTheDefault)
{
    const std::pair<const char*, float> defaults[] = { { "target", -14.0f }, { "ceiling", -1.0f }, { "density", 7.0f },
                                                       { "tone", 100.0f },   { "autoeq", 60.0f },  { "width", 100.0f } };
    for (auto [id, expected] : defaults)
    {
        auto v = control (id);
        // Moves the value to the lower end first, so the double click has something to restore.
        setRaw (id, parameter (id).getNormalisableRange().start);
        v->mouseDoubleClick (mouseAt (*v, { 10.0f, 10.0f }));
        EXPECT_FLOAT_EQ (raw (id), expected) << id;
    }

    zemui::HSlider slider (owner, parameter ("match"));
    slider.setBounds (0, 0, 258, 22);
    // A jump to the pointer at x = 5 of 258 would give about 2, and no reaction would leave 3, so
    // 70 has to come from the default.
    setRaw ("match", 3.0f);
    slider.mouseDoubleClick (mouseAt (slider, { 5.0f, 11.0f }));
    EXPECT_FLOAT_EQ (raw ("match"), 70.0f);
}

TEST_F (WidgetFixture, HSliderJumpsToThePointerAndDividesByAtLeastOnePixel)
{
    struct Case
    {
        int width;
        float x;
        float expected;
    };
    // The value is x divided by the width, held to 0 ... 100: 50 / 200 gives 25. With width 0 the
    // divisor becomes 1, so x = 0.5 gives 50 and x = 3 is held at 100.
    const Case cases[] = { { 200, 50.0f, 25.0f }, { 200, 250.0f, 100.0f }, { 200, -10.0f, 0.0f },
                           { 0, 0.5f, 50.0f },    { 0, 3.0f, 100.0f } };
    zemui::HSlider slider (owner, parameter ("match"));
    for (const auto& c : cases)
    {
        slider.setBounds (0, 0, c.width, 22);
        // None of the expected values is 70, so a press that did nothing would fail.
        setRaw ("match", 70.0f);
        slider.mouseDown (mouseAt (slider, { c.x, 11.0f }));
        slider.mouseUp (mouseAt (slider, { c.x, 11.0f }));
        EXPECT_FLOAT_EQ (raw ("match"), c.expected) << "width " << c.width << " x " << c.x;
    }

    slider.setBounds (0, 0, 200, 22);
    slider.mouseDown (mouseAt (slider, { 20.0f, 11.0f }));
    // The pointer ends below the 22-pixel slider; the height is ignored and 150 / 200 gives 75.
    slider.mouseDrag (mouseEvent (slider, { 150.0f, 30.0f }, { 20.0f, 11.0f }));
    EXPECT_FLOAT_EQ (raw ("match"), 75.0f);
    slider.mouseUp (mouseAt (slider, { 150.0f, 30.0f }));
}

TEST_F (WidgetFixture, EveryChangeReachesTheHostAsOneGesture)
{
    auto& width = parameter ("width");
    HostRecorder host (width.getParameterIndex());
    // The qualified call picks AudioProcessor's own listener list, which reports parameter changes
    // and the begin and end of gestures.
    processor.juce::AudioProcessor::addListener (&host);

    auto v = control ("width");
    setRaw ("width", 100.0f);
    // setRaw() notifies the host as well, so its event is dropped before the gesture is recorded.
    host.events.clear();
    const juce::Point<float> start (58.0f, 23.0f);
    v->mouseDown (mouseAt (*v, start));
    EXPECT_TRUE (v->dragging);
    v->mouseDrag (mouseEvent (*v, start + juce::Point<float> (0.0f, -12.0f), start));
    v->mouseDrag (mouseEvent (*v, start + juce::Point<float> (0.0f, -24.0f), start));
    v->mouseUp (mouseAt (*v, start));
    // Begin on press, one set for each drag event, end on release. Neither the press nor the
    // release sets a value, even though the release is back at the start point.
    EXPECT_EQ (host.kinds(), "BSSE");
    // Event 2 is the second set: 24 pixels up are 24 / 240 * 200 = 20 above the start of 100.
    EXPECT_FLOAT_EQ (host.events[2].value, width.convertTo0to1 (120.0f));

    host.events.clear();
    v->mouseWheelMove (mouseAt (*v, start), wheel (1.0f));
    EXPECT_EQ (host.kinds(), "BSE");

    host.events.clear();
    v->mouseDoubleClick (mouseAt (*v, start));
    EXPECT_EQ (host.kinds(), "BSE");

    auto& match = parameter ("match");
    HostRecorder sliderHost (match.getParameterIndex());
    processor.juce::AudioProcessor::addListener (&sliderHost);
    zemui::HSlider slider (owner, match);
    slider.setBounds (0, 0, 100, 22);
    slider.mouseDown (mouseAt (slider, { 10.0f, 11.0f }));
    slider.mouseDrag (mouseEvent (slider, { 40.0f, 11.0f }, { 10.0f, 11.0f }));
    slider.mouseUp (mouseAt (slider, { 40.0f, 11.0f }));
    // Here the press already sets a value, because the slider jumps to the pointer; the single
    // drag adds the second set.
    EXPECT_EQ (sliderHost.kinds(), "BSSE");

    // The recorders are locals and the processor keeps plain pointers to them, so they must be
    // removed before they go out of scope.
    processor.juce::AudioProcessor::removeListener (&sliderHost);
    processor.juce::AudioProcessor::removeListener (&host);
}

TEST_F (WidgetFixture, PillButtonActsOnPressOnlyWhenEnabled)
{
    zemui::PillButton button (owner, "MASTER", zemui::PillButton::playIcon);
    button.setBounds (0, 0, 210, 32);
    int clicks = 0;
    button.mouseDown (mouseAt (button, { 5.0f, 5.0f })); // no action set: nothing to call
    button.onClick = [&] { ++clicks; };

    button.mouseDown (mouseAt (button, { 5.0f, 5.0f }));
    EXPECT_EQ (clicks, 1);
    button.mouseUp (mouseAt (button, { 5.0f, 5.0f }));
    // JUCE reports a double click in addition to the presses that form it, so acting here as well
    // would run the action once too often.
    button.mouseDoubleClick (mouseAt (button, { 5.0f, 5.0f }));
    EXPECT_EQ (clicks, 1);

    button.enabled = false;
    button.mouseDown (mouseAt (button, { 5.0f, 5.0f }));
    EXPECT_EQ (clicks, 1);

    // The button is still disabled at this point: hover is tracked regardless.
    button.mouseEnter (mouseAt (button, { 5.0f, 5.0f }));
    EXPECT_TRUE (button.hover);
    button.mouseExit (mouseAt (button, { 500.0f, 5.0f }));
    EXPECT_FALSE (button.hover);
}

namespace
{
/** Highest alpha of the image's pixels inside `area`, 0 ... 255. */
int maxAlpha (const juce::Image& image, juce::Rectangle<int> area)
{
    // Starting at 0 means an empty area gives 0.
    int alpha = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            alpha = std::max (alpha, (int) image.getPixelAt (x, y).getAlpha());
    return alpha;
}
} // namespace

TEST_F (WidgetFixture, PillButtonDimsCaptionAndOutlineWhenDisabled)
{
    // Painted on a transparent image, the alpha of each pixel is the ink's alpha times coverage.
    zemui::PillButton button (owner, "MASTER", zemui::PillButton::recordIcon);
    button.setBounds (0, 0, 210, 32);
    // At scale 1 the image's pixels match the component's coordinates, so the areas below can be
    // given in widget pixels. Each call paints anew with the flags as they are then.
    auto render = [&] { return button.createComponentSnapshot (button.getLocalBounds(), true, 1.0f); };

    const auto enabled = render();
    button.enabled = false;
    const auto disabled = render();

    const auto middle = juce::Rectangle<int> (60, 8, 90, 16);  // icon and caption
    const auto edge = juce::Rectangle<int> (0, 0, 210, 3);     // top of the outline
    EXPECT_EQ (maxAlpha (enabled, middle), 255);
    EXPECT_NEAR (maxAlpha (disabled, middle), 0.35 * 255, 2.0);
    EXPECT_NEAR (maxAlpha (enabled, edge), 0.85 * 255, 2.0);
    // Disabling multiplies the outline's own 0.85 by the 0.35 seen on the caption: 0.85 * 0.35 =
    // 0.2975, about 76 of 255.
    EXPECT_NEAR (maxAlpha (disabled, edge), 0.2975 * 255, 2.0);

    button.enabled = true;
    button.on = true;
    EXPECT_EQ (maxAlpha (render(), edge), 255); // lit: filled pill
}
