/*
 * Runs the batch command: reads its words, checks the whole manifest, then analyses and masters
 * one shard's rows and leaves a summary, a failure list and an exit status. Each row becomes a
 * master command line and a BatchItem; the items pass through analysis, then a plan for each
 * album, then mastering. Tasks meet only in the output folder: lock files keep two off the same
 * row, analysis files carry an album's measurements between them, and a sidecar, written last,
 * marks a row finished. The order of those writes and deletions therefore matters.
 */
#include "Album.h"
#include "Batch.h"
#include "Commands.h"
#include "MasterJob.h"
#include "MasterOptions.h"
#include "MasterReport.h"
#include "OutputFile.h"
#include "Printing.h"
#include "SafeFile.h"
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
             "columns id and input (a path from the manifest's folder), and optionally album,\n"
             "target, ceiling, preset, reference, codec (mp3, ogg or mp3+ogg), name (the output's,\n"
             "by default the id, with the --format extension) and deliver (more files of the\n"
             "master, as --deliver gives them, separated by ';'). master's options (not --demo,\n"
             "--report, --write-decoded) are the defaults of every row; a row's columns override\n"
             "them (a row's preset also the default --target and --ceiling). Every row is checked\n"
             "before any work. Beside each master NAME.json holds master's JSON report, the\n"
             "input's SHA-256, the settings and the program's version: a rerun skips a row whose\n"
             "master, deliveries and sidecar match and masters again one whose input, settings or\n"
             "version changed. OUTDIR/summary-I-of-N.json counts the shard's rows done, skipped and\n"
             "failed; OUTDIR/failures-I-of-N.jsonl lists each failure with its reason.\n"
             "The rows of one album (which must agree on target, ceiling, preset, reference and\n"
             "codec) are mastered as vozoduroz album masters them, with one tonal target:\n"
             "  --phase analyse   write the analysis of each album row of the shard into\n"
             "                    OUTDIR/analyses/NAME.json (rows without an album need none)\n"
             "  --phase master    master the shard's rows, each album row from its album's\n"
             "                    analyses, whichever task made them; without --phase a task\n"
             "                    analyses what its albums lack, then masters\n"
             "  --keep-relative   as album's: each album song keeps half its loudness distance\n"
             "                    to the album's loudest\n"
             "  --deliver FILE[,rate=HZ][,bits=16|24][,kbps=K][,quality=Q][,float]  (repeatable)\n"
             "                    a file more of every row's master into OUTDIR, FILE a file name\n"
             "                    in which {name} stands for the master's name without extension\n"
             "                    (--deliver '{name}-cd.wav,rate=44100,bits=16'); a row's deliver\n"
             "                    column replaces them\n"
             "  --format wav|flac|aiff  the masters' format where a row's name gives none (wav)\n"
             "  --shard I/N       master the rows whose position (from 0) mod N is I; without it\n"
             "                    I and N come from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT,\n"
             "                    JOB_COMPLETION_INDEX or AWS_BATCH_JOB_ARRAY_INDEX\n"
             "  --shards N        the number of tasks, where the engine's variables give none\n"
             "  --max-minutes M   refuse songs longer than M minutes (30): a task holds the whole\n"
             "                    recording, about 72 MB of memory per minute of song at its peak\n"
             "batch exits 75 when a row may pass on a retry (OUTDIR missing or full, out of memory,\n"
             "another task mastering the same row, an album not analysed whole), before 1, before 3.\n" };
}

namespace
{
constexpr int exitTryAgain = 75;   // EX_TEMPFAIL: an engine's retry may succeed

/** A task's peak memory per minute of song: 410 MB at 5.4 min, 1.49 GB at 20.5 min (44.1 kHz stereo). */
constexpr int megabytesPerMinute = 72;

/** What a task does: analyse the album rows, master, or both in turn. */
enum class Phase
{
    analyse,
    master,
    both
};

// The command line as read, before any row is known. `shard` and `shards` stay text for
// resolveShard, and `defaults` stay unread words until prepareItem puts them before a row's own.
struct BatchOptions
{
    juce::String manifest, outputFolder, shard, shards;
    OutputFormat format = OutputFormat::wav;
    double maxMinutes = 30.0;
    juce::StringArray defaults;   // master's words, applied to every row before its own
    juce::StringArray deliveries; // --deliver, each with {name} for the row's
    Phase phase = Phase::both;
    bool keepRelative = false, json = false;
};

// Sorts the words into batch's own options, words kept for master, and exactly two file names.
// Batch's options may stand before, between or after the files.
bool parseBatchOptions (const juce::StringArray& args, BatchOptions& options, juce::String& error)
{
    juce::StringArray files;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];
        const bool takesValue = arg == "--shard" || arg == "--shards" || arg == "--format" || arg == "--max-minutes"
                             || arg == "--phase" || arg == "--deliver";
        // Tested once for all of batch's own options with a value, so each args[++i] below stays
        // inside the list.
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
            // outputFormatFor judges a file by its extension, so the word is tried as the
            // extension of a made-up file: "flac" is looked up as /batch.flac.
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
            // The character test refuses what getDoubleValue would read in part or with a sign,
            // such as "30min", "1e3" or "-5". An empty text has no wrong character but reads as 0,
            // and the second test refuses it.
            if (! text.containsOnly ("0123456789.") || options.maxMinutes <= 0.0)
            {
                error = "--max-minutes " + text + ": not a positive number of minutes";
                return false;
            }
        }
        else if (arg == "--phase")
        {
            const auto& text = args[++i];
            // Doing both phases has no word of its own: it is what leaving --phase out means.
            if (text != "analyse" && text != "master")
            {
                error = "--phase " + text + ": not one of analyse, master";
                return false;
            }
            options.phase = text == "analyse" ? Phase::analyse : Phase::master;
        }
        else if (arg == "--deliver") options.deliveries.add (args[++i]);
        else if (arg == "--keep-relative") options.keepRelative = true;
        else if (arg == "--json") options.json = true;
        else if (arg == "--demo" || arg == "--report" || arg == "--write-decoded")
        {
            // Without this branch these three would fall into the next one and reach every row as
            // words for master.
            error = "batch takes no " + arg;
            return false;
        }
        else if (arg.startsWith ("--"))
        {
            // The word is not judged here. parseMasterOptions reads it in prepareItem together
            // with a row's own words, so what it refuses is reported with that row's manifest
            // line.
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
    // Dropping an option skips one word more, its value: --target -14 --float without --target
    // leaves --float. So only options that take a value may be named in `options`; for a switch,
    // the unrelated word after it would be lost.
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
    // `reference` stays an empty File when the row has none, and later steps test for that.
    // `analysis` is set for every row but used only for those with an album.
    juce::File input, output, sidecar, reference, analysis;
    std::vector<juce::File> deliveries;
    double maxSeconds = 0.0;
};

