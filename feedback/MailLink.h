#pragma once

#include <juce_core/juce_core.h>

/** Subject and body of the mail that carries a wish when posting it failed. */
struct WishMail
{
    juce::String subject, body;
};

/** The mail for a wish: the text, then the category, the version, the system and,
    only when an address was typed, a reply-to line. */
WishMail makeWishMail (const juce::String& wish, const juce::String& email, const juce::String& category);

/** Percent-escapes every UTF-8 byte except letters, digits and _ - . ~ ( ), so that nothing
    in the text can end the field or add headers or recipients to the link. */
juce::String escapeMailField (const juce::String&);

/** "mailto:" + address + "?subject=...&body=..." with both fields escaped. */
juce::String makeMailLink (const juce::String& address, const WishMail&);

/** The vendor's contact address, a build setting. */
juce::String wishContactAddress();
