// What the user hears when comparing: A/B ORIGINAL at the master's loudness, and a
// reference that plays right whatever the host's transport, mode or rate.

#include "plugin/OfflineMastering.h"
#include "plugin/PluginProcessor.h"

#include "support/AllocationCounter.h"
#include "support/TestPlayHead.h"
#include "support/TestSongs.h"
#include "support/TruePeakReference.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

/** Nothing colours or limits: the master is the input, delayed. */
EngineControls neutralControls()
{
    EngineControls c;
    c.tone = 0.0;
    c.thr = 100.0;
    c.lvl = 100.0;
    c.ceil = 100.0;
    c.clip = false;
    return c;
}

// Stands in for a finished solve. The gain for the original follows from these three measurements,
// so a test can choose that gain without solving anything.
MasterResult neutralResult (double inLufs, double outLufs, double inPeak)
{
    MasterResult r;
    r.valid = true;
    r.controls = neutralControls();
    r.inLufs = inLufs;
    r.outLufs = outLufs;
    r.inPeak = inPeak;
    return r;
}

// With a constant input, the gain of the whole path can be read from a single output sample.
juce::AudioBuffer<float> constant (int n, float value)
{
    juce::AudioBuffer<float> b (2, n);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, n);
    return b;
}

// The fixed seed gives the same noise on every run. Noise is used because it hardly correlates
// with a shifted copy of itself, so a repeated block stands out. The loudness is a set figure, not
// a measurement.
std::shared_ptr<ReferencePlayer::Audio> noiseReference (int frames, double audioRate)
{
    auto audio = std::make_shared<ReferencePlayer::Audio>();
    juce::Random random (11);
    audio->frames = (uint64_t) frames;
    audio->rate = audioRate;
    audio->lufs = -14.0;
    // Two values per frame, one for each channel.
    for (int i = 0; i < 2 * frames; ++i)
        audio->samples.push_back ((int16_t) random.nextInt ({ -8000, 8000 }));
    return audio;
}

// A processor prepared at 48 kHz. The play head is not attached here; a test that needs a
// transport calls setPlayHead itself.
struct ListeningFixture : ::testing::Test
{
    ZIDevevoVodidavad processor;
    TestPlayHead head { rate };
    juce::MidiBuffer midi;

    ListeningFixture()
    {
        processor.setRateAndBufferSizeDetails (rate, blockSize);
        processor.prepareToPlay (rate, blockSize);
    }

    // Members are destroyed in reverse order, so head goes before processor. Detaching it here
    // keeps the processor from holding a dangling pointer while it is torn down.
    ~ListeningFixture() override { processor.setPlayHead (nullptr); }

    /** Processes `input` in blocks, advancing the play head while it plays. */
    juce::AudioBuffer<float> play (const juce::AudioBuffer<float>& input)
    {
        juce::AudioBuffer<float> output (2, input.getNumSamples());
        for (int start = 0; start < input.getNumSamples(); start += blockSize)
        {
            // The last block may be short: 24000 samples are 46 blocks of 512 and one of 448.
            const int n = std::min (blockSize, input.getNumSamples() - start);
            juce::AudioBuffer<float> block (2, n);
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, 0, input, ch, start, n);
            // processBlock overwrites its buffer, so each block is a copy and the caller's input
            // can be played again.
            processor.processBlock (block, midi);
            for (int ch = 0; ch < 2; ++ch)
                output.copyFrom (ch, start, block, ch, 0, n);
            // The position moves on only after the block, so the processor sees the position of
            // the block's first sample. A stopped transport reports the same position for every
            // block.
            if (head.playing)
                head.samplePosition += n;
        }
        return output;
    }
};
} // namespace