/** The file names a row's deliveries are written to, in OUTDIR: its deliver column's, else the
    command line's with {name} given the master's `stem`; each with its settings after a comma. */
bool deliveriesOf (const BatchRow& row, const juce::StringArray& defaults, const juce::String& stem, juce::StringArray& specs,
                   juce::String& error)
{
    // A deliver column replaces the command line's deliveries as a whole; the two lists are never
    // joined.
    auto texts = defaults;
    if (row.deliver.isNotEmpty())
        texts = juce::StringArray::fromTokens (row.deliver, ";", "");
    for (auto text : texts)
    {
        // With the stem "song", "{name}-cd.wav,rate=44100" becomes "song-cd.wav,rate=44100", and
        // its file part is "song-cd.wav". The text from a row's own deliver column gets the same
        // replacement.
        text = text.trim().replace ("{name}", stem);
        const auto file = text.upToFirstOccurrenceOf (",", false, false).trim();
        // An empty entry, as two semicolons in a row leave, is refused too. Names that begin with
        // a dot are kept for batch's own lock and temporary files in the same folder.
        if (file.isEmpty() || file.containsAnyOf ("/\\") || file.startsWith ("."))
        {
            error = "--deliver '" + text + "': the file must be a file name in OUTDIR, not a path nor a hidden name";
            return false;
        }
        specs.add (text);
    }
    return true;
}

// Turns a row into the words someone would type for master and lets parseMasterOptions read them,
// so that a row obeys the same rules as a single master. Nothing is read from the song or written
// yet. On failure `error` names the manifest line and the id.
bool prepareItem (const BatchRow& row, const BatchOptions& batch, const juce::File& manifestFolder,
                  const juce::File& outputFolder, const juce::AudioProcessorValueTreeState& parameters,
                  BatchItem& item, juce::String& error)
{
    // The whole message is built before it is assigned, so a caller may pass `error` itself as
    // `what`, as two of the calls below do.
    auto fault = [&] (const juce::String& what)
    {
        error = "manifest line " + juce::String (row.line) + " (" + row.id + "): " + what;
        return false;
    };
    auto name = row.name.isNotEmpty() ? row.name : row.id;
    if (name.containsAnyOf ("/\\") || name.startsWith (".") || name == "..")
        return fault ("the output's name '" + name + "' must be a file name, not a path nor a hidden name");
    // A name whose ending is no output format gets the batch's: with wav, "01" becomes "01.wav"
    // and "take.2" becomes "take.2.wav", while "01.flac" stays and overrides --format for its row.
    if (! outputFormatFor (juce::File ("/" + name)))
        name += formatExtension (batch.format);

    auto words = batch.defaults;
    // A row's preset also sets aside the command line's target and ceiling, or those would remain
    // as explicit goals beside it. Only the defaults are filtered, before the row's words are
    // added, so the row's own target and ceiling remain.
    if (row.preset.isNotEmpty())
        words = without (words, { "--target", "--ceiling" });
    // The command line's codecs are taken out first, so the row's list replaces them instead of
    // adding to them.
    if (row.codec.isNotEmpty())
        words = without (words, { "--codec" });
    if (row.preset.isNotEmpty()) words.addArray ({ "--preset", row.preset });
    if (row.target.isNotEmpty()) words.addArray ({ "--target", row.target });
    if (row.ceiling.isNotEmpty()) words.addArray ({ "--ceiling", row.ceiling });
    // A relative path starts at the manifest's folder, not at the directory the task runs in; an
    // absolute one is taken as it is.
    if (row.reference.isNotEmpty()) words.addArray ({ "--reference", manifestFolder.getChildFile (row.reference).getFullPathName() });
    // "mp3+ogg" becomes two --codec options. Text such as "mp3 + ogg" leaves empty pieces between
    // the separators, which the next line passes over.
    for (const auto& codec : juce::StringArray::fromTokens (row.codec, "+; ", ""))
        if (codec.isNotEmpty())
            words.addArray ({ "--codec", codec });
    // Taken from the final name, after any extension was added: "take.2" has become "take.2.wav",
    // so its stem is "take.2" and not "take".
    const auto stem = juce::File ("/" + name).getFileNameWithoutExtension();
    juce::StringArray deliveries;
    if (! deliveriesOf (row, batch.deliveries, stem, deliveries, error))
        return fault (error);
    for (const auto& delivery : deliveries)
    {
        // The file part becomes a full path in OUTDIR and the settings are put back with their
        // comma: "a.ogg,quality=5" turns into OUTDIR's path, then a.ogg,quality=5. A delivery
        // without a comma gets nothing after its path.
        words.addArray ({ "--deliver", outputFolder.getChildFile (delivery.upToFirstOccurrenceOf (",", false, false).trim()).getFullPathName()
                                           + delivery.fromFirstOccurrenceOf (",", true, false) });
        item.deliveries.push_back (outputFolder.getChildFile (delivery.upToFirstOccurrenceOf (",", false, false).trim()));
    }

    item.row = row;
    item.maxSeconds = batch.maxMinutes * 60.0;
    item.input = manifestFolder.getChildFile (row.input);
    item.output = outputFolder.getChildFile (name);
    // Named after the stem alone, so song.wav and song.flac would share song.json. runBatch
    // refuses two such rows, which keeps the analysis files apart too, as they use the same stem.
    item.sidecar = outputFolder.getChildFile (item.output.getFileNameWithoutExtension() + ".json");
    item.analysis = outputFolder.getChildFile ("analyses").getChildFile (item.output.getFileNameWithoutExtension() + ".json");
    // The input and the output come last, as the two files of the command line that the words
    // imitate.
    words.add (item.input.getFullPathName());
    words.add (item.output.getFullPathName());
    if (! parseMasterOptions (words, parameters, item.options, error))
        return fault (error);
    // Taken from the options read, not from the row's column, because --reference on the command
    // line can name one as well.
    if (item.options.reference.isNotEmpty())
        item.reference = fileFromArgument (item.options.reference);
    // runBatch would find this clash too, but would describe it as a quarrel of the line with
    // itself.
    for (const auto& delivery : item.deliveries)
        if (delivery == item.output)
            return fault ("the delivery " + delivery.getFileName() + " is the master itself");
    // Tested on the finished options, so it holds whether the switch came from the row, its preset
    // or the command line.
    if (row.album.isNotEmpty() && item.options.reference.isEmpty())
        for (const auto* id : { parameterId::refDen, parameterId::refPump, parameterId::refWid, parameterId::refPhase })
            if (item.options.switchesOn (id))
                return fault ("without a reference an album matches its own tonal balance only: matching density, pump, "
                              "width or phase needs a reference");
    return true;
}

