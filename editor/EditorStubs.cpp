// Temporary definitions that keep the plug-in linking while the views, the timer and
// the feedback form are written. Whoever implements one of these deletes it here in
// the same commit; delete this file when it is empty.

#include "editor/PluginEditor.h"



// The reference loader's operations, until analysis/ReferenceLoader.cpp defines them.
void ZIDevevoVodidavad::loadReference (const juce::File&) {}
bool ZIDevevoVodidavad::loadReferenceAndWait (const juce::File&) { return false; }
void ZIDevevoVodidavad::ejectReference() {}
