// vozoduroz: the plug-in's analysis and mastering without a DAW.
#include "Commands.h"
#include "Printing.h"
#include "Version.h"

#include "plugin/PluginProcessor.h"

#include <cstdio>

namespace
{
// Printed last by both forms of usage, so keep it in step with the codes the commands return.
constexpr const char* exitStatusUsage =
    "exit status: 0 done; 1 a file could not be read or written, or no master could be\n"
    "made (album: of any song); 2 the command line is wrong; 3 the written file's true\n"
    "peak is over the ceiling, or with --codec-safe a decoded one still is (the file is\n"
    "kept; album: of any song, when none failed)\n";

/** Every command's usage, one after the other. */
void printUsage (std::FILE* to)
{
    // Built only to supply the parameters masterUsage describes; JUCE must already be initialised,
    // which main does first.
    ZIDevevoVodidavad processor;
    const CommandUsage usages[] = { analyseUsage(), masterUsage (processor.parameters), albumUsage(), presetsUsage(), batchUsage() };
    juce::StringArray synopsis;
    juce::String descriptions;
    for (const auto& usage : usages)
    {
        synopsis.addArray (usage.synopsis);
        if (usage.description.isNotEmpty())
            descriptions << "\n" << usage.description;
    }
    // The separator's seven spaces match the width of "usage: ", so each further synopsis lines up
    // under the first.
    synopsis.add ("vozoduroz --help | --version | COMMAND --help");
    std::fprintf (to, "usage: %s\n%s\n%s", synopsis.joinIntoString ("\n       ").toRawUTF8(), descriptions.toRawUTF8(), exitStatusUsage);
}

/** One command's usage, as `vozoduroz COMMAND --help` prints it. */
void printUsage (const CommandUsage& usage, std::FILE* to)
{
    // The temporary strings behind these raw pointers live until the end of the full expression,
    // so they outlast the fprintf call.
    std::fprintf (to, "usage: %s\n%s%s", usage.synopsis.joinIntoString ("\n       ").toRawUTF8(),
                  usage.description.isNotEmpty() ? ("\n" + usage.description).toRawUTF8() : "", ("\n" + juce::String (exitStatusUsage)).toRawUTF8());
}

// Matches at any position, even where an option's value would stand.
bool asksForHelp (const juce::StringArray& args) { return args.contains ("--help") || args.contains ("-h"); }
} // namespace

int main (int argc, char** argv)
{
    // Must come before any processor is built or command run, and stays alive until main returns.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    // Starts at 2 because argv[1] is the command: "master a.wav b.wav" leaves "a.wav" and "b.wav"
    // in `args`.
    for (int i = 2; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const juce::String command = argc > 1 ? juce::String::fromUTF8 (argv[1]) : juce::String();
    if (command == "--help" || command == "-h")
    {
        printUsage (stdout);
        return exitDone;
    }
    if (command == "--version")
    {
        std::printf ("vozoduroz %s\n", programVersion().toRawUTF8());
        return exitDone;
    }
    // Tested before any command runs, so help is printed and no work starts even if the other
    // arguments are wrong. An unknown command matches nothing here and falls through to the error
    // at the end.
    if (asksForHelp (args))
    {
        // The comma operator calls the void printUsage first, then yields exitDone as the value
        // returned.
        if (command == "analyse" || command == "analyze")
            return printUsage (analyseUsage(), stdout), exitDone;
        if (command == "master")
        {
            ZIDevevoVodidavad processor;
            return printUsage (masterUsage (processor.parameters), stdout), exitDone;
        }
        if (command == "album")
            return printUsage (albumUsage(), stdout), exitDone;
        if (command == "presets")
            return printUsage (presetsUsage(), stdout), exitDone;
        if (command == "batch")
            return printUsage (batchUsage(), stdout), exitDone;
    }
    if (command == "analyse" || command == "analyze")
        return runAnalyse (args);
    if (command == "master")
        return runMaster (args);
    if (command == "album")
        return runAlbum (args);
    if (command == "presets")
        return runPresets (args);
    if (command == "batch")
        return runBatch (args);

    // With no command at all, only the usage is printed. Both cases send it to stderr, keeping
    // stdout for help that was asked for, and return the bad command line status.
    if (command.isNotEmpty())
        fail ("unknown command " + command);
    printUsage (stderr);
    return exitBadCommandLine;
}
