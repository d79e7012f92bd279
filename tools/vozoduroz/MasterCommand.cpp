/*
 * Runs one mastering job from its arguments to an exit status. Options and output paths are
 * checked before the song is decoded, so a bad request fails before the slow work. One processor
 * carries the parameters and the reference through the steps, so their order matters: the
 * reference is loaded at the song's rate, the goals are resolved from its profile, and makeMaster
 * then solves and writes. Tags, report and picture follow from the outcome it returns.
 */
#include "Commands.h"
#include "DemoMix.h"
#include "MasterJob.h"
#include "MasterOptions.h"
#include "MasterReport.h"
#include "OutputFile.h"
#include "Printing.h"
#include "SameFile.h"

#include "plugin/AudioFileReader.h"
#include "plugin/PluginProcessor.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>

#include <unistd.h>

CommandUsage masterUsage (const juce::AudioProcessorValueTreeState& parameters)
{
    return { { "vozoduroz master IN OUT [options]", "vozoduroz master --demo [OUT] [options]" },
             juce::String() +
             "master masters IN (mono or stereo) as the plug-in would and writes OUT, whose\n"
             "extension chooses the format: " + juce::String (deliveryExtensions) + "\n"
             "(PCM 24-bit; only WAV takes --float). --demo masters a generated 30-s mix (OUT: demo-master.wav).\n"
             "options (the plug-in's name for each: its values (default)):\n"
             + describeMasterOptions (parameters) +
             "  --reference FILE  a song to match: mono or stereo, 5 s or more; turns --refon on\n"
             "  --ref-loud on     the reference's loudness becomes the target, as LOUDNESS - LIKE\n"
             "                    REF sets it: needs --reference, and cannot go with --target\n"
             "  --preset NAME     the target and the ceiling of a delivery (vozoduroz presets lists\n"
             "                    them); --target, --ceiling and --ref-loud on override it\n"
             "  --codec mp3|ogg|aac|opus  (repeatable) encode the written master as MP3 (LAME, 320\n"
             "                    and 128 kbit/s CBR), Ogg Vorbis (quality 5 and 9), AAC (256 and 128\n"
             "                    kbit/s) or Opus (160 and 96 kbit/s), decode it again and report\n"
             "                    each true peak and loudness\n"
             "  --codec-safe      lower the limiter until every decoded true peak is within the\n"
             "                    ceiling and at most 0.3 dB under it where the encoder lets it,\n"
             "                    mastering again up to 6 times (10 dB at most); needs --codec or\n"
             "                    an encoded file. Each encoded --deliver file gets its own margin\n"
             "  --write-decoded DIR  (for developers) each decoded master as DIR/mp3-320k.wav, ...\n"
             "  --float           32-bit float samples (WAV only) instead of 24-bit\n"
             "  --rate HZ         OUT's rate (libsoxr, very high quality, linear phase); the song's\n"
             "                    by default; Opus is always 48000\n"
             "  --bits 16|24      OUT's word length (WAV, FLAC, AIFF); 16 is TPDF-dithered. A file\n"
             "                    with a new rate or 16 bits is held to the ceiling as the master\n"
             "  --deliver FILE[,rate=HZ][,bits=16|24][,kbps=K][,quality=Q][,float]  (repeatable)\n"
             "                    one more file of the same solve, its extension its format\n"
             "  --mp3-kbps K (320), --opus-kbps K (160), --aac-kbps K (256), --vorbis-quality Q (8)\n"
             "                    the encoded deliveries' settings (MP3: LAME CBR; AAC: FFmpeg's)\n"
             "  --json            the report as JSON\n"
             "  --report FILE.png a 1600x1000 px picture of the master: short-term loudness before\n"
             "                    and after against the target, the limiter's gain reduction, the\n"
             "                    file's true peak against the ceiling, the tonal balance\n" };
}

namespace
{
/** The solve's progress as a bar redrawn in place on a terminal; a log (stderr not a terminal)
    gets one plain line when the solve starts instead of a line of carriage-return frames. */
struct SolveProgress
{
    // Asked once, when the object is made. Progress goes to stderr, so stdout holds only the
    // report or the JSON.
    bool terminal = ::isatty (::fileno (stderr)) != 0;
    // Used only when stderr is a log: whether the current solve has been announced.
    bool told = false;

