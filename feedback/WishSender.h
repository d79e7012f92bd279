#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

/** The fields of one wish as the user gave them; `makeWishRequest` trims and cuts them. */
struct WishFields
{
    juce::String wish, email, category;
    juce::String version = "1.3";
    juce::String system = "Linux";
};

/** Time and size limits of one request. */
struct WishLimits
{
    /** Connection timeout; libcurl also gives up when the reply stalls this long. */
    int connectTimeoutMs = 10000;
    /** The request is cancelled when it has not ended by then, whatever the server does. */
    int deadlineMs = 20000;
    /** Longer replies are cut here; no valid answer comes near it. */
    int maxReplyBytes = 64 * 1024;
};

/** The verdict on one request. */
struct WishOutcome
{
    bool sent = false;
    juce::String message;   // "NO CONNECTION", "SERVER NOT READY", "TOO MANY WISHES" or "SERVER ERROR <code>"; empty when sent
};

/** Lets the owner of a sender thread stop its request at once, e.g. before joining it
    when the plug-in closes. Once cancelled it stays cancelled. */
class WishCancellation
{
public:
    /** Cancels the request under way, if any, and every later one. Any thread. */
    void cancel();
    bool isCancelled() const;

    /** Registers the stream of the request under way; false when already cancelled. */
    bool attach (juce::WebInputStream&);
    void detach();

private:
    mutable std::mutex lock;
    juce::WebInputStream* current = nullptr;
    bool cancelled = false;
};

/** ZEM_WISH_URL when it is set (even to an empty value), else the vendor's built-in endpoint. */
juce::String wishEndpoint();

/** The endpoint with the five form fields in posted order: "wish" (trimmed, 600 characters),
    "email" (trimmed, 120), "cat", "v" and "os" (60). */
juce::URL makeWishRequest (const juce::String& endpoint, const WishFields&);

/** Whether libcurl and every function JUCE's HTTP client takes from it can be loaded. JUCE
    loads it lazily and then dereferences what it could not find, so this is asked first. */
bool canLoadLibcurl (const juce::StringArray& libraryNames = { "libcurl.so", "libcurl.so.4", "libcurl.so.3" });

/** The failure text for a request that did not confirm delivery. `gotReply` tells whether a
    reply stream was obtained; a status code of 0 or less means none was received. */
juce::String wishFailureText (int statusCode, bool gotReply);

/** Whether a reply body confirms delivery: JSON whose property "ok" converts to true. */
bool wishReplyConfirms (const juce::String& replyBody);

/** Posts one wish form-encoded and waits for the verdict; blocks for at most about
    `limits.deadlineMs`. Call it on the sender thread. */
WishOutcome postWish (const WishFields&,
                      const juce::String& endpoint,
                      WishCancellation* cancellation = nullptr,
                      const WishLimits& limits = {});
