/*
 * Keeps stereo audio as interleaved 16-bit pairs in equal chunks, so frame f sits in chunk f /
 * chunkFrames at offset 2 * (f % chunkFrames). The allocating side fills slots and then raises
 * chunksAllocated, and the writer touches only slots below that count. reset has to come first,
 * since it sizes the slot table the rest index into.
 */
#include "analysis/CaptureStore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

int16_t CaptureStore::toStored (float x) noexcept
{
    // Input 1.0 becomes 0.25 and is stored as 8192; anything beyond +-4.0 clips to +-32767.
    const float scaled = std::clamp (x * inputScale, -1.0f, 1.0f);
    return (int16_t) lrintf (32767.0f * scaled);
}

void CaptureStore::reset (double rate)
{
    sampleRate.store (rate);
    // Held to what an int holds for any rate a host or a damaged file may claim.
    const double frames = std::round (rate * chunkSeconds);
    // At least one frame, even for a zero or NaN rate, because topUp and write divide by this.
    chunkFrames = frames >= 1.0 ? (int) std::min (frames, (double) std::numeric_limits<int>::max()) : 1;
    maxChunks = maxChunkCount;
    chunks.clear();
    chunks.resize ((size_t) maxChunks);
    chunksAllocated.store (0);
    framesWritten.store (0);
    full.store (false);
    chunkAllocationFailed.store (false);
    rewindPending.store (false);
    topUp (chunksAheadOnTopUp);
}

void CaptureStore::topUp (int ahead)
{
    const auto slots = (uint64_t) chunks.size();
    // The count includes the chunk being written: in chunk 2 with ahead = 4, six chunks are
    // wanted, 0 to 5.
    const auto wanted = std::min<uint64_t> (framesWritten.load() / (uint64_t) chunkFrames + (uint64_t) ahead,
                                            std::min<uint64_t> ((uint64_t) maxChunks, slots));

    for (auto i = chunksAllocated.load(); i < wanted; ++i)
    {
        // Out of memory: the store stops growing and the writer reports full.
        std::unique_ptr<int16_t[]> chunk (new (std::nothrow) int16_t[2 * (size_t) chunkFrames]);
        if (chunk == nullptr)
        {
            chunkAllocationFailed.store (true);
            return;
        }

        chunks[(size_t) i] = std::move (chunk);
        // Raised only after the pointer is in its slot, so a writer that sees the new count also
        // sees the chunk.
        chunksAllocated.exchange (i + 1);
    }
}

bool CaptureStore::needsTopUp() const noexcept
{
    if (chunks.empty())
        return false;

    // After a top-up to six in chunk 2, chunk 3 still passes (3 + 3) and chunk 4 asks for more.
    const auto need = std::min<uint64_t> (framesWritten.load() / (uint64_t) chunkFrames + chunksAheadBeforeTopUp,
                                          std::min<uint64_t> ((uint64_t) maxChunks, chunks.size()));
    return chunksAllocated.load() < need;
}

void CaptureStore::performPendingRewind() noexcept
{
    if (rewindPending.load())
    {
        framesWritten.store (0);
        full.store (false);
        // Cleared last, so getFramesWritten goes from its forced 0 straight to the real 0.
        rewindPending.store (false);
    }
}

void CaptureStore::write (const float* left, const float* right, int n) noexcept
{
    const auto p = framesWritten.load();
    const auto allocated = chunksAllocated.load();
    const auto frames = (uint64_t) chunkFrames;

    for (int k = 0; k < n; ++k)
    {
        const auto f = p + (uint64_t) k;
        const auto c = f / frames;

        if (c >= allocated)
        {
            full.store (true);
            // Frames before f are kept, and the next write resumes at f.
            framesWritten.store (f);
            return;
        }

        auto* frame = chunks[(size_t) c].get() + 2 * (f % frames);
        frame[0] = toStored (left[k]);
        frame[1] = toStored (right[k]);
    }

    framesWritten.store (p + (uint64_t) std::max (n, 0));
}

void CaptureStore::read (uint64_t start, int count, float* left, float* right) const noexcept
{
    const auto frames = (uint64_t) chunkFrames;

    for (int k = 0; k < count; ++k)
    {
        const auto f = start + (uint64_t) k;
        // Unchecked: the range must lie within frames already written.
        const auto* frame = chunks[(size_t) (f / frames)].get() + 2 * (f % frames);
        left[k] = fromStored (frame[0]);
        right[k] = fromStored (frame[1]);
    }
}
