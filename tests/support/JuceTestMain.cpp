#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <X11/Xlib.h>

// JUCE installs no X error handler in a console program; a harmless BadAtom
// from Xvfb would otherwise end the process.
static int ignoreXError (Display*, XErrorEvent*) { return 0; }

int main (int argc, char** argv)
{
    XSetErrorHandler (ignoreXError);
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
