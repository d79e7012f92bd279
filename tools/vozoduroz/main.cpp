// vozoduroz: the plug-in's analysis and mastering without a DAW.
#include "DemoMix.h"

#include "analysis/SongAnalyzer.h"
#include "engine/Levels.h"
#include "plugin/AudioFileReader.h"
#include "plugin/FileAnalysis.h"
#include "plugin/OfflineMastering.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <iostream>
#include <map>

namespace
{
void fail (const juce::String& message)
{
    std::fprintf (stderr, "vozoduroz: %s\n", message.toRawUTF8());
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

juce::String fixed (double v, int decimals = 2)
{
    if (v <= -199.0)
        return "--";
    return juce::String (v, decimals);
}

juce::var jsonNumber (double v) { return v <= -199.0 ? juce::var() : juce::var (v); }

juce::DynamicObject::Ptr analysisToJson (const SongAnalysis& a)
{
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("valid", a.valid);
    o->setProperty ("lufs", jsonNumber (a.lufs));
    o->setProperty ("crest", a.crest);
    o->setProperty ("lra", a.lra);
    o->setProperty ("pump", a.pump);
    o->setProperty ("width", a.width);
    o->setProperty ("asym", a.asym);
    o->setProperty ("loudRms", jsonNumber (a.loudRms));
    o->setProperty ("pkSpread", a.pkSpread);
    o->setProperty ("secs", a.secs);
    juce::Array<juce::var> spec;
    for (double s : a.spec)
        spec.add (s);
    o->setProperty ("spec", a.hasSpec ? juce::var (spec) : juce::var());
    return o;
}

void printRows (const std::vector<std::pair<juce::String, juce::String>>& rows)
{
    int width = 0;
    for (const auto& row : rows)
        width = std::max (width, row.first.length());
    for (const auto& [label, value] : rows)
        std::printf ("  %s%s  %s\n", label.toRawUTF8(), juce::String::repeatedString (" ", width - label.length()).toRawUTF8(),
                     value.toRawUTF8());
}

std::vector<std::pair<juce::String, juce::String>> analysisRows (const SongAnalysis& a)
{
    juce::String spec;
    if (a.hasSpec)
        for (int k = 0; k < SongAnalysis::numBands; ++k)
            spec << juce::String ((int) bandGridCentresHz[k]) << " Hz " << (a.spec[k] >= 0.0 ? "+" : "")
                 << juce::String (a.spec[k], 1) << "  ";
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
        { "tonal balance", a.hasSpec ? spec.trim() : juce::String ("--") },
    };
}

//==============================================================================
int runAnalyse (const juce::StringArray& args)
{
    const bool json = args.contains ("--json");
    juce::Array<juce::var> reports;
    int failures = 0, files = 0;

    for (const auto& arg : args)
    {
        if (arg.startsWith ("--"))
            continue;
        ++files;
        DecodedAudio decoded;
        juce::String error;
        if (! decodeAudioFile (juce::File::getCurrentWorkingDirectory().getChildFile (arg), AcceptedLayouts::upTo5point1, decoded, error))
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
            o->setProperty ("file", arg);
            o->setProperty ("sampleRate", decoded.sampleRate);
            o->setProperty ("layout", juce::String (decoded.layout.name()));
            o->setProperty ("channels", juce::String (decoded.layout.channelNames()));
            o->setProperty ("stereoFigures", surround ? juce::var (juce::String ("fold-down ") + stereoFoldDownDescription) : juce::var());
            o->setProperty ("samplePeakDb", jsonNumber (peaks.sampleDb));
            o->setProperty ("truePeakDb", jsonNumber (peaks.trueDb));
            reports.add (juce::var (o.get()));
        }
        else
        {
            std::printf ("%s\n", arg.toRawUTF8());
            auto rows = analysisRows (analysis);
            rows.insert (rows.begin() + 1, { "channels", juce::String (decoded.layout.name()) + " (" + decoded.layout.channelNames() + ")" });
            rows.insert (rows.begin() + 3, { "sample peak", fixed (peaks.sampleDb) + " dBFS" });
            rows.insert (rows.begin() + 4, { "true peak", fixed (peaks.trueDb) + " dBTP" });
            if (surround)
                rows.insert (rows.begin() + 5, { "figures below", juce::String ("from the stereo fold-down ") + stereoFoldDownDescription });
            printRows (rows);
        }
    }

