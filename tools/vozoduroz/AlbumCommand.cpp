/*
 * Masters a list of songs towards one shared tonal balance and reports on them as a record. Names
 * and output paths are settled before any audio is read. Two parallel passes follow: the first
 * decodes and measures the songs, the second masters them against figures that depend on the whole
 * first pass. Album loudness tags, the JSON, the printed report and the album page come last, as
 * they need the second pass's results. The passes share one vector of songs, in which a worker
 * writes only to its own element, and a song's failure text takes it out of the later steps.
 */
#include "AlbumReport.h"
#include "Commands.h"
#include "LoudnessTags.h"
#include "MasterJob.h"
#include "MasterOptions.h"
#include "MasterReport.h"
#include "OutputFile.h"
#include "Printing.h"
#include "SameFile.h"
#include "SafeFile.h"

#include "plugin/AudioFileReader.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

// The 0.5 under --keep-relative is typed into this text, while the JSON report takes its share
// from keptLoudnessShare, so a change to that constant has to be made here as well.
CommandUsage albumUsage()
{
    return { { "vozoduroz album OUTDIR SONG... [options]" },
             "album masters the SONGs as one record into OUTDIR (made when missing), with master's\n"
             "options (not --demo; vozoduroz master --help lists them) and these:\n"
             "  --format wav|flac|aiff  the masters' format (wav); each master is named after its\n"
             "                    song with this extension; a name an earlier song took (ignoring\n"
             "                    case) gets \" (2)\", \" (3)\", ... in the order the songs are given\n"
             "  --keep-relative   the loudest song (by input loudness) lands on the target and each\n"
             "                    other keeps half its distance to it: target + 0.5 x (song - loudest)\n"
             "                    LUFS, within the target's range; without it every song lands on\n"
             "                    the target\n"
             "  --deliver SUFFIX[,rate=HZ][,bits=16|24][,kbps=K][,quality=Q][,float]  (repeatable)\n"
             "                    one more file of each song's solve, named after its master with\n"
             "                    SUFFIX in place of the extension; SUFFIX's extension is its format:\n"
             "                    --deliver .mp3 --deliver -cd.wav,rate=44100,bits=16 gives NAME.mp3\n"
             "                    and NAME-cd.wav beside NAME.wav. --rate, --bits and the encoders'\n"
             "                    settings are master's. Every FLAC, MP3, Ogg, Opus and M4A file gets\n"
             "                    its track loudness tags and the album's, over the album's files of\n"
             "                    its kind\n"
             "Every song's tone is matched towards one balance: the mean of the songs' tonal\n"
             "balances, or the --reference's. Only the tone is matched unless --ref-den, --ref-pump,\n"
             "--ref-wid or --ref-phase on ask for more (with --reference). The report (a table, or\n"
             "--json) is also written to OUTDIR/album.json, with the loudness and tonal spread of\n"
             "the songs before and after. A song that fails is named with the reason; the others\n"
             "are still mastered. --report FILE.png draws the album page (a row per song: its\n"
             "loudness before and after, its tonal balance) and beside each master NAME-report.png,\n"
             "the picture master --report draws.\n" };
}

namespace
{
/** The file an album's --deliver `suffix` makes of the master at `master`: beside it, named after it
    with the suffix in place of its extension. */
juce::File deliveredFile (const juce::File& master, const juce::String& suffix)
{
    // Only the last extension is dropped and the suffix is appended as it stands, dot included: a
    // master "Song (2).wav" with "-cd.wav" gives "Song (2)-cd.wav" in the same folder.
    return master.getSiblingFile (master.getFileNameWithoutExtension() + suffix);
}

/** The options of the song whose master goes to `master`: each --deliver's suffix made the file
    it names for this song. */
MasterOptions songOptions (const MasterOptions& options, const juce::File& master)
{
    // Works on a copy because the workers share the album's options, and because the rest of
    // runAlbum still reads delivery.path as a bare suffix.
    auto own = options;
    // Here path changes its meaning from suffix to full path: for OUTDIR/One.wav, ".mp3" becomes
    // the full path of OUTDIR/One.mp3. Applying this twice to the same options would append a full
    // path to a name.
    for (auto& delivery : own.deliveries)
        delivery.path = deliveredFile (master, delivery.path).getFullPathName();
    return own;
}

/** Songs mastered two at once, each with its own processor and solver: on two cores five songs
    took 43 to 54 s against 52 to 58 s one after another, though each solve measures on a
    second thread. */
constexpr int albumThreads = 2;
} // namespace

