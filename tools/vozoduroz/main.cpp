// vozoduroz: the plug-in's analysis and mastering without a DAW.
#include "Album.h"
#include "CodecCheck.h"
#include "DemoMix.h"
#include "MasterJob.h"
#include "MasterOptions.h"
#include "OutputFile.h"
#include "ReportPicture.h"

#include "analysis/Solver.h"
#include "analysis/SongAnalyzer.h"
#include "editor/ViewHelpers.h"
#include "engine/Levels.h"
#include "plugin/AudioFileReader.h"
#include "plugin/FileAnalysis.h"
#include "plugin/OfflineMastering.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <future>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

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
                  "       vozoduroz album OUTDIR SONG... [options]\n"
                  "       vozoduroz presets\n"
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
                  "  --preset NAME     the target and the ceiling of a delivery (vozoduroz presets lists\n"
                  "                    them); --target, --ceiling and --ref-loud on override it\n"
                  "  --codec mp3|ogg   (repeatable) encode the written master as MP3 (LAME, 320 and 128\n"
                  "                    kbit/s CBR) or Ogg Vorbis (quality 5 and 9), decode it again and\n"
                  "                    report each true peak and loudness\n"
                  "  --codec-safe      lower the limiter until every decoded true peak is within the\n"
                  "                    ceiling, mastering again up to 3 times; needs --codec\n"
                  "  --write-decoded DIR  (for developers) each decoded master as DIR/mp3-320k.wav, ...\n"
                  "  --float           32-bit float samples (WAV only) instead of 24-bit\n"
                  "  --json            the report as JSON\n"
                  "  --report FILE.png a 1600x1000 px picture of the master: short-term loudness before\n"
                  "                    and after against the target, the limiter's gain reduction, the\n"
                  "                    file's true peak against the ceiling, the tonal balance\n"
                  "\n"
                  "album masters the SONGs as one record into OUTDIR (made when missing), with master's\n"
                  "options (not --demo) and these:\n"
                  "  --format wav|flac|aiff  the masters' format (wav); each master is named after its\n"
                  "                    song with this extension; a name an earlier song took (ignoring\n"
                  "                    case) gets \" (2)\", \" (3)\", ... in the order the songs are given\n"
                  "  --keep-relative   the loudest song (by input loudness) lands on the target and each\n"
                  "                    other keeps half its distance to it: target + 0.5 x (song - loudest)\n"
                  "                    LUFS, within the target's range; without it every song lands on\n"
                  "                    the target\n"
                  "Every song's tone is matched towards one balance: the mean of the songs' tonal\n"
                  "balances, or the --reference's. Only the tone is matched unless --ref-den, --ref-pump,\n"
                  "--ref-wid or --ref-phase on ask for more (with --reference). The report (a table, or\n"
                  "--json) is also written to OUTDIR/album.json, with the loudness and tonal spread of\n"
                  "the songs before and after. A song that fails is named with the reason; the others\n"
                  "are still mastered. --report FILE.png draws the album page (a row per song: its\n"
                  "loudness before and after, its tonal balance) and beside each master NAME-report.png,\n"
                  "the picture master --report draws.\n"
                  "\n"
                  "exit status: 0 done; 1 a file could not be read or written, or no master could be\n"
                  "made (album: of any song); 2 the command line is wrong; 3 the written file's true\n"
                  "peak is over the ceiling, or with --codec-safe a decoded one still is (the file is\n"
                  "kept; album: of any song, when none failed)\n",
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
int runPresets (const juce::StringArray& args)
{
    if (! args.isEmpty())
        return refuse ("presets takes no arguments, not " + args.joinIntoString (" "));
    Rows rows { { "name", "target      ceiling    source" } };
    for (const auto& preset : deliveryPresets)
        rows.push_back ({ preset.name, (fixed (preset.targetLufs, 1) + " LUFS").paddedRight (' ', 12)
                                           + (fixed (preset.ceilingDb, 1) + " dBTP").paddedRight (' ', 11) + preset.source });
    printRows (rows);
    return exitDone;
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

const char* describe (TargetSource source)
{
    switch (source)
    {
        case TargetSource::option: return "option";
        case TargetSource::reference: return "reference";
        case TargetSource::preset: return "preset";
        case TargetSource::parameterDefault: break;
    }
    return "default";
}

juce::String ceilingVerdict (double truePeakDb, double ceilingDb)
{
    return truePeakDb <= ceilingDb ? juce::String ("within ceiling") : "OVER CEILING by " + fixed (truePeakDb - ceilingDb) + " dB";
}

struct MasterReport
{
    const MasterOptions& options;
    juce::File input, output, reference;
    double sampleRate;
    LoudnessGoals goals;
    const SongAnalysis& inputAnalysis;
    const ReferenceProfile& referenceProfile;
    const MasterOutcome& outcome;
    const MasterResult& result = outcome.result;
    const WrittenFigures& written = outcome.written;
    const std::vector<CodecOutcome>& codecs = outcome.codecs;
    const CodecSafety& safety = outcome.safety;
    bool densityApplies = outcome.densityApplies;

    bool withinCeiling() const { return written.peaks.trueDb <= goals.ceilingDb; }

    juce::String targetOrigin() const
    {
        if (goals.targetFrom == TargetSource::reference)
            return " (the reference's loudness)";
        if (goals.targetFrom == TargetSource::preset)
            return " (preset " + juce::String (options.preset->name) + ")";
        return {};
    }

    /** dB, never negative: a limiter that never acted reads 0, not -0. */
    double limiterReduction() const { return std::max (0.0, result.limGr); }

    /** The report's figures with the curves behind them: `heard` is the input as the processor
        heard it, `file` the master as written and read back, whose balance is measured as `analyse`
        measures it. */
    SongPicture picture (const juce::AudioBuffer<float>& heard, double rate, const DecodedAudio& file, LimiterTrace limiter) const
    {
        SongPicture p;
        p.name = options.demo ? juce::String ("demo mix") : input.getFileName();
        p.targetLufs = goals.targetLufs;
        p.ceilingDb = goals.ceilingDb;
        p.inputLufs = result.inLufs;
        p.masterLufs = written.lufs;
        p.truePeakDb = written.peaks.trueDb;
        p.limiterReductionDb = limiterReduction();
        p.tooLoud = result.tooLoud;
        p.input = measureShortTermLoudness (heard, rate);
        p.master = measureShortTermLoudness (file.audio, file.sampleRate);
        p.limiter = std::move (limiter);
        p.inputAnalysis = inputAnalysis;
        p.masterAnalysis = analyseSong (file);
        if (options.reference.isNotEmpty())
            p.reference = referenceProfile;
        return p;
    }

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
        o->setProperty ("preset", options.preset != nullptr ? juce::var (options.preset->name) : juce::var());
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
        juce::Array<juce::var> decoded;
        for (const auto& c : codecs)
        {
            juce::DynamicObject::Ptr d = new juce::DynamicObject();
            d->setProperty ("codec", codecName (c.codec));
            d->setProperty ("setting", c.setting);
            d->setProperty ("truePeakDb", jsonLevel (c.truePeakDb));
            d->setProperty ("lufs", jsonLevel (c.lufs));
            d->setProperty ("encoderDelaySamples", c.encoderDelaySamples);
            d->setProperty ("withinCeiling", c.truePeakDb <= goals.ceilingDb);
            decoded.add (juce::var (d.get()));
        }
        o->setProperty ("codecs", decoded);
        if (options.codecSafe)
        {
            juce::DynamicObject::Ptr d = new juce::DynamicObject();
            d->setProperty ("tries", safety.tries);
            d->setProperty ("limiterLoweredDb", jsonNumber (safety.limiterLoweredDb));
            o->setProperty ("codecSafe", juce::var (d.get()));
        }
        else
        {
            o->setProperty ("codecSafe", juce::var());
        }
        o->setProperty ("inputAnalysis", juce::var (analysisToJson (inputAnalysis).get()));
        o->setProperty ("frontAnalysis", juce::var (analysisToJson (result.INM).get()));
        o->setProperty ("masterAnalysis", juce::var (analysisToJson (result.OUTM).get()));
        return juce::var (o.get());
    }

    void print() const
    {
        std::printf ("mastered %s -> %s\n", options.demo ? "demo mix" : input.getFullPathName().toRawUTF8(),
                     output.getFullPathName().toRawUTF8());
        Rows rows {
            { "format", juce::String (formatName (options.format)) + (options.asFloat ? ", " + juce::String (floatSampleBits) + "-bit float"
                                                                                      : ", " + juce::String (integerSampleBits) + "-bit") },
            { "target", fixed (goals.targetLufs, 1) + " LUFS" + targetOrigin() },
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
            { "file true peak", fixed (written.peaks.trueDb) + " dBTP (ceiling " + fixed (goals.ceilingDb, 1) + " dBTP: "
                                     + ceilingVerdict (written.peaks.trueDb, goals.ceilingDb) + ")" },
            { "file sample peak", fixed (written.peaks.sampleDb) + " dBFS" },
        });
        for (const auto& c : codecs)
            rows.push_back ({ juce::String (codecName (c.codec)) + " " + c.setting,
                              fixed (c.truePeakDb) + " dBTP, " + fixed (c.lufs) + " LUFS decoded (delay "
                                  + juce::String (c.encoderDelaySamples) + " samples): " + ceilingVerdict (c.truePeakDb, goals.ceilingDb) });
        if (options.codecSafe)
            rows.push_back ({ "codec-safe", safety.tries == 0 ? juce::String ("no change needed")
                                                              : "limiter lowered by " + fixed (safety.limiterLoweredDb) + " dB in "
                                                                    + juce::String (safety.tries) + (safety.tries == 1 ? " try" : " tries") });
        printRows (rows);
    }
};

