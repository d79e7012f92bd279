/*
 * Builds the text of a wish mail and packs it into a mailto link, escaping subject and body at the
 * moment the link is put together.
 */
#include "feedback/MailLink.h"

#ifndef ZEM_CONTACT_ADDRESS
 #define ZEM_CONTACT_ADDRESS "wishes@example.com"
#endif

WishMail makeWishMail (const juce::String& wish, const juce::String& email, const juce::String& category)
{
    const auto address = email.trim();
    // An address of nothing but spaces trims to empty and adds no line, so the body then ends with
    // the system.
    const auto replyTo = address.isNotEmpty() ? "\nReply to: " + address : juce::String();

    // The version is the one the request and the form's footer name.
    return { "[VE.VOZODUROZ WISH] " + category,
             wish + "\n\n--\nAbout: " + category + "\nVersion: 1.3\nSystem: Linux" + replyTo };
}

juce::String escapeMailField (const juce::String& text)
{
    return juce::URL::addEscapeChars (text, true, true);
}

juce::String makeMailLink (const juce::String& address, const WishMail& mail)
{
    return "mailto:" + address + "?subject=" + escapeMailField (mail.subject) + "&body=" + escapeMailField (mail.body);
}

juce::String wishContactAddress()
{
    return ZEM_CONTACT_ADDRESS;
}
