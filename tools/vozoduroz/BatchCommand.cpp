#include "Batch.h"
#include "Commands.h"
#include "MasterJob.h"
#include "MasterOptions.h"
#include "MasterReport.h"
#include "OutputFile.h"
#include "Printing.h"
#include "Version.h"

#include "plugin/AudioFileReader.h"
#include "plugin/PluginProcessor.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <new>
#include <sys/file.h>
#include <unistd.h>

CommandUsage batchUsage()
{
    return { { "vozoduroz batch MANIFEST OUTDIR [options]" },
             "batch masters every song of MANIFEST into OUTDIR (which must exist), or one shard of\n"
             "them. MANIFEST is CSV with a header (.csv) or JSON Lines (.jsonl): one song a row,\n"
             "columns id and input (a path from the manifest's folder), and optionally target,\n"
             "ceiling, preset, reference, codec (mp3, ogg or mp3+ogg) and name (the output's, by\n"
             "default the id, with the --format extension). master's options (not --demo,\n"
             "--report, --write-decoded) are the defaults of every row; a row's columns override\n"
             "them (a row's preset also the default --target and --ceiling). Every row is checked\n"
             "before any work. Beside each master NAME.json holds master's JSON report, the\n"
             "input's SHA-256, the settings and the program's version: a rerun skips a row whose\n"
             "master and sidecar match and masters again one whose input, settings or version\n"
             "changed. OUTDIR/summary-I-of-N.json counts the shard's rows done, skipped and failed;\n"
             "OUTDIR/failures-I-of-N.jsonl lists each failure with its reason.\n"
             "  --format wav|flac|aiff  the masters' format where a row's name gives none (wav)\n"
             "  --shard I/N       master the rows whose position (from 0) mod N is I; without it\n"
             "                    I and N come from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT,\n"
             "                    JOB_COMPLETION_INDEX or AWS_BATCH_JOB_ARRAY_INDEX\n"
             "  --shards N        the number of tasks, where the engine's variables give none\n"
             "  --max-minutes M   refuse songs longer than M minutes (30): a task holds the whole\n"
             "                    recording, about 72 MB of memory per minute of song at its peak\n"
             "batch exits 75 when a row may pass on a retry (OUTDIR missing or full, out of memory,\n"
             "another task mastering the same row), before 1, before 3.\n" };
}

namespace
{
constexpr int exitTryAgain = 75;   // EX_TEMPFAIL: an engine's retry may succeed

/** A task's peak memory per minute of song: 410 MB at 5.4 min, 1.49 GB at 20.5 min (44.1 kHz stereo). */
constexpr int megabytesPerMinute = 72;

struct BatchOptions
{
    juce::String manifest, outputFolder, shard, shards;
    OutputFormat format = OutputFormat::wav;
    double maxMinutes = 30.0;
    juce::StringArray defaults;   // master's words, applied to every row before its own
    bool json = false;
};

bool parseBatchOptions (const juce::StringArray& args, BatchOptions& options, juce::String& error)
{
    juce::StringArray files;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        const bool takesValue = arg == "--shard" || arg == "--shards" || arg == "--format" || arg == "--max-minutes";
        if (takesValue && i + 1 >= args.size())
        {
            error = arg + " needs a value";
            return false;
        }
        if (arg == "--shard") options.shard = args[++i];
        else if (arg == "--shards") options.shards = args[++i];
        else if (arg == "--format")
        {
            const auto& text = args[++i];
            const auto format = outputFormatFor (juce::File ("/batch." + text));
            if (! format)
            {
                error = "--format " + text + ": not one of wav, flac, aiff";
                return false;
            }
            options.format = *format;
        }
        else if (arg == "--max-minutes")
        {
            const auto& text = args[++i];
            options.maxMinutes = text.getDoubleValue();
            if (! text.containsOnly ("0123456789.") || options.maxMinutes <= 0.0)
            {
                error = "--max-minutes " + text + ": not a positive number of minutes";
                return false;
            }
        }
        else if (arg == "--json") options.json = true;
        else if (arg == "--demo" || arg == "--report" || arg == "--write-decoded" || arg == "--phase")
        {
            error = "batch takes no " + arg + (arg == "--phase" ? " (albums are mastered by vozoduroz album)" : juce::String());
            return false;
        }
        else if (arg.startsWith ("--"))
        {
            options.defaults.add (arg);
            // Every option of master but the switches takes one value.
            if (arg != "--float" && arg != "--codec-safe" && i + 1 < args.size())
                options.defaults.add (args[++i]);
        }
        else files.add (arg);
    }
    if (files.size() != 2)
    {
        error = "batch needs a manifest and an output directory";
        return false;
    }
    options.manifest = files[0];
    options.outputFolder = files[1];
    return true;
}