// Problems that concern the whole album return early, before a song is decoded. From then on
// failures are collected in the songs and in flags, so the remaining songs and the report still go
// ahead, and the exit code is worked out at the end.
int runAlbum (const juce::StringArray& args)
{
    // This processor holds the parsed parameters and the loaded reference. The songs are mastered
    // by processors of their own, made in the second pass.
    ZIDevevoVodidavad setup;
    AlbumOptions album;
    juce::String error;
    if (! parseAlbumOptions (args, setup.parameters, album, error))
        return refuse (error);
    const auto& options = album.master;

    // Every file the album writes needs a name of its own, compared ignoring case as the masters'
    // are; told before any work.
    juce::StringArray inputPaths;
    for (const auto& path : album.songs)
        inputPaths.add (fileFromArgument (path).getFullPathName());
    // Takes the whole list at once, since a song's name depends on those before it. The result is
    // indexed like inputPaths and, further down, like songs.
    const auto names = masterFileNames (inputPaths, formatExtension (options.format));
    juce::StringArray writtenNames;
    for (const auto& name : names)
    {
        writtenNames.add (name);
        // The leading "/" only makes an absolute path for juce::File to work on; the file name
        // alone is kept. OUTDIR plays no part in this check.
        for (const auto& delivery : options.deliveries)
            writtenNames.add (deliveredFile (juce::File ("/" + name), delivery.path).getFileName());
    }
    // Compares each pair once, masters and deliveries together. With --format wav and --deliver
    // .wav, the song One puts "One.wav" in the list twice, and the album is refused before OUTDIR
    // is made.
    for (int i = 0; i < writtenNames.size(); ++i)
        for (int j = i + 1; j < writtenNames.size(); ++j)
            if (writtenNames[i].equalsIgnoreCase (writtenNames[j]))
                return refuse ("'" + writtenNames[j] + "' would be written twice in OUTDIR: give --deliver suffixes that differ "
                               "from each other and from the masters' names");

    const auto folder = fileFromArgument (album.outputFolder);
    if (! folder.isDirectory() && ! folder.createDirectory())
    {
        fail ("cannot create the output directory '" + folder.getFullPathName() + "'");
        return exitFailed;
    }
    // Tested now because album.json is written after the last song, when a failure would come at
    // the end of a long run.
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
    // An empty juce::File stands for no decoded folder and is handed to the jobs in that form.
    const auto decodedFolder = options.decodedFolder.isNotEmpty() ? fileFromArgument (options.decodedFolder) : juce::File();

    // A reference gives the tone (and, when asked, its loudness and other aspects) to every song.
    const auto referenceFile = fileFromArgument (options.reference);
    if (const auto why = loadReference (setup, options, 48000.0); why.isNotEmpty())
    {
        fail (why);
        return exitFailed;
    }
    // A copy that can change: without a reference its tone is replaced further down by the songs'
    // own mean. The loudness goals are resolved first, so that replacement has no effect on them.
    auto profile = setup.reference.profile();
    const auto goals = resolveLoudnessGoals (options, profile, setup.parameters);

    // Sized once and not resized afterwards, so the references that workers and the report hold
    // into it stay valid.
    std::vector<AlbumSong> songs ((size_t) album.songs.size());
    for (size_t i = 0; i < songs.size(); ++i)
    {
        songs[i].input = juce::File (inputPaths[(int) i]);
        songs[i].output = folder.getChildFile (names[(int) i]);
    }
    // Checks each output against each input, the song's own included, because mastering into the
    // songs' folder could overwrite a source that another worker has yet to read. A match fails
    // that one song and leaves the rest of the album to go on. When several inputs match, the last
    // message found is the one kept.
    for (auto& song : songs)
        for (const auto& other : songs)
        {
            if (isSameFile (song.output, other.input))
                song.failure = "its master would replace the song '" + other.input.getFullPathName() + "': give another OUTDIR or --format";
            for (const auto& delivery : options.deliveries)
                if (isSameFile (deliveredFile (song.output, delivery.path), other.input))
                    song.failure = "its --deliver " + delivery.path + " would replace the song '" + other.input.getFullPathName() + "'";
        }

    std::mutex printing;
    std::atomic<bool> pictureFailed { false };
    // Both workers call this, so the lock keeps their lines on stderr whole.
    auto tell = [&] (const AlbumSong& song, const juce::String& what)
    {
        const std::lock_guard<std::mutex> lock (printing);
        std::fprintf (stderr, "vozoduroz: %s: %s\n", song.input.getFileName().toRawUTF8(), what.toRawUTF8());
    };

    // Without a reference the album's own mean balance is the tonal target, measured on each
    // song as the solver sees it: after the front section, at the album's goals.
    const bool ownBalance = options.reference.isEmpty();
    // The steps run in order, and each is skipped once failure is set: decode, prepare and
    // analyse, check the deliveries against the song's own sample rate, then measure its balance.
    // Messages are not printed here but at the start of the second pass.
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
        if (song.failure.isEmpty())
            song.failure = whyDeliveriesRefused (options, song.audio.sampleRate);
        if (song.failure.isEmpty() && ownBalance)
            song.failure = measureFrontBalance (song.audio.audio, song.audio.sampleRate, options, goals, song.frontBalance);
    });

    // A song that failed so far is left out of the album's balance and its loudest song.
    std::vector<AlbumSongMeasure> measures;
    // With a reference, frontBalance is still empty here, but the song is passed on all the same
    // for its loudness, from which the loudest song is found.
    for (const auto& song : songs)
        if (song.failure.isEmpty())
            measures.push_back ({ song.frontBalance, song.inputAnalysis.lufs });
    const auto basis = albumBasis (measures);
    const juce::String profileName = ownBalance ? juce::String ("album") : referenceFile.getFileName();
    // Has to come before the second pass, which hands this profile to each song's processor, and
    // before the report, which prints its balance as the tonal target.
    if (ownBalance)
        profile = basis.ownTone;

    const auto& targetParameter = *setup.parameters.getParameter (parameterId::target);
    // With --keep-relative, by the rule in the usage text, a target of -14 with the loudest song
    // at -10 LUFS gives a song at -16 the target -14 + 0.5 x (-16 + 10) = -17 LUFS.
    for (auto& song : songs)
        song.targetLufs = albumSongTarget (targetParameter, album.keepRelative, goals.targetLufs, song.inputAnalysis.lufs, basis.loudestLufs);

    // Each tagged file's gating blocks, for the album's loudness tags: [0] the masters', [k] the
    // k-th --deliver's, song by song.
    const size_t kinds = 1 + options.deliveries.size();
    // Kind 0 is the master, so kind k reads deliveries[k - 1]. The same shift by one recurs
    // wherever a kind is turned into a delivery.
    auto kindFormat = [&] (size_t kind) { return kind == 0 ? options.delivery.format : options.deliveries[kind - 1].format; };
    // Allocated in full beforehand, so two workers can fill gates[kind][i] for different songs
    // without a lock.
    std::vector<std::vector<LoudnessMeter>> gates (kinds, std::vector<LoudnessMeter> (songs.size()));
    runInParallel ((int) songs.size(), albumThreads, [&] (int i)
    {
        auto& song = songs[(size_t) i];
        if (song.failure.isNotEmpty())
        {
            tell (song, song.failure);
            return;
        }

        // Made inside the worker, so no processor state passes from one song to another.
        ZIDevevoVodidavad processor;
        setAlbumSongGoals (processor, profile, profileName, options, song.targetLufs, goals.ceilingDb);

        MasterJob job;
        job.output = song.output;
        job.decodedFolder = decodedFolder;
        job.decodedPrefix = song.output.getFileNameWithoutExtension() + "-";
        job.onWarning = [&] (const juce::String& warning) { tell (song, warning); };
        song.outcome = makeMaster (processor, song.audio, songOptions (options, song.output), goals.ceilingDb, job);
        if (song.outcome.succeeded())
        {
            // Measured from the written audio while it is still held; only the figures outlive
            // this worker's turn.
            song.masterAnalysis = analyseSong (song.outcome.writtenAudio);
            if (carriesTags (kindFormat (0)))
                gates[0][(size_t) i] = gatingBlocksOf (song.outcome.writtenAudio);
            for (size_t k = 1; k < kinds; ++k)
            {
                auto& delivered = song.outcome.deliveries[k - 1].written.audio;
                if (carriesTags (kindFormat (k)))
                    gates[k][(size_t) i] = gatingBlocksOf (delivered);
                delivered.audio = {};   // its rate stays: the report names it
            }
            if (options.picture.isNotEmpty())
            {
                // A copy, since the workers share goals. The picture has to show this song's own
                // target, which --keep-relative may have moved.
                auto songGoals = goals;
                songGoals.targetLufs = (float) song.targetLufs;
                const MasterReport masterReport { options, song.input, song.output, referenceFile, song.audio.sampleRate, songGoals,
                                                  song.inputAnalysis, profile, song.outcome };
                // Needs both the input samples and the written ones, so it has to be drawn before
                // they are released below.
                song.picture = masterReport.picture (song.audio.audio, song.audio.sampleRate, song.outcome.writtenAudio, song.outcome.limiter);
                juce::String why;
                // A picture that cannot be saved still stays in song.picture and so still gets its
                // row on the album page; the flag only turns the exit code into a failure.
                if (! writeSongPicture (*song.picture, song.output.getSiblingFile (song.output.getFileNameWithoutExtension() + "-report.png"), why))
                {
                    tell (song, why);
                    pictureFailed = true;
                }
            }
        }
        // Every song's audio at once would hold a long album in memory twice over.
        song.audio = {};
        // The outcome's figures stay, as the tags, the report and the exit code read them later.
        song.outcome.writtenAudio = {};

        if (! song.outcome.succeeded())
            tell (song, song.outcome.failure);
        else if (! options.json)
            tell (song, "mastered as " + song.output.getFileName());
    });

    // ReplayGain's album gain: each kind of file's loudness as one programme (the MP3s' over the
    // album's MP3s, as decoded), each file's track gain from its own measurement.
    bool tagFailed = false;
    // Runs after the second pass because an album figure needs the gating blocks of each mastered
    // song. The tags are therefore added to files that are already written.
    for (size_t kind = 0; kind < kinds; ++kind)
    {
        if (! carriesTags (kindFormat (kind)))
            continue;
        std::vector<LoudnessMeter> masteredGates;
        std::vector<LoudnessFigures> masteredFigures;
        // Maps a place in the two lists above back to a song. If the second of three songs failed,
        // mastered is {0, 2} and m = 1 means songs[2]. The three lists must be filled together.
        std::vector<size_t> mastered;
        for (size_t i = 0; i < songs.size(); ++i)
            if (songs[i].mastered())
            {
                const auto& outcome = songs[i].outcome;
                masteredGates.push_back (gates[kind][i]);
                masteredFigures.push_back (kind == 0 ? LoudnessFigures { outcome.written.lufs, outcome.written.peaks.trueDb }
                                                     : LoudnessFigures { outcome.deliveries[kind - 1].written.lufs,
                                                                         outcome.deliveries[kind - 1].written.peaks.trueDb });
                mastered.push_back (i);
            }
        // This name hides the command's AlbumOptions until the end of the loop body; here it means
        // the loudness figures of one kind of file.
        const auto album = albumFigures (masteredGates, masteredFigures);
        for (size_t m = 0; m < mastered.size(); ++m)
        {
            const auto& song = songs[mastered[m]];
            const auto file = kind == 0 ? song.output : song.outcome.deliveries[kind - 1].file;
            // An untagged file is reported but stays in place, and its song still counts as
            // mastered. The run then ends with exitFailed.
            if (const auto why = tagDeliveredFile (file, song.input, masteredFigures[m], album); why.isNotEmpty())
            {
                tell (song, why);
                tagFailed = true;
            }
        }
    }

    // The report keeps references to album, folder and songs, so they must outlive it. Nothing in
    // songs may change from here on if the file and the printed report are to agree.
    const AlbumReport report { album, folder, goals, songs, ownBalance ? juce::String ("album") : referenceFile.getFullPathName(),
                               tonalBalanceOf (profile) };
    const auto json = juce::JSON::toString (report.toJson());
    bool writeFailed = false;
    // A failure here does not return, so the report is still printed and the album page still
    // drawn.
    if (const auto why = replaceFileWhole (folder.getChildFile ("album.json"), json + "\n"); why.isNotEmpty())
    {
        fail (why);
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
        // With no picture to show, the page is skipped without a message, as the songs that failed
        // have already been named.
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
        {
            // The limit is inclusive: with a ceiling of -1.0 dBTP a true peak of -1.0 passes and
            // -0.9 is over. Decoded codec peaks count only with --codec-safe; otherwise they are
            // just reported.
            anyOver = anyOver || song.outcome.written.peaks.trueDb > goals.ceilingDb
                      || (options.codecSafe && worstOvershoot (song.outcome.codecs, goals.ceilingDb) > 0.0);
            // A delivered file answers to the ceiling as master's do: PCM always, an encode with --codec-safe.
            for (const auto& d : song.outcome.deliveries)
                anyOver = anyOver || ((isPcm (d.delivery.format) || options.codecSafe) && d.written.peaks.trueDb > goals.ceilingDb);
        }
    }
    // Failure outranks overshoot: an album with one failed song and one master over the ceiling
    // returns exitFailed.
    if (anyFailed || pictureFailed || writeFailed || tagFailed)
        return exitFailed;
    return anyOver ? exitOverCeiling : exitDone;
}
