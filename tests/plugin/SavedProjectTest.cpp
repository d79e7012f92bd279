// Projects saved by an earlier release, kept as blobs in tests/data with the audio they were
// mastered from: reopened in this build, each must play its master at the loudness it was saved
// with, under its ceiling.
#include "plugin/PluginProcessor.h"

#include "support/SongExcerpt.h"
#include "support/TestPlayHead.h"
#include "support/TestSongs.h"
#include "support/TruePeakReference.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

struct OutputLevels
{
    double integratedLufs = -200.0;
    double truePeakDb = -200.0;
};

/** Integrated loudness and true peak by libebur128 (BS.1770). */
OutputLevels measureByLibebur128 (const juce::AudioBuffer<float>& audio)
{
    ebur128_state* st = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved (2 * (size_t) audio.getNumSamples());
    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        interleaved[2 * (size_t) i] = audio.getSample (0, i);
        interleaved[2 * (size_t) i + 1] = audio.getSample (1, i);
    }
    ebur128_add_frames_float (st, interleaved.data(), (size_t) audio.getNumSamples());

    OutputLevels levels;
    ebur128_loudness_global (st, &levels.integratedLufs);
    double peak = 0.0;
    for (unsigned int ch = 0; ch < 2; ++ch)
    {
        double channelPeak = 0.0;
        ebur128_true_peak (st, ch, &channelPeak);
        peak = std::max (peak, channelPeak);
    }
    levels.truePeakDb = 20.0 * std::log10 (std::max (peak, 1e-30));
    ebur128_destroy (&st);
    return levels;
}

/** Plays `song` through the processor in host-sized blocks, lined up with the song. */
juce::AudioBuffer<float> play (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& song)
{
    return playThrough (processor, song, rate, blockSize);
}

/** A saved project and the audio it was mastered from. */
struct SavedProjectCase
{
    const char* blob;
    const char* song;       // an asc-music file, excerpted as when the project was saved; null: makeTestMix
    double startSeconds;
    double seconds;
    /** libebur128 over-reads the generated mix's synthetic hats by about 0.1 dB, so its true peak
        is held by the reconstruction alone (within 0.1 dB of the ceiling). */
    bool libebur128ReadsTruePeak;
};

const SavedProjectCase savedProjects[] = {
    { "old-frontiers-14.state", "frontiers.mp3", 30.0, 20.0, true },         // default goals
    { "old-machine-wars-9.state", "machine_wars.mp3", 30.0, 20.0, true },    // -9 LUFS, TAPE, glue
    { "old-default.state", nullptr, 0.0, 20.0, false },
    { "old-hot.state", nullptr, 0.0, 20.0, false },
};

void PrintTo (const SavedProjectCase& c, std::ostream* os) { *os << c.blob; }

/** The audio the project was mastered from, or an empty buffer after a failed assertion. */
juce::AudioBuffer<float> sourceOf (const SavedProjectCase& c)
{
    if (c.song == nullptr)
        return makeTestMix (rate, c.seconds, TestMix::dynamic);

    const auto file = song_excerpt::songFile (c.song);
    if (! file.existsAsFile())
    {
        ADD_FAILURE() << file.getFullPathName() << " is missing: run scripts/install-deps.sh (it installs asc-music)";
        return {};
    }
    auto excerpt = makeSongExcerpt (file, c.startSeconds, c.seconds, (int) rate);
    EXPECT_EQ (excerpt.getNumSamples(), (int) std::lround (c.seconds * rate)) << "cannot decode " << file.getFullPathName();
    return excerpt;
}

class SavedProject : public ::testing::TestWithParam<SavedProjectCase> {};

