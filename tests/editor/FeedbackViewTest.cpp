/*
 * Drives the feedback view of a real editor by typing, pressing and painting, and checks the wish
 * sender and the send button against a local HTTP server. Text goes from the two fields through
 * the button to processor.wish, which sends it in the background. The button shows a new status
 * after updateSendWishButton has run, so the tests call that by hand where the timer would. Every
 * test gets a fresh server, processor and editor.
 */
#include "editor/PluginEditor.h"
#include "tests/editor/EditorTestSupport.h"
#include "tests/feedback/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace editortest;

namespace
{
/** An editor on the desktop (so that it can take the keyboard focus) whose wishes go to a local server. */
struct FeedbackFixture : ::testing::Test
{
    void SetUp() override
    {
        ::setenv ("ZEM_WISH_URL", server.url().c_str(), 1);
        editor = std::make_unique<ZEDediruEditor> (processor);
        editor->addToDesktop (0);
        editor->setVisible (true);
        editor->setView (ZEDediruEditor::feedbackView);
    }

    void TearDown() override
    {
        editor.reset();
        ::unsetenv ("ZEM_WISH_URL");
    }

    // Appends text as typing would. Inserting replaces a selection, so the caret goes to the end
    // first; it also passes the field's input filter, which setText would skip.
    void type (juce::TextEditor& field, const juce::String& text)
    {
        field.moveCaretToEnd();
        field.insertTextAtCaret (text);
    }

    // Calls the handler directly, so the press has been dealt with when this returns, without a
    // message loop.
    void pressSend() { editor->sendWishButton.mouseDown (mouseAt (editor->sendWishButton, { 5.0f, 5.0f })); }

    void setStatus (int status, const juce::String& message = {})
    {
        processor.wish.showVerdict ((WishPoster::Status) status, message);
    }