/** What the sidecar records as the row's settings: everything that changes the master. */
juce::var settingsOf (const BatchItem& item, const juce::String& referenceHash)
{
    // sidecarMatches compares this object as text with the one in the sidecar. Renaming, adding or
    // reordering a property therefore makes the sidecars already written mismatch, and their rows
    // are mastered again.
    const auto& options = item.options;
    auto settings = std::make_unique<juce::DynamicObject>();
    // The file name without its folder, so moving OUTDIR as a whole does not make its masters out
    // of date.
    settings->setProperty ("output", item.output.getFileName());
    settings->setProperty ("format", formatName (options.format));
    settings->setProperty ("float", options.asFloat);
    settings->setProperty ("preset", options.preset != nullptr ? juce::var (options.preset->name) : juce::var());
    juce::Array<juce::var> codecs;
    for (auto codec : options.codecs)
        codecs.add (codecName (codec));
    settings->setProperty ("codecs", codecs);
    settings->setProperty ("codecSafe", options.codecSafe);
    settings->setProperty ("rate", (int) options.delivery.rate);
    settings->setProperty ("bits", options.delivery.bits);
    juce::Array<juce::var> deliveries;
    for (const auto& d : options.deliveries)
        deliveries.add (juce::File (d.path).getFileName() + " " + d.setting (0.0, options.encoders) + (d.asFloat ? " float" : ""));
    settings->setProperty ("deliveries", deliveries);
    const auto& e = options.encoders;
    // The quality settings of all four encoders are recorded, also those of codecs the row does
    // not use, so a change to any of them masters the row again.
    settings->setProperty ("encoders", juce::String (e.mp3Kbps) + " " + juce::String (e.opusKbps) + " " + juce::String (e.aacKbps) + " "
                                           + juce::String (e.vorbisQuality));
    // The reference counts by its content: renaming the file changes nothing here, while other
    // bytes under the same name do. Null stands for no reference, so runItem must turn away an
    // unreadable one before this is called.
    settings->setProperty ("referenceSha256", referenceHash.isNotEmpty() ? juce::var (referenceHash) : juce::var());
    auto goals = std::make_unique<juce::DynamicObject>();
    for (const auto& [id, value] : options.goals)
        goals->setProperty (id, inTenths (value));
    settings->setProperty ("goals", goals.release());
    // The returned var takes over the released object and counts the references to it.
    return settings.release();
}

// Tally::add uses these values as indexes into its list of words, so the order here and there must
// stay the same. `failedForNow` is a failure that leads to exit status 75; `overCeiling` means the
// master was written but exceeds its ceiling.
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
    // The default is success, so an empty result means the row is done.
    RowEnd end = RowEnd::done;
    juce::String reason;
};

/** A write failure is worth a retry when the folder has gone or is (nearly) full. */
bool folderTroubled (const juce::File& folder)
{
    // 64 MiB. With 50 MiB free a failed write counts as worth a retry, with 1 GiB free it does
    // not. The free space is asked for only when the folder is there.
    constexpr juce::int64 nearlyFull = 64 * 1024 * 1024;
    return ! folder.isDirectory() || folder.getBytesFreeOnVolume() < nearlyFull;
}

/** Writes `text` to `file` through a hidden temporary beside it and a rename: a reader sees the
    old file or the whole new one, never a part. */
bool replaceAtomically (const juce::File& file, const juce::String& text)
{
    // The temporary lies in the same folder, so the move stays within one file system and can be a
    // rename. The process id keeps tasks on one machine apart, and the name must keep its form:
    // removeLeftovers and analyseItem recognise leftovers by ".part-" followed by digits only.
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
    // An empty text from syncFolder means success. When only that last step fails, the result is
    // false although the new file is already in place.
    return temporary.moveFileTo (file) && syncFolder (file.getParentDirectory()).isEmpty();
}

/** Why `item`'s song is refused for its length, told before the decode: the whole recording is
    held, and a task over its memory is killed unexplained. */
juce::String whyTooLong (const BatchItem& item)
{
    // Opening a reader is enough to learn the length; no samples are decoded here.
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // At 44100 Hz, 82026000 samples make 1860 seconds, over the 1800 that 30 minutes allow, while
    // a song of exactly 30 minutes passes. A file that cannot be opened or gives no sample rate
    // gets no reason here and is left to the decoder to report.
    if (const auto reader = createAudioFileReader (formats, item.input); reader != nullptr && reader->sampleRate > 0.0)
        if (const double seconds = (double) reader->lengthInSamples / reader->sampleRate; seconds > item.maxSeconds)
            return "the song is " + fixed (seconds / 60.0, 2) + " minutes long, over the " + fixed (item.maxSeconds / 60.0, 2)
                 + " minutes batch takes (a master holds about " + juce::String (megabytesPerMinute)
                 + " MB of memory a minute): raise --max-minutes where the task has the memory";
    return {};
}

/** The SHA-256 of each input, found once per task. */
class InputHashes
{
public:
    const juce::String& of (const juce::File& file)
    {
        const auto path = file.getFullPathName();
        // An unreadable file's empty hash is kept as well, so it is not tried again in this task.
        // Adding entries to a std::map leaves references to others valid, which lets callers hold
        // one input's hash while they ask for a reference's.
        if (hashes.count (path) == 0)
            hashes[path] = sha256OfFile (file);
        return hashes[path];
    }

private:
    std::map<juce::String, juce::String> hashes;
};

// ---- Albums: what every song gives the album, then its songs mastered to the album's target.

/** What an album's analysis depends on besides the input: the goals its front section is
    measured at (none with a reference, which gives the tone instead), the codecs (a rate a codec
    cannot take fails the song) and the reference. */
