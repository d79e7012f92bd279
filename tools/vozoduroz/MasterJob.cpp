#include "MasterJob.h"

#include "InputChecks.h"
#include "LoudnessTags.h"
#include "OutputFile.h"
#include "Printing.h"
#include "SafeFile.h"

#include "plugin/OfflineMastering.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <iterator>

namespace
{
/** The two channels master works on: a mono file plays on both sides. */
void makeStereo (DecodedAudio& decoded)
{
    if (decoded.audio.getNumChannels() == 1)
    {
        decoded.audio.setSize (2, decoded.audio.getNumSamples(), true);
        decoded.audio.copyFrom (1, 0, decoded.audio, 0, 0, decoded.audio.getNumSamples());
    }
}

/** Why the solve found no master of `song`: too quiet is told only when it is. */
juce::String whyNoMaster (const DecodedAudio& song)
{
    const double lufs = integratedLoudness (song);
    if (! isMeasured (lufs))
        return "no master could be made of this song: it is too quiet to measure (below the -70 LUFS gate)";
    return "no master could be made of this song (" + fixed (lufs, 1) + " LUFS): the solve found no setting that meets the goals";
}

/** Records, solves and renders the song once into `master`, the solve's result and the limiter's
    trace into `outcome`. `memo` keeps what a try with only the limiter lower need not do again.
    Returns why it failed, or an empty string. */
juce::String solveAndRender (ZIDevevoVodidavad& processor, const DecodedAudio& song, const MasterJob& job,
                             MasterOutcome& outcome, juce::AudioBuffer<float>& master, SolveMemo& memo)
{
    juce::String why;
    const auto recorded = OfflineMastering::record (processor, song.audio, song.sampleRate, why);
    if (recorded == OfflineMastering::Recorded::failed)
        return why;
    if (recorded == OfflineMastering::Recorded::cutAt30Minutes && outcome.safety.tries == 0 && job.onWarning)
        job.onWarning ("the song is longer than 30 minutes; only the first 30 are analysed");

    if (! processor.capture.hasEnoughToSolve())
        return tooLittleSoundToSolve();

    outcome.result = OfflineMastering::solve (processor, job.onSolveProgress, &memo);
    if (job.onSolved)
        job.onSolved();

    if (! outcome.result.valid)
        return whyNoMaster (song);

    outcome.limiter = {};
    master = OfflineMastering::render (processor, song.audio, [&] (int firstFrame, int numFrames) {
        outcome.limiter.addBlock (firstFrame, numFrames, song.sampleRate, processor.meters.limiterGrDb.load());
    });
    return {};
}

/** Records, solves, renders and writes one master to `pending` and each --deliver file to its
    own in `pendingDeliveries`, reading them back into `written` and `outcome.deliveries`.
    Returns why it failed, or an empty string. */
juce::String masterOnce (ZIDevevoVodidavad& processor, const DecodedAudio& song, const MasterOptions& options,
                         const MasterJob& job, const juce::File& pending, const std::vector<juce::File>& pendingDeliveries,
                         MasterOutcome& outcome, DecodedAudio& written, SolveMemo& memo)
{
    juce::AudioBuffer<float> master;
    juce::String error = solveAndRender (processor, song, job, outcome, master, memo);
    if (error.isNotEmpty())
        return error;
    // Each file from the one render, on a core of its own (the encoders are the slow part).
    std::vector<DeliveredFile> files (1 + options.deliveries.size());
    std::vector<juce::String> errors (files.size());
    std::vector<std::future<bool>> writing;
    for (size_t i = 0; i < files.size(); ++i)
    {
        const auto& delivery = i == 0 ? options.delivery : options.deliveries[i - 1];
        const auto& file = i == 0 ? pending : pendingDeliveries[i - 1];
        writing.push_back (std::async (std::launch::async, [&, i, file] {
            return writeDelivery (delivery, options.encoders, file, master, song.sampleRate, files[i], errors[i]);
        }));
    }
    // A failure names the file asked for, not the hidden one it was written to.
    for (size_t i = 0; i < files.size(); ++i)
        if (! writing[i].get() && error.isEmpty())
            error = i == 0 ? namingTheTarget (errors[i], pending, job.output)
                           : "'" + options.deliveries[i - 1].path + "': "
                                 + namingTheTarget (errors[i], pendingDeliveries[i - 1], fileFromArgument (options.deliveries[i - 1].path));
    if (error.isNotEmpty())
        return error;

    written = std::move (files[0].audio);
    outcome.encoderDelaySamples = files[0].encoderDelaySamples;
    outcome.kbitUsed = files[0].kbitUsed;
    outcome.written.lufs = files[0].lufs;
    outcome.written.peaks = files[0].peaks;
    outcome.deliveries.clear();
    for (size_t i = 1; i < files.size(); ++i)
        outcome.deliveries.push_back ({ options.deliveries[i - 1], fileFromArgument (options.deliveries[i - 1].path), std::move (files[i]) });
    return {};
}

/** dB the highest true peak of a file the master's own search holds to the ceiling lies over
    it: a converted PCM file, and an encoded OUT with --codec-safe. Negative when every one holds.
    An encoded --deliver file pays for its own margin afterwards. */
double worstDeliveryOvershoot (const MasterOptions& options, const MasterOutcome& outcome, double songRate, double ceilingDb)
{
    double worst = unmeasuredLevel;
    if (isPcm (options.delivery.format) ? options.delivery.converts (songRate) : options.codecSafe)
        worst = outcome.written.peaks.trueDb - ceilingDb;
    for (const auto& d : outcome.deliveries)
        if (isPcm (d.delivery.format) && d.delivery.converts (songRate))
            worst = std::max (worst, d.written.peaks.trueDb - ceilingDb);
    return worst;
}

/** Each codec's settings checked on a core of its own (the encoders are the slow part of a
    checked master), their outcomes in the order the codecs were given. Returns why one failed,
    or an empty string. */
juce::String checkThroughCodecs (const std::vector<Codec>& codecs, const DecodedAudio& written, std::vector<CodecOutcome>& outcomes)
{
    // A codec-safe try after the first finds each setting's delay in the last try's outcomes;
    // their decoded audio is let go before the new is decoded.
    std::vector<CodecOutcome> earlier;
    for (const auto& outcome : outcomes)
    {
        earlier.emplace_back();
        earlier.back().fileTag = outcome.fileTag;
        earlier.back().encoderDelaySamples = outcome.encoderDelaySamples;
    }
    outcomes.clear();
    struct Check
    {
        std::vector<CodecOutcome> outcomes;
        juce::String error;
        bool checked = false;
    };
    std::vector<Check> checks (codecs.size());
    std::vector<std::future<void>> running;
    for (size_t i = 0; i < codecs.size(); ++i)
        running.push_back (std::async (std::launch::async, [&written, &earlier, &check = checks[i], codec = codecs[i]]
        {
            check.checked = checkThroughCodec (codec, written.audio, written.sampleRate, check.outcomes, check.error, earlier);
        }));
    for (auto& check : running)
        check.get();

    outcomes.clear();
    for (auto& check : checks)
    {
        if (! check.checked)
            return check.error;
        std::move (check.outcomes.begin(), check.outcomes.end(), std::back_inserter (outcomes));
    }
    return {};
}
/** A decoded encode for the developer, written as the masters are (hidden temporary, checked
    writes, rename): a full disk leaves no half file that looks whole. */
juce::String writeDecodedFile (const juce::File& file, const CodecOutcome& codec)
{
    removeStaleTemporaries (file);
    juce::TemporaryFile pending (file, juce::TemporaryFile::useHiddenFile);
    juce::String error;
    if (! writeAudioFile (pending.getFile(), OutputFormat::wav, codec.decoded, codec.sampleRate, true, error))
        return namingTheTarget (error, pending.getFile(), file);
    if (! pending.overwriteTargetFileWithTemporary())
        return "cannot move '" + file.getFullPathName() + "' into place (" + juce::String (std::strerror (errno)) + ")";
    return {};
}

} // namespace

