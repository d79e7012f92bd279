/*
 * Draws the wish form and hands its text to the poster. Painting adds captions, dashed lines and a
 * character count around the text fields, and stores the category rectangles as it measures them.
 * A click and the button's label both follow the poster's status: a click is ignored while
 * sending, opens a mail draft after a failure and otherwise posts the wish. The timer refreshes
 * the button, and that refresh also empties the form once a wish has gone out.
 */
#include "editor/PluginEditor.h"
#include "editor/ViewHelpers.h"
#include "feedback/MailLink.h"

namespace
{
constexpr int maxWishCharacters = 600;
constexpr int minWishCharacters = 3;   // fewer is a stray keystroke, not a wish
} // namespace

void ZEDediruEditor::paintFeedbackView (juce::Graphics& g)
{
    const auto ink = colours.ink;
    const auto captionFont = zemui::makeFont (fontSet.regular, 7.5f).withExtraKerningFactor (0.16f);

    g.setColour (ink.withAlpha (0.55f));
    views::drawText (g, captionFont, "ABOUT", { 20.0f, 52.0f, 60.0f, 30.0f }, juce::Justification::centredLeft);

    const auto categoryFont = zemui::makeFont (fontSet.regular, 9.0f).withExtraKerningFactor (0.2f);
    float x = 82.0f;

    for (int i = 0; i < 4; ++i)
    {
        const juce::String name (feedbackCategories[i]);
        const float w = zemui::textWidth (categoryFont, name);
        // Each area reaches 8 units beyond its word on both sides. A word 40 wide at x = 82 gets
        // 74 to 130; the next word starts at 144 and its area at 136, so neighbours stay 6 units
        // apart and never overlap.
        categoryAreas[i] = { x - 8.0f, 52.0f, juce::jmax (0.0f, w + 16.0f), 30.0f };
        views::drawTabLabel (g, *this, name, { x, 52.0f, w + 2.0f, 30.0f }, 9.0f, name == category);
        x += w + 22.0f;
    }

    g.setColour (ink.withAlpha (0.55f));
    views::drawText (g, captionFont, "WHAT SHOULD VE.VOZODUROZ LEARN NEXT?", { 360.0f, 52.0f, 300.0f, 30.0f },
                     juce::Justification::centredRight);

    g.setColour (ink);
    views::fillDashedRoundedRectangle (g, { 20.5f, 86.5f, 639.0f, 207.0f }, 9.0f);

    g.setColour (ink.withAlpha (0.55f));
    views::drawText (g, captionFont, "E-MAIL - OPTIONAL", { 20.0f, 300.0f, 116.0f, 22.0f }, juce::Justification::centredLeft);

    g.setColour (ink);
    views::drawDashedLine (g, 138.0f, 322.0f, 590.0f, 322.0f);

    g.setColour (ink.withAlpha (0.5f));
    views::drawText (g, zemui::makeFont (fontSet.regular, 7.0f).withExtraKerningFactor (0.14f),
                     juce::String (wishText.getTotalNumChars()) + " / " + juce::String (maxWishCharacters),
                     { 596.0f, 300.0f, 64.0f, 22.0f }, juce::Justification::centredRight);

    g.setColour (ink);
    views::drawDashedLine (g, 20.0f, 334.0f, 660.0f, 334.0f);

    const auto footerFont = zemui::makeFont (fontSet.regular, 7.5f).withExtraKerningFactor (0.14f);
    g.setColour (ink.withAlpha (0.6f));
    views::drawText (g, footerFont, "SENT WITH: VE.VOZODUROZ 1.3 - LINUX - NO AUDIO, NO PROJECT DATA",
                     { 20.0f, 340.0f, 400.0f, 30.0f }, juce::Justification::centredLeft);
    views::drawText (g, footerFont, "GOES TO " + wishContactAddress().toUpperCase(), { 420.0f, 340.0f, 240.0f, 30.0f },
                     juce::Justification::centredRight);
}

void ZEDediruEditor::sendWishClicked()
{
    const int status = processor.wish.status();

    if (status == WishPoster::sending)
        return;

    // Trimmed before counting, so two letters among spaces are still too short and only return the
    // focus to the field.
    const auto text = wishText.getText().trim();

    if (text.length() < minWishCharacters)
    {
        wishText.grabKeyboardFocus();
        return;
    }

    if (status == WishPoster::failed)
    {
        // The status stays failed and the text stays in the form: the mail may never be sent.
        const auto link = makeMailLink (wishContactAddress(), makeWishMail (text, emailText.getText(), category));
        // The link is used as it stands; the ordinary URL constructor would split off the part
        // after the question mark as parameters.
        juce::URL::createWithoutParsing (link).launchInDefaultBrowser();
        return;
    }

    processor.sendWish (category, text, emailText.getText().trim());
}

// Called on every timer tick through updateButtons(), so a status change shows without any
// notification from the poster.
void ZEDediruEditor::updateSendWishButton()
{
    const int status = processor.wish.status();
    juce::String text;
    int icon = zemui::PillButton::noIcon;

    switch (status)
    {
        case WishPoster::sending:
            text = "SENDING . . .";
            break;

        case WishPoster::sent:
            text = "SENT - THANK YOU";
            // The status stays "sent" over many ticks; the test avoids clearing a field that is
            // already empty each time.
            if (! wishText.isEmpty())
                wishText.clear();
            break;

        case WishPoster::failed:
        {
            text = processor.wish.failureMessage() + " - SEND BY MAIL";
            icon = zemui::PillButton::envelopeIcon;
            break;
        }

        default:
            text = "SEND WISH";
            icon = zemui::PillButton::envelopeIcon;
            break;
    }

    const bool busyOrDone = status == WishPoster::sending || status == WishPoster::sent;
    // Lit while sending, after sending, or when the text is long enough by the same trimmed count
    // as in sendWishClicked(). Only sending disables the button, so a short text leaves it
    // clickable but unlit.
    const bool on = busyOrDone || wishText.getText().trim().length() >= minWishCharacters;
    const bool enabled = status != WishPoster::sending;

    if (text != sendWishButton.text || icon != sendWishButton.icon || on != sendWishButton.on
        || enabled != sendWishButton.enabled)
    {
        sendWishButton.text = text;
        sendWishButton.icon = icon;
        sendWishButton.on = on;
        sendWishButton.enabled = enabled;
        sendWishButton.repaint();
    }
}