juce::var analysisSettings (const BatchItem& item, const juce::String& referenceHash, const LoudnessGoals& goals)
{
    const auto& options = item.options;
    auto settings = std::make_unique<juce::DynamicObject>();
    juce::Array<juce::var> codecs;
    for (auto codec : options.codecs)
        codecs.add (codecName (codec));
    settings->setProperty ("codecs", codecs);
    // A song refused for its length gets an analysis that records the refusal. The limit has to be
    // part of the settings, or raising --max-minutes would leave that old refusal in force.
    settings->setProperty ("maxMinutes", jsonNumber (item.maxSeconds / 60.0));
    settings->setProperty ("referenceSha256", referenceHash.isNotEmpty() ? juce::var (referenceHash) : juce::var());
    // With a reference `goals` is not looked at, so analyseItem may pass default ones in that case
    // and still match what planAlbum computes.
    if (options.reference.isEmpty())
    {
        auto measuredAt = std::make_unique<juce::DynamicObject>();
        for (const auto& [id, value] : options.goals)
            measuredAt->setProperty (id, inTenths (value));
        // The resolved target and ceiling are recorded besides the options they came from, since
        // resolveLoudnessGoals decides what the balance is measured at.
        measuredAt->setProperty ("albumTarget", inTenths (goals.targetLufs));
        measuredAt->setProperty ("albumCeiling", inTenths (goals.ceilingDb));
        settings->setProperty ("goals", measuredAt.release());
    }
    return settings.release();
}

/** The target and the ceiling the songs of the album `item` belongs to are mastered at, found
    as album finds them (a reference read at 48 kHz, as album reads it). */
struct AlbumGoals
{
    // Empty when all went well. The other two fields are filled in either case, so a caller that
    // needs the reference has to look here first.
    juce::String failure;
    ReferenceProfile reference;   // the reference's, or none
    LoudnessGoals goals;
};

AlbumGoals albumGoalsOf (const BatchItem& item)
{
    AlbumGoals album;
    // A processor made only for this question and dropped at the end. The reference must be loaded
    // into it before its profile is taken, and the goals are resolved with that profile.
    ZIDevevoVodidavad setup;
    album.failure = loadReference (setup, item.options, 48000.0);
    album.reference = setup.reference.profile();
    album.goals = resolveLoudnessGoals (item.options, album.reference, setup.parameters);
    return album;
}

/** Analyses one album row into its analysis file, as album measures each song before mastering
    any: the input's loudness and, without a reference, its tonal balance as the solver sees it.
    A song that cannot be mastered gets an analysis that says why, so its album goes on without
    it, as album's does. */
RowResult analyseItem (const BatchItem& item, InputHashes& hashes)
{
    const auto folder = item.analysis.getParentDirectory();
    // A folder that exists already counts as success, so several tasks may come here at the same
    // time.
    if (! folder.createDirectory())
        return { folderTroubled (folder.getParentDirectory()) ? RowEnd::failedForNow : RowEnd::failed,
                 "cannot create '" + folder.getFullPathName() + "'" };
    // Another task analysing the same row (both phases at once) is waited for: then it is done.
    const auto lockFile = folder.getChildFile ("." + item.analysis.getFileName() + ".lock");
    // The lock file is left in place afterwards. Were it deleted, one task could hold a lock on
    // the deleted file while another locks a new file of the same name, and both would go on.
    const int lock = open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock (lock, LOCK_EX) != 0)
    {
        if (lock >= 0)
            close (lock);
        return { folderTroubled (folder) ? RowEnd::failedForNow : RowEnd::failed, "cannot lock '" + lockFile.getFullPathName() + "'" };
    }

    RowResult result;
    try
    {
        // What a task killed while writing this analysis left; under the lock no task writes one now.
        const auto partPrefix = "." + item.analysis.getFileName() + ".part-";
        // The wildcard alone would accept any ending, so only names that end in a process id are
        // deleted.
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, partPrefix + "*", juce::File::findFiles))
            if (entry.getFile().getFileName().substring (partPrefix.length()).containsOnly ("0123456789"))
                entry.getFile().deleteFile();

        const auto& inputHash = hashes.of (item.input);
        const auto referenceHash = item.reference == juce::File() ? juce::String() : hashes.of (item.reference);
        // The goals only matter where the album's own balance is measured: then no reference is
        // read to find them. A reference that cannot be read fails the album's masters.
        const auto goals = item.options.reference.isEmpty() ? albumGoalsOf (item).goals : LoudnessGoals {};
        const auto settings = analysisSettings (item, referenceHash, goals);
        // A file that is missing or does not parse gives an empty value, which analysisMatches
        // refuses, so the song is analysed afresh.
        const auto old = juce::JSON::parse (item.analysis);
        auto analysis = std::make_unique<juce::DynamicObject>();
        analysis->setProperty ("id", item.row.id);
        analysis->setProperty ("album", item.row.album);
        analysis->setProperty ("version", programVersion());
        analysis->setProperty ("inputSha256", inputHash);
        analysis->setProperty ("settings", settings);

        // A recorded failure matches as well: a song found unusable is not decoded again until its
        // input, settings or the program version change.
        if (analysisMatches (old, inputHash, settings, programVersion()))
            result = { RowEnd::skipped, {} };
        else
        {
            juce::String failure;
            DecodedAudio song;
            SongAnalysis input;
            std::optional<TonalBalance> balance;
            // The first step that fills `failure` ends the chain, and the empty branches exist
            // only for that. The length is tested before decoding because the decoder loads the
            // whole recording. The front balance is measured last, and only when no reference
            // supplies the tone.
            if (inputHash.isEmpty())
                failure = "cannot read '" + item.input.getFullPathName() + "'";
            else if (failure = whyTooLong (item); failure.isNotEmpty())
                {}
            else if (! decodeAudioFile (item.input, AcceptedLayouts::monoOrStereo, song, failure))
                {}
            else if (failure = prepareSong (song, item.options.codecs, input); failure.isEmpty() && item.options.reference.isEmpty())
                failure = measureFrontBalance (song.audio, song.sampleRate, item.options, goals, balance);

            if (failure.isNotEmpty())
                analysis->setProperty ("failure", failure);
            else
            {
                // Written with all its digits, because each task that masters a song of this album
                // reads it back, and they must all arrive at the same targets.
                analysis->setProperty ("inputLufs", exactNumber (input.lufs));
                juce::Array<juce::var> bands;
                if (balance)
                    for (double db : *balance)
                        bands.add (exactNumber (db));
                // Null when no balance was measured, as with a reference; planAlbum then leaves
                // the song's balance unset.
                analysis->setProperty ("frontBalance", balance ? juce::var (bands) : juce::var());
            }
            // A song that cannot be mastered is analysed all the same: its album can go on, and the
            // master phase, which an engine starts only once this one has ended well, reports it.
            if (! replaceAtomically (item.analysis, juce::JSON::toString (juce::var (analysis.release())) + "\n"))
                result = { folderTroubled (folder) ? RowEnd::failedForNow : RowEnd::failed, "cannot write '" + item.analysis.getFullPathName() + "'" };
            else if (failure.isNotEmpty())
                std::fprintf (stderr, "%s: cannot be mastered (%s); its album goes on without it\n", item.row.id.toRawUTF8(), failure.toRawUTF8());
        }
    }
    catch (const std::bad_alloc&)
    {
        result = { RowEnd::failedForNow, "out of memory" };
    }
    // Closing the descriptor gives up the lock. Running out of memory is caught above, so that
    // path comes through here too.
    close (lock);
    return result;
}