TEST_F (ListeningFixture, ABOriginalPlaysAtTheMastersLoudnessWithinTheRecordingsHeadroom)
{
    struct Case
    {
        const char* name;
        double inLufs, outLufs, inPeak;
        bool matched;
        double expectedDb;
    };
    // The expected gain is the loudness difference, capped where the recording's peak would reach
    // full scale. A peak of 0.3 leaves about 10.5 dB, so the full 6 dB fits. A peak of 0.6 leaves
    // about 4.44 dB, so the gain stops there. A loudness of -200 counts as not measured and gives
    // 0 dB, not +186.
    const Case cases[] = {
        { "quiet mix raised to the master", -20.0, -14.0, 0.3, true, 6.0 },
        { "loud mix lowered to the master", -8.0, -9.0, 0.9, true, -1.0 },
        { "equal loudness plays unchanged", -14.0, -14.0, 0.5, true, 0.0 },
        { "the peak limit bites", -20.0, -14.0, 0.6, true, -amplitudeToDb (0.6) },
        { "raw level on request", -20.0, -14.0, 0.3, false, 0.0 },
        { "no loudness measured plays unchanged", -200.0, -14.0, 0.3, true, 0.0 },
    };

    const auto input = constant (24000, 0.01f);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        processor.originalLevelMatched = c.matched;
        processor.worker.offerResult (neutralResult (c.inLufs, c.outLufs, c.inPeak));
        processor.mode = Mastered;
        processor.abOriginal = true;
        const auto output = play (input);
        // One processor runs through all the cases, so each starts from the gain of the case
        // before. The last of the 24000 samples is read because the change has settled by then.
        EXPECT_NEAR (output.getSample (0, 23999), 0.01 * dbToGain (c.expectedDb), 1e-6);
        EXPECT_NEAR (output.getSample (1, 23999), 0.01 * dbToGain (c.expectedDb), 1e-6);

        // The match is computed the same way whether or not the user asked for raw level, so its
        // gain is compared only in the matched cases.
        const auto match = OriginalMatch::of (neutralResult (c.inLufs, c.outLufs, c.inPeak));
        if (c.matched)
            EXPECT_NEAR (match.gainDb, c.expectedDb, 1e-9);
        // Only the capped case misses its target: 6 - 4.44 = 1.56 LU.
        EXPECT_NEAR (match.shortfallLu, std::string (c.name) == "the peak limit bites" ? 6.0 - c.expectedDb : 0.0, 1e-9);
    }
}

TEST_F (ListeningFixture, ANewResultDuringABOriginalGlidesToItsGain)
{
    const auto input = constant (24000, 0.01f);
    // A peak of 0.1 leaves 20 dB of headroom, so neither the 6 dB here nor the 12 dB below is
    // capped.
    processor.worker.offerResult (neutralResult (-20.0, -14.0, 0.1));
    processor.mode = Mastered;
    processor.abOriginal = true;
    play (input);

    processor.worker.offerResult (neutralResult (-20.0, -8.0, 0.1));   // +6 dB, then +12 dB
    const auto output = play (input);
    const int latency = processor.getLatencySamples();
    float largestStep = 0.0f;
    for (int i = 1; i < output.getNumSamples(); ++i)
        largestStep = std::max (largestStep, std::abs (output.getSample (0, i) - output.getSample (0, i - 1)));
    EXPECT_NEAR (output.getSample (0, 23999), 0.01 * dbToGain (12.0), 1e-6);
    // Going from 6 to 12 dB moves the output by about 0.0199 in all. No single step may exceed a
    // twentieth of that, about 0.001, whereas a jump would make the whole move in one sample.
    EXPECT_LT (largestStep, 0.01f * (float) (dbToGain (12.0) - dbToGain (6.0)) / 20.0f) << "no jump (latency " << latency << ")";
}