/** Why --report or --write-decoded cannot be written where asked, or an empty string; checked
    before any work. */
juce::String whyExtraOutputsRefused (const MasterOptions& options)
{
    if (options.picture.isNotEmpty())
        if (const auto why = whyNotWritable (fileFromArgument (options.picture)); why.isNotEmpty())
            return "--report: " + why;
    if (options.decodedFolder.isNotEmpty() && ! fileFromArgument (options.decodedFolder).isDirectory())
        return "--write-decoded: there is no directory '" + fileFromArgument (options.decodedFolder).getFullPathName() + "'";
    return {};
}

/** Loads --reference, when given, into `processor` prepared at `rate` (a reference is decoded at
    the host rate), and checks that --ref-loud on can take its loudness. Returns why not, or an
    empty string. */
juce::String loadReference (ZIDevevoVodidavad& processor, const MasterOptions& options, double rate)
{
    if (options.reference.isEmpty())
        return {};

    const auto file = fileFromArgument (options.reference);
    processor.setRateAndBufferSizeDetails (rate, OfflineMastering::blockSize);
    processor.prepareToPlay (rate, OfflineMastering::blockSize);
    if (! processor.loadReferenceAndWait (file))
        return "cannot use '" + file.getFullPathName() + "' as a reference (missing, unreadable, more than two channels or shorter than 5 s)";
    if (options.switchesOn (parameterId::refLoud) && ! processor.reference.profile().valid)
        return "--ref-loud on: the reference '" + file.getFullPathName() + "' is too quiet to take its loudness";
    return {};
}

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
    const auto pictureFile = fileFromArgument (options.picture);
    if (const auto why = whyExtraOutputsRefused (options); why.isNotEmpty())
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

    // The input is measured beside the mastering, on a core the recording leaves free.
    std::future<SongAnalysis> measuringInput;
    if (const auto why = prepareSong (song, options.codecs, measuringInput); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }

    const auto referenceFile = fileFromArgument (options.reference);
    if (const auto why = loadReference (processor, options, song.sampleRate); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }
    if (options.reference.isNotEmpty() && ! options.gives (parameterId::refOn))
        setPlainValue (processor, parameterId::refOn, 1.0f);
    const auto referenceProfile = processor.reference.profile();

    for (const auto& [id, value] : options.goals)
        setPlainValue (processor, id, value);
    const auto goals = resolveLoudnessGoals (options, referenceProfile, processor.parameters);
    setPlainValue (processor, parameterId::target, goals.targetLufs);
    setPlainValue (processor, parameterId::ceiling, goals.ceilingDb);

    MasterJob job;
    job.output = outFile;
    if (options.decodedFolder.isNotEmpty())
        job.decodedFolder = fileFromArgument (options.decodedFolder);
    if (! options.json)
    {
        job.onSolveProgress = drawProgress;
        job.onSolved = []
        {
            drawProgress (1.0f);
            std::fprintf (stderr, "\n");
        };
    }
    job.onWarning = fail;
    const auto outcome = makeMaster (processor, song, options, goals.ceilingDb, job);
    if (! outcome.succeeded())
    {
        fail (outcome.failure);
        return exitFailed;
    }

    const auto inputAnalysis = measuringInput.get();
    const MasterReport report { options, inFile, outFile, referenceFile, song.sampleRate, goals, inputAnalysis, referenceProfile, outcome };
    if (options.json)
        std::printf ("%s\n", juce::JSON::toString (report.toJson()).toRawUTF8());
    else
        report.print();

    // Drawn only of a master that was written, also one over its ceiling: that is when it is wanted most.
    if (options.picture.isNotEmpty())
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        if (! writeSongPicture (report.picture (song.audio, song.sampleRate, outcome.writtenAudio, outcome.limiter), pictureFile, error))
        {
            fail (error);
            return exitFailed;
        }
        if (std::getenv ("ZEM_REPORT_TIMING") != nullptr)
            std::fprintf (stderr, "vozoduroz: picture in %.0f ms\n", juce::Time::getMillisecondCounterHiRes() - started);
    }

    // The file is kept so it can be inspected; the exit status tells scripts it broke its promise.
    if (! report.withinCeiling())
    {
        fail ("the written file's true peak " + fixed (report.written.peaks.trueDb) + " dBTP is over the ceiling "
              + fixed (goals.ceilingDb, 1) + " dBTP by " + fixed (report.written.peaks.trueDb - goals.ceilingDb) + " dB");
        return exitOverCeiling;
    }
    if (options.codecSafe && worstOvershoot (outcome.codecs, goals.ceilingDb) > 0.0)
    {
        fail ("after " + juce::String (CodecSafety::maxTries) + " tries a decoded true peak is still over the ceiling by "
              + fixed (worstOvershoot (outcome.codecs, goals.ceilingDb)) + " dB");
        return exitOverCeiling;
    }
    return exitDone;
}
//==============================================================================
/** One song of an album: where it comes from and goes, and what became of it. */
struct AlbumSong
{
    juce::File input, output;
    DecodedAudio audio;                  // freed once mastered
    SongAnalysis inputAnalysis, masterAnalysis;   // each file as `analyse` measures it
    std::optional<TonalBalance> frontBalance;   // the input as the solver sees it
    double targetLufs = 0.0;
    MasterOutcome outcome;
    std::optional<SongPicture> picture;  // with --report
    juce::String failure;                // before mastering; empty while the song is fine