    if (files == 0)
    {
        fail ("analyse needs at least one file");
        return 2;
    }
    if (json)
        std::printf ("%s\n", juce::JSON::toString (juce::var (reports)).toRawUTF8());
    return failures > 0 ? 1 : 0;
}

//==============================================================================
struct MasterOptions
{
    juce::String input, output;
    bool demo = false, json = false, asFloat = false;
    std::map<juce::String, juce::String> goals;   // parameter id -> text value
    juce::String reference;
};

const char* const goalOptions[][2] = {
    { "--target", parameterId::target },       { "--ceiling", parameterId::ceiling },
    { "--density", parameterId::density },     { "--character", parameterId::character },
    { "--charmode", parameterId::charMode },   { "--sag", parameterId::sag },
    { "--noise", parameterId::noise },         { "--glue", parameterId::glue },
    { "--tone", parameterId::tone },           { "--autoeq", parameterId::autoEq },
    { "--width", parameterId::width },         { "--refon", parameterId::refOn },
    { "--match", parameterId::match },         { "--ref-bal", parameterId::refBal },
    { "--ref-den", parameterId::refDen },      { "--ref-pump", parameterId::refPump },
    { "--ref-wid", parameterId::refWid },      { "--ref-phase", parameterId::refPhase },
    { "--ref-loud", parameterId::refLoud },
};

void printMasterUsage()
{
    std::fprintf (stderr,
                  "usage: vozoduroz master IN OUT [options]\n"
                  "       vozoduroz master --demo [OUT] [options]\n"
                  "options (defaults as in the plug-in):\n"
                  "  --target LUFS (-24..-6, -14)   --ceiling dBTP (-3..-0.1, -1)   --density dB (0..12, 7)\n"
                  "  --character CLEAN|AI           --charmode OFF|TAPE|CASSETTE|SAMPLER|VINYL\n"
                  "  --sag on|off  --noise on|off  --glue on|off\n"
                  "  --tone %% (0..150, 100)  --autoeq %% (0..100, 60)  --width %% (0..200, 100)\n"
                  "  --reference FILE  --refon on|off  --match %% (0..100, 70)\n"
                  "  --ref-bal/--ref-den/--ref-pump/--ref-wid/--ref-phase/--ref-loud on|off\n"
                  "  --float (32-bit float WAV instead of 24-bit)  --json (report as JSON)\n"
                  "exits 3, keeping the file, when the written file's true peak is over the ceiling\n");
}

bool parseMaster (const juce::StringArray& args, MasterOptions& o)
{
    juce::StringArray positional;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        if (a == "--demo") o.demo = true;
        else if (a == "--json") o.json = true;
        else if (a == "--float") o.asFloat = true;
        else if (a == "--help" || a == "-h") return false;
        else if (a.startsWith ("--"))
        {
            if (i + 1 >= args.size())
            {
                fail ("option " + a + " needs a value");
                return false;
            }
            const auto value = args[++i];
            if (a == "--reference")
            {
                o.reference = value;
                continue;
            }
            bool known = false;
            for (const auto& [option, id] : goalOptions)
                if (a == option)
                {
                    o.goals[id] = value;
                    known = true;
                }
            if (! known)
            {
                fail ("unknown option " + a);
                return false;
            }
        }
        else positional.add (a);
    }

    if (o.demo)
    {
        o.output = positional.isEmpty() ? juce::String ("demo-master.wav") : positional[0];
        return positional.size() <= 1;
    }
    if (positional.size() != 2)
        return false;
    o.input = positional[0];
    o.output = positional[1];
    return true;
}

