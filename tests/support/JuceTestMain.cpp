#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <dlfcn.h>

namespace
{
// JUCE installs no X error handler in a console program; a harmless BadAtom
// from Xvfb would otherwise end the process. JUCE loads libX11 at run time,
// so the handler is installed the same way.
int ignoreXError (void*, void*) { return 0; }

void installXErrorHandler()
{
    if (void* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL))
        if (auto setHandler = (void* (*) (int (*) (void*, void*))) dlsym (x11, "XSetErrorHandler"))
            setHandler (ignoreXError);
}
} // namespace

int main (int argc, char** argv)
{
    installXErrorHandler();
    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