juce::String tooLittleSoundToSolve()
{
    return "the song holds less than " + juce::String ((int) CaptureStore::minimumSolveSeconds) + " seconds of sound";
}

double worstOvershoot (const std::vector<CodecOutcome>& outcomes, double ceilingDb)
{
    double worst = unmeasuredLevel;
    for (const auto& outcome : outcomes)
        worst = std::max (worst, outcome.truePeakDb - ceilingDb);
    return worst;
}

namespace
{
juce::String whySongCannotBeMastered (const DecodedAudio& song, const std::vector<Codec>& codecs)
{
    const int n = song.audio.getNumSamples();
    if (n < (int) (CaptureStore::minimumSolveSeconds * song.sampleRate))
        return "the song is shorter than " + juce::String ((int) CaptureStore::minimumSolveSeconds) + " seconds";
    // Nothing of it would be recorded.
    if (song.audio.getMagnitude (0, n) <= ZIDevevoVodidavad::recordSilenceThreshold)
        return "the song is silent";
    if (const auto why = whySamplesAreUnmeasurable (song); why.isNotEmpty())
        return "the song " + why;
    for (auto codec : codecs)
        if (const auto why = whyCodecRefusesRate (codec, song.sampleRate); why.isNotEmpty())
            return why;
    return {};
}
} // namespace

