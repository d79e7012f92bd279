#pragma once

#include "plugin/AudioFileReader.h"

/** The loudest sample a file may hold to be measured or mastered: +120 dBFS. A float file may
    legitimately go over full scale, by tens of dB; far beyond, the figures overflow (a file of
    ±FLT_MAX samples measures an infinite true peak) and the file is broken, not loud. */
constexpr float largestMeasurableSample = 1.0e6f;

/** Why `decoded` cannot be measured, as what follows its name ("holds samples at +771 dBFS,
    ..."), or an empty string. */
juce::String whySamplesAreUnmeasurable (const DecodedAudio& decoded);
