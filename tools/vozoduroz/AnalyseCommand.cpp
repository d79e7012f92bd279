#include "Commands.h"
#include "InputChecks.h"
#include "Printing.h"

#include "plugin/AudioFileReader.h"
#include "plugin/FileAnalysis.h"

#include <cstdio>

CommandUsage analyseUsage()
{
    return { { "vozoduroz analyse FILE... [--json]" },
             "analyse measures mono, stereo, 5.0 and 5.1 files: loudness, peaks, crest, range,\n"
             "pump, width and tonal balance.\n" };
}

int runAnalyse (const juce::StringArray& args)
{
    juce::StringArray files;
    bool json = false;
    for (const auto& arg : args)
    {
        if (arg == "--json")
            json = true;
        else if (arg.startsWith ("--"))
            return refuse ("unknown option " + arg + " for analyse");
        else
            files.add (arg);
    }
    if (files.isEmpty())
        return refuse ("analyse needs at least one file");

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

        if (json)
        {
            auto o = analysisToJson (analysis);
            o->setProperty ("file", path);
            o->setProperty ("sampleRate", decoded.sampleRate);
            o->setProperty ("layout", juce::String (decoded.layout.name()));
            o->setProperty ("channels", juce::String (decoded.layout.channelNames()));
            o->setProperty ("stereoFigures", surround ? juce::var (juce::String ("fold-down ") + stereoFoldDownDescription) : juce::var());
            o->setProperty ("samplePeakDb", jsonLevel (peaks.sampleDb));
            o->setProperty ("truePeakDb", jsonLevel (peaks.trueDb));
            reports.add (juce::var (o.get()));
        }
        else
        {
            std::printf ("%s\n", path.toRawUTF8());
            auto rows = analysisRows (analysis);
            rows.insert (rows.begin() + 1, { "channels", juce::String (decoded.layout.name()) + " (" + decoded.layout.channelNames() + ")" });
            rows.insert (rows.begin() + 3, { "sample peak", fixed (peaks.sampleDb) + " dBFS" });
            rows.insert (rows.begin() + 4, { "true peak", fixed (peaks.trueDb) + " dBTP" });
            if (surround)
                rows.insert (rows.begin() + 5, { "figures below", juce::String ("from the stereo fold-down ") + stereoFoldDownDescription });
            printRows (rows);
        }
    }

    if (json)
        std::printf ("%s\n", juce::JSON::toString (juce::var (reports)).toRawUTF8());
    return failures > 0 ? exitFailed : exitDone;
}