/** An album as its analyses give it: its tone, the target of each song, and which songs cannot
    be mastered; or why it cannot be mastered yet. */
struct AlbumPlan
{
    // Anything but `done` stops all songs of the album: runItem hands this result on for each of
    // them, and the fields below may then be unfilled.
    RowResult incomplete;   // `done` when every analysis is there
    ReferenceProfile tone;
    juce::String toneName;
    LoudnessGoals goals;
    // An id is either here or in `failures`, never in both, once the plan is complete. Later code
    // fetches the target without a test, so `failures` must be asked first.
    std::map<juce::String, double> targets;          // id -> LUFS
    std::map<juce::String, juce::String> failures;   // id -> why it cannot be mastered
    juce::var shared;   // what the album gives each sidecar: a change redoes its songs
};

/** `items` holds every row of the manifest, at its position. */
AlbumPlan planAlbum (const juce::String& name, const std::vector<BatchRow>& rows, const std::vector<BatchItem>& items,
                     bool keepRelative, InputHashes& hashes)
{
    // Reads the analysis files of the whole album, also of rows that other shards master, and
    // derives the common tone and each song's target. As each task computes this from the same
    // files, tasks agree without talking to each other.
    AlbumPlan plan;
    std::vector<const BatchItem*> songs;
    // A row's position is its index in `items`, since runBatch adds one item per row in order. The
    // name comes from one of those rows, so at least one song is found and front() below is valid.
    for (int position : rowsOfAlbum (rows, name))
        songs.push_back (&items[(size_t) position]);
    // The rows agree on everything the album shares (checkAlbums), so the first speaks for all.
    const auto& first = *songs.front();
    const auto album = albumGoalsOf (first);
    // A reference that cannot be loaded is a plain failure, not one for a retry, and it is found
    // before any analysis is read.
    if (album.failure.isNotEmpty())
    {
        plan.incomplete = { RowEnd::failed, album.failure };
        return plan;
    }
    plan.goals = album.goals;
    const auto referenceHash = first.reference == juce::File() ? juce::String() : hashes.of (first.reference);

    // All songs are gone through even after the first one is found lacking, so one message lists
    // all the ids to analyse.
    juce::StringArray missing, stale;
    std::vector<AlbumSongMeasure> measures;
    std::map<juce::String, double> loudness;
    for (const auto* song : songs)
    {
        const auto analysis = juce::JSON::parse (song->analysis);
        if (! analysis.isObject())
        {
            missing.add (song->row.id);
            continue;
        }
        // The settings are rebuilt the way analyseItem built them. That task took the goals from
        // its own row and here they come from the first, which agrees because checkAlbums compared
        // the shared columns.
        if (! analysisMatches (analysis, hashes.of (song->input), analysisSettings (*song, referenceHash, album.goals), programVersion()))
        {
            stale.add (song->row.id);
            continue;
        }
        // A song that cannot be mastered adds no measurement, so it influences neither the album's
        // tone nor which song is the loudest.
        if (analysis.hasProperty ("failure"))
        {
            plan.failures[song->row.id] = analysis["failure"].toString();
            continue;
        }
        AlbumSongMeasure measure;
        // Dereferenced without a test: without a recorded failure, analysisMatches has accepted
        // this analysis only because the number can be read.
        measure.lufs = *readExactNumber (analysis["inputLufs"]);
        // A null or a list with another number of bands leaves the balance unset, so the loop
        // never reads beyond the array.
        if (const auto* bands = analysis["frontBalance"].getArray(); bands != nullptr && bands->size() == (int) TonalBalance().size())
        {
            TonalBalance balance {};
            for (size_t k = 0; k < balance.size(); ++k)
                balance[k] = readExactNumber (bands->getReference ((int) k)).value_or (0.0);
            measure.frontBalance = balance;
        }
        measures.push_back (measure);
        loudness[song->row.id] = measure.lufs;
    }
    // Nothing is computed from part of an album, since the missing songs could change the tone and
    // the loudest level. The result asks for a retry, because another task may still be writing
    // those analyses.
    if (! missing.isEmpty() || ! stale.isEmpty())
    {
        plan.incomplete = { RowEnd::failedForNow, incompleteAlbumMessage (name, missing, stale) };
        return plan;
    }

    // `measures` is empty when every song of the album has a recorded failure.
    const auto basis = albumBasis (measures);
    const bool ownTone = first.options.reference.isEmpty();
    plan.tone = ownTone ? basis.ownTone : album.reference;
    plan.toneName = ownTone ? juce::String ("album") : first.reference.getFileName();
    // Needed only for its target parameter, which albumSongTarget takes along with the loudness
    // values.
    ZIDevevoVodidavad setup;
    const auto& targetParameter = *setup.parameters.getParameter (parameterId::target);
    for (const auto& [id, lufs] : loudness)
        plan.targets[id] = albumSongTarget (targetParameter, keepRelative, plan.goals.targetLufs, lufs, basis.loudestLufs);

    // Goes into the sidecar of each song of the album. If one song is replaced and the album's
    // tone shifts, `tonalTarget` differs from what the other sidecars hold, and those songs are
    // mastered again too.
    auto shared = std::make_unique<juce::DynamicObject>();
    shared->setProperty ("name", name);
    shared->setProperty ("keepRelative", keepRelative);
    shared->setProperty ("tone", plan.toneName);
    juce::Array<juce::var> bands;
    // Without a spectrum the list stays empty, which is recorded as such and still compares equal
    // on a rerun.
    if (plan.tone.hasSpec)
        for (double db : plan.tone.spec)
            bands.add (exactNumber (db));
    shared->setProperty ("tonalTarget", bands);
    shared->setProperty ("ceiling", inTenths (plan.goals.ceilingDb));
    plan.shared = shared.release();
    return plan;
}

