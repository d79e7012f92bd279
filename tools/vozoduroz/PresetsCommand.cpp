/*
 * Prints the delivery presets as a table, a heading and then one row for each, and refuses any
 * argument with the exit status of a bad command line.
 */
#include "Commands.h"
#include "MasterOptions.h"
#include "Printing.h"

#include <cstdio>

CommandUsage presetsUsage()
{
    return { { "vozoduroz presets" }, {} };
}

int runPresets (const juce::StringArray& args)
{
    if (! args.isEmpty())
        return refuse ("presets takes no arguments, not " + args.joinIntoString (" "));
    Rows rows { { "name", "target      ceiling    source" } };
    // The widths of 12 and 11 match the heading's columns: "-14.0 LUFS" has 10 characters and gets
    // two spaces.
    for (const auto& preset : deliveryPresets)
        rows.push_back ({ preset.name, (fixed (preset.targetLufs, 1) + " LUFS").paddedRight (' ', 12)
                                           + (fixed (preset.ceilingDb, 1) + " dBTP").paddedRight (' ', 11) + preset.source });
    printRows (rows);
    return exitDone;
}