    /** Waits, bounded, for the sender's verdict, then runs one button update as the timer would. */
    void awaitVerdictAndTick()
    {
        // At most 500 waits of 10 ms, about five seconds. If the sender is still busy then, the
        // loop gives up and the test's own expectations fail.
        for (int i = 0; i < 500 && processor.wish.status() == WishPoster::sending; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        editor->updateSendWishButton();
    }

    // The image is thrown away. What counts is that the paint code runs, because the category
    // areas are read after it.
    void paint() { editor->content.createComponentSnapshot (editor->content.getLocalBounds(), true, 1.0f); }

    // Members are destroyed in reverse order, so the server outlives the processor that posts to
    // it, and the processor outlives the editor that refers to it.
    LocalHttpServer server;
    ZIDevevoVodidavad processor;
    std::unique_ptr<ZEDediruEditor> editor;
};
} // namespace

TEST_F (FeedbackFixture, TwoCharactersFocusTheFieldAndSendNothing)
{
    type (editor->wishText, " ab ");
    // Focus is moved away first; otherwise the check after the press could pass without the press
    // having done anything.
    editor->emailText.grabKeyboardFocus();
    ASSERT_FALSE (editor->wishText.hasKeyboardFocus (false));

    pressSend();
    EXPECT_TRUE (editor->wishText.hasKeyboardFocus (false));
    EXPECT_EQ (processor.wish.status(), WishPoster::idle);

    editor->updateSendWishButton();
    EXPECT_FALSE (editor->sendWishButton.on);

    // Sending happens in the background, so a request made by mistake gets time to arrive before
    // the list is checked.
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_TRUE (server.requests().empty());
}

TEST_F (FeedbackFixture, FieldsStopAtTheirLengths)
{
    // Both texts are longer than their limits, 700 against 600 and 130 against 120, and the excess
    // is cut off while the rest is kept.
    type (editor->wishText, juce::String::repeatedString ("w", 700));
    type (editor->emailText, juce::String::repeatedString ("e", 130));
    EXPECT_EQ (editor->wishText.getTotalNumChars(), 600);
    EXPECT_EQ (editor->emailText.getTotalNumChars(), 120);
}

TEST_F (FeedbackFixture, SuccessfulSendEmptiesTheFieldAndReopeningOffersANewWish)
{
    editor->category = "SOUND";
    type (editor->wishText, "Warmer low end");
    type (editor->emailText, " me@example.org ");
    pressSend();

    awaitVerdictAndTick();
    EXPECT_EQ (editor->sendWishButton.text, "SENT - THANK YOU");
    EXPECT_TRUE (editor->sendWishButton.on);
    EXPECT_TRUE (editor->wishText.isEmpty());

    const auto requests = server.requests();
    ASSERT_EQ (requests.size(), 1u);
    // Pins field order and encoding: a space becomes %20, "@" becomes %40, and the spaces typed
    // around the address are gone.
    EXPECT_EQ (requests[0].body, "wish=Warmer%20low%20end&email=me%40example.org&cat=SOUND&v=1.3&os=Linux");

    // Leaving the view and coming back is what clears the "sent" label.
    editor->setView (ZEDediruEditor::mainView);
    editor->setView (ZEDediruEditor::feedbackView);
    editor->updateSendWishButton();
    EXPECT_EQ (editor->sendWishButton.text, "SEND WISH");
    EXPECT_EQ (editor->sendWishButton.icon, zemui::PillButton::envelopeIcon);
}

TEST_F (FeedbackFixture, FailedSendOffersTheMailAndTypingResetsIt)
{
    // The reply must be set before the press, since the request may arrive at once. Status 429
    // gives the "too many" label, and the wish stays in the field so that it is not lost.
    server.setReply (429, "{\"ok\":false}");
    type (editor->wishText, "Another limiter mode");
    pressSend();

    awaitVerdictAndTick();
    EXPECT_EQ (editor->sendWishButton.text, "TOO MANY WISHES - SEND BY MAIL");
    EXPECT_EQ (editor->sendWishButton.icon, zemui::PillButton::envelopeIcon);
    EXPECT_TRUE (editor->sendWishButton.enabled);
    EXPECT_EQ (editor->wishText.getText(), "Another limiter mode");

    // The change callback is posted to the message loop; run it as the loop would.
    type (editor->wishText, "!");
    editor->wishText.onTextChange();
    EXPECT_EQ (processor.wish.status(), WishPoster::idle);
}

TEST_F (FeedbackFixture, ButtonFollowsTheStatus)
{
    struct Case
    {
        int status;
        const char* message;
        const char* wish;
        juce::String text;
        int icon;
        bool on, enabled;
    };

    // In the idle and failed rows "on" follows the trimmed wish: "  ab  " has two characters and
    // stays off, "abc" has three and lights. Sending and sent are lit even with an empty field,
    // and only sending disables the button.
    const Case cases[] = {
        { WishPoster::idle, "", "", "SEND WISH", zemui::PillButton::envelopeIcon, false, true },
        { WishPoster::idle, "", "  ab  ", "SEND WISH", zemui::PillButton::envelopeIcon, false, true },
        { WishPoster::idle, "", "abc", "SEND WISH", zemui::PillButton::envelopeIcon, true, true },
        { WishPoster::sending, "", "", "SENDING . . .", zemui::PillButton::noIcon, true, false },
        { WishPoster::sent, "", "", "SENT - THANK YOU", zemui::PillButton::noIcon, true, true },
        { WishPoster::failed, "NO CONNECTION", "", "NO CONNECTION - SEND BY MAIL", zemui::PillButton::envelopeIcon, false, true },
        { WishPoster::failed, "SERVER ERROR 500", "abc", "SERVER ERROR 500 - SEND BY MAIL", zemui::PillButton::envelopeIcon, true, true },
    };

    for (const auto& c : cases)
    {
        // No change message is sent, because the field's change callback would put a failed status
        // back to idle.
        editor->wishText.setText (c.wish, false);
        setStatus (c.status, c.message);
        editor->updateSendWishButton();

        const auto& button = editor->sendWishButton;
        EXPECT_EQ (button.text, c.text) << c.status << " '" << c.wish << "'";
        EXPECT_EQ (button.icon, c.icon) << c.text;
        EXPECT_EQ (button.on, c.on) << c.text << " '" << c.wish << "'";
        EXPECT_EQ (button.enabled, c.enabled) << c.text;
    }
}

TEST_F (FeedbackFixture, PaintedCategoriesCanBeClickedInBothThemes)
{
    for (int theme = 0; theme < 2; ++theme)
    {
        // Painted anew in each pass, so the areas checked belong to the theme in use.
        paint();

        for (int i = 0; i < 4; ++i)
        {
            const auto area = editor->categoryAreas[i];
            ASSERT_FALSE (area.isEmpty()) << i;
            // The areas must run from left to right with a gap between neighbours, so a click can
            // hit only one of them.
            if (i > 0)
                EXPECT_GT (area.getX(), editor->categoryAreas[i - 1].getRight()) << i;
            editor->content.mouseDown (mouseAt (editor->content, area.getCentre()));
            EXPECT_EQ (editor->category, ZEDediruEditor::feedbackCategories[i]);
        }

        editor->toggleTheme();
    }
}