bool applyGoal (ZIDevevoVodidavad& p, const juce::String& id, const juce::String& text)
{
    auto* param = p.parameters.getParameter (id);
    if (param == nullptr)
        return false;

    auto t = text.trim();
    if (dynamic_cast<juce::AudioParameterBool*> (param) != nullptr)
    {
        const auto lower = t.toLowerCase();
        if (lower != "on" && lower != "off" && lower != "1" && lower != "0" && lower != "true" && lower != "false")
            return false;
        param->setValueNotifyingHost ((lower == "on" || lower == "1" || lower == "true") ? 1.0f : 0.0f);
        return true;
    }
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (param))
    {
        const int index = choice->choices.indexOf (t.toUpperCase());
        if (index < 0)
            return false;
        param->setValueNotifyingHost (param->convertTo0to1 ((float) index));
        return true;
    }
    if (! t.containsOnly ("0123456789.-+eE"))
        return false;
    const auto range = param->getNormalisableRange();
    const float v = t.getFloatValue();
    if (v < range.start || v > range.end)
        return false;
    param->setValueNotifyingHost (param->convertTo0to1 (v));
    return true;
}

void drawProgress (float fraction)
{
    const int width = 40;
    const int filled = juce::jlimit (0, width, (int) std::lround (fraction * width));
    std::fprintf (stderr, "\rsolving [%s%s] %3d %%", juce::String::repeatedString ("#", filled).toRawUTF8(),
                  juce::String::repeatedString (".", width - filled).toRawUTF8(), (int) std::lround (fraction * 100));
    std::fflush (stderr);
}

