#pragma once

#include <juce_core/juce_core.h>

/** The program's version (the project's, as the plug-in reports it): what --version prints and
    every JSON report and batch sidecar records. */
inline juce::String programVersion() { return ZEM_VERSION; }
