#pragma once
// The program's commands: each reads the words after its name and returns an exit status.

#include <juce_audio_processors/juce_audio_processors.h>

/** A command's part of the usage: its command lines and what it does. */
struct CommandUsage
{
    juce::StringArray synopsis;   // "vozoduroz analyse FILE... [--json]", ...
    juce::String description;     // empty, or paragraphs each ending in a newline
};

CommandUsage analyseUsage();
/** `parameters` give each option's values, default and name in the plug-in. */
CommandUsage masterUsage (const juce::AudioProcessorValueTreeState& parameters);
CommandUsage albumUsage();
CommandUsage presetsUsage();
CommandUsage batchUsage();

int runAnalyse (const juce::StringArray& args);
int runMaster (const juce::StringArray& args);
int runAlbum (const juce::StringArray& args);
int runPresets (const juce::StringArray& args);
int runBatch (const juce::StringArray& args);
