#pragma once
// What the commands share: their exit statuses, messages, row tables and JSON figures.

#include "MasterOptions.h"

#include "analysis/SongAnalysis.h"

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

// Exit statuses, as the usage lists them.
constexpr int exitDone = 0, exitFailed = 1, exitBadCommandLine = 2, exitOverCeiling = 3;

/** Tells `message` on stderr, after the program's name. */
void fail (const juce::String& message);

/** A fault of the command line: named, with where to read the right one. */
int refuse (const juce::String& message);

/** A path as given on the command line, from the working directory. */
juce::File fileFromArgument (const juce::String& path);

bool isMeasured (double level);

/** `v` with `decimals` decimals, "--" when it is an unmeasured level. A value that rounds to
    zero prints as 0, never -0. */
juce::String fixed (double v, int decimals = 2);

/** A positive excess over a limit in dB: two decimals, or as many as it takes (up to four) not
    to print a real excess as 0.00; "under 0.0001" below that. */
juce::String excessDb (double dB);

/** A figure for JSON: never -0 (which prints as -0.0). */
juce::var jsonNumber (double v);

/** A goal for JSON, as the parameters' 0.1 steps hold it (not as the nearest float). */
juce::var inTenths (float goal);

/** A level for JSON: null when it was never measured. */
juce::var jsonLevel (double v);

/** The figures of a SongAnalysis; those that need a valid analysis are null without one. */
juce::DynamicObject::Ptr analysisToJson (const SongAnalysis& a);

/** Label and value, printed as two aligned columns. */
using Rows = std::vector<std::pair<juce::String, juce::String>>;

void printRows (const Rows& rows);

juce::String tonalBalanceText (const SongAnalysis& a);

Rows analysisRows (const SongAnalysis& a);

/** "option", "reference", "preset" or "default", as the JSON reports name it. */
const char* describe (TargetSource source);

juce::String ceilingVerdict (double truePeakDb, double ceilingDb);