    bool mastered() const { return failure.isEmpty() && outcome.succeeded(); }
    juce::String whyNotMastered() const { return failure.isNotEmpty() ? failure : outcome.failure; }
};

/** Songs mastered two at once, each with its own processor and solver: on two cores five songs
    took 43 to 54 s against 52 to 58 s one after another, though each solve measures on a
    second thread. */
constexpr int albumThreads = 2;

/** The goals every processor of the album starts from: the options given, the shared tone
    aspect, and the others off unless asked for. The target and the ceiling are set apart. */
void setAlbumGoals (ZIDevevoVodidavad& processor, const MasterOptions& options, bool matchTone)
{
    setPlainValue (processor, parameterId::refOn, matchTone ? 1.0f : 0.0f);
    setPlainValue (processor, parameterId::refBal, 1.0f);
    for (const auto* id : { parameterId::refDen, parameterId::refPump, parameterId::refWid, parameterId::refPhase })
        setPlainValue (processor, id, 0.0f);
    for (const auto& [id, value] : options.goals)
        if (matchTone || id != parameterId::refOn)
            setPlainValue (processor, id, value);
}

struct AlbumReport
{
    const AlbumOptions& album;
    const juce::File& folder;
    LoudnessGoals goals;
    const std::vector<AlbumSong>& songs;
    juce::String toneSource;             // "album" or the reference's path
    TonalBalance tonalTarget;

