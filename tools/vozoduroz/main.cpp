// vozoduroz: the plug-in's analysis and mastering without a DAW.
#include "DemoMix.h"
#include "MasterOptions.h"
#include "OutputFile.h"

#include "analysis/SongAnalyzer.h"
#include "engine/Levels.h"
#include "plugin/AudioFileReader.h"
#include "plugin/FileAnalysis.h"
#include "plugin/OfflineMastering.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>

namespace
{
// Exit statuses, as the usage lists them.
constexpr int exitDone = 0, exitFailed = 1, exitBadCommandLine = 2, exitOverCeiling = 3;

void fail (const juce::String& message)
{
    std::fprintf (stderr, "vozoduroz: %s\n", message.toRawUTF8());
}

/** A fault of the command line: named, with where to read the right one. */
int refuse (const juce::String& message)
{
    fail (message + " (see vozoduroz --help)");
    return exitBadCommandLine;
}

juce::File fileFromArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

/** The two channels master works on: a mono file plays on both sides. */
void makeStereo (DecodedAudio& decoded)
{
    if (decoded.audio.getNumChannels() == 1)
    {
        decoded.audio.setSize (2, decoded.audio.getNumSamples(), true);
        decoded.audio.copyFrom (1, 0, decoded.audio, 0, 0, decoded.audio.getNumSamples());
    }
}

bool isMeasured (double level) { return level > unmeasuredLevel + 1.0; }

/** `v` with `decimals` decimals, "--" when it is an unmeasured level. A value that rounds to
    zero prints as 0, never -0. */
juce::String fixed (double v, int decimals = 2)
{
    if (! isMeasured (v))
        return "--";
    const double scale = std::pow (10.0, decimals);
    return juce::String (std::round (v * scale) == 0.0 ? 0.0 : v, decimals);
}

/** A figure for JSON: never -0 (which prints as -0.0). */
juce::var jsonNumber (double v) { return v == 0.0 ? 0.0 : v; }

/** A goal for JSON, as the parameters' 0.1 steps hold it (not as the nearest float). */
juce::var inTenths (float goal) { return jsonNumber (std::round (goal * 10.0) / 10.0); }

/** A level for JSON: null when it was never measured. */
juce::var jsonLevel (double v) { return isMeasured (v) ? jsonNumber (v) : juce::var(); }

/** The figures of a SongAnalysis; those that need a valid analysis are null without one. */
juce::DynamicObject::Ptr analysisToJson (const SongAnalysis& a)
{
    auto figure = [&a] (double v) { return a.valid ? jsonNumber (v) : juce::var(); };
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("valid", a.valid);
    o->setProperty ("lufs", jsonLevel (a.lufs));
    o->setProperty ("crest", figure (a.crest));
    o->setProperty ("lra", figure (a.lra));
    o->setProperty ("pump", figure (a.pump));
    o->setProperty ("width", figure (a.width));
    o->setProperty ("asym", figure (a.asym));
    o->setProperty ("loudRms", a.valid ? jsonLevel (a.loudRms) : juce::var());
    o->setProperty ("pkSpread", figure (a.pkSpread));
    o->setProperty ("secs", jsonNumber (a.secs));
    juce::Array<juce::var> spec;
    for (double s : a.spec)
        spec.add (jsonNumber (s));
    o->setProperty ("spec", a.hasSpec ? juce::var (spec) : juce::var());
    return o;
}

using Rows = std::vector<std::pair<juce::String, juce::String>>;

void printRows (const Rows& rows)
{
    int width = 0;
    for (const auto& row : rows)
        width = std::max (width, row.first.length());
    for (const auto& [label, value] : rows)
        std::printf ("  %s%s  %s\n", label.toRawUTF8(), juce::String::repeatedString (" ", width - label.length()).toRawUTF8(),
                     value.toRawUTF8());
}

juce::String tonalBalanceText (const SongAnalysis& a)
{
    if (! a.hasSpec)
        return "--";
    juce::String text;
    for (int k = 0; k < SongAnalysis::numBands; ++k)
    {
        const auto level = fixed (a.spec[k], 1);
        text << juce::String ((int) bandGridCentresHz[k]) << " Hz " << (level.startsWith ("-") ? "" : "+") << level << "  ";
    }
    return text.trim();
}

Rows analysisRows (const SongAnalysis& a)
{
    return {
        { "valid", a.valid ? "yes" : "no (too short or too quiet)" },
        { "integrated", fixed (a.lufs) + " LUFS" },
        { "crest", fixed (a.crest) + " dB" },
        { "loudness range", fixed (a.lra) + " LU" },
        { "pump", fixed (a.pump) + " dB" },
        { "width", fixed (a.width, 1) + " %" },
        { "asymmetry", fixed (a.asym) + " dB" },
        { "loudest RMS", fixed (a.loudRms) + " dB" },
        { "peak spread", fixed (a.pkSpread) + " dB" },
        { "length", fixed (a.secs, 1) + " s" },
        { "tonal balance", tonalBalanceText (a) },
    };
}

//==============================================================================
void printUsage (std::FILE* to)
{
    ZIDevevoVodidavad processor;
    std::fprintf (to,
                  "usage: vozoduroz analyse FILE... [--json]\n"
                  "       vozoduroz master IN OUT [options]\n"
                  "       vozoduroz master --demo [OUT] [options]\n"
                  "       vozoduroz --help\n"
                  "\n"
                  "analyse measures mono, stereo, 5.0 and 5.1 files: loudness, peaks, crest, range,\n"
                  "pump, width and tonal balance.\n"
                  "\n"
                  "master masters IN (mono or stereo) as the plug-in would and writes OUT, whose\n"
                  "extension chooses the format: %s (24-bit; FLAC and AIFF\n"
                  "take no --float). --demo masters a generated 30-s mix (OUT: demo-master.wav).\n"
                  "options (the plug-in's name for each: its values (default)):\n"
                  "%s"
                  "  --reference FILE  a song to match: mono or stereo, 5 s or more; turns --refon on\n"
                  "  --ref-loud on     the reference's loudness becomes the target, as LOUDNESS - LIKE\n"
                  "                    REF sets it: needs --reference, and cannot go with --target\n"
                  "  --float           32-bit float samples (WAV only) instead of 24-bit\n"
                  "  --json            the report as JSON\n"
                  "\n"
                  "exit status: 0 done; 1 a file could not be read or written, or no master could be\n"
                  "made; 2 the command line is wrong; 3 the written file's true peak is over the\n"
                  "ceiling (the file is kept)\n",
                  outputExtensions, describeMasterOptions (processor.parameters).toRawUTF8());
}

bool asksForHelp (const juce::StringArray& args) { return args.contains ("--help") || args.contains ("-h"); }

//==============================================================================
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

//==============================================================================
void setPlainValue (ZIDevevoVodidavad& processor, const juce::String& id, float value)
{
    auto* parameter = processor.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

void drawProgress (float fraction)
{
    const int width = 40;
    const int filled = juce::jlimit (0, width, (int) std::lround (fraction * width));
    std::fprintf (stderr, "\rsolving [%s%s] %3d %%", juce::String::repeatedString ("#", filled).toRawUTF8(),
                  juce::String::repeatedString (".", width - filled).toRawUTF8(), (int) std::lround (fraction * 100));
    std::fflush (stderr);
}

/** What the file on disk holds, read back as any reader of it would. */
struct WrittenFigures
{
    double lufs = unmeasuredLevel;
    AudioPeaks peaks;
};

const char* describe (TargetSource source)
{
    switch (source)
    {
        case TargetSource::option: return "option";
        case TargetSource::reference: return "reference";
        case TargetSource::parameterDefault: break;
    }
    return "default";
}

struct MasterReport
{
    const MasterOptions& options;
    juce::File input, output, reference;
    double sampleRate;
    LoudnessGoals goals;
    const MasterResult& result;
    bool densityApplies;
    const SongAnalysis& inputAnalysis;
    const ReferenceProfile& referenceProfile;
    WrittenFigures written;

    bool withinCeiling() const { return written.peaks.trueDb <= goals.ceilingDb; }
    /** dB, never negative: a limiter that never acted reads 0, not -0. */
    double limiterReduction() const { return std::max (0.0, result.limGr); }

    juce::var toJson() const
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("input", options.demo ? juce::var() : juce::var (input.getFullPathName()));
        o->setProperty ("demo", options.demo);
        o->setProperty ("output", output.getFullPathName());
        o->setProperty ("format", formatName (options.format));
        o->setProperty ("bitsPerSample", options.asFloat ? floatSampleBits : integerSampleBits);
        o->setProperty ("floatSamples", options.asFloat);
        o->setProperty ("sampleRate", sampleRate);
        o->setProperty ("target", inTenths (goals.targetLufs));
        o->setProperty ("targetFrom", describe (goals.targetFrom));
        o->setProperty ("ceiling", inTenths (goals.ceilingDb));
        o->setProperty ("inLufs", jsonLevel (result.inLufs));
        o->setProperty ("outLufs", jsonLevel (result.outLufs));
        o->setProperty ("outTruePeak", jsonLevel (result.outTp));
        o->setProperty ("limiterReduction", jsonNumber (limiterReduction()));
        o->setProperty ("autoDrive", result.autoDrive);
        o->setProperty ("density", densityApplies ? jsonNumber (result.mD) : juce::var());
        o->setProperty ("tooLoud", result.tooLoud);
        if (options.reference.isNotEmpty())
        {
            auto profile = analysisToJson (referenceProfile);
            profile->setProperty ("file", reference.getFullPathName());
            o->setProperty ("reference", juce::var (profile.get()));
        }
        else
        {
            o->setProperty ("reference", juce::var());
        }
        o->setProperty ("writtenLufs", jsonLevel (written.lufs));
        o->setProperty ("writtenTruePeak", jsonLevel (written.peaks.trueDb));
        o->setProperty ("writtenSamplePeak", jsonLevel (written.peaks.sampleDb));
        o->setProperty ("withinCeiling", withinCeiling());
        o->setProperty ("inputAnalysis", juce::var (analysisToJson (inputAnalysis).get()));
        o->setProperty ("frontAnalysis", juce::var (analysisToJson (result.INM).get()));
        o->setProperty ("masterAnalysis", juce::var (analysisToJson (result.OUTM).get()));
        return juce::var (o.get());
    }

    void print() const
    {
        const auto ceilingVerdict = withinCeiling() ? juce::String ("within ceiling")
                                                    : "OVER CEILING by " + fixed (written.peaks.trueDb - goals.ceilingDb) + " dB";
        std::printf ("mastered %s -> %s\n", options.demo ? "demo mix" : input.getFullPathName().toRawUTF8(),
                     output.getFullPathName().toRawUTF8());
        Rows rows {
            { "format", juce::String (formatName (options.format)) + (options.asFloat ? ", " + juce::String (floatSampleBits) + "-bit float"
                                                                                      : ", " + juce::String (integerSampleBits) + "-bit") },
            { "target", fixed (goals.targetLufs, 1) + " LUFS" + (goals.targetFrom == TargetSource::reference ? " (the reference's loudness)" : "") },
            { "reference", options.reference.isNotEmpty() ? reference.getFullPathName() : juce::String ("none") },
        };
        if (options.reference.isNotEmpty())
        {
            const auto& r = referenceProfile;
            rows.insert (rows.end(), {
                { "  loudness", fixed (r.lufs) + " LUFS" },
                { "  loudness range", r.valid ? fixed (r.lra) + " LU" : "--" },
                { "  density (crest)", r.valid ? fixed (r.crest) + " dB" : "--" },
                { "  width", r.valid ? fixed (r.width, 1) + " %" : "--" },
                { "  tonal balance", tonalBalanceText (r) },
            });
        }
        rows.insert (rows.end(), {
            { "input loudness", fixed (result.inLufs) + " LUFS" },
            { "master loudness", fixed (result.outLufs) + " LUFS" },
            { "master true peak", fixed (result.outTp) + " dBTP" },
            { "limiter reduction", fixed (limiterReduction()) + " dB" },
            { "auto drive", result.autoDrive ? "yes" : "no" },
            { "density", densityApplies ? fixed (result.mD, 1) + " dB" : juce::String ("-- (the output stage sets it from the target and the ceiling)") },
            { "too loud", result.tooLoud ? juce::String ("yes: the target is out of reach under the ceiling") : juce::String ("no") },
            { "file loudness", fixed (written.lufs) + " LUFS (measured from the written file)" },
            { "file true peak", fixed (written.peaks.trueDb) + " dBTP (ceiling " + fixed (goals.ceilingDb, 1) + " dBTP: " + ceilingVerdict + ")" },
            { "file sample peak", fixed (written.peaks.sampleDb) + " dBFS" },
        });
        printRows (rows);
    }
};

int runMaster (const juce::StringArray& args)
{
    ZIDevevoVodidavad processor;
    MasterOptions options;
    juce::String error;
    if (! parseMasterOptions (args, processor.parameters, options, error))
        return refuse (error);

    const auto outFile = fileFromArgument (options.output);
    if (const auto why = whyNotWritable (outFile); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }

    DecodedAudio song;
    const auto inFile = fileFromArgument (options.input);
    if (options.demo)
    {
        song.sampleRate = 48000.0;
        song.audio = makeDemoMix (song.sampleRate, 30.0);
        song.layout = *SpeakerLayout::standardOrder (2);
    }
    else if (! decodeAudioFile (inFile, AcceptedLayouts::monoOrStereo, song, error))
    {
        fail (error);
        return exitFailed;
    }

    const int n = song.audio.getNumSamples();
    if (n < (int) (3.0 * song.sampleRate))
    {
        fail ("the song is shorter than 3 seconds");
        return exitFailed;
    }
    if (song.audio.getMagnitude (0, n) <= 3e-5f)
    {
        fail ("the song is silent");
        return exitFailed;
    }
    // The input as the file holds it, measured as `analyse` measures it, before it is made stereo.
    const auto inputAnalysis = analyseDecodedAudio (song).song;
    makeStereo (song);

    const auto referenceFile = fileFromArgument (options.reference);
    if (options.reference.isNotEmpty())
    {
        // The reference is decoded at the host rate, so prepare first.
        processor.setRateAndBufferSizeDetails (song.sampleRate, OfflineMastering::blockSize);
        processor.prepareToPlay (song.sampleRate, OfflineMastering::blockSize);
        if (! processor.loadReferenceAndWait (referenceFile))
        {
            fail ("cannot use '" + referenceFile.getFullPathName() + "' as a reference (missing, unreadable, more than two channels or shorter than 5 s)");
            return exitFailed;
        }
        if (! options.gives (parameterId::refOn))
            setPlainValue (processor, parameterId::refOn, 1.0f);
    }
    const auto referenceProfile = processor.reference.profile();
    if (options.switchesOn (parameterId::refLoud) && ! referenceProfile.valid)
    {
        fail ("--ref-loud on: the reference '" + referenceFile.getFullPathName() + "' is too quiet to take its loudness");
        return exitFailed;
    }

    for (const auto& [id, value] : options.goals)
        setPlainValue (processor, id, value);
    const auto goals = resolveLoudnessGoals (options, referenceProfile, processor.parameters);
    setPlainValue (processor, parameterId::target, goals.targetLufs);
    setPlainValue (processor, parameterId::ceiling, goals.ceilingDb);

    if (! OfflineMastering::record (processor, song.audio, song.sampleRate))
        std::fprintf (stderr, "vozoduroz: the song is longer than 30 minutes; only the first 30 are analysed\n");

    if (! processor.capture.hasEnoughToSolve())
    {
        fail ("the song holds less than 3 seconds of sound");
        return exitFailed;
    }

    const auto result = OfflineMastering::solve (processor, [&options] (float progress) {
        if (! options.json)
            drawProgress (progress);
    });
    if (! options.json)
    {
        drawProgress (1.0f);
        std::fprintf (stderr, "\n");
    }

    if (! result.valid)
    {
        fail ("no master could be made of this song (too quiet?)");
        return exitFailed;
    }

    const auto master = OfflineMastering::render (processor, song.audio);

    // Written beside the destination under a hidden name and moved into place only when it reads
    // back whole: a failure leaves no file, and never half of one over an older file.
    juce::TemporaryFile pending (outFile, juce::TemporaryFile::useHiddenFile);
    if (! writeAudioFile (pending.getFile(), options.format, master, song.sampleRate, options.asFloat, error))
    {
        fail (error);
        return exitFailed;
    }

    // Measure what the file really holds, read back from disk by the reader its extension chooses.
    DecodedAudio written;
    if (! decodeAudioFile (pending.getFile(), AcceptedLayouts::monoOrStereo, written, error))
    {
        fail ("the written file does not read back: " + error);
        return exitFailed;
    }
    if (written.audio.getNumSamples() != master.getNumSamples())
    {
        fail ("the written file reads back " + juce::String (written.audio.getNumSamples()) + " frames of "
              + juce::String (master.getNumSamples()));
        return exitFailed;
    }
    if (! pending.overwriteTargetFileWithTemporary())
    {
        fail ("cannot move the master into place at '" + outFile.getFullPathName() + "'");
        return exitFailed;
    }

    const MasterReport report { options, inFile, outFile, referenceFile, song.sampleRate, goals, result,
                                processor.densityFollowsTheGoal(), inputAnalysis, referenceProfile,
                                { integratedLoudness (written), measurePeaks (written) } };
    if (options.json)
        std::printf ("%s\n", juce::JSON::toString (report.toJson()).toRawUTF8());
    else
        report.print();

    // The file is kept so it can be inspected; the exit status tells scripts it broke its promise.
    if (! report.withinCeiling())
    {
        fail ("the written file's true peak " + fixed (report.written.peaks.trueDb) + " dBTP is over the ceiling "
              + fixed (goals.ceilingDb, 1) + " dBTP by " + fixed (report.written.peaks.trueDb - goals.ceilingDb) + " dB");
        return exitOverCeiling;
    }
    return exitDone;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 2; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const juce::String command = argc > 1 ? juce::String::fromUTF8 (argv[1]) : juce::String();
    if (command == "--help" || command == "-h"
        || ((command == "analyse" || command == "analyze" || command == "master") && asksForHelp (args)))
    {
        printUsage (stdout);
        return exitDone;
    }
    if (command == "analyse" || command == "analyze")
        return runAnalyse (args);
    if (command == "master")
        return runMaster (args);

    if (command.isNotEmpty())
        fail ("unknown command " + command);
    printUsage (stderr);
    return exitBadCommandLine;
}