juce::String prepareSong (DecodedAudio& song, const std::vector<Codec>& codecs, SongAnalysis& inputAnalysis)
{
    if (const auto why = whySongCannotBeMastered (song, codecs); why.isNotEmpty())
        return why;

    // The input as the file holds it, measured as `analyse` measures it, before it is made stereo.
    inputAnalysis = analyseDecodedAudio (song).song;
    makeStereo (song);
    return {};
}

juce::String prepareSong (DecodedAudio& song, const std::vector<Codec>& codecs, std::future<SongAnalysis>& inputAnalysis)
{
    if (const auto why = whySongCannotBeMastered (song, codecs); why.isNotEmpty())
        return why;

    // Making a mono song stereo reallocates it: that measurement reads a copy of its own.
    if (song.audio.getNumChannels() == 1)
        inputAnalysis = std::async (std::launch::async, [input = song] { return analyseDecodedAudio (input).song; });
    else
        inputAnalysis = std::async (std::launch::async, [&song] { return analyseDecodedAudio (song).song; });
    makeStereo (song);
    return {};
}

MasterOutcome makeMaster (ZIDevevoVodidavad& processor, const DecodedAudio& song, const MasterOptions& options,
                          double ceilingDb, const MasterJob& job)
{
    MasterOutcome outcome;
    removeStaleTemporaries (job.output);
    juce::TemporaryFile pending (job.output, juce::TemporaryFile::useHiddenFile);
    std::vector<std::unique_ptr<juce::TemporaryFile>> pendingDeliveries;
    std::vector<juce::File> pendingFiles;
    for (const auto& delivery : options.deliveries)
    {
        pendingDeliveries.push_back (std::make_unique<juce::TemporaryFile> (fileFromArgument (delivery.path), juce::TemporaryFile::useHiddenFile));
        pendingFiles.push_back (pendingDeliveries.back()->getFile());
    }
    processor.setOutputMetering (false);   // no editor shows them; the written file is measured instead
    DecodedAudio written;
    juce::String error;
    // A try after the first masters the same recording with the same goals, only the limiter lower.
    SolveMemo memo;

    // The file as written goes through each codec; with --codec-safe the limiter is lowered and
    // the song mastered again until every decoded peak holds just under the ceiling (see
    // CodecSafety), or the tries or the margin run out.
    for (;;)
    {
        outcome.failure = masterOnce (processor, song, options, job, pending.getFile(), pendingFiles, outcome, written, memo);
        if (! outcome.succeeded())
            return outcome;

        outcome.failure = checkThroughCodecs (options.codecs, written, outcome.codecs);
        if (! outcome.succeeded())
            return outcome;

        const double overshootDb = std::max (options.codecSafe ? worstOvershoot (outcome.codecs, ceilingDb) : unmeasuredLevel,
                                             worstDeliveryOvershoot (options, outcome, song.sampleRate, ceilingDb));
        if (! outcome.safety.nextTry (overshootDb))
            break;
        processor.setLimiterMargin (outcome.safety.limiterLoweredDb);
    }

    // An encoded --deliver file over the ceiling pays for itself: it alone is mastered again with
    // a lower limiter, from where the master's own search ended, so the PCM files keep their loudness.
    if (options.codecSafe)
    {
        MasterJob quiet;   // no second progress bar, no warning told twice
        for (size_t i = 0; i < outcome.deliveries.size(); ++i)
        {
            auto& d = outcome.deliveries[i];
            if (isPcm (d.delivery.format))
                continue;
            while (d.safety.nextTry (d.written.peaks.trueDb - ceilingDb))
            {
                processor.setLimiterMargin (outcome.safety.limiterLoweredDb + d.safety.limiterLoweredDb);
                MasterOutcome scratch;
                scratch.safety.tries = 1;
                juce::AudioBuffer<float> master;
                outcome.failure = solveAndRender (processor, song, quiet, scratch, master, memo);
                if (outcome.succeeded()
                    && ! writeDelivery (d.delivery, options.encoders, pendingFiles[i], master, song.sampleRate, d.written, error))
                    outcome.failure = "'" + d.delivery.path + "': " + error;
                if (! outcome.succeeded())
                    return outcome;
            }
        }
        processor.setLimiterMargin (outcome.safety.limiterLoweredDb);
    }

    if (job.decodedFolder != juce::File())
        for (const auto& codec : outcome.codecs)
            if (const auto why = writeDecodedFile (job.decodedFolder.getChildFile (job.decodedPrefix + codec.fileTag + ".wav"), codec);
                why.isNotEmpty())
            {
                outcome.failure = why;
                return outcome;
            }

    if (! pending.overwriteTargetFileWithTemporary())
    {
        outcome.failure = "cannot move the master into place at '" + job.output.getFullPathName() + "' (" + juce::String (std::strerror (errno)) + ")";
        return outcome;
    }
    for (size_t i = 0; i < pendingDeliveries.size(); ++i)
        if (! pendingDeliveries[i]->overwriteTargetFileWithTemporary())
        {
            outcome.failure = "cannot move '" + options.deliveries[i].path + "' into place";
            return outcome;
        }
    // A crash after the renames keeps them only once the folders are on disk too.
    syncFolder (job.output.getParentDirectory());
    for (const auto& delivery : options.deliveries)
        if (const auto folder = fileFromArgument (delivery.path).getParentDirectory(); folder != job.output.getParentDirectory())
            syncFolder (folder);
    outcome.writtenAudio = std::move (written);
    outcome.densityApplies = processor.densityFollowsTheGoal();
    return outcome;
}