    struct Spreads
    {
        double loudnessBefore = 0.0, loudnessAfter = 0.0, tonalBefore = 0.0, tonalAfter = 0.0;
    };

    juce::String targetOrigin() const
    {
        if (goals.targetFrom == TargetSource::reference)
            return " (the reference's loudness)";
        if (goals.targetFrom == TargetSource::preset)
            return " (preset " + juce::String (album.master.preset->name) + ")";
        return {};
    }

    Spreads spreads() const
    {
        std::vector<double> before, after;
        std::vector<TonalBalance> balancesBefore, balancesAfter;
        for (const auto& song : songs)
            if (song.mastered())
            {
                before.push_back (song.inputAnalysis.lufs);
                after.push_back (song.outcome.written.lufs);
                balancesBefore.push_back (tonalBalanceOf (song.inputAnalysis));
                balancesAfter.push_back (tonalBalanceOf (song.masterAnalysis));
            }
        return { loudnessSpread (before), loudnessSpread (after), tonalSpread (balancesBefore), tonalSpread (balancesAfter) };
    }

    juce::var toJson() const
    {
        const auto& options = album.master;
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("outputFolder", folder.getFullPathName());
        o->setProperty ("format", formatName (options.format));
        o->setProperty ("bitsPerSample", options.asFloat ? floatSampleBits : integerSampleBits);
        o->setProperty ("target", inTenths (goals.targetLufs));
        o->setProperty ("targetFrom", describe (goals.targetFrom));
        o->setProperty ("ceiling", inTenths (goals.ceilingDb));
        o->setProperty ("preset", options.preset != nullptr ? juce::var (options.preset->name) : juce::var());
        o->setProperty ("keepRelative", album.keepRelative);
        o->setProperty ("keptLoudnessShare", album.keepRelative ? juce::var (keptLoudnessShare) : juce::var());
        o->setProperty ("tonalTarget", toneSource);
        juce::Array<juce::var> target;
        for (double band : tonalTarget)
            target.add (jsonNumber (band));
        o->setProperty ("tonalTargetBalance", target);

        juce::Array<juce::var> list;
        for (const auto& song : songs)
        {
            juce::DynamicObject::Ptr s = new juce::DynamicObject();
            s->setProperty ("input", song.input.getFullPathName());
            s->setProperty ("output", song.mastered() ? juce::var (song.output.getFullPathName()) : juce::var());
            s->setProperty ("failure", song.mastered() ? juce::var() : juce::var (song.whyNotMastered()));
            s->setProperty ("inLufs", jsonLevel (song.inputAnalysis.lufs));
            s->setProperty ("inLra", song.inputAnalysis.valid ? jsonNumber (song.inputAnalysis.lra) : juce::var());
            if (song.mastered())
            {
                const auto& written = song.outcome.written;
                s->setProperty ("target", inTenths ((float) song.targetLufs));
                s->setProperty ("writtenLufs", jsonLevel (written.lufs));
                s->setProperty ("writtenTruePeak", jsonLevel (written.peaks.trueDb));
                s->setProperty ("withinCeiling", written.peaks.trueDb <= goals.ceilingDb);
                s->setProperty ("lra", song.masterAnalysis.valid ? jsonNumber (song.masterAnalysis.lra) : juce::var());
                s->setProperty ("limiterReduction", jsonNumber (std::max (0.0, song.outcome.result.limGr)));
                juce::Array<juce::var> decoded;
                for (const auto& c : song.outcome.codecs)
                {
                    juce::DynamicObject::Ptr d = new juce::DynamicObject();
                    d->setProperty ("codec", codecName (c.codec));
                    d->setProperty ("setting", c.setting);
                    d->setProperty ("truePeakDb", jsonLevel (c.truePeakDb));
                    d->setProperty ("lufs", jsonLevel (c.lufs));
                    d->setProperty ("withinCeiling", c.truePeakDb <= goals.ceilingDb);
                    decoded.add (juce::var (d.get()));
                }
                s->setProperty ("codecs", decoded);
                s->setProperty ("codecSafeTries", options.codecSafe ? juce::var (song.outcome.safety.tries) : juce::var());
            }
            list.add (juce::var (s.get()));
        }
        o->setProperty ("songs", list);

        const auto figures = spreads();
        auto pair = [] (double before, double after)
        {
            juce::DynamicObject::Ptr d = new juce::DynamicObject();
            d->setProperty ("before", jsonNumber (before));
            d->setProperty ("after", jsonNumber (after));
            return juce::var (d.get());
        };
        o->setProperty ("loudnessSpread", pair (figures.loudnessBefore, figures.loudnessAfter));
        o->setProperty ("tonalSpread", pair (figures.tonalBefore, figures.tonalAfter));
        return juce::var (o.get());
    }

