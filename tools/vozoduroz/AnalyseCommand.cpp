/*
 * Measures audio files and prints the figures as tables or as one JSON array. The arguments are
 * checked in full first; each file is then decoded, checked, analysed and reported before the next
 * is opened. A file that fails is named and counted, and the loop goes on, so the exit code speaks
 * for the whole run. The loudness series is a by-product of the same analysis, written as CSV for
 * a single file.
 */
#include "Commands.h"
#include "InputChecks.h"
#include "Printing.h"
#include "Version.h"

#include "OutputFile.h"

#include "plugin/AudioFileReader.h"
#include "plugin/FileAnalysis.h"

#include <cstdio>

CommandUsage analyseUsage()
{
    return { { "vozoduroz analyse FILE... [--json] [--series FILE.csv]" },
             "analyse measures mono, stereo, 5.0 and 5.1 files: loudness (integrated, and the\n"
             "loudest momentary and short-term windows of EBU mode), peaks, crest, range, pump,\n"
             "width and tonal balance. --series writes the momentary and short-term loudness\n"
             "every 100 ms as CSV (one FILE only).\n" };
}

namespace
{
/** A loudness for the series: "-inf" for silence, as libebur128 reads it. */
juce::String seriesLevel (double lufs)
{
    return isMeasured (lufs) ? juce::String (lufs, 2) : juce::String ("-inf");
}

// Builds the text in memory and writes it in one go, with "\n" line ends on any platform. A
// reading at 0.4 s with -23.1 LUFS momentary and no measurable short-term value gives
// "0.400,-23.10,-inf".
bool writeSeries (const juce::File& file, const std::vector<LoudnessWindows::Reading>& series, juce::String& error)
{
    juce::String csv ("seconds,momentary_lufs,short_term_lufs\n");
    for (const auto& reading : series)
        csv << juce::String (reading.seconds, 3) << ',' << seriesLevel (reading.momentary) << ','
            << seriesLevel (reading.shortTerm) << '\n';
    if (file.replaceWithText (csv, false, false, "\n"))
        return true;
    error = "cannot write '" + file.getFullPathName() + "'";
    return false;
}
} // namespace

int runAnalyse (const juce::StringArray& args)
{
    juce::StringArray files;
    bool json = false;
    juce::String seriesPath;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        if (arg == "--json")
            json = true;
        else if (arg == "--series")
        {
            // A value that starts with "--" is taken for the next option, so "--series --json" is
            // refused instead of writing to a file named --json.
            if (i + 1 >= args.size() || args[i + 1].startsWith ("--"))
                return refuse ("--series needs a FILE.csv");
            // Steps past the value, so the loop does not also take the CSV's path for a file to
            // analyse.
            seriesPath = args[++i];
        }
        else if (arg.startsWith ("--"))
            return refuse ("unknown option " + arg + " for analyse");
        else
            files.add (arg);
    }
    if (files.isEmpty())
        return refuse ("analyse needs at least one file");
    // Each file would replace the same CSV, leaving only the last one's series.
    if (seriesPath.isNotEmpty() && files.size() > 1)
        return refuse ("--series takes one FILE to analyse");
    // Asked before decoding, so a path that cannot be written stops the run before time is spent
    // on measuring.
    if (seriesPath.isNotEmpty())
        if (const auto why = whyNotWritable (fileFromArgument (seriesPath)); why.isNotEmpty())
        {
            fail ("--series: " + why);
            return exitFailed;
        }

    juce::Array<juce::var> reports;
    int failures = 0;
    for (const auto& path : files)
    {
        DecodedAudio decoded;
        juce::String error;
        if (! decodeAudioFile (fileFromArgument (path), AcceptedLayouts::upTo5point1, decoded, error))
        {
            fail (error);
            ++failures;
            continue;
        }
        // Has to precede the analysis: the file decoded, but its samples may still give no
        // meaningful figures. The text returned continues the sentence that begins with the file's
        // name.
        if (const auto why = whySamplesAreUnmeasurable (decoded); why.isNotEmpty())
        {
            fail ("'" + fileFromArgument (path).getFullPathName() + "' " + why);
            ++failures;
            continue;
        }

        const auto measured = analyseDecodedAudio (decoded);
        const auto& analysis = measured.song;
        const auto& peaks = measured.peaks;
        const bool surround = decoded.layout.isSurround();
        // A failed CSV counts towards the exit code, but the figures are sound and are still
        // reported below.
        if (seriesPath.isNotEmpty() && ! writeSeries (fileFromArgument (seriesPath), measured.loudnessSeries, error))
        {
            fail (error);
            ++failures;
        }

        if (json)
        {
            auto o = analysisToJson (analysis);
            o->setProperty ("version", programVersion());
            o->setProperty ("file", path);
            o->setProperty ("sampleRate", decoded.sampleRate);
            o->setProperty ("layout", juce::String (decoded.layout.name()));
            o->setProperty ("channels", juce::String (decoded.layout.channelNames()));
            // Null for layouts that are not surround; otherwise it says that the stereo figures
            // come from a fold-down, not from the channels themselves.
            o->setProperty ("stereoFigures", surround ? juce::var (juce::String ("fold-down ") + stereoFoldDownDescription) : juce::var());
            o->setProperty ("maxMomentaryLufs", jsonLevel (measured.maxMomentary));
            o->setProperty ("maxShortTermLufs", jsonLevel (measured.maxShortTerm));
            o->setProperty ("samplePeakDb", jsonLevel (peaks.sampleDb));
            o->setProperty ("truePeakDb", jsonLevel (peaks.trueDb));
            reports.add (juce::var (o.get()));
        }
        else
        {
            std::printf ("%s\n", path.toRawUTF8());
            auto rows = analysisRows (analysis);
            // The positions count the rows already inserted, so the order of these calls matters.
            // analysisRows must supply at least two rows: its first stays on top, "channels"
            // follows, its second comes third, and the peaks and loudest windows go after that.
            // Inserting at +3 first would shift the rest.
            rows.insert (rows.begin() + 1, { "channels", juce::String (decoded.layout.name()) + " (" + decoded.layout.channelNames() + ")" });
            rows.insert (rows.begin() + 3, { "max momentary", fixed (measured.maxMomentary) + " LUFS" });
            rows.insert (rows.begin() + 4, { "max short-term", fixed (measured.maxShortTerm) + " LUFS" });
            rows.insert (rows.begin() + 5, { "sample peak", fixed (peaks.sampleDb) + " dBFS" });
            rows.insert (rows.begin() + 6, { "true peak", fixed (peaks.trueDb) + " dBTP" });
            if (surround)
                rows.insert (rows.begin() + 7, { "figures below", juce::String ("from the stereo fold-down ") + stereoFoldDownDescription });
            printRows (rows);
        }
    }

    // Printed once after the loop, so the output is one valid document. It is an array even for a
    // single file, and an empty one when each file failed.
    if (json)
        std::printf ("%s\n", juce::JSON::toString (juce::var (reports)).toRawUTF8());
    return failures > 0 ? exitFailed : exitDone;
}
