// libFuzzer target for the processor's own state restore.
//
// Every input goes to setStateInformation, as a host would hand over a project's
// blob. The state it leaves is then saved and restored once more: a saved state
// must read back to the same document, whatever the input was.

#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace
{
// Both live until the process ends; held here so the leak check sees them as reachable.
juce::ScopedJuceInitialiser_GUI* juceInitialiser = nullptr;
ZIDevevoVodidavad* processor = nullptr;
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juceInitialiser = new juce::ScopedJuceInitialiser_GUI();
    processor = new ZIDevevoVodidavad(); // one instance for the run: state left by one input meets the next
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return 0;

    processor->setStateInformation (data, (int) size);

    juce::MemoryBlock saved, again;
    processor->getStateInformation (saved);
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    processor->getStateInformation (again);

    if (! (saved == again))
    {
        std::fprintf (stderr, "A saved state did not read back to itself.\nfirst:  %.*s\nsecond: %.*s\n",
                      (int) saved.getSize() - 8, static_cast<const char*> (saved.getData()) + 8,
                      (int) again.getSize() - 8, static_cast<const char*> (again.getData()) + 8);
        std::abort();
    }
    return 0;
}
