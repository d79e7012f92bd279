#include "MasterJob.h"

#include "OutputFile.h"

#include "plugin/OfflineMastering.h"

#include <algorithm>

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

/** Records, solves, renders and writes one master to `pending`, reading it back into `written`.
    Returns why it failed, or an empty string. */
juce::String masterOnce (ZIDevevoVodidavad& processor, const DecodedAudio& song, const MasterOptions& options,
                         const MasterJob& job, const juce::File& pending, MasterOutcome& outcome, DecodedAudio& written)
{
    if (! OfflineMastering::record (processor, song.audio, song.sampleRate) && outcome.safety.tries == 0 && job.onWarning)
        job.onWarning ("the song is longer than 30 minutes; only the first 30 are analysed");

    if (! processor.capture.hasEnoughToSolve())
        return "the song holds less than 3 seconds of sound";

    outcome.result = OfflineMastering::solve (processor, job.onSolveProgress);
    if (job.onSolved)
        job.onSolved();

    if (! outcome.result.valid)
        return "no master could be made of this song (too quiet?)";

    juce::String error;
    outcome.limiter = {};
    const auto master = OfflineMastering::render (processor, song.audio, [&] (int firstFrame, int numFrames) {
        outcome.limiter.addBlock (firstFrame, numFrames, song.sampleRate, processor.meters.limiterGrDb.load());
    });
    if (! writeAudioFile (pending, options.format, master, song.sampleRate, options.asFloat, error))
        return error;

    // Measure what the file really holds, read back from disk by the reader its extension chooses.
    if (! decodeAudioFile (pending, AcceptedLayouts::monoOrStereo, written, error))
        return "the written file does not read back: " + error;
    if (written.audio.getNumSamples() != master.getNumSamples())
        return "the written file reads back " + juce::String (written.audio.getNumSamples()) + " frames of "
               + juce::String (master.getNumSamples());
    return {};
}
} // namespace

double worstOvershoot (const std::vector<CodecOutcome>& outcomes, double ceilingDb)
{
    double worst = unmeasuredLevel;
    for (const auto& outcome : outcomes)
        worst = std::max (worst, outcome.truePeakDb - ceilingDb);
    return worst;
}

juce::String prepareSong (DecodedAudio& song, const std::vector<Codec>& codecs, SongAnalysis& inputAnalysis)
{
    const int n = song.audio.getNumSamples();
    if (n < (int) (3.0 * song.sampleRate))
        return "the song is shorter than 3 seconds";
    if (song.audio.getMagnitude (0, n) <= 3e-5f)
        return "the song is silent";

    // The input as the file holds it, measured as `analyse` measures it, before it is made stereo.
    inputAnalysis = analyseDecodedAudio (song).song;
    makeStereo (song);
    for (auto codec : codecs)
        if (const auto why = whyCodecRefusesRate (codec, song.sampleRate); why.isNotEmpty())
            return why;
    return {};
}

MasterOutcome makeMaster (ZIDevevoVodidavad& processor, const DecodedAudio& song, const MasterOptions& options,
                          double ceilingDb, const MasterJob& job)
{
    MasterOutcome outcome;
    juce::TemporaryFile pending (job.output, juce::TemporaryFile::useHiddenFile);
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

        outcome.codecs.clear();
        for (auto codec : options.codecs)
            if (! checkThroughCodec (codec, written.audio, written.sampleRate, outcome.codecs, error))
            {
                outcome.failure = error;
                return outcome;
            }

        const double overshootDb = worstOvershoot (outcome.codecs, ceilingDb);
        if (! options.codecSafe || overshootDb <= 0.0 || outcome.safety.tries == CodecSafety::maxTries)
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
        outcome.failure = "cannot move the master into place at '" + job.output.getFullPathName() + "'";
        return outcome;
    }

    outcome.written = { integratedLoudness (written), measurePeaks (written) };
    outcome.writtenAudio = std::move (written);
    outcome.densityApplies = processor.densityFollowsTheGoal();
    return outcome;
}