/** `words` without each `option` and the value after it. */
juce::StringArray without (const juce::StringArray& words, std::initializer_list<const char*> options)
{
    juce::StringArray kept;
    for (int i = 0; i < words.size(); ++i)
    {
        bool drop = false;
        for (const auto* option : options)
            drop = drop || words[i] == option;
        if (drop)
            ++i;
        else
            kept.add (words[i]);
    }
    return kept;
}

/** A row made ready: its master's options, as master would read them, and its files. */
struct BatchItem
{
    BatchRow row;
    MasterOptions options;
    juce::File input, output, sidecar, reference;
    double maxSeconds = 0.0;
};

bool prepareItem (const BatchRow& row, const BatchOptions& batch, const juce::File& manifestFolder,
                  const juce::File& outputFolder, const juce::AudioProcessorValueTreeState& parameters,
                  BatchItem& item, juce::String& error)
{
    auto fault = [&] (const juce::String& what)
    {
        error = "manifest line " + juce::String (row.line) + " (" + row.id + "): " + what;
        return false;
    };
    if (row.album.isNotEmpty())
        return fault ("album " + row.album + ": albums are mastered by vozoduroz album, not batch");

    auto name = row.name.isNotEmpty() ? row.name : row.id;
    if (name.containsAnyOf ("/\\") || name.startsWith (".") || name == "..")
        return fault ("the output's name '" + name + "' must be a file name, not a path nor a hidden name");
    if (! outputFormatFor (juce::File ("/" + name)))
        name += formatExtension (batch.format);

    auto words = batch.defaults;
    if (row.preset.isNotEmpty())
        words = without (words, { "--target", "--ceiling" });
    if (row.codec.isNotEmpty())
        words = without (words, { "--codec" });
    if (row.preset.isNotEmpty()) words.addArray ({ "--preset", row.preset });
    if (row.target.isNotEmpty()) words.addArray ({ "--target", row.target });
    if (row.ceiling.isNotEmpty()) words.addArray ({ "--ceiling", row.ceiling });
    if (row.reference.isNotEmpty()) words.addArray ({ "--reference", manifestFolder.getChildFile (row.reference).getFullPathName() });
    for (const auto& codec : juce::StringArray::fromTokens (row.codec, "+; ", ""))
        if (codec.isNotEmpty())
            words.addArray ({ "--codec", codec });

    item.row = row;
    item.maxSeconds = batch.maxMinutes * 60.0;
    item.input = manifestFolder.getChildFile (row.input);
    item.output = outputFolder.getChildFile (name);
    item.sidecar = outputFolder.getChildFile (item.output.getFileNameWithoutExtension() + ".json");
    words.add (item.input.getFullPathName());
    words.add (item.output.getFullPathName());
    if (! parseMasterOptions (words, parameters, item.options, error))
        return fault (error);
    if (item.options.reference.isNotEmpty())
        item.reference = fileFromArgument (item.options.reference);
    return true;
}

/** What the sidecar records as the row's settings: everything that changes the master. */
juce::var settingsOf (const BatchItem& item, const juce::String& referenceHash)
{
    const auto& options = item.options;
    auto settings = std::make_unique<juce::DynamicObject>();
    settings->setProperty ("output", item.output.getFileName());
    settings->setProperty ("format", formatName (options.format));
    settings->setProperty ("float", options.asFloat);
    settings->setProperty ("preset", options.preset != nullptr ? juce::var (options.preset->name) : juce::var());
    juce::Array<juce::var> codecs;
    for (auto codec : options.codecs)
        codecs.add (codecName (codec));
    settings->setProperty ("codecs", codecs);
    settings->setProperty ("codecSafe", options.codecSafe);
    settings->setProperty ("referenceSha256", referenceHash.isNotEmpty() ? juce::var (referenceHash) : juce::var());
    auto goals = std::make_unique<juce::DynamicObject>();
    for (const auto& [id, value] : options.goals)
        goals->setProperty (id, inTenths (value));
    settings->setProperty ("goals", goals.release());
    return settings.release();
}