/** The settings of an album row: its own, and what its album gives it. */
juce::var albumSettingsOf (const juce::var& settings, const AlbumPlan& plan, const BatchItem& item)
{
    // Both objects are cloned because a var only shares its object. Writing into plan.shared
    // directly would give every later song of the album this one's target.
    auto withAlbum = settings.getDynamicObject()->clone();
    auto shared = plan.shared.getDynamicObject()->clone();
    // Narrowed to float first, the same value masterItem sets as the song's goal.
    shared->setProperty ("target", inTenths ((float) plan.targets.at (item.row.id)));
    withAlbum->setProperty ("album", juce::var (shared.get()));
    return juce::var (withAlbum.get());
}

// Makes one master from decoding to sidecar. The caller holds the row's lock, has deleted the old
// sidecar and has turned away album songs without a target. Each early return leaves the row
// without a sidecar, so a rerun does not take it for finished.
RowResult masterItem (const BatchItem& item, const juce::String& inputHash, const juce::var& settings, const AlbumPlan* album)
{
    const auto& options = item.options;
    // New for each row, so nothing set for one song carries over to the next.
    ZIDevevoVodidavad processor;
    DecodedAudio song;
    juce::String error;
    if (const auto why = whyTooLong (item); why.isNotEmpty())
        return { RowEnd::failed, why };
    if (! decodeAudioFile (item.input, AcceptedLayouts::monoOrStereo, song, error))
        return { RowEnd::failed, error };
    // The input's own measurement is handed back as a future and collected only after makeMaster,
    // when the report needs it.
    std::future<SongAnalysis> measuringInput;
    if (const auto why = prepareSong (song, options.codecs, measuringInput); why.isNotEmpty())
        return { RowEnd::failed, why };

    // An album's song is mastered as album masters it: the album's tone as its reference.
    LoudnessGoals goals;
    ReferenceProfile referenceProfile;
    if (album != nullptr)
    {
        // The album's goals are copied and only the target is replaced by this song's own; the
        // ceiling is the same for all its songs.
        goals = album->goals;
        goals.targetLufs = (float) album->targets.at (item.row.id);
        referenceProfile = album->tone;
        setAlbumSongGoals (processor, album->tone, album->toneName, options, goals.targetLufs, goals.ceilingDb);
    }
    else
    {
        // Here the reference is read at the song's own sample rate, whereas an album's is read at
        // 48 kHz. It is loaded before the profile is taken and before the goals are applied.
        if (const auto why = loadReference (processor, options, song.sampleRate); why.isNotEmpty())
            return { RowEnd::failed, why };
        referenceProfile = processor.reference.profile();
        goals = applyMasterGoals (processor, options);
    }

    MasterJob job;
    job.output = item.output;
    // A warning is printed with the row's id and does not make the row fail.
    job.onWarning = [&item] (const juce::String& warning) { fail (item.row.id + ": " + warning); };
    const auto outcome = makeMaster (processor, song, options, goals.ceilingDb, job);
    // Collected before the outcome is looked at, so the measurement is finished on both paths. An
    // exception held in the future is thrown again here, and runItem catches it if memory ran out.
    const auto inputAnalysis = measuringInput.get();
    if (! outcome.succeeded())
        return { folderTroubled (item.output.getParentDirectory()) ? RowEnd::failedForNow : RowEnd::failed, outcome.failure };

    // Tagged as master tags them (an album's gain needs every master of the album, which no task of a shard has).
    if (const auto why = tagWrittenFiles (options, outcome, item.output, item.input); why.isNotEmpty())
        return { folderTroubled (item.output.getParentDirectory()) ? RowEnd::failedForNow : RowEnd::failed, why };
    // The renames reach the disk before the sidecar that vouches for them.
    if (const auto why = syncFolder (item.output.getParentDirectory()); why.isNotEmpty())
        return { RowEnd::failedForNow, "cannot flush '" + item.output.getParentDirectory().getFullPathName() + "' to disk (" + why + ")" };

    const MasterReport report { options, item.input, item.output, item.reference, song.sampleRate, goals, inputAnalysis, referenceProfile, outcome };
    auto sidecar = std::make_unique<juce::DynamicObject>();
    sidecar->setProperty ("id", item.row.id);
    sidecar->setProperty ("version", programVersion());
    sidecar->setProperty ("inputSha256", inputHash);
    sidecar->setProperty ("settings", settings);
    sidecar->setProperty ("report", report.toJson());
    // A master over its ceiling still gets its sidecar with the reason in it. On a rerun runItem
    // reads `withinCeiling` and reports the same result again without mastering the song anew.
    const auto over = report.whyOverCeiling();
    sidecar->setProperty ("withinCeiling", over.isEmpty());
    if (over.isNotEmpty())
        sidecar->setProperty ("overCeiling", over);
    // The last file to be written, because its presence tells a rerun that the master, the
    // deliveries and their tags are complete.
    if (! replaceAtomically (item.sidecar, juce::JSON::toString (juce::var (sidecar.release())) + "\n"))
        return { folderTroubled (item.sidecar.getParentDirectory()) ? RowEnd::failedForNow : RowEnd::failed,
                 "cannot write '" + item.sidecar.getFullPathName() + "'" };
    if (over.isNotEmpty())
        return { RowEnd::overCeiling, over };
    return {};
}

/** Removes what a task killed while mastering `item` left beside its output: the hidden master
    (as juce::TemporaryFile names it: .NAME_tempHEX.EXT) and the hidden sidecar being written. */
