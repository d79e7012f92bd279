/*
 * Tests postWish against a loopback server: the form it sends, how a reply becomes a verdict and a
 * message, and how it ends when the server is absent, silent or the send is cancelled. A test sets
 * the reply or the silence first and then calls postWish, which returns once the outcome is known;
 * the cancellation test runs it on a second thread so that it can cancel meanwhile. Elapsed time
 * is checked with a steady clock. The last two tests cover the loading of libcurl and the choice
 * of endpoint.
 */
#include "feedback/WishSender.h"

#include "FormDecoding.h"
#include "LocalHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

double secondsSince (Clock::time_point start)
{
    return std::chrono::duration<double> (Clock::now() - start).count();
}

WishFields someWish()
{
    WishFields fields;
    fields.wish = "More tape warmth, please.";
    fields.email = "me@example.org";
    fields.category = "SOUND";
    return fields;
}

/** Timeouts short enough that a hanging server costs a test about a second. */
WishLimits shortLimits (int connectMs, int deadlineMs)
{
    WishLimits limits;
    limits.connectTimeoutMs = connectMs;
    limits.deadlineMs = deadlineMs;
    return limits;
}
} // namespace

TEST (WishSender, PostsTheFiveFieldsFormEncodedInOrderAndCutToTheirLengths)
{
    LocalHttpServer server;

    // Characters that form encoding must escape, and letters beyond ASCII: the cut is in characters.
    const juce::String unit = juce::String::fromUTF8 ("a&b=c+d%\xc3\xa9\n");
    // The unit has 10 characters but 11 bytes in UTF-8, so the loop ends at exactly 700
    // characters. A cut at 600 characters keeps 60 whole units, while a cut at 600 bytes would
    // keep fewer.
    juce::String longWish;
    while (longWish.length() < 700)
        longWish << unit;

    WishFields fields;
    // The outer white space must go before the cut, or it would use up some of the 600 characters.
    // The cut text itself ends in a line break that is expected to stay, so trimming after the cut
    // would fail too.
    fields.wish = "  \t" + longWish + "  \n";
    fields.email = " " + juce::String::repeatedString ("e", 150) + " ";
    fields.category = "WORKFLOW";
    fields.system = juce::String::repeatedString ("L", 70);

    const auto outcome = postWish (fields, server.url());
    EXPECT_TRUE (outcome.sent);

    const auto requests = server.requests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].method, "POST");
    EXPECT_EQ (requests[0].path, "/mastering/api/wish.php");
    // Compared in lower case because HTTP header names have no fixed case.
    EXPECT_NE (juce::String (requests[0].headers).toLowerCase().indexOf ("content-type: application/x-www-form-urlencoded"), -1);

    const auto form = decodeForm (requests[0].body);
    // Must stop the test on a mismatch, since the loop below uses the form's size to index the
    // five expected pairs.
    ASSERT_EQ (form.size(), 5u);
    const std::pair<juce::String, juce::String> expected[] = {
        { "wish", longWish.substring (0, 600) },
        { "email", juce::String::repeatedString ("e", 120) },
        { "cat", "WORKFLOW" },
        { "v", "1.3" },
        { "os", juce::String::repeatedString ("L", 60) },
    };

    for (size_t i = 0; i < form.size(); ++i)
    {
        EXPECT_EQ (form[i].first, expected[i].first) << "field " << i;
        EXPECT_EQ (form[i].second, expected[i].second) << "field " << expected[i].first;
    }
}

TEST (WishSender, ReplyDecidesTheVerdict)
{
    struct Case
    {
        int status;
        std::string body;
        bool sent;
        juce::String message;
    };

    // Status 200 alone does not count as sent: the body must be a JSON object with a true ok,
    // where 1 passes and an array does not. 404 and 429 have messages of their own; the other
    // failures here carry the status number.
    const Case cases[] = {
        { 200, "{\"ok\":true}", true, "" },
        { 200, "{\"ok\":1,\"id\":7}", true, "" },
        { 200, "<html>thanks</html>", false, "SERVER ERROR 200" },
        { 200, "{\"ok\":false}", false, "SERVER ERROR 200" },
        { 200, "", false, "SERVER ERROR 200" },
        { 200, "[true]", false, "SERVER ERROR 200" },
        { 404, "not found", false, "SERVER NOT READY" },
        { 429, "{\"ok\":false}", false, "TOO MANY WISHES" },
        { 500, "oops", false, "SERVER ERROR 500" },
        { 503, "{}", false, "SERVER ERROR 503" },
    };

    LocalHttpServer server;

    for (const auto& c : cases)
    {
        server.setReply (c.status, c.body);
        const auto outcome = postWish (someWish(), server.url());
        EXPECT_EQ (outcome.sent, c.sent) << c.status << " " << c.body;
        EXPECT_EQ (outcome.message, c.message) << c.status << " " << c.body;
    }

    // One request per case, so a failed post is not tried again.
    EXPECT_EQ (server.requests().size(), std::size (cases));
}

