/*
 * Checks that a wish made into a mail, and then into a mailto link, comes back unchanged when the
 * link is taken apart again. parse() plays the mail program's part, so the first test covers the
 * whole round trip, while the second pins the escaping of single characters.
 */
#include "feedback/MailLink.h"

#include "FormDecoding.h"

#include <gtest/gtest.h>

namespace
{
/** Splits a mailto link into address, subject and body the way a mail program reads it. */
struct ParsedLink
{
    juce::String address, subject, body;
    bool wellFormed = false;
};

// wellFormed stays false unless the query has exactly two parts in the order subject, body. An
// unescaped & inside a value would make a third part and so fail here.
ParsedLink parse (const juce::String& link)
{
    ParsedLink parsed;

    if (! link.startsWith ("mailto:"))
        return parsed;

    const auto rest = link.substring (7);
    parsed.address = rest.upToFirstOccurrenceOf ("?", false, false);
    const auto query = juce::StringArray::fromTokens (rest.fromFirstOccurrenceOf ("?", false, false), "&", "");

    if (query.size() != 2 || ! query[0].startsWith ("subject=") || ! query[1].startsWith ("body="))
        return parsed;

    parsed.wellFormed = percentDecode (query[0].substring (8), parsed.subject, false)
                     && percentDecode (query[1].substring (5), parsed.body, false);
    return parsed;
}
} // namespace

TEST (MailLink, DecodesBackToExactlyTheSubjectAndBodyGiven)
{
    // Holds line breaks with a header-like Bcc line, an extra &to= parameter, a fragment mark and
    // shell characters; each must come back as plain body text.
    const juce::String hostile = juce::String::fromUTF8 (
        "Louder & cleaner? 100% yes.\nSecond line \xe2\x80\x94 \xc3\xa4\xc3\xb6\xc3\xbc \xe6\x97\xa5\r\nBcc: evil@example.net\r\n"
        "&to=other@example.net#frag +plus (round) \"quoted\" $HOME `cmd` \\ 'single'");

    struct Case
    {
        juce::String email;
        juce::String expectedTail;
    };

    // An empty address adds no reply line; one with spaces around it must appear trimmed.
    for (const auto& c : { Case { "", "\nSystem: Linux" },
                           Case { "  me@example.org ", "\nSystem: Linux\nReply to: me@example.org" } })
    {
        const auto mail = makeWishMail (hostile, c.email, "BUG");
        EXPECT_EQ (mail.subject, "[VE.VOZODUROZ WISH] BUG");
        EXPECT_EQ (mail.body, hostile + "\n\n--\nAbout: BUG\nVersion: 1.3" + c.expectedTail);

        const auto link = makeMailLink (wishContactAddress(), mail);
        const auto query = link.fromFirstOccurrenceOf ("?", false, false);

        // Only the two field separators are left unescaped; nothing a shell or a mail program could act on.
        EXPECT_TRUE (query.replace ("subject=", "").replace ("&body=", "")
                         .containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.~()%"))
            << link;

        const auto parsed = parse (link);
        ASSERT_TRUE (parsed.wellFormed) << link;
        EXPECT_EQ (parsed.address, wishContactAddress());
        EXPECT_EQ (parsed.subject, mail.subject);
        EXPECT_EQ (parsed.body, mail.body);
    }
}

TEST (MailLink, EscapesEveryByteOutsideTheUnreservedSet)
{
    EXPECT_EQ (escapeMailField ("aZ09_-.~()"), "aZ09_-.~()");
    // A space must become %20, not a plus sign.
    EXPECT_EQ (escapeMailField (" &?=#%+\r\n"), "%20%26%3F%3D%23%25%2B%0D%0A");
    // One letter of two UTF-8 bytes gives two escapes.
    EXPECT_EQ (escapeMailField (juce::String::fromUTF8 ("\xc3\xa9")), "%C3%A9");
}
