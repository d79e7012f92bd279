#pragma once

#include <juce_core/juce_core.h>

/** A level with one decimal and a true minus sign (U+2212); "--" for -199 and below,
    the mark of a level that has not been measured. */
juce::String formatDb (float db);
