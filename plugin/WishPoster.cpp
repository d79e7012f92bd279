/*
 * Runs one post at a time on a background thread, which hands its outcome back through a locked
 * message and an atomic status. The thread uses this object, so the destructor must join it before
 * the members go.
 */
#include "plugin/WishPoster.h"

WishPoster::~WishPoster()
{
    cancellation.cancel();
    if (thread.joinable())
        thread.join();
}

void WishPoster::post (const WishFields& fields)
{
    if (currentStatus.load() == sending)
        return;

    // A finished thread stays joinable, and assigning over a joinable std::thread terminates the
    // program.
    if (thread.joinable())
        thread.join();

    // Set before the thread starts, or it could overwrite a quick verdict.
    currentStatus.store (sending);

    thread = std::thread ([this, fields]
    {
        const auto outcome = postWish (fields, wishEndpoint(), &cancellation);

        {
            const juce::SpinLock::ScopedLockType guard (messageLock);
            message = outcome.message;
        }

        // Last, so that a reader seeing the verdict finds its message.
        currentStatus.store (outcome.sent ? sent : failed);
    });
}

juce::String WishPoster::failureMessage() const
{
    const juce::SpinLock::ScopedLockType guard (messageLock);
    return message;
}

void WishPoster::forgetVerdict() noexcept
{
    int status = currentStatus.load();
    while (status != sending && ! currentStatus.compare_exchange_weak (status, idle))
    {
    }
}

void WishPoster::forgetSent() noexcept
{
    int status = sent;
    currentStatus.compare_exchange_strong (status, idle);
}

void WishPoster::showVerdict (Status status, const juce::String& text)
{
    {
        const juce::SpinLock::ScopedLockType guard (messageLock);
        message = text;
    }
    currentStatus.store (status);
}