    void print() const
    {
        const auto& options = album.master;
        std::printf ("album of %d songs -> %s\n", (int) songs.size(), folder.getFullPathName().toRawUTF8());
        Rows rows {
            { "format", juce::String (formatName (options.format)) + (options.asFloat ? ", " + juce::String (floatSampleBits) + "-bit float"
                                                                                      : ", " + juce::String (integerSampleBits) + "-bit") },
            { "target", fixed (goals.targetLufs, 1) + " LUFS" + targetOrigin()
                            + (album.keepRelative ? ", for the loudest song; the others keep half their distance to it" : "") },
            { "ceiling", fixed (goals.ceilingDb, 1) + " dBTP" },
            { "tonal target", toneSource == "album" ? juce::String ("the songs' mean balance") : "the reference " + toneSource },
        };
        printRows (rows);

        std::printf ("\n");
        Rows table { { "song", "in LUFS  target  master LUFS  true peak       LRA    limiter  file" } };
        for (const auto& song : songs)
        {
            const auto name = song.input.getFileName();
            if (! song.mastered())
            {
                table.push_back ({ name, "FAILED: " + song.whyNotMastered() });
                continue;
            }
            const auto& written = song.outcome.written;
            table.push_back ({ name, fixed (song.inputAnalysis.lufs).paddedLeft (' ', 7) + "  " + fixed (song.targetLufs, 1).paddedLeft (' ', 6)
                                         + "  " + fixed (written.lufs).paddedLeft (' ', 11) + "  " + fixed (written.peaks.trueDb).paddedLeft (' ', 6)
                                         + (written.peaks.trueDb <= goals.ceilingDb ? " ok  " : " OVER") + "  "
                                         + (song.masterAnalysis.valid ? fixed (song.masterAnalysis.lra, 1) : juce::String ("--")).paddedLeft (' ', 5) + " LU"
                                         + "  " + fixed (std::max (0.0, song.outcome.result.limGr)).paddedLeft (' ', 5) + " dB  "
                                         + song.output.getFileName() });
            for (const auto& c : song.outcome.codecs)
                table.push_back ({ "  " + juce::String (codecName (c.codec)) + " " + c.setting,
                                   fixed (c.truePeakDb) + " dBTP, " + fixed (c.lufs) + " LUFS decoded: " + ceilingVerdict (c.truePeakDb, goals.ceilingDb) });
        }
        printRows (table);

        const auto figures = spreads();
        std::printf ("\n");
        printRows ({
            { "loudness spread", fixed (figures.loudnessBefore) + " LU before, " + fixed (figures.loudnessAfter) + " LU after (loudest minus quietest)" },
            { "tonal spread", fixed (figures.tonalBefore) + " dB before, " + fixed (figures.tonalAfter) + " dB after (mean distance from the album's balance)" },
        });
    }
};

