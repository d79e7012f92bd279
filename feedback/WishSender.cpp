/*
 * Posts a wish to a web endpoint as a form and reduces whatever happens to one outcome with a
 * short failure text. postWish drives the steps: it probes for libcurl, builds the request,
 * registers the stream for cancelling, then connects and reads while a second thread watches the
 * deadline. The calling thread blocks throughout, so a stop has to come from another thread
 * through the shared WishCancellation. The stream is registered before it connects and released
 * before it is destroyed.
 */
#include "feedback/WishSender.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#ifndef ZEM_WISH_HOST
 #define ZEM_WISH_HOST "www.example.com"
#endif

namespace
{
constexpr int maxWishLength = 600;
constexpr int maxEmailLength = 120;
constexpr int maxSystemLength = 60;
constexpr int maxRedirects = 5;
} // namespace

//==============================================================================
void WishCancellation::cancel()
{
    const std::lock_guard<std::mutex> guard (lock);
    cancelled = true;

    // The stream is cancelled with the lock still held, so detach has to wait and the stream
    // cannot be destroyed in the middle of the call.
    if (current != nullptr)
        current->cancel();
}

bool WishCancellation::isCancelled() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return cancelled;
}

bool WishCancellation::attach (juce::WebInputStream& stream)
{
    const std::lock_guard<std::mutex> guard (lock);

    // A cancel that came before this point found no stream to stop; refusing here keeps that
    // request from starting.
    if (cancelled)
        return false;

    current = &stream;
    return true;
}

void WishCancellation::detach()
{
    const std::lock_guard<std::mutex> guard (lock);
    current = nullptr;
}

//==============================================================================
juce::String wishEndpoint()
{
    if (const char* configured = std::getenv ("ZEM_WISH_URL"))
        return juce::String::fromUTF8 (configured);

    return "https://" ZEM_WISH_HOST "/mastering/api/wish.php";
}

juce::URL makeWishRequest (const juce::String& endpoint, const WishFields& fields)
{
    // Trimming comes before cutting, so spaces at the front use up none of the allowed length.
    return juce::URL (endpoint)
        .withParameter ("wish", fields.wish.trim().substring (0, maxWishLength))
        .withParameter ("email", fields.email.trim().substring (0, maxEmailLength))
        .withParameter ("cat", fields.category)
        .withParameter ("v", fields.version)
        .withParameter ("os", fields.system.substring (0, maxSystemLength));
}

bool canLoadLibcurl (const juce::StringArray& libraryNames)
{
    juce::DynamicLibrary libcurl;

    // The first name that opens is the one judged: if it lacks a symbol the answer is false, and
    // later names are not tried.
    for (const auto& name : libraryNames)
        if (libcurl.open (name))
            break;

    if (libcurl.getNativeHandle() == nullptr)
        return false;

    for (const auto* symbol : { "curl_easy_init", "curl_easy_setopt", "curl_easy_cleanup", "curl_easy_getinfo",
                                "curl_multi_add_handle", "curl_multi_cleanup", "curl_multi_fdset",
                                "curl_multi_info_read", "curl_multi_init", "curl_multi_perform",
                                "curl_multi_remove_handle", "curl_multi_timeout", "curl_slist_append",
                                "curl_slist_free_all", "curl_version_info" })
        if (libcurl.getFunction (symbol) == nullptr)
            return false;

    return true;
}

juce::String wishFailureText (int statusCode, bool gotReply)
{
    if (gotReply)
    {
        if (statusCode == 404)
            return "SERVER NOT READY";
        if (statusCode == 429)
            return "TOO MANY WISHES";
        // A reply without confirmation ends here even on success codes: status 200 gives "SERVER
        // ERROR 200".
        return "SERVER ERROR " + juce::String (statusCode);
    }

    // A cancelled request leaves the status at -1: that is no status either.
    return statusCode > 0 ? "SERVER ERROR " + juce::String (statusCode) : juce::String ("NO CONNECTION");
}

bool wishReplyConfirms (const juce::String& replyBody)
{
    const auto reply = juce::JSON::parse (replyBody);
    // Text that is not valid JSON parses to a void value, which is no object, and a missing
    // property counts as false.
    return reply.isObject() && static_cast<bool> (reply.getProperty ("ok", false));
}

//==============================================================================
namespace
{
/** Cancels a stream when it outlives its deadline; stopping it first ends the wait. */
class DeadlineWatch
{
public:
    DeadlineWatch (juce::WebInputStream& stream, int deadlineMs)
        : watcher ([this, &stream, deadlineMs]
                   {
                       std::unique_lock<std::mutex> guard (lock);

                       // The predicate keeps a spurious wake from ending the wait and catches a
                       // stop set before the wait began; only a full timeout cancels the stream.
                       if (! wake.wait_for (guard, std::chrono::milliseconds (deadlineMs), [this] { return stopped; }))
                           stream.cancel();
                   })
    {
    }

    ~DeadlineWatch()
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            stopped = true;
        }

        wake.notify_one();
        // After the join the watcher can no longer touch the stream, which therefore has to
        // outlive this object.
        watcher.join();
    }

private:
    std::mutex lock;
    std::condition_variable wake;
    bool stopped = false;
    std::thread watcher;   // last: it starts once the members it uses exist
};
} // namespace

WishOutcome postWish (const WishFields& fields, const juce::String& endpoint,
                      WishCancellation* cancellation, const WishLimits& limits)
{
    WishOutcome outcome;

    if (! canLoadLibcurl())
    {
        outcome.message = wishFailureText (0, false);
        return outcome;
    }

    juce::WebInputStream stream (makeWishRequest (endpoint, fields), true);
    stream.withConnectionTimeout (limits.connectTimeoutMs)
          .withNumRedirectsToFollow (maxRedirects);

    if (cancellation != nullptr && ! cancellation->attach (stream))
    {
        outcome.message = wishFailureText (0, false);
        return outcome;
    }

    int statusCode = 0;
    bool gotReply = false;
    juce::MemoryBlock reply;

    {
        // The watch covers connecting and reading alike; leaving this block stops its thread
        // before the stream is released.
        const DeadlineWatch deadline (stream, limits.deadlineMs);

        gotReply = stream.connect (nullptr) && ! stream.isError();
        statusCode = stream.getStatusCode();

        if (gotReply)
            stream.readIntoMemoryBlock (reply, limits.maxReplyBytes);
    }

    if (cancellation != nullptr)
        cancellation->detach();

    if (gotReply && wishReplyConfirms (juce::String::createStringFromData (reply.getData(), (int) reply.getSize())))
    {
        outcome.sent = true;
        return outcome;
    }

    outcome.message = wishFailureText (statusCode, gotReply);
    return outcome;
}