TEST_P (SavedProject, PlaysAtItsSavedLoudnessUnderItsCeiling)
{
    const auto& c = GetParam();
    juce::MemoryBlock blob;
    ASSERT_TRUE (juce::File (ZEM_TEST_DATA_DIR).getChildFile (c.blob).loadFileAsData (blob)) << c.blob;

    // The saved figures, read from the document itself rather than through the restore under test.
    const auto document = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    ASSERT_NE (document, nullptr);
    EXPECT_FALSE (document->hasAttribute ("version")) << "saved before the format had a number: it reads as format 1";
    const auto* saved = document->getChildByName ("RESULT");
    ASSERT_NE (saved, nullptr);
    const double savedLufs = saved->getDoubleAttribute ("outLufs", 0.0);
    const double savedCeilingDb = saved->getDoubleAttribute ("uC", 0.0);
    ASSERT_LT (savedLufs, 0.0);
    ASSERT_LT (savedCeilingDb, 0.0);

    const auto source = sourceOf (c);
    ASSERT_FALSE (HasFailure());
    // The saved input loudness tells whether this is still the audio the project was mastered
    // from (a decoder or resampler change would make every figure below meaningless).
    ASSERT_NEAR (measureByLibebur128 (source).integratedLufs, saved->getDoubleAttribute ("inLufs", 0.0), 0.01)
        << "not the audio " << c.blob << " was saved from";

    ZIDevevoVodidavad processor;
    processor.setRateAndBufferSizeDetails (rate, blockSize);
    processor.prepareToPlay (rate, blockSize);
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
    ASSERT_EQ (processor.mode.load(), Mastered);

    const auto played = play (processor, source);
    const auto levels = measureByLibebur128 (played);
    const double reconstructedPeakDb = 20.0 * std::log10 (std::max (1e-30, referenceTruePeak (
        played.getReadPointer (0), played.getReadPointer (1), (size_t) played.getNumSamples())));
    EXPECT_TRUE (processor.worker.hasLiveResult());
    EXPECT_FALSE (processor.worker.isSolveRequested()) << "a restored master plays without solving again";

    RecordProperty ("savedLufs", juce::String (savedLufs, 3).toStdString());
    RecordProperty ("measuredLufs", juce::String (levels.integratedLufs, 3).toStdString());
    RecordProperty ("truePeakDb", juce::String (levels.truePeakDb, 3).toStdString());
    std::printf ("%s: saved %.3f LUFS, plays at %.3f LUFS (%+.3f LU), true peak %.3f (libebur128) / %.3f "
                 "(reconstruction) dBTP, ceiling %.1f\n", c.blob, savedLufs, levels.integratedLufs,
                 levels.integratedLufs - savedLufs, levels.truePeakDb, reconstructedPeakDb, savedCeilingDb);

    EXPECT_NEAR (levels.integratedLufs, savedLufs, 0.1);
    if (c.libebur128ReadsTruePeak)
        EXPECT_LE (levels.truePeakDb, savedCeilingDb) << "the true peak must stay under the saved ceiling";
    EXPECT_LE (reconstructedPeakDb, savedCeilingDb + 0.1) << "the true peak must stay under the saved ceiling";
}

INSTANTIATE_TEST_SUITE_P (SavedProjects, SavedProject, ::testing::ValuesIn (savedProjects),
                          [] (const auto& info) {
                              return juce::String (info.param.blob).upToFirstOccurrenceOf (".", false, false)
                                  .replaceCharacter ('-', '_').toStdString();
                          });
} // namespace

namespace
{
/** Waits on the test thread until `done` or about `seconds`; true when done. */
template <typename Condition>
bool waitFor (Condition done, double seconds)
{
    for (int i = 0; i < (int) (seconds * 100.0) && ! done(); ++i)
        juce::Thread::sleep (10);
    return done();
}

/** Plays a block of silence, which hands a pending result over to the engine. */
void handOver (ZIDevevoVodidavad& processor)
{
    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
}

double integratedOf (const juce::AudioBuffer<float>& audio)
{
    return measureByLibebur128 (audio).integratedLufs;
}
} // namespace

