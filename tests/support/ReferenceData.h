#pragma once

// The committed references of today's sound (renders of the live chain and solves of real
// music, under tests/data/reference-renders) and the one switch that rewrites them.
//
// ZEM_WRITE_REFERENCE_RENDERS=1 makes the reference tests write their files from this build
// instead of comparing with them. Set it only for a change that is meant to alter the sound,
// and commit the new files with that change; a missing file without it is a failure.

#include "support/SongExcerpt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace reference_data
{
inline bool rewriting()
{
    const char* value = std::getenv ("ZEM_WRITE_REFERENCE_RENDERS");
    return value != nullptr && std::strcmp (value, "1") == 0;
}

inline juce::File folder()
{
    return juce::File (ZEM_TEST_DATA_DIR).getChildFile ("reference-renders");
}

/** A stretch of an asc-music song as makeSongExcerpt makes it, or an empty buffer after a
    failed assertion naming what is missing. */
inline juce::AudioBuffer<float> excerpt (const char* song, double startSeconds, double seconds, int rate)
{
    const auto file = song_excerpt::songFile (song);
    if (! file.existsAsFile())
    {
        ADD_FAILURE() << file.getFullPathName() << " is missing: run scripts/install-deps.sh (it installs asc-music)";
        return {};
    }
    auto audio = makeSongExcerpt (file, startSeconds, seconds, rate);
    if (audio.getNumSamples() != (int) std::lround (seconds * rate))
    {
        ADD_FAILURE() << "cannot decode " << seconds << " s from " << startSeconds << " s of " << file.getFullPathName();
        return {};
    }
    return audio;
}
} // namespace reference_data