TEST_F (ListeningFixture, LeavingABOriginalReturnsToTheMasterAlone)
{
    // The original plays 6 dB louder than this master; once the crossfade back is over not a
    // trace of it may stay: a float one-pole alone stalls 1.4e-5 short of its target.
    processor.worker.offerResult (neutralResult (-20.0, -14.0, 0.1));
    processor.mode = Mastered;
    processor.abOriginal = true;
    play (constant (24000, 0.01f));
    processor.abOriginal = false;
    play (constant (48000, 0.01f));
    // The comparison is exact on purpose, since a level just short of 1 would still let some of
    // the original through.
    EXPECT_EQ (processor.masterMixLevel(), 1.0f);
}

TEST (Listening, ABOriginalMatchesTheMasterOnSolvedMixes)
{
    // Low-crest mixes leave room for the match; the dynamic one at -24 LUFS does not.
    struct Case { const char* name; double lufs; bool dynamic; };
    const Case cases[] = { { "-24 LUFS", -24.0, false }, { "-14 LUFS", -14.0, false }, { "-8 LUFS", -8.0, false },
                           { "-24 LUFS dynamic, limited", -24.0, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The other mixes are two steady sines per channel under a slow swell between 0.2 and 1.0,
        // which keeps their peaks close to their loudness.
        auto song = c.dynamic ? makeTestMix (rate, 20.0, TestMix::dynamic) : juce::AudioBuffer<float> (2, (int) (20 * rate));
        if (! c.dynamic)
            for (int i = 0; i < song.getNumSamples(); ++i)
            {
                const double t = i / rate;
                const double beat = 0.6 + 0.4 * std::sin (6.283185307179586 * 2.0 * t);
                song.setSample (0, i, (float) (beat * (0.2 * std::sin (6.283185307179586 * 110.0 * t) + 0.1 * std::sin (6.283185307179586 * 1500.0 * t))));
                song.setSample (1, i, (float) (beat * (0.2 * std::sin (6.283185307179586 * 111.0 * t) + 0.1 * std::sin (6.283185307179586 * 1700.0 * t))));
            }
        // A gain in dB shifts integrated loudness by the same number of LU, so one measurement is
        // enough to bring the song to the wanted level.
        const double scale = dbToGain (c.lufs - ebur128Integrated (song.getReadPointer (0), song.getReadPointer (1), (size_t) song.getNumSamples(), rate));
        song.applyGain ((float) scale);

        ZIDevevoVodidavad processor;
        ASSERT_TRUE (OfflineMastering::record (processor, song, rate));
        const auto result = OfflineMastering::solve (processor);
        ASSERT_TRUE (result.valid);
        const auto match = OriginalMatch::of (result);
        // Only the dynamic mix may run out of headroom. This keeps the cases on the branch they
        // are meant to test below.
        EXPECT_EQ (match.shortfallLu > 0.5, c.dynamic);

        // Plays the whole song through the solved processor, once as master and once as original.
        // The reset before each pass keeps the end of the previous one out of the measurement.
        auto listen = [&] (bool original) {
            processor.abOriginal = original;
            processor.reset();
            juce::AudioBuffer<float> output (2, song.getNumSamples());
            juce::MidiBuffer midi;
            for (int start = 0; start < song.getNumSamples(); start += blockSize)
            {
                const int n = std::min (blockSize, song.getNumSamples() - start);
                juce::AudioBuffer<float> block (2, n);
                for (int ch = 0; ch < 2; ++ch)
                    block.copyFrom (ch, 0, song, ch, start, n);
                processor.processBlock (block, midi);
                for (int ch = 0; ch < 2; ++ch)
                    output.copyFrom (ch, start, block, ch, 0, n);
            }
            return output;
        };
        const auto master = listen (false);
        const auto original = listen (true);
        const size_t n = (size_t) song.getNumSamples();
        const double masterLufs = ebur128Integrated (master.getReadPointer (0), master.getReadPointer (1), n, rate);
        const double originalLufs = ebur128Integrated (original.getReadPointer (0), original.getReadPointer (1), n, rate);
        std::printf ("%s: master %.2f LUFS, original %.2f LUFS (gain %+.2f dB, short by %.2f LU)\n", c.name, masterLufs,
                     originalLufs, match.gainDb, match.shortfallLu);
        if (c.dynamic)
        {
            // The original must fall short of the master by the amount the match announced, not by
            // some other amount.
            EXPECT_NEAR (originalLufs, masterLufs - match.shortfallLu, 0.5);
            // The gain stops at the recording's headroom, so the raised original peaks at full
            // scale at most, apart from rounding.
            EXPECT_LE (original.getMagnitude (0, original.getNumSamples()), 1.0f + 1e-4f);
        }
        else
        {
            EXPECT_NEAR (originalLufs, masterLufs, 0.5);
        }
    }
}

TEST_F (ListeningFixture, AStoppedTransportNeverRepeatsABlockOfTheReference)
{
    processor.reference.setAudio (noiseReference (5 * 48000, rate));
    processor.reference.setListening (true);
    processor.setPlayHead (&head);
    // With the transport stopped, every block reports position 12345. A reference that followed it
    // blindly would play the same 512 samples over and over.
    head.playing = false;
    head.samplePosition = 12345;

    const auto output = play (constant (40 * blockSize, 0.0f));
    const float* x = output.getReadPointer (0);
    const int from = 10 * blockSize, count = 20 * blockSize;   // after the fade-in
    // Correlation of the output with itself, lag samples later, relative to its energy: near 1 for
    // a repeated block, near 0 for running noise. Over 10240 samples chance alone gives about
    // 0.01, well below the limit of 0.05. A silent output divides zero by zero, and the resulting
    // NaN fails the check too.
    auto correlation = [&] (int lag) {
        double xy = 0.0, xx = 0.0;
        for (int i = from; i < from + count; ++i)
        {
            xy += (double) x[i] * x[i + lag];
            xx += (double) x[i] * x[i];
        }
        return xy / xx;
    };
    // The second lag catches a reference that alternates between two blocks.
    for (const int lag : { blockSize, 2 * blockSize })
        EXPECT_LT (std::abs (correlation (lag)), 0.05) << "lag " << lag;
}

TEST_F (ListeningFixture, ABounceStartsWithTheMasterOnly)
{
    processor.reference.setAudio (noiseReference (48000, rate));
    processor.worker.offerResult (neutralResult (-14.0, -14.0, 0.5));
    processor.mode = Mastered;
    processor.setPlayHead (&head);
    const auto silence = constant (48000, 0.0f);
    const auto tone = constant (48000, 0.25f);

    // Listens in real time for a second, then switches to offline rendering without a new
    // prepareToPlay, so the switch itself has to drop whatever was being heard.
    auto bounceAfterListening = [&] (bool reference, bool original, const juce::AudioBuffer<float>& song) {
        processor.reference.setListening (reference);
        processor.abOriginal = original;
        play (tone);   // fully faded over in real time
        processor.setNonRealtime (true);
        auto bounce = play (song);
        processor.setNonRealtime (false);
        return bounce;
    };

    // The master of silence is silence: anything else is the reference.
    const auto afterReference = bounceAfterListening (true, false, silence);
    // The first 0.1 s must be exactly zero, because a crossfade back to the master would leave
    // some of the reference there.
    EXPECT_EQ (afterReference.getMagnitude (0, (int) (0.1 * rate)), 0.0f);

    // The original would play 6 dB louder than this master: the bounce holds the master only.
    processor.worker.offerResult (neutralResult (-20.0, -14.0, 0.3));
    const auto afterOriginal = bounceAfterListening (false, true, tone);
    // The same sequence without reference or original is the baseline, compared sample for sample.
    const auto masterOnly = bounceAfterListening (false, false, tone);
    for (int i = 0; i < (int) (0.1 * rate); ++i)
        ASSERT_EQ (afterOriginal.getSample (0, i), masterOnly.getSample (0, i)) << i;
}

TEST_F (ListeningFixture, AfterARateChangeTheReferenceIsDecodedAgainAndNeverPlaysAtTheOldSpeed)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("zem-rate", "");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    const auto file = folder.getChildFile ("reference.wav");
    {
        // The writer lives in this inner scope so that it is destroyed, and the WAV file
        // completed, before the processor loads it.
        const auto song = makeTestMix (44100.0, 8.0, TestMix::dynamic);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 44100.0, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (song, 0, song.getNumSamples());
    }

    processor.prepareToPlay (44100.0, blockSize);
    ASSERT_TRUE (processor.loadReferenceAndWait (file));
    ASSERT_EQ (processor.reference.getAudio()->rate, 44100.0);

    processor.reference.setListening (true);
    processor.prepareToPlay (48000.0, blockSize);
    // The old audio goes as soon as the rate changes, before the new decode is waited for.
    // Otherwise 44.1 kHz samples would play too fast at 48 kHz.
    EXPECT_FALSE (processor.reference.hasAudio()) << "unavailable at once";
    EXPECT_FALSE (processor.reference.isListening());

    processor.reference.waitForLoad();
    ASSERT_TRUE (processor.reference.hasAudio());
    EXPECT_EQ (processor.reference.getAudio()->rate, 48000.0);
    // Eight seconds stay eight seconds: 384000 frames at the new rate, with two frames allowed for
    // the conversion.
    EXPECT_NEAR ((double) processor.reference.getAudio()->frames, 8.0 * 48000.0, 2.0);
    EXPECT_EQ (processor.reference.status(), ReferencePlayer::loaded);

    // The file is gone: the numbers stay, the audio does not.
    ASSERT_TRUE (file.deleteFile());
    processor.prepareToPlay (44100.0, blockSize);
    processor.reference.waitForLoad();
    EXPECT_FALSE (processor.reference.hasAudio());
    EXPECT_EQ (processor.reference.status(), ReferencePlayer::loaded);
    EXPECT_TRUE (processor.reference.profile().valid);
    folder.deleteRecursively();
}