// A project reopened has no recording: a new target can only be predicted. The editor must
// never show a figure the output does not reach: it is either measured, or marked predicted
// (asking for a new recording) until REC / ANALYSE and MASTER measure it again.
TEST (SavedProjectRetarget, ShowsTheLoudnessPlayedOrSaysItIsPredicted)
{
    const auto& c = savedProjects[0];   // mastered at -14 LUFS
    juce::MemoryBlock blob;
    ASSERT_TRUE (juce::File (ZEM_TEST_DATA_DIR).getChildFile (c.blob).loadFileAsData (blob)) << c.blob;
    const auto source = sourceOf (c);
    ASSERT_FALSE (HasFailure());

    ZIDevevoVodidavad processor;
    processor.setRateAndBufferSizeDetails (rate, blockSize);
    processor.prepareToPlay (rate, blockSize);
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
    ASSERT_EQ (processor.mode.load(), Mastered);
    EXPECT_FALSE (processor.meters.resultPredicted.load()) << "the saved figures were measured";
    handOver (processor);

    auto& target = *processor.parameters.getParameter (parameterId::target);
    target.setValueNotifyingHost (target.convertTo0to1 (-10.0f));
    ASSERT_TRUE (waitFor ([&] { return ! processor.worker.isSolveRequested()
                                       && std::abs (processor.meters.resultOutLufs.load() + 10.0f) < 0.5f; }, 10.0));
    handOver (processor);

    const double shown = processor.meters.resultOutLufs.load();
    const bool predicted = processor.meters.resultPredicted.load();
    const double played = integratedOf (play (processor, source));
    std::printf ("re-target without a recording: shows %.3f LUFS (%s), plays %.3f LUFS\n", shown,
                 predicted ? "predicted" : "measured", played);
    EXPECT_TRUE (predicted || std::abs (played - shown) <= 0.03)
        << "shows " << shown << " LUFS as measured, plays " << played;
    EXPECT_TRUE (predicted) << "no recording: the figure cannot have been measured";

    // Saved and reopened, the figure is still a prediction.
    juce::MemoryBlock resaved;
    processor.getStateInformation (resaved);
    ZIDevevoVodidavad reopened;
    reopened.setStateInformation (resaved.getData(), (int) resaved.getSize());
    EXPECT_TRUE (reopened.meters.resultPredicted.load());

    // REC / ANALYSE and MASTER measure it: the figure shown is the loudness played.
    processor.pressRecord();
    play (processor, source);
    ASSERT_TRUE (processor.pressMaster());
    ASSERT_TRUE (waitFor ([&] { return processor.mode.load() == Mastered && ! processor.worker.isSolveRequested(); }, 120.0));
    handOver (processor);
    EXPECT_FALSE (processor.meters.resultPredicted.load());
    const double measuredShown = processor.meters.resultOutLufs.load();
    const double measuredPlayed = integratedOf (play (processor, source));
    std::printf ("after a new recording: shows %.3f LUFS, plays %.3f LUFS\n", measuredShown, measuredPlayed);
    EXPECT_NEAR (measuredShown, -10.0, 0.03);
    EXPECT_NEAR (measuredPlayed, measuredShown, 0.03);
}

namespace
{
/** A re-target of a reopened master, and whether the figure shown may be a prediction. */
struct RetargetCase
{
    const char* name;
    float target;
    bool toneChanged;   // another control changes too: the response no longer holds
};

const RetargetCase retargets[] = {
    { "louder", -10.0f, false },
    { "quieter", -18.0f, false },
    { "loudest", -6.0f, false },
    { "louder with another tone", -10.0f, true },
};

/** Sets `id` to `value` (in its own units) as the host would. */
void setParameter (ZIDevevoVodidavad& processor, const char* id, float value)
{
    auto& parameter = *processor.parameters.getParameter (id);
    parameter.setValueNotifyingHost (parameter.convertTo0to1 (value));
}
} // namespace