int runAlbum (const juce::StringArray& args)
{
    ZIDevevoVodidavad setup;
    AlbumOptions album;
    juce::String error;
    if (! parseAlbumOptions (args, setup.parameters, album, error))
        return refuse (error);
    const auto& options = album.master;

    const auto folder = fileFromArgument (album.outputFolder);
    if (! folder.isDirectory() && ! folder.createDirectory())
    {
        fail ("cannot create the output directory '" + folder.getFullPathName() + "'");
        return exitFailed;
    }
    if (const auto why = whyNotWritable (folder.getChildFile ("album.json")); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }
    const auto pictureFile = fileFromArgument (options.picture);
    if (const auto why = whyExtraOutputsRefused (options); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }
    const auto decodedFolder = options.decodedFolder.isNotEmpty() ? fileFromArgument (options.decodedFolder) : juce::File();

    // A reference gives the tone (and, when asked, its loudness and other aspects) to every song.
    const auto referenceFile = fileFromArgument (options.reference);
    if (const auto why = loadReference (setup, options, 48000.0); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }
    auto profile = setup.reference.profile();
    const auto goals = resolveLoudnessGoals (options, profile, setup.parameters);

    std::vector<AlbumSong> songs ((size_t) album.songs.size());
    juce::StringArray inputPaths;
    for (const auto& path : album.songs)
        inputPaths.add (fileFromArgument (path).getFullPathName());
    const auto names = masterFileNames (inputPaths, formatExtension (options.format));
    for (size_t i = 0; i < songs.size(); ++i)
    {
        songs[i].input = juce::File (inputPaths[(int) i]);
        songs[i].output = folder.getChildFile (names[(int) i]);
    }
    for (auto& song : songs)
        for (const auto& other : songs)
            if (song.output == other.input)
                song.failure = "its master would replace the song '" + other.input.getFullPathName() + "': give another OUTDIR or --format";

    std::mutex printing;
    std::atomic<bool> pictureFailed { false };
    auto tell = [&] (const AlbumSong& song, const juce::String& what)
    {
        const std::lock_guard<std::mutex> lock (printing);
        std::fprintf (stderr, "vozoduroz: %s: %s\n", song.input.getFileName().toRawUTF8(), what.toRawUTF8());
    };

    // Without a reference the album's own mean balance is the tonal target, measured on each
    // song as the solver sees it: after the front section, at the album's goals.
    const bool ownBalance = options.reference.isEmpty();
    runInParallel ((int) songs.size(), albumThreads, [&] (int i)
    {
        auto& song = songs[(size_t) i];
        if (song.failure.isNotEmpty())
            return;
        juce::String why;
        if (! decodeAudioFile (song.input, AcceptedLayouts::monoOrStereo, song.audio, why))
            song.failure = why;
        else
            song.failure = prepareSong (song.audio, options.codecs, song.inputAnalysis);
        if (song.failure.isNotEmpty() || ! ownBalance)
            return;

        ZIDevevoVodidavad processor;
        processor.setOutputMetering (false);
        setAlbumGoals (processor, options, false);
        setPlainValue (processor, parameterId::target, goals.targetLufs);
        setPlainValue (processor, parameterId::ceiling, goals.ceilingDb);
        OfflineMastering::record (processor, song.audio.audio, song.audio.sampleRate);
        if (! processor.capture.hasEnoughToSolve())
        {
            song.failure = "the song holds less than 3 seconds of sound";
            return;
        }
        const std::atomic<bool> neverStop { false };
        const auto front = analyseFrontOfRecording (processor.capture, processor.readGoals(), neverStop, EngineTuning::fromEnvironment());
        // A song too quiet to measure is still tried; only the album's balance goes without it.
        if (front.hasSpec)
            song.frontBalance = tonalBalanceOf (front);
    });

    // A song that failed so far is left out of the album's balance and its loudest song.
    std::vector<TonalBalance> balances;
    double loudestLufs = unmeasuredLevel;
    for (const auto& song : songs)
        if (song.failure.isEmpty())
        {
            if (song.frontBalance)
                balances.push_back (*song.frontBalance);
            loudestLufs = std::max (loudestLufs, song.inputAnalysis.lufs);
        }
    const juce::String profileName = ownBalance ? juce::String ("album") : referenceFile.getFileName();
    if (ownBalance)
    {
        profile = {};
        profile.valid = true;
        profile.hasSpec = ! balances.empty();
        const auto mean = meanBalance (balances);
        std::copy (mean.begin(), mean.end(), std::begin (profile.spec));
    }

    auto& targetParameter = *setup.parameters.getParameter (parameterId::target);
    const auto targetRange = targetParameter.getNormalisableRange();
    for (auto& song : songs)
    {
        const double wanted = album.keepRelative ? relativeTarget (goals.targetLufs, song.inputAnalysis.lufs, loudestLufs,
                                                                   targetRange.start, targetRange.end)
                                                 : goals.targetLufs;
        // As the parameter holds it, on its 0.1-LU steps.
        song.targetLufs = targetParameter.convertFrom0to1 (targetParameter.convertTo0to1 ((float) wanted));
    }

    runInParallel ((int) songs.size(), albumThreads, [&] (int i)
    {
        auto& song = songs[(size_t) i];
        if (song.failure.isNotEmpty())
        {
            tell (song, song.failure);
            return;
        }

        ZIDevevoVodidavad processor;
        processor.reference.restore (profile, profileName);
        setAlbumGoals (processor, options, true);
        setPlainValue (processor, parameterId::target, (float) song.targetLufs);
        setPlainValue (processor, parameterId::ceiling, goals.ceilingDb);

        MasterJob job;
        job.output = song.output;
        job.decodedFolder = decodedFolder;
        job.decodedPrefix = song.output.getFileNameWithoutExtension() + "-";
        job.onWarning = [&] (const juce::String& warning) { tell (song, warning); };
        song.outcome = makeMaster (processor, song.audio, options, goals.ceilingDb, job);
        if (song.outcome.succeeded())
        {
            song.masterAnalysis = analyseSong (song.outcome.writtenAudio);
            if (options.picture.isNotEmpty())
            {
                auto songGoals = goals;
                songGoals.targetLufs = (float) song.targetLufs;
                const MasterReport masterReport { options, song.input, song.output, referenceFile, song.audio.sampleRate, songGoals,
                                                  song.inputAnalysis, profile, song.outcome };
                song.picture = masterReport.picture (song.audio.audio, song.audio.sampleRate, song.outcome.writtenAudio, song.outcome.limiter);
                juce::String why;
                if (! writeSongPicture (*song.picture, song.output.getSiblingFile (song.output.getFileNameWithoutExtension() + "-report.png"), why))
                {
                    tell (song, why);
                    pictureFailed = true;
                }
            }
        }
        // Every song's audio at once would hold a long album in memory twice over.
        song.audio = {};
        song.outcome.writtenAudio = {};

        if (! song.outcome.succeeded())
            tell (song, song.outcome.failure);
        else if (! options.json)
            tell (song, "mastered as " + song.output.getFileName());
    });

    const AlbumReport report { album, folder, goals, songs, ownBalance ? juce::String ("album") : referenceFile.getFullPathName(),
                               tonalBalanceOf (profile) };
    const auto json = juce::JSON::toString (report.toJson());
    bool writeFailed = false;
    if (! folder.getChildFile ("album.json").replaceWithText (json + "\n", false, false, nullptr))
    {
        fail ("cannot write '" + folder.getChildFile ("album.json").getFullPathName() + "'");
        writeFailed = true;
    }
    if (options.json)
        std::printf ("%s\n", json.toRawUTF8());
    else
        report.print();

    // The album page shows the songs that were mastered, in the order given.
    if (options.picture.isNotEmpty())
    {
        std::vector<SongPicture> pictures;
        for (const auto& song : songs)
            if (song.picture)
                pictures.push_back (*song.picture);
        AlbumFigures figures;
        figures.title = folder.getFileName();
        figures.targetLufs = goals.targetLufs;
        figures.ceilingDb = goals.ceilingDb;
        if (! pictures.empty() && ! writeAlbumPicture (pictures, figures, pictureFile, error))
        {
            fail (error);
            pictureFailed = true;
        }
    }

    bool anyFailed = false, anyOver = false;
    for (const auto& song : songs)
    {
        anyFailed = anyFailed || ! song.mastered();
        if (song.mastered())
            anyOver = anyOver || song.outcome.written.peaks.trueDb > goals.ceilingDb
                      || (options.codecSafe && worstOvershoot (song.outcome.codecs, goals.ceilingDb) > 0.0);
    }
    if (anyFailed || pictureFailed || writeFailed)
        return exitFailed;
    return anyOver ? exitOverCeiling : exitDone;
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
        || ((command == "analyse" || command == "analyze" || command == "master" || command == "album") && asksForHelp (args)))
    {
        printUsage (stdout);
        return exitDone;
    }
    if (command == "analyse" || command == "analyze")
        return runAnalyse (args);
    if (command == "master")
        return runMaster (args);
    if (command == "album")
        return runAlbum (args);
    if (command == "presets")
        return runPresets (args);

    if (command.isNotEmpty())
        fail ("unknown command " + command);
    printUsage (stderr);
    return exitBadCommandLine;
}