void setPlainValue (ZIDevevoVodidavad& processor, const juce::String& id, float value)
{
    auto* parameter = processor.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

LoudnessGoals applyMasterGoals (ZIDevevoVodidavad& processor, const MasterOptions& options)
{
    if (options.reference.isNotEmpty() && ! options.gives (parameterId::refOn))
        setPlainValue (processor, parameterId::refOn, 1.0f);
    for (const auto& [id, value] : options.goals)
        setPlainValue (processor, id, value);
    const auto goals = resolveLoudnessGoals (options, processor.reference.profile(), processor.parameters);
    setPlainValue (processor, parameterId::target, goals.targetLufs);
    setPlainValue (processor, parameterId::ceiling, goals.ceilingDb);
    return goals;
}

juce::String whyExtraOutputsRefused (const MasterOptions& options)
{
    if (options.picture.isNotEmpty())
        if (const auto why = whyNotWritable (fileFromArgument (options.picture)); why.isNotEmpty())
            return "--report: " + why;
    if (options.decodedFolder.isNotEmpty() && ! fileFromArgument (options.decodedFolder).isDirectory())
        return "--write-decoded: there is no directory '" + fileFromArgument (options.decodedFolder).getFullPathName() + "'";
    return {};
}

juce::String loadReference (ZIDevevoVodidavad& processor, const MasterOptions& options, double rate)
{
    if (options.reference.isEmpty())
        return {};

    const auto file = fileFromArgument (options.reference);
    // The loader takes any finite samples; ones far beyond full scale are a broken file, not a
    // sound to match.
    DecodedAudio decoded;
    juce::String error;
    if (decodeAudioFile (file, AcceptedLayouts::monoOrStereo, decoded, error))
        if (const auto why = whySamplesAreUnmeasurable (decoded); why.isNotEmpty())
            return "cannot use '" + file.getFullPathName() + "' as a reference: it " + why;
    decoded = {};
    processor.setRateAndBufferSizeDetails (rate, OfflineMastering::blockSize);
    processor.prepareToPlay (rate, OfflineMastering::blockSize);
    if (! processor.loadReferenceAndWait (file))
        return "cannot use '" + file.getFullPathName() + "' as a reference (missing, unreadable, more than two channels or shorter than 5 s)";
    if (options.switchesOn (parameterId::refLoud) && ! processor.reference.profile().valid)
        return "--ref-loud on: the reference '" + file.getFullPathName() + "' is too quiet to take its loudness";
    return {};
}

juce::String tagWrittenFiles (const MasterOptions& options, const MasterOutcome& outcome, const juce::File& output,
                              const juce::File& input)
{
    std::vector<std::pair<juce::File, LoudnessFigures>> toTag;
    if (carriesTags (options.delivery.format))
        toTag.push_back ({ output, { outcome.written.lufs, outcome.written.peaks.trueDb } });
    for (const auto& d : outcome.deliveries)
        if (carriesTags (d.delivery.format))
            toTag.push_back ({ d.file, { d.written.lufs, d.written.peaks.trueDb } });
    for (const auto& [file, figures] : toTag)
        if (const auto why = tagDeliveredFile (file, input, figures); why.isNotEmpty())
            return why;
    return {};
}