TEST (WishSender, ReadsNoMoreThanTheReplyCap)
{
    // Valid JSON that confirms delivery only when read whole.
    const std::string huge = "{\"ok\":true,\"pad\":\"" + std::string (1 << 20, 'x') + "\"}";
    LocalHttpServer server;
    // The padding puts the closing brace more than 1,048,576 bytes in. A reply cut before that is
    // broken JSON and must fail, even though ok stands at its start.
    server.setReply (200, huge);

    const auto start = Clock::now();
    const auto capped = postWish (someWish(), server.url());
    EXPECT_FALSE (capped.sent);
    EXPECT_EQ (capped.message, "SERVER ERROR 200");
    EXPECT_LT (secondsSince (start), 5.0);

    // The same reply passes under a cap of 2 MiB, which shows that the cap caused the failure
    // above.
    WishLimits roomy;
    roomy.maxReplyBytes = 2 << 20;
    EXPECT_TRUE (postWish (someWish(), server.url(), nullptr, roomy).sent);
}

TEST (WishSender, NoServerMeansNoConnection)
{
    const auto start = Clock::now();
    const auto outcome = postWish (someWish(), "http://127.0.0.1:" + juce::String (LocalHttpServer::closedPort()) + "/w");
    EXPECT_FALSE (outcome.sent);
    EXPECT_EQ (outcome.message, "NO CONNECTION");
    EXPECT_LT (secondsSince (start), 5.0);

    // An empty endpoint gives the same message as a refused connection.
    EXPECT_EQ (postWish (someWish(), "").message, "NO CONNECTION");
}

TEST (WishSender, ServerThatNeverAnswersFailsAfterTheTimeouts)
{
    LocalHttpServer server;
    server.setSilent (true);

    struct Case
    {
        const char* name;
        int connectMs, deadlineMs;
    };

    // The stall timeout alone, and the deadline when the stall timeout is far away.
    for (const auto& c : { Case { "stall", 1000, 20000 }, Case { "deadline", 10000, 1500 } })
    {
        const auto start = Clock::now();
        const auto outcome = postWish (someWish(), server.url(), nullptr, shortLimits (c.connectMs, c.deadlineMs));
        const auto took = secondsSince (start);

        EXPECT_FALSE (outcome.sent) << c.name;
        EXPECT_EQ (outcome.message, "NO CONNECTION") << c.name;
        // The smaller limit must be the one that ends the wait: 1000 ms allows 0.95 to 3.5 s, and
        // 1500 ms allows 1.45 to 4.0 s. The lower bound rules out a failure that came at once for
        // some other reason.
        EXPECT_GE (took, std::min (c.connectMs, c.deadlineMs) / 1000.0 - 0.05) << c.name;
        EXPECT_LT (took, std::min (c.connectMs, c.deadlineMs) / 1000.0 + 2.5) << c.name;
    }

    // Both requests arrived, so it was the missing reply that failed them, not the connection.
    EXPECT_EQ (server.requests().size(), 2u);
}

TEST (WishSender, CancellationStopsARequestUnderWayAndEveryLaterOne)
{
    LocalHttpServer server;
    server.setSilent (true);
    WishCancellation cancellation;

    // Written by the sender thread, so it may be read only after the join.
    WishOutcome outcome;
    const auto start = Clock::now();
    std::thread sender ([&] { outcome = postWish (someWish(), server.url(), &cancellation); });

    // Cancel once the server holds the request, so the cancel meets a live connection.
    for (int i = 0; i < 200 && server.requests().empty(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    ASSERT_EQ (server.requests().size(), 1u);

    cancellation.cancel();
    sender.join();

    // The time includes the wait for the request to arrive. No limits are passed, so the defaults
    // apply.
    EXPECT_LT (secondsSince (start), 4.0);
    EXPECT_FALSE (outcome.sent);
    EXPECT_EQ (outcome.message, "NO CONNECTION");

    // The server would answer now, so the failure must come from the cancellation, which stays in
    // force. The count still being one shows that no second request was sent.
    server.setSilent (false);
    EXPECT_EQ (postWish (someWish(), server.url(), &cancellation).message, "NO CONNECTION");
    EXPECT_EQ (server.requests().size(), 1u);
}

TEST (WishSender, ChecksThatLibcurlCanBeLoaded)
{
    EXPECT_TRUE (canLoadLibcurl());
    // The given names replace the default list; if they were added to it, the library would still
    // be found.
    EXPECT_FALSE (canLoadLibcurl ({ "libcurl-not-installed.so.9" }));
}

TEST (WishSender, EndpointComesFromTheEnvironmentEvenWhenEmpty)
{
    ::unsetenv ("ZEM_WISH_URL");
    EXPECT_EQ (wishEndpoint(), "https://" ZEM_WISH_HOST "/mastering/api/wish.php");

    ::setenv ("ZEM_WISH_URL", "http://127.0.0.1:9/x", 1);
    EXPECT_EQ (wishEndpoint(), "http://127.0.0.1:9/x");

    ::setenv ("ZEM_WISH_URL", "", 1);
    // A variable set to nothing is not treated as unset: the built-in address must not come back.
    EXPECT_EQ (wishEndpoint(), "");

    ::unsetenv ("ZEM_WISH_URL");
}