void removeLeftovers (const BatchItem& item)
{
    // Called with the row's lock held, so no other task is writing under these names. The folder
    // is shared with other rows whose files may be in use, which is why each name is matched
    // closely before it is deleted.
    const auto stem = item.output.getFileNameWithoutExtension();
    const auto masterPrefix = "." + stem + "_temp", sidecarPrefix = "." + item.sidecar.getFileName() + ".part-";
    for (const auto& entry : juce::RangedDirectoryIterator (item.output.getParentDirectory(), false, "*", juce::File::findFiles))
    {
        const auto name = entry.getFile().getFileName();
        // For the output song.wav, ".song_temp3fa.wav" matches with "3fa" in the middle, while
        // ".song_temp-old.wav" does not, since its middle is not all hexadecimal digits.
        const bool master = name.startsWith (masterPrefix) && name.endsWith (item.output.getFileExtension())
                         && name.substring (masterPrefix.length(), name.length() - item.output.getFileExtension().length())
                                .containsOnly ("0123456789abcdef");
        const bool sidecar = name.startsWith (sidecarPrefix) && name.substring (sidecarPrefix.length()).containsOnly ("0123456789");
        bool delivery = false;
        for (const auto& d : item.deliveries)
            delivery = delivery || isTemporaryNameOf (name, d.getFileName());
        if (master || sidecar || delivery)
            entry.getFile().deleteFile();
    }
}

// Takes the row's lock, then decides between refusing, skipping and mastering. `album` is null for
// a row without an album; otherwise its plan is complete or says why not.
RowResult runItem (const BatchItem& item, const AlbumPlan* album, InputHashes& hashes)
{
    // A row is one task's at a time: the lock goes with the process, also when it is killed.
    const auto lockFile = item.output.getSiblingFile ("." + item.output.getFileName() + ".lock");
    // The lock lies beside the output and is named after it, so tasks exclude each other by the
    // file they write. It stays in the folder afterwards, as deleting it could let two tasks hold
    // locks on different files of one name.
    const int lock = open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return { folderTroubled (item.output.getParentDirectory()) ? RowEnd::failedForNow : RowEnd::failed,
                 "cannot create '" + lockFile.getFullPathName() + "'" };
    // Not waited for, unlike the lock in analyseItem. The row ends as a failure worth a retry, and
    // a later run can find it finished and skip it.
    if (flock (lock, LOCK_EX | LOCK_NB) != 0)
    {
        close (lock);
        return { RowEnd::failedForNow, "another task is mastering it" };
    }

    RowResult result;
    try
    {
        removeLeftovers (item);
        const auto& inputHash = hashes.of (item.input);
        // Empty both without a reference and when it cannot be read. The tests below tell the two
        // apart by item.reference, since settingsOf would record null for either.
        const auto referenceHash = item.reference == juce::File() ? juce::String() : hashes.of (item.reference);
        // The album's state comes first: the target is looked up below with at(), which throws for
        // a song that has none, so an incomplete plan and a recorded failure both have to end
        // here.
        if (album != nullptr && album->incomplete.end != RowEnd::done)
            result = album->incomplete;
        else if (album != nullptr && album->failures.count (item.row.id) > 0)
            result = { RowEnd::failed, album->failures.at (item.row.id) };
        else if (inputHash.isEmpty())
            result = { RowEnd::failed, "cannot read '" + item.input.getFullPathName() + "'" };
        else if (item.reference != juce::File() && referenceHash.isEmpty())
            result = { RowEnd::failed, "cannot read the reference '" + item.reference.getFullPathName() + "'" };
        else
        {
            auto settings = settingsOf (item, referenceHash);
            if (album != nullptr)
                settings = albumSettingsOf (settings, *album, item);
            const auto sidecar = juce::JSON::parse (item.sidecar);
            // Deliveries are checked only for being there, not for their content. One that was
            // deleted causes the whole row to be mastered again.
            const bool delivered = std::all_of (item.deliveries.begin(), item.deliveries.end(), [] (const juce::File& f) { return f.existsAsFile(); });
            // The reason is set in both cases, but Tally leaves it out for a skipped row.
            if (item.output.existsAsFile() && delivered && sidecarMatches (sidecar, inputHash, settings, programVersion()))
                result = { sidecar["withinCeiling"] ? RowEnd::skipped : RowEnd::overCeiling, "over its ceiling (as mastered before)" };
            else
            {
                // Gone before the master changes, so no stale sidecar can vouch for a new file.
                item.sidecar.deleteFile();
                result = masterItem (item, inputHash, settings, album);
            }
        }
    }
    catch (const std::bad_alloc&)
    {
        result = { RowEnd::failedForNow, "out of memory" };
    }
    // Also reached after running out of memory, so the task goes on to its next row with this one
    // unlocked.
    close (lock);
    return result;
}

juce::String summaryJson (const juce::String& label, int rows, const std::map<RowEnd, int>& counts, double seconds, int status)
{
    // `counts` is const and holds only the endings that occurred, so a missing one has to be read
    // as 0.
    auto count = [&counts] (RowEnd end) { return counts.count (end) > 0 ? counts.at (end) : 0; };
    auto summary = std::make_unique<juce::DynamicObject>();
    summary->setProperty ("shard", label);
    summary->setProperty ("rows", rows);
    summary->setProperty ("done", count (RowEnd::done));
    summary->setProperty ("skipped", count (RowEnd::skipped));
    // The total includes the failures worth a retry, which are also counted alone on the next
    // line: two lasting failures and one passing give 3 and 1.
    summary->setProperty ("failed", count (RowEnd::failed) + count (RowEnd::failedForNow));
    summary->setProperty ("failedForNow", count (RowEnd::failedForNow));
    summary->setProperty ("overCeiling", count (RowEnd::overCeiling));
    // Rounded to whole milliseconds: 12.34567 becomes 12.346.
    summary->setProperty ("seconds", jsonNumber (std::round (seconds * 1000.0) / 1000.0));
    summary->setProperty ("exitStatus", status);
    summary->setProperty ("version", programVersion());
    return juce::JSON::toString (juce::var (summary.release()), true) + "\n";
}

/** Tells how each row ended, and gathers the failures as OUTDIR/failures-LABEL.jsonl lists them. */
struct Tally
{
    std::map<RowEnd, int> counts;
    juce::String failures;
    int rows = 0;

    void add (const BatchItem& item, const RowResult& result, const char* what)
    {
        ++rows;
        ++counts[result.end];
        // Indexed by RowEnd's value, so the words follow the order of that enum.
        const char* word[] = { "done", "skipped", "FAILED", "FAILED (retry may pass)", "OVER CEILING" };
        std::fprintf (stderr, "%s: %s%s%s\n", item.row.id.toRawUTF8(), what, word[(int) result.end],
                      result.end == RowEnd::done || result.end == RowEnd::skipped ? "" : (": " + result.reason).toRawUTF8());
        // A master over its ceiling is not listed, as its files were written; it shows in the
        // counts and in the exit status.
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

    int status()
    {
        // One failure worth a retry outweighs any number of lasting ones: with ten `failed` and
        // one `failedForNow` the status is 75. The retry costs little, as finished rows are
        // skipped.
        return counts[RowEnd::failedForNow] > 0 ? exitTryAgain
             : counts[RowEnd::failed] > 0       ? exitFailed
             : counts[RowEnd::overCeiling] > 0  ? exitOverCeiling
                                                : exitDone;
    }
};
} // namespace