    // On a terminal, 0.5 draws 20 '#' and 20 '.' with " 50 %". The clamp keeps both repeat counts
    // from going negative if the fraction strays outside 0 to 1.
    void show (float fraction)
    {
        if (! terminal)
        {
            // exchange returns the old flag while setting it, so the first call prints and later
            // ones stay silent until finish() clears it.
            if (! std::exchange (told, true))
                std::fprintf (stderr, "solving\n");
            return;
        }
        const int width = 40;
        const int filled = juce::jlimit (0, width, (int) std::lround (fraction * width));
        // The carriage return without a newline puts each frame over the last; the fixed bar width
        // and the padded percentage keep a shorter frame from leaving old characters behind.
        std::fprintf (stderr, "\rsolving [%s%s] %3d %%", juce::String::repeatedString ("#", filled).toRawUTF8(),
                      juce::String::repeatedString (".", width - filled).toRawUTF8(), (int) std::lround (fraction * 100));
        std::fflush (stderr);
    }

    // Draws the full bar, since the last fraction reported may be below 1, and ends the line so
    // that later messages start on their own.
    void finish()
    {
        if (terminal)
        {
            show (1.0f);
            std::fprintf (stderr, "\n");
        }
        // With --codec-safe the song may be solved several times; clearing the flag lets a log get
        // one line for each of those solves.
        told = false;
    }
};
} // namespace

int runMaster (const juce::StringArray& args)
{
    // Made before parsing, because the options are read against its parameters.
    ZIDevevoVodidavad processor;
    MasterOptions options;
    juce::String error;
    if (! parseMasterOptions (args, processor.parameters, options, error))
        return refuse (error);
    if (const auto why = whyOutputReplacesInput (options); why.isNotEmpty())
        return refuse (why);

    const auto outFile = fileFromArgument (options.output);
    if (const auto why = whyNotWritable (outFile); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }
    for (const auto& delivery : options.deliveries)
        if (const auto why = whyNotWritable (fileFromArgument (delivery.path)); why.isNotEmpty())
        {
            fail ("--deliver: " + why);
            return exitFailed;
        }
    // Resolved even without --report, but used only where options.picture is not empty.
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

    // Has to wait for the decode, as the answer depends on the song's own rate.
    if (const auto why = whyDeliveriesRefused (options, song.sampleRate); why.isNotEmpty())
        return refuse (why);

    // The input is measured beside the mastering, on a core the recording leaves free.
    std::future<SongAnalysis> measuringInput;
    // A stereo song is measured by reference on another thread, so `song` must not be changed or
    // moved until measuringInput.get(). On an early return the future, declared after `song`, is
    // destroyed first and waits for the measurement, so the samples outlive it.
    if (const auto why = prepareSong (song, options.codecs, measuringInput); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }

    const auto referenceFile = fileFromArgument (options.reference);
    // Also prepares the processor at the song's rate when a reference is given; without one it
    // does nothing.
    if (const auto why = loadReference (processor, options, song.sampleRate); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }
    const auto referenceProfile = processor.reference.profile();
    // Needs the loaded reference, since the target may come from its loudness. The goals returned
    // are the ones set on the processor, so solve and report agree.
    const auto goals = applyMasterGoals (processor, options);

    MasterJob job;
    job.output = outFile;
    if (options.decodedFolder.isNotEmpty())
        job.decodedFolder = fileFromArgument (options.decodedFolder);
    // Shared by both callbacks, so finish() resets the same flag that show() set.
    auto progress = std::make_shared<SolveProgress>();
    if (! options.json)
    {
        job.onSolveProgress = [progress] (float fraction) { progress->show (fraction); };
        job.onSolved = [progress] { progress->finish(); };
    }
    // A warning is printed like a failure but does not end the run.
    job.onWarning = fail;
    const auto outcome = makeMaster (processor, song, options, goals.ceilingDb, job);
    if (! outcome.succeeded())
    {
        fail (outcome.failure);
        return exitFailed;
    }

    // The files are already in their final places, so a failure here leaves the master there. The
    // demo passes an empty input file: it has no descriptive tags to copy, only loudness tags to
    // write.
    if (const auto why = tagWrittenFiles (options, outcome, outFile, options.demo ? juce::File() : inFile); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }

    // Waits if the measurement is still running. A future gives its result only once, so the value
    // is kept for the report.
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
    if (const auto why = report.whyOverCeiling(); why.isNotEmpty())
    {
        fail (why);
        return exitOverCeiling;
    }
    return exitDone;
}
