#pragma once

// The built VST3 bundle as a DAW finds and opens it, through JUCE's own VST3 hosting.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

/** The plug-in types the bundle declares when scanned. */
inline juce::OwnedArray<juce::PluginDescription> scanBundle()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, ZEM_VST3_BUNDLE);
    return types;
}

/** A new instance of the bundle's first type, or null when the scan finds none (the
    host's error, if any, fails the test). */
inline std::unique_ptr<juce::AudioPluginInstance> loadBundle (double rate = 48000.0, int blockSize = 512)
{
    auto types = scanBundle();
    if (types.isEmpty())
        return {};
    juce::VST3PluginFormat format;
    juce::String error;
    auto instance = format.createInstanceFromDescription (*types[0], rate, blockSize, error);
    EXPECT_TRUE (error.isEmpty()) << error;
    return instance;
}
