/*
 * Follows a wish through a whole processor, from sendWish to the final status and message, with a
 * local HTTP server at the other end. The fixture sets ZEM_WISH_URL for the length of each test.
 * The processor is built before SetUp runs, so the tests need the address to be looked up no
 * earlier than the send. Sending goes on in the background, so they poll, within a bound, for the
 * verdict or for the request's arrival.
 */
#include "plugin/PluginProcessor.h"

#include "FormDecoding.h"
#include "LocalHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

/** A processor whose wishes go to a local server. */
class ProcessorWish : public ::testing::Test
{
protected:
    void SetUp() override { ::setenv ("ZEM_WISH_URL", server.url().c_str(), 1); }
    void TearDown() override { ::unsetenv ("ZEM_WISH_URL"); }

    /** Waits, bounded, until the sender has given its verdict. */
    int awaitVerdict()
    {
        // Gives up after 500 sleeps of 10 ms, about five seconds; the status returned is then
        // still sending, and the caller's check fails.
        for (int i = 0; i < 500 && processor->wish.status() == WishPoster::sending; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        return processor->wish.status();
    }

    juce::String message()
    {
        return processor->wish.failureMessage();
    }

    // Declared before the processor and so destroyed after it, which keeps the server up while the
    // processor shuts down.
    LocalHttpServer server;
    std::unique_ptr<ZIDevevoVodidavad> processor = std::make_unique<ZIDevevoVodidavad>();
};
} // namespace

TEST_F (ProcessorWish, DeliveredWishEndsSentWithNoMessage)
{
    processor->sendWish ("FEATURE", "A de-esser", "");
    EXPECT_EQ (awaitVerdict(), WishPoster::sent);
    EXPECT_EQ (message(), "");

    const auto requests = server.requests();
    ASSERT_EQ (requests.size(), 1u);
    const auto form = decodeForm (requests[0].body);
    const decltype (form) expected { { "wish", "A de-esser" }, { "email", "" }, { "cat", "FEATURE" }, { "v", "1.3" }, { "os", "Linux" } };
    EXPECT_EQ (form, expected);
}

TEST_F (ProcessorWish, FailureTextIsReadyWhenTheStatusSaysFailed)
{
    server.setReply (429, "{\"ok\":false}");
    processor->sendWish ("BUG", "It crackles", "me@example.org");
    EXPECT_EQ (awaitVerdict(), WishPoster::failed);
    // Read with no further wait, so the text must be in place before the status turns to failed.
    EXPECT_EQ (message(), "TOO MANY WISHES");

    // A new send from failed joins the old sender and clears the message on success.
    server.setReply (200, "{\"ok\":true}");
    processor->sendWish ("BUG", "It crackles", "me@example.org");
    EXPECT_EQ (awaitVerdict(), WishPoster::sent);
    EXPECT_EQ (message(), "");
    EXPECT_EQ (server.requests().size(), 2u);
}

TEST_F (ProcessorWish, SecondSendWhileSendingDoesNothing)
{
    // A silent server keeps the first wish in the sending state, so the second call meets a send
    // under way.
    server.setSilent (true);
    processor->sendWish ("SOUND", "first", "");
    processor->sendWish ("SOUND", "second", "");

    for (int i = 0; i < 200 && server.requests().empty(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    EXPECT_EQ (processor->wish.status(), WishPoster::sending);
    // Leaves time for a second request to show up before the count is checked.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    ASSERT_EQ (server.requests().size(), 1u);
    EXPECT_NE (server.requests()[0].body.find ("wish=first"), std::string::npos);
}

TEST_F (ProcessorWish, ClosingWhileTheServerNeverAnswersReturnsAtOnce)
{
    server.setSilent (true);
    processor->sendWish ("WORKFLOW", "Faster solve", "");

    for (int i = 0; i < 200 && server.requests().empty(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    ASSERT_EQ (server.requests().size(), 1u);

    // The product's limits are 10 s and 20 s; closing must not wait for them.
    const auto start = Clock::now();
    processor.reset();
    EXPECT_LT (std::chrono::duration<double> (Clock::now() - start).count(), 3.0);
}