enum class RowEnd
{
    done,
    skipped,
    failed,
    failedForNow,
    overCeiling
};

struct RowResult
{
    RowEnd end = RowEnd::done;
    juce::String reason;
};

/** A write failure is worth a retry when the folder has gone or is (nearly) full. */
bool folderTroubled (const juce::File& folder)
{
    constexpr juce::int64 nearlyFull = 64 * 1024 * 1024;
    return ! folder.isDirectory() || folder.getBytesFreeOnVolume() < nearlyFull;
}

/** Writes `text` to `file` through a hidden temporary beside it and a rename: a reader sees the
    old file or the whole new one, never a part. */
bool replaceAtomically (const juce::File& file, const juce::String& text)
{
    const auto temporary = file.getSiblingFile ("." + file.getFileName() + ".part-" + juce::String (getpid()));
    if (! temporary.replaceWithText (text, false, false, "\n"))
    {
        temporary.deleteFile();
        return false;
    }
    // The bytes reach the disk before the name does, or a crash could leave the name over nothing.
    if (const int fd = open (temporary.getFullPathName().toRawUTF8(), O_RDONLY); fd >= 0)
    {
        fsync (fd);
        close (fd);
    }
    return temporary.moveFileTo (file);
}

RowResult masterItem (const BatchItem& item, const juce::String& inputHash, const juce::var& settings)
{
    const auto& options = item.options;
    ZIDevevoVodidavad processor;
    DecodedAudio song;
    juce::String error;
    {
        // Refused before the decode: the whole recording is held, and a task over its memory is killed unexplained.
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        if (const auto reader = createAudioFileReader (formats, item.input); reader != nullptr && reader->sampleRate > 0.0)
            if (const double seconds = (double) reader->lengthInSamples / reader->sampleRate; seconds > item.maxSeconds)
                return { RowEnd::failed, "the song is " + fixed (seconds / 60.0, 2) + " minutes long, over the "
                                             + fixed (item.maxSeconds / 60.0, 2) + " minutes batch takes (a master holds about "
                                             + juce::String (megabytesPerMinute) + " MB of memory a minute): raise --max-minutes "
                                             "where the task has the memory" };
    }
    if (! decodeAudioFile (item.input, AcceptedLayouts::monoOrStereo, song, error))
        return { RowEnd::failed, error };
    std::future<SongAnalysis> measuringInput;
    if (const auto why = prepareSong (song, options.codecs, measuringInput); why.isNotEmpty())
        return { RowEnd::failed, why };
    if (const auto why = loadReference (processor, options, song.sampleRate); why.isNotEmpty())
        return { RowEnd::failed, why };
    if (options.reference.isNotEmpty() && ! options.gives (parameterId::refOn))
        setPlainValue (processor, parameterId::refOn, 1.0f);
    const auto referenceProfile = processor.reference.profile();
    for (const auto& [id, value] : options.goals)
        setPlainValue (processor, id, value);
    const auto goals = resolveLoudnessGoals (options, referenceProfile, processor.parameters);
    setPlainValue (processor, parameterId::target, goals.targetLufs);
    setPlainValue (processor, parameterId::ceiling, goals.ceilingDb);

    MasterJob job;
    job.output = item.output;
    job.onWarning = [&item] (const juce::String& warning) { fail (item.row.id + ": " + warning); };
    const auto outcome = makeMaster (processor, song, options, goals.ceilingDb, job);
    const auto inputAnalysis = measuringInput.get();
    if (! outcome.succeeded())
        return { folderTroubled (item.output.getParentDirectory()) ? RowEnd::failedForNow : RowEnd::failed, outcome.failure };

    const MasterReport report { options, item.input, item.output, item.reference, song.sampleRate, goals, inputAnalysis, referenceProfile, outcome };
    auto sidecar = std::make_unique<juce::DynamicObject>();
    sidecar->setProperty ("id", item.row.id);
    sidecar->setProperty ("version", programVersion());
    sidecar->setProperty ("inputSha256", inputHash);
    sidecar->setProperty ("settings", settings);
    sidecar->setProperty ("report", report.toJson());
    const bool over = ! report.withinCeiling() || (options.codecSafe && worstOvershoot (outcome.codecs, goals.ceilingDb) > 0.0);
    sidecar->setProperty ("withinCeiling", ! over);
    if (! replaceAtomically (item.sidecar, juce::JSON::toString (juce::var (sidecar.release())) + "\n"))
        return { folderTroubled (item.sidecar.getParentDirectory()) ? RowEnd::failedForNow : RowEnd::failed,
                 "cannot write '" + item.sidecar.getFullPathName() + "'" };
    if (over)
        return { RowEnd::overCeiling, "the written file's true peak " + fixed (report.written.peaks.trueDb) + " dBTP is over the ceiling "
                                          + fixed (goals.ceilingDb, 1) + " dBTP" };
    return {};
}