int runMaster (const juce::StringArray& args)
{
    MasterOptions options;
    if (! parseMaster (args, options))
    {
        printMasterUsage();
        return 2;
    }

    DecodedAudio song;
    juce::String error;
    if (options.demo)
    {
        song.sampleRate = 48000.0;
        song.audio = makeDemoMix (song.sampleRate, 30.0);
    }
    else if (! decodeAudioFile (juce::File::getCurrentWorkingDirectory().getChildFile (options.input), AcceptedLayouts::monoOrStereo, song, error))
    {
        fail (error);
        return 1;
    }
    makeStereo (song);

    const int n = song.audio.getNumSamples();
    if (n < (int) (3.0 * song.sampleRate))
    {
        fail ("the song is shorter than 3 seconds");
        return 1;
    }
    if (song.audio.getMagnitude (0, n) <= 3e-5f)
    {
        fail ("the song is silent");
        return 1;
    }

    ZIDevevoVodidavad processor;
    for (const auto& [id, text] : options.goals)
        if (! applyGoal (processor, id, text))
        {
            fail ("bad value '" + text + "' for " + id);
            return 2;
        }

    if (options.reference.isNotEmpty())
    {
        // The reference is decoded at the host rate, so prepare first.
        processor.setRateAndBufferSizeDetails (song.sampleRate, OfflineMastering::blockSize);
        processor.prepareToPlay (song.sampleRate, OfflineMastering::blockSize);
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (options.reference);
        if (! processor.loadReferenceAndWait (file))
        {
            fail ("cannot use '" + file.getFullPathName() + "' as a reference (missing, unreadable, more than two channels or shorter than 5 s)");
            return 1;
        }
        if (! options.goals.count (parameterId::refOn))
            applyGoal (processor, parameterId::refOn, "on");
    }

    if (! OfflineMastering::record (processor, song.audio, song.sampleRate))
        std::fprintf (stderr, "vozoduroz: the song is longer than 30 minutes; only the first 30 are analysed\n");

    if (! processor.capture.hasEnoughToSolve())
    {
        fail ("the song holds less than 3 seconds of sound");
        return 1;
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
        return 1;
    }

    const auto master = OfflineMastering::render (processor, song.audio);

    const auto outFile = juce::File::getCurrentWorkingDirectory().getChildFile (options.output);
    if (! writeWavFile (outFile, master, song.sampleRate, options.asFloat, error))
    {
        fail (error);
        return 1;
    }

    // Measure what the file really holds, read back from disk.
    DecodedAudio written;
    if (! decodeAudioFile (outFile, AcceptedLayouts::monoOrStereo, written, error))
    {
        fail (error);
        return 1;
    }
    const double writtenLufs = integratedLoudness (written);
    const auto writtenPeaks = measurePeaks (written);

    const float target = processor.parameters.getRawParameterValue (parameterId::target)->load();
    const float ceiling = processor.parameters.getRawParameterValue (parameterId::ceiling)->load();
    const bool withinCeiling = writtenPeaks.trueDb <= ceiling;
    const juce::String ceilingVerdict = withinCeiling ? juce::String ("within ceiling")
                                                      : "OVER CEILING by " + juce::String (writtenPeaks.trueDb - ceiling, 2) + " dB";

    if (options.json)
    {
        juce::DynamicObject::Ptr o = new juce::DynamicObject();
        o->setProperty ("input", options.demo ? juce::String ("(demo mix)") : options.input);
        o->setProperty ("output", outFile.getFullPathName());
        o->setProperty ("sampleRate", song.sampleRate);
        o->setProperty ("target", target);
        o->setProperty ("ceiling", ceiling);
        o->setProperty ("inLufs", jsonNumber (result.inLufs));
        o->setProperty ("outLufs", jsonNumber (result.outLufs));
        o->setProperty ("outTruePeak", jsonNumber (result.outTp));
        o->setProperty ("limiterReduction", result.limGr);
        o->setProperty ("autoDrive", result.autoDrive ? juce::var (result.mD) : juce::var());
        o->setProperty ("tooLoud", result.tooLoud);
        o->setProperty ("reference", options.reference.isNotEmpty() ? juce::var (options.reference) : juce::var());
        o->setProperty ("writtenLufs", jsonNumber (writtenLufs));
        o->setProperty ("writtenTruePeak", jsonNumber (writtenPeaks.trueDb));
        o->setProperty ("writtenSamplePeak", jsonNumber (writtenPeaks.sampleDb));
        o->setProperty ("withinCeiling", withinCeiling);
        o->setProperty ("input_analysis", juce::var (analysisToJson (result.INM).get()));
        o->setProperty ("master_analysis", juce::var (analysisToJson (result.OUTM).get()));
        std::printf ("%s\n", juce::JSON::toString (juce::var (o.get())).toRawUTF8());
    }
    else
    {
        std::printf ("mastered %s -> %s\n", options.demo ? "demo mix" : options.input.toRawUTF8(),
                     outFile.getFullPathName().toRawUTF8());
        printRows ({
            { "target", fixed (target, 1) + " LUFS" },
            { "reference", options.reference.isNotEmpty() ? options.reference : juce::String ("none") },
            { "input loudness", fixed (result.inLufs) + " LUFS" },
            { "master loudness", fixed (result.outLufs) + " LUFS" },
            { "master true peak", fixed (result.outTp) + " dBTP" },
            { "limiter reduction", fixed (result.limGr) + " dB" },
            { "auto drive", result.autoDrive ? fixed (result.mD, 1) + " dB density" : juce::String ("no") },
            { "too loud", result.tooLoud ? juce::String ("yes: the target is out of reach under the ceiling") : juce::String ("no") },
            { "file loudness", fixed (writtenLufs) + " LUFS (measured from the written file)" },
            { "file true peak", fixed (writtenPeaks.trueDb) + " dBTP (ceiling " + fixed (ceiling, 1) + " dBTP: " + ceilingVerdict + ")" },
            { "file sample peak", fixed (writtenPeaks.sampleDb) + " dBFS" },
        });
    }

    // The file is kept so it can be inspected; the exit status tells scripts it broke its promise.
    if (! withinCeiling)
    {
        fail ("the written file's true peak " + fixed (writtenPeaks.trueDb) + " dBTP is over the ceiling "
              + fixed (ceiling, 1) + " dBTP by " + juce::String (writtenPeaks.trueDb - ceiling, 2) + " dB");
        return 3;
    }
    return 0;
}

void printUsage()
{
    std::fprintf (stderr, "usage: vozoduroz analyse FILE... [--json]\n"
                          "       vozoduroz master IN OUT [options] | master --demo [OUT] [options]\n"
                          "       vozoduroz master --help\n");
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 2; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const juce::String command = argc > 1 ? juce::String (argv[1]) : juce::String();
    if (command == "analyse" || command == "analyze")
        return runAnalyse (args);
    if (command == "master")
        return runMaster (args);

    printUsage();
    return command == "--help" || command == "-h" ? 0 : 2;
}
