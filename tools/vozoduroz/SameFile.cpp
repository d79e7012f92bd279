/*
 * Decides whether two paths lead to one file, and uses that to refuse a run whose output would
 * land on its input. Each candidate output is tested against the input in turn, and the first
 * clash becomes the message returned. Only the file system is queried; nothing is written.
 */
#include "SameFile.h"

#include "CodecCheck.h"
#include "MasterOptions.h"
#include "Printing.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace
{
/** `file`'s path with its existing part's links resolved: the deepest existing directory through
    realpath, the rest appended as given. */
juce::String canonicalPath (const juce::File& file)
{
    juce::StringArray rest;
    auto existing = file;
    // Stops at the root too, which is its own parent, so the loop ends even when nothing exists.
    // With /a/link pointing to /b, /a/link/new/x.wav leaves "new", "x.wav" in `rest` and becomes
    // /b/new/x.wav.
    while (! existing.exists() && existing.getParentDirectory() != existing)
    {
        rest.insert (0, existing.getFileName());
        existing = existing.getParentDirectory();
    }
    char resolved[PATH_MAX];
    juce::String path = ::realpath (existing.getFullPathName().toRawUTF8(), resolved) != nullptr
                            ? juce::String::fromUTF8 (resolved) : existing.getFullPathName();
    for (const auto& part : rest)
        path = juce::File (path).getChildFile (part).getFullPathName();
    return path;
}
} // namespace

bool isSameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {}, sb {};
    // Inode numbers are unique only within a device, so both must match. If either stat fails, the
    // paths decide.
    if (::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return canonicalPath (a) == canonicalPath (b);
}

juce::String whyOutputReplacesInput (const MasterOptions& options)
{
    if (options.demo)
        return {};

    const auto input = fileFromArgument (options.input);
    const auto replaces = [&input] (const juce::String& what, const juce::File& output)
    {
        return what + " '" + output.getFullPathName() + "' is the input '" + input.getFullPathName()
               + "': the song would be lost; give another file";
    };
    if (isSameFile (fileFromArgument (options.output), input))
        return replaces ("the output", fileFromArgument (options.output));
    if (options.picture.isNotEmpty() && isSameFile (fileFromArgument (options.picture), input))
        return replaces ("--report", fileFromArgument (options.picture));
    // Decoded files are named by codec tag, so every tag of each chosen codec has to be tried.
    if (options.decodedFolder.isNotEmpty())
        for (auto codec : options.codecs)
            for (const auto& tag : codecFileTags (codec))
                if (const auto decoded = fileFromArgument (options.decodedFolder).getChildFile (tag + ".wav"); isSameFile (decoded, input))
                    return replaces ("--write-decoded", decoded);
    return {};
}