// All checks on the words, the shard and the whole manifest come before the first write, so a
// refused batch leaves the output folder as it was. After that, a row's failure does not stop the
// others; it only counts towards the status.
int runBatch (const juce::StringArray& args)
{
    const auto started = juce::Time::getMillisecondCounterHiRes();
    BatchOptions batch;
    juce::String error;
    if (! parseBatchOptions (args, batch, error))
        return refuse (error);
    // The environment is passed in as a function, and an unset variable reads as empty, which
    // resolveShard takes as not given.
    const auto shard = resolveShard (batch.shard, batch.shards, [] (const char* name) { return juce::SystemStats::getEnvironmentVariable (name, {}); }, error);
    if (! shard)
        return refuse (error);

    const auto manifest = fileFromArgument (batch.manifest);
    std::vector<BatchRow> rows;
    if (! readManifest (manifest, rows, error) || ! checkAlbums (rows, error))
        return refuse (error);

    // Every row is checked, also those of other shards: a fault is found by every task at once.
    const auto folder = fileFromArgument (batch.outputFolder);
    std::vector<BatchItem> items;
    {
        // Only its parameter definitions are needed to read the options. The block releases it
        // before any song is processed.
        ZIDevevoVodidavad processor;
        std::map<juce::String, int> writtenBy;   // every file a row writes, ignoring case -> its line
        for (const auto& row : rows)
        {
            BatchItem item;
            if (! prepareItem (row, batch, manifest.getParentDirectory(), folder, processor.parameters, item, error))
                return refuse (error);
            // Two rows can clash without sharing an output name: song.wav and song.flac both need
            // song.json. Analysis files need no entry, as they share the sidecar's stem.
            std::vector<juce::File> files { item.output, item.sidecar };
            files.insert (files.end(), item.deliveries.begin(), item.deliveries.end());
            for (const auto& file : files)
            {
                // In lower case, because Song.wav and song.wav are one file on a file system that
                // ignores case.
                const auto [earlier, isNew] = writtenBy.emplace (file.getFileName().toLowerCase(), row.line);
                if (! isNew)
                    return refuse ("manifest line " + juce::String (row.line) + " (" + row.id + "): it would write "
                                   + file.getFileName() + ", as line " + juce::String (earlier->second) + " does");
            }
            items.push_back (std::move (item));
        }
    }

    // Not made here: a missing folder is more often a share not yet mounted than a typo.
    if (! folder.isDirectory())
    {
        fail ("the output directory '" + folder.getFullPathName() + "' does not exist (not mounted yet?)");
        return exitTryAgain;
    }

    // One cache for both phases, so an input hashed for its analysis is not read again for the
    // hash when it is mastered.
    InputHashes hashes;
    std::map<juce::String, bool> albumsHere;   // the albums with a row in this shard
    for (const auto& item : items)
        if (shard->takes (item.row) && item.row.album.isNotEmpty())
            albumsHere[item.row.album] = true;

    // Analysed: the shard's album rows; run as one task, also every other row its albums lack.
    Tally analysed;
    // With shard 0/4 and an album at positions 0 to 3, a task without --phase analyses all four
    // songs and then masters only the first. Tasks sharing an album wait on each other's locks and
    // then skip the analyses already made.
    if (batch.phase != Phase::master)
        for (const auto& item : items)
            if (item.row.album.isNotEmpty() && (shard->takes (item.row) || (batch.phase == Phase::both && albumsHere.count (item.row.album) > 0)))
            {
                const auto result = analyseItem (item, hashes);
                // Only the analyse phase counts these results. When both phases run, a row is
                // counted once, by its mastering, and an analysis that is absent shows up there as
                // an incomplete album.
                if (batch.phase == Phase::analyse)
                    analysed.add (item, result, "analysis ");
                else if (result.end == RowEnd::failedForNow)
                    std::fprintf (stderr, "%s: analysis FAILED (retry may pass): %s\n", item.row.id.toRawUTF8(), result.reason.toRawUTF8());
            }

    Tally mastered;
    if (batch.phase != Phase::analyse)
    {
        // Each album is planned once, at its first row in this shard, after the analysis loop
        // above has ended. The pointers taken from this map stay valid while more albums are
        // added.
        std::map<juce::String, AlbumPlan> plans;
        for (const auto& item : items)
        {
            if (! shard->takes (item.row))
                continue;
            const AlbumPlan* album = nullptr;
            if (item.row.album.isNotEmpty())
            {
                if (plans.count (item.row.album) == 0)
                    plans[item.row.album] = planAlbum (item.row.album, rows, items, batch.keepRelative, hashes);
                album = &plans.at (item.row.album);
            }
            mastered.add (item, runItem (item, album, hashes), "");
        }
    }

    // The analyse phase keeps its own summary, so the master phase's is not overwritten.
    auto& tally = batch.phase == Phase::analyse ? analysed : mastered;
    // The label becomes part of both file names, as in summary-analyse-0-of-4.json against
    // summary-0-of-4.json.
    const auto label = (batch.phase == Phase::analyse ? "analyse-" : "") + shard->label();
    const int status = tally.status();
    const auto failuresFile = folder.getChildFile ("failures-" + label + ".jsonl");
    // Without failures, a list left by an earlier run of this shard is deleted, or it would go on
    // naming rows that have since passed.
    bool written = tally.failures.isEmpty() ? (! failuresFile.exists() || failuresFile.deleteFile())
                                            : replaceAtomically (failuresFile, tally.failures);
    const auto summary = summaryJson (label, tally.rows, tally.counts, (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0, status);
    // The write stands before the && so that it happens even if the failure list could not be
    // written.
    written = replaceAtomically (folder.getChildFile ("summary-" + label + ".json"), summary) && written;
    if (batch.json)
        std::printf ("%s", summary.toRawUTF8());
    if (! written)
    {
        fail ("cannot write the shard's summary or failures into '" + folder.getFullPathName() + "'");
        // A run that was otherwise good asks for a retry when its records could not be written; a
        // status that already tells of trouble is kept.
        return status == exitDone ? exitTryAgain : status;
    }
    return status;
}