// A master made by this release keeps how its loudness answers the output gain. Reopened without
// the recording, a new target then plays at the figure shown, under the ceiling; when more than
// the target changes, the figure is a prediction and says so.
TEST (SavedProjectRetarget, ANewTargetPlaysAtTheFigureShown)
{
    const auto& c = savedProjects[0];   // a real song, 20 s
    const auto source = sourceOf (c);
    ASSERT_FALSE (HasFailure());

    juce::MemoryBlock blob;
    {
        ZIDevevoVodidavad mastering;
        mastering.setRateAndBufferSizeDetails (rate, blockSize);
        mastering.prepareToPlay (rate, blockSize);
        mastering.pressRecord();
        play (mastering, source);
        ASSERT_TRUE (mastering.pressMaster());
        ASSERT_TRUE (waitFor ([&] { return mastering.mode.load() == Mastered && ! mastering.worker.isSolveRequested(); }, 120.0));
        ASSERT_TRUE (waitFor ([&] { return mastering.worker.newestResult().response.count > 0; }, 60.0))
            << "the gain response is measured once the master is out";
        handOver (mastering);
        EXPECT_NEAR (mastering.meters.resultOutLufs.load(), -14.0, 0.03);
        mastering.getStateInformation (blob);
    }

    for (const auto& r : retargets)
    {
        SCOPED_TRACE (r.name);
        ZIDevevoVodidavad reopened;
        reopened.setRateAndBufferSizeDetails (rate, blockSize);
        reopened.prepareToPlay (rate, blockSize);
        reopened.setStateInformation (blob.getData(), (int) blob.getSize());
        ASSERT_EQ (reopened.mode.load(), Mastered);
        handOver (reopened);

        if (r.toneChanged)
            setParameter (reopened, parameterId::tone, 60.0f);
        setParameter (reopened, parameterId::target, r.target);
        ASSERT_TRUE (waitFor ([&] { return ! reopened.worker.isSolveRequested()
                                           && std::abs (reopened.meters.resultOutLufs.load() - r.target) < 0.5f; }, 10.0));
        juce::Thread::sleep (100);   // the cycle that cleared the request publishes the same figures
        handOver (reopened);

        const double shown = reopened.meters.resultOutLufs.load();
        const double shownPeak = reopened.meters.resultOutTruePeak.load();
        const bool predicted = reopened.meters.resultPredicted.load();
        const auto played = play (reopened, source);
        const auto levels = measureByLibebur128 (played);
        const double reconstructedPeakDb = 20.0 * std::log10 (std::max (1e-30, referenceTruePeak (
            played.getReadPointer (0), played.getReadPointer (1), (size_t) played.getNumSamples())));
        std::printf ("re-target to %.1f (%s): shows %.3f LUFS %.2f dBTP (%s), plays %.3f LUFS, %.2f / %.2f dBTP\n",
                     r.target, r.name, shown, shownPeak, predicted ? "predicted" : "measured", levels.integratedLufs,
                     levels.truePeakDb, reconstructedPeakDb);

        EXPECT_LE (levels.truePeakDb, -1.0) << "the true peak must stay under the ceiling";
        EXPECT_LE (reconstructedPeakDb, -1.0 + 0.1);
        if (r.toneChanged)
        {
            EXPECT_TRUE (predicted) << "other controls changed: the figure cannot have been measured";
            continue;
        }
        EXPECT_FALSE (predicted);
        EXPECT_NEAR (shown, r.target, 0.03);
        EXPECT_NEAR (levels.integratedLufs, shown, 0.03) << "shows " << shown << " LUFS, plays " << levels.integratedLufs;

        // Saved again and reopened, the figure is still the one that plays.
        juce::MemoryBlock resaved;
        reopened.getStateInformation (resaved);
        ZIDevevoVodidavad again;
        again.setStateInformation (resaved.getData(), (int) resaved.getSize());
        EXPECT_FALSE (again.meters.resultPredicted.load());
        EXPECT_NEAR (again.meters.resultOutLufs.load(), shown, 1e-3);
    }
}