TEST_F (ListeningFixture, AudioDecodedForAnotherRateNeverPlays)
{
    // The input is silent, so any output would have to come from the reference.
    processor.reference.setAudio (noiseReference (48000, 44100.0));
    processor.reference.setListening (true);
    EXPECT_EQ (play (constant (8 * blockSize, 0.0f)).getMagnitude (0, 8 * blockSize), 0.0f);
    processor.reference.setAudio (noiseReference (48000, rate));
    // The same noise at the matching rate must be heard, which shows that the silence above came
    // from the rate and not from a reference that never plays.
    EXPECT_GT (play (constant (8 * blockSize, 0.0f)).getMagnitude (0, 8 * blockSize), 0.05f);
}

TEST_F (ListeningFixture, NewListeningPathsNeverAllocateOrLock)
{
    processor.reference.setAudio (noiseReference (48000, rate));
    processor.reference.setListening (true);
    processor.worker.offerResult (neutralResult (-20.0, -14.0, 0.3));
    processor.mode = Mastered;
    processor.setPlayHead (&head);
    const auto input = constant (blockSize, 0.1f);
    // One block runs before counting starts, so work done only on the first block is not counted.
    play (input);

    for (const bool playing : { true, false })
        for (const bool original : { true, false })
        {
            head.playing = playing;
            processor.abOriginal = original;
            juce::AudioBuffer<float> block (2, blockSize);
            // Created after the block buffer, whose own allocation must not count. The flags were
            // changed just before, so the switch between master and original falls inside the
            // counted blocks.
            AllocationCounter counter;
            for (int i = 0; i < 20; ++i)
            {
                for (int ch = 0; ch < 2; ++ch)
                    block.copyFrom (ch, 0, input, ch, 0, blockSize);
                processor.processBlock (block, midi);
            }
            EXPECT_EQ (counter.allocations(), 0u) << playing << original;
            EXPECT_EQ (counter.locks(), 0u) << playing << original;
        }
}
