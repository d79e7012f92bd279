#pragma once

#include <juce_core/juce_core.h>

/** Whether `a` and `b` name one file: by device and inode when both exist (so a symbolic or a
    hard link, or another spelling of the path, is found), else by their paths with every link
    and "." or ".." resolved. A path that does not exist yet is compared as it will be created. */
bool isSameFile (const juce::File& a, const juce::File& b);

struct MasterOptions;

/** Why one of master's outputs (the master, --report, a --write-decoded file) would replace its
    input, or an empty string: checked before any work, so the song is never lost. */
juce::String whyOutputReplacesInput (const MasterOptions& options);
