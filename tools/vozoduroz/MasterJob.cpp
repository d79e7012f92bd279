#include "MasterJob.h"

#include "InputChecks.h"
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

/** Records, solves, renders and writes one master to `pending`, reading it back into `written`.
    Returns why it failed, or an empty string. */
juce::String masterOnce (ZIDevevoVodidavad& processor, const DecodedAudio& song, const MasterOptions& options,
                         const MasterJob& job, const juce::File& pending, MasterOutcome& outcome, DecodedAudio& written)
{
    if (! OfflineMastering::record (processor, song.audio, song.sampleRate) && outcome.safety.tries == 0 && job.onWarning)
        job.onWarning ("the song is longer than 30 minutes; only the first 30 are analysed");

    if (! processor.capture.hasEnoughToSolve())
        return tooLittleSoundToSolve();

    outcome.result = OfflineMastering::solve (processor, job.onSolveProgress);
    if (job.onSolved)
        job.onSolved();

    if (! outcome.result.valid)
        return whyNoMaster (song);

    juce::String error;
    outcome.limiter = {};
    const auto master = OfflineMastering::render (processor, song.audio, [&] (int firstFrame, int numFrames) {
        outcome.limiter.addBlock (firstFrame, numFrames, song.sampleRate, processor.meters.limiterGrDb.load());
    });
    if (! writeAudioFile (pending, options.format, master, song.sampleRate, options.asFloat, error))
        return namingTheTarget (error, pending, job.output);

    // Measure what the file really holds, read back from disk by the reader its extension chooses.
    if (! decodeAudioFile (pending, AcceptedLayouts::monoOrStereo, written, error))
        return "the written file does not read back: " + namingTheTarget (error, pending, job.output);
    if (written.audio.getNumSamples() != master.getNumSamples())
        return "the written file reads back " + juce::String (written.audio.getNumSamples()) + " frames of "
               + juce::String (master.getNumSamples());
    return {};
}

/** Each codec's settings checked on a core of its own (the encoders are the slow part of a
    checked master), their outcomes in the order the codecs were given. Returns why one failed,
    or an empty string. */
juce::String checkThroughCodecs (const std::vector<Codec>& codecs, const DecodedAudio& written, std::vector<CodecOutcome>& outcomes)
{
    struct Check
    {
        std::vector<CodecOutcome> outcomes;
        juce::String error;
        bool checked = false;
    };
    std::vector<Check> checks (codecs.size());
    std::vector<std::future<void>> running;
    for (size_t i = 0; i < codecs.size(); ++i)
        running.push_back (std::async (std::launch::async, [&written, &check = checks[i], codec = codecs[i]]
        {
            check.checked = checkThroughCodec (codec, written.audio, written.sampleRate, check.outcomes, check.error);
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
    processor.setOutputMetering (false);   // no editor shows them; the written file is measured instead
    DecodedAudio written;
    juce::String error;

    // The file as written goes through each codec; with --codec-safe the limiter is lowered (see
    // CodecSafety::lower) and the song mastered again, until every decoded peak holds or the
    // tries run out.
    for (;;)
    {
        outcome.failure = masterOnce (processor, song, options, job, pending.getFile(), outcome, written);
        if (! outcome.succeeded())
            return outcome;

        outcome.failure = checkThroughCodecs (options.codecs, written, outcome.codecs);
        if (! outcome.succeeded())
            return outcome;

        const double overshootDb = worstOvershoot (outcome.codecs, ceilingDb);
        if (! options.codecSafe || ! outcome.safety.wantsAnotherTry (overshootDb))
            break;
        outcome.safety.lower (overshootDb);
        processor.setLimiterMargin (outcome.safety.limiterLoweredDb);
    }

    if (job.decodedFolder != juce::File())
        for (const auto& codec : outcome.codecs)
            if (! writeWavFile (job.decodedFolder.getChildFile (job.decodedPrefix + codec.fileTag + ".wav"), codec.decoded,
                                written.sampleRate, true, error))
            {
                outcome.failure = error;
                return outcome;
            }

    if (! pending.overwriteTargetFileWithTemporary())
    {
        outcome.failure = "cannot move the master into place at '" + job.output.getFullPathName() + "' (" + juce::String (std::strerror (errno)) + ")";
        return outcome;
    }

    // The true peak on a second core while the loudness is measured.
    auto peaks = std::async (std::launch::async, [&written] { return measurePeaks (written); });
    outcome.written.lufs = integratedLoudness (written);
    outcome.written.peaks = peaks.get();
    outcome.writtenAudio = std::move (written);
    outcome.densityApplies = processor.densityFollowsTheGoal();
    return outcome;
}

void setPlainValue (ZIDevevoVodidavad& processor, const juce::String& id, float value)
{
    auto* parameter = processor.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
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