/** Removes what a task killed while mastering `item` left beside its output: the hidden master
    (as juce::TemporaryFile names it: .NAME_tempHEX.EXT) and the hidden sidecar being written. */
void removeLeftovers (const BatchItem& item)
{
    const auto stem = item.output.getFileNameWithoutExtension();
    const auto masterPrefix = "." + stem + "_temp", sidecarPrefix = "." + item.sidecar.getFileName() + ".part-";
    for (const auto& entry : juce::RangedDirectoryIterator (item.output.getParentDirectory(), false, "*", juce::File::findFiles))
    {
        const auto name = entry.getFile().getFileName();
        const bool master = name.startsWith (masterPrefix) && name.endsWith (item.output.getFileExtension())
                         && name.substring (masterPrefix.length(), name.length() - item.output.getFileExtension().length())
                                .containsOnly ("0123456789abcdef");
        const bool sidecar = name.startsWith (sidecarPrefix) && name.substring (sidecarPrefix.length()).containsOnly ("0123456789");
        if (master || sidecar)
            entry.getFile().deleteFile();
    }
}

RowResult runItem (const BatchItem& item)
{
    // A row is one task's at a time: the lock goes with the process, also when it is killed.
    const auto lockFile = item.output.getSiblingFile ("." + item.output.getFileName() + ".lock");
    const int lock = open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return { folderTroubled (item.output.getParentDirectory()) ? RowEnd::failedForNow : RowEnd::failed,
                 "cannot create '" + lockFile.getFullPathName() + "'" };
    if (flock (lock, LOCK_EX | LOCK_NB) != 0)
    {
        close (lock);
        return { RowEnd::failedForNow, "another task is mastering it" };
    }

    RowResult result;
    try
    {
        removeLeftovers (item);
        const auto inputHash = sha256OfFile (item.input);
        const auto referenceHash = item.reference == juce::File() ? juce::String() : sha256OfFile (item.reference);
        if (inputHash.isEmpty())
            result = { RowEnd::failed, "cannot read '" + item.input.getFullPathName() + "'" };
        else if (item.reference != juce::File() && referenceHash.isEmpty())
            result = { RowEnd::failed, "cannot read the reference '" + item.reference.getFullPathName() + "'" };
        else
        {
            const auto settings = settingsOf (item, referenceHash);
            const auto sidecar = juce::JSON::parse (item.sidecar);
            if (item.output.existsAsFile() && sidecarMatches (sidecar, inputHash, settings, programVersion()))
                result = { sidecar["withinCeiling"] ? RowEnd::skipped : RowEnd::overCeiling, "over its ceiling (as mastered before)" };
            else
            {
                // Gone before the master changes, so no stale sidecar can vouch for a new file.
                item.sidecar.deleteFile();
                result = masterItem (item, inputHash, settings);
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        result = { RowEnd::failedForNow, "out of memory" };
    }
    close (lock);
    return result;
}

juce::String summaryJson (const Shard& shard, int rows, const std::map<RowEnd, int>& counts, double seconds, int status)
{
    auto count = [&counts] (RowEnd end) { return counts.count (end) > 0 ? counts.at (end) : 0; };
    auto summary = std::make_unique<juce::DynamicObject>();
    summary->setProperty ("shard", shard.label());
    summary->setProperty ("rows", rows);
    summary->setProperty ("done", count (RowEnd::done));
    summary->setProperty ("skipped", count (RowEnd::skipped));
    summary->setProperty ("failed", count (RowEnd::failed) + count (RowEnd::failedForNow));
    summary->setProperty ("failedForNow", count (RowEnd::failedForNow));
    summary->setProperty ("overCeiling", count (RowEnd::overCeiling));
    summary->setProperty ("seconds", jsonNumber (std::round (seconds * 1000.0) / 1000.0));
    summary->setProperty ("exitStatus", status);
    summary->setProperty ("version", programVersion());
    return juce::JSON::toString (juce::var (summary.release()), true) + "\n";
}
} // namespace

int runBatch (const juce::StringArray& args)
{
    const auto started = juce::Time::getMillisecondCounterHiRes();
    BatchOptions batch;
    juce::String error;
    if (! parseBatchOptions (args, batch, error))
        return refuse (error);
    const auto shard = resolveShard (batch.shard, batch.shards, [] (const char* name) { return juce::SystemStats::getEnvironmentVariable (name, {}); }, error);
    if (! shard)
        return refuse (error);

    const auto manifest = fileFromArgument (batch.manifest);
    std::vector<BatchRow> rows;
    if (! readManifest (manifest, rows, error))
        return refuse (error);

    // Every row is checked, also those of other shards: a fault is found by every task at once.
    const auto folder = fileFromArgument (batch.outputFolder);
    std::vector<BatchItem> items;
    juce::StringArray outputs;
    {
        ZIDevevoVodidavad processor;
        for (const auto& row : rows)
        {
            BatchItem item;
            if (! prepareItem (row, batch, manifest.getParentDirectory(), folder, processor.parameters, item, error))
                return refuse (error);
            const auto stem = item.output.getFileNameWithoutExtension().toLowerCase();
            if (outputs.contains (stem))
                return refuse ("manifest line " + juce::String (row.line) + " (" + row.id + "): the output "
                               + item.output.getFileName() + " is named as an earlier row's (NAME.json would be shared)");
            outputs.add (stem);
            if (shard->takes (row))
                items.push_back (std::move (item));
        }
    }

    // Not made here: a missing folder is more often a share not yet mounted than a typo.
    if (! folder.isDirectory())
    {
        fail ("the output directory '" + folder.getFullPathName() + "' does not exist (not mounted yet?)");
        return exitTryAgain;
    }

    std::map<RowEnd, int> counts;
    juce::String failures;
    for (const auto& item : items)
    {
        const auto result = runItem (item);
        ++counts[result.end];
        const char* word[] = { "done", "skipped", "FAILED", "FAILED (retry may pass)", "OVER CEILING" };
        std::fprintf (stderr, "%s: %s%s\n", item.row.id.toRawUTF8(), word[(int) result.end],
                      result.end == RowEnd::done || result.end == RowEnd::skipped ? "" : (": " + result.reason).toRawUTF8());
        if (result.end == RowEnd::failed || result.end == RowEnd::failedForNow)
        {
            auto line = std::make_unique<juce::DynamicObject>();
            line->setProperty ("line", item.row.line);
            line->setProperty ("id", item.row.id);
            line->setProperty ("input", item.input.getFullPathName());
            line->setProperty ("reason", result.reason);
            line->setProperty ("retryMayPass", result.end == RowEnd::failedForNow);
            failures << juce::JSON::toString (juce::var (line.release()), true) << "\n";
        }
    }

    const int status = counts[RowEnd::failedForNow] > 0 ? exitTryAgain
                     : counts[RowEnd::failed] > 0        ? exitFailed
                     : counts[RowEnd::overCeiling] > 0   ? exitOverCeiling
                                                         : exitDone;
    const auto failuresFile = folder.getChildFile ("failures-" + shard->label() + ".jsonl");
    bool written = failures.isEmpty() ? (! failuresFile.exists() || failuresFile.deleteFile()) : replaceAtomically (failuresFile, failures);
    const auto summary = summaryJson (*shard, (int) items.size(), counts, (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0, status);
    written = replaceAtomically (folder.getChildFile ("summary-" + shard->label() + ".json"), summary) && written;
    if (batch.json)
        std::printf ("%s", summary.toRawUTF8());
    if (! written)
    {
        fail ("cannot write the shard's summary or failures into '" + folder.getFullPathName() + "'");
        return status == exitDone ? exitTryAgain : status;
    }
    return status;
}
