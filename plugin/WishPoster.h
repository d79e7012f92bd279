#pragma once

#include "feedback/WishSender.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <thread>

/** Posts the user's wish on a short-lived thread of its own, and publishes the verdict for
    the editor. The destructor cancels a request under way and joins the thread. */
class WishPoster
{
public:
    enum Status : int { idle = 0, sending = 1, sent = 2, failed = 3 };

    WishPoster() = default;
    ~WishPoster();

    /** Starts posting; does nothing while a post is under way. */
    void post (const WishFields&);

    Status status() const noexcept { return (Status) currentStatus.load(); }
    /** Why the last post failed, in the product's words. */
    juce::String failureMessage() const;

    /** A changed text makes room for a new wish: a verdict given is forgotten. */
    void forgetVerdict() noexcept;
    /** Forgets a successful send only; a failure stays on show. */
    void forgetSent() noexcept;
    /** Shows a verdict without posting, as the editor's tests and previews need. */
    void showVerdict (Status, const juce::String& message);

private:
    std::atomic<int> currentStatus { idle };
    juce::SpinLock messageLock;
    juce::String message;
    WishCancellation cancellation;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (WishPoster)
};
