/*
 * Turns a level into display text, with a placeholder for values never measured.
 */
#include "editor/Format.h"

juce::String formatDb (float db)
{
    constexpr float unmeasuredBelowDb = -199.0f; // -200 marks "not measured"
    if (db <= unmeasuredBelowDb)
        return "--";
    return juce::String (db, 1).replace ("-", juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92")));
}
