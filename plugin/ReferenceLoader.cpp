/*
 * Decodes a song file on a background thread in two passes: the first measures it block by block,
 * the second resamples it to the host rate and keeps it as 16-bit stereo. The profile and name go
 * to the processor under referenceLock, the audio under the refAudioLock spin lock, and the loaded
 * status follows them. Loading and ejecting both raise refLoadCancel and join the thread before
 * they change this state, so an old load cannot publish over a newer one. A finished load or an
 * eject may then request a new solve.
 */
#include "plugin/AudioFileReader.h"
#include "plugin/PluginProcessor.h"

#include "analysis/SongAnalyzer.h"
#include "engine/Levels.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <new>

namespace
{
constexpr int blockFrames = 8192;
constexpr int minimumSeconds = 5;
constexpr int analysedSecondsMax = 900;   // 15 minutes describe any song
constexpr int keptSecondsMax = 600;       // 10 minutes at 48 kHz is about 115 MB
// Rates outside this range come from damaged headers; the analyzer's 10-ms blocks need a few samples.
constexpr double lowestFileRate = 1000.0;
constexpr double highestFileRate = 1.0e6;

/** Zeroes what the decoder delivers that is not finite, before the resampler's
    filter could spread it over the rest of the song. */
class FiniteSource : public juce::AudioSource
{
public:
    explicit FiniteSource (juce::AudioSource& inputToUse) : input (inputToUse) {}

    void prepareToPlay (int samplesPerBlock, double rate) override { input.prepareToPlay (samplesPerBlock, rate); }
    void releaseResources() override { input.releaseResources(); }

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        input.getNextAudioBlock (info);
        for (int ch = 0; ch < info.buffer->getNumChannels(); ++ch)
            zeroNonFinite (info.buffer->getWritePointer (ch, info.startSample), info.numSamples);
    }

private:
    juce::AudioSource& input;
};

// Clamping comes first, so 1.5 becomes 32767 instead of wrapping, and -1.0 becomes -32767, which
// leaves -32768 unused. The rounding needs a finite value, which is why FiniteSource sits
// upstream.
int16_t toPcm16 (float x) noexcept
{
    return (int16_t) std::lround (juce::jlimit (-1.0f, 1.0f, x) * 32767.0f);
}

void lockSpin (std::atomic<int>& lock) noexcept
{
    int expected = 0;
    while (! lock.compare_exchange_weak (expected, 1))
    {
        // A failed exchange writes the value it saw into expected. Left at 1, the next try would
        // match a held lock and appear to take it.
        expected = 0;
        std::this_thread::yield();
    }
}

/** Replaces the audio the callback plays. The old buffer is released here, after the
    swap and outside the lock, so the audio thread never frees reference audio. */
void swapReferenceAudio (ZIDevevoVodidavad& p, std::shared_ptr<ZIDevevoVodidavad::RefAudio> audio)
{
    lockSpin (p.refAudioLock);
    std::swap (p.refAudio, audio);
    p.refAudioLock.store (0);
    audio.reset();
}

/** Decodes, measures and publishes one reference file; runs on the loader thread. */
void runLoad (ZIDevevoVodidavad& p, const juce::File& file, double hostRate)
{
    auto fail = [&p] { p.referenceStatus.store (ZIDevevoVodidavad::referenceFailed); };

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    auto reader = createAudioFileReader (formats, file);
    if (reader == nullptr)
        return fail();

    const double fileRate = reader->sampleRate;
    const int64_t length = reader->lengthInSamples;
    // The negated range test also refuses a NaN rate, for which both comparisons are false. The
    // length floor counts file frames: at 44100 Hz, 220500 are needed.
    if (! (fileRate >= lowestFileRate && fileRate <= highestFileRate) || reader->numChannels < 1
        || length < (int64_t) (minimumSeconds * fileRate))
        return fail();

    const bool mono = reader->numChannels == 1;
    const int64_t analysed = std::min (length, (int64_t) (analysedSecondsMax * fileRate));

    juce::AudioBuffer<float> block (2, blockFrames);
    SongAnalyzer analyzer;
    analyzer.init (fileRate, true);

    // The cancel flag is read before each block, so a cancel ends the pass within 8192 frames
    // instead of after the whole song.
    for (int64_t position = 0; position < analysed && ! p.refLoadCancel.load();)
    {
        const int n = (int) std::min<int64_t> (blockFrames, analysed - position);
        block.clear();
        reader->read (&block, 0, n, position, true, true);
        if (mono)
            block.copyFrom (1, 0, block, 0, 0, n);
        zeroNonFinite (block.getWritePointer (0), n);
        zeroNonFinite (block.getWritePointer (1), n);
        analyzer.add (block.getReadPointer (0), block.getReadPointer (1), n);
        position += n;
    }
    reader.reset();

    // Frames to keep at the host rate, bounded by the ten-minute cap and by the analysed stretch.
    // For 240 s at 44100 Hz and a 48000 Hz host, 10584000 frames become 11520000, under the cap of
    // 28800000.
    const int64_t keep = std::min ((int64_t) (keptSecondsMax * hostRate), (int64_t) ((double) analysed * hostRate / fileRate));
    auto audio = std::make_shared<ZIDevevoVodidavad::RefAudio>();

    {
        // The file may have vanished or changed since the first pass.
        auto second = createAudioFileReader (formats, file);
        if (second == nullptr)
            return fail();

        // None of the chained sources owns its input. The order of declaration destroys the
        // resampler first and the reader last.
        juce::AudioFormatReaderSource source (second.get(), false);
        FiniteSource finite (source);
        juce::ResamplingAudioSource resampler (&finite, false, 2);
        resampler.setResamplingRatio (std::max (0.0, fileRate / hostRate));
        resampler.prepareToPlay (blockFrames, hostRate);

        audio->samples.reserve ((size_t) std::max<int64_t> (keep, 0) * 2);
        while ((int64_t) audio->frames < keep && ! p.refLoadCancel.load())
        {
            const int n = (int) std::min<int64_t> (blockFrames, keep - (int64_t) audio->frames);
            block.clear();
            resampler.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, n));
            if (mono)
                block.copyFrom (1, 0, block, 0, 0, n);

            const float* left = block.getReadPointer (0);
            const float* right = block.getReadPointer (1);
            for (int i = 0; i < n; ++i)
            {
                audio->samples.push_back (toPcm16 (left[i]));
                audio->samples.push_back (toPcm16 (right[i]));
            }
            audio->frames += (uint64_t) n;
        }
        resampler.releaseResources();
    }

    // A cancelled load publishes nothing; whoever raised the flag joins this thread and then sets
    // the status.
    if (p.refLoadCancel.load())
        return;

    const SongAnalysis profile = analyzer.finish();
    if (! profile.valid)
        return fail();

    audio->lufs = profile.lufs;
    // Read before the move below, which empties this pointer.
    const bool hasFrames = audio->frames > 0;
    {
        // Profile and name change under one lock, so a reader holding it cannot pair one song's
        // numbers with another's name.
        const std::lock_guard<std::mutex> lock (p.referenceLock);
        p.referenceProfile = profile;
        p.referenceName = file.getFileName();
    }
    swapReferenceAudio (p, std::move (audio));
    p.refAudioAvailable.store (hasFrames);
    p.referenceStatus.store (ZIDevevoVodidavad::referenceLoaded);

    if (p.mode.load() == Mastered && p.parameters.getRawParameterValue (parameterId::refOn)->load() > 0.5f)
        p.requestSolve (250);
}
} // namespace

//==============================================================================
void ZIDevevoVodidavad::loadReference (const juce::File& file)
{
    refLoadCancel.store (true);
    // The join must come before the flag is cleared, or the old loader could miss the cancel and
    // carry on. Assigning to a thread that is still joinable would also terminate the program.
    if (referenceThread.joinable())
        referenceThread.join();
    refLoadCancel.store (false);
    referenceStatus.store (referenceLoading);

    const double hostRate = sampleRate;
    referenceThread = std::thread ([this, file, hostRate] {
        try
        {
            // An exception that left the thread function would terminate the process, so running
            // out of memory is turned into a failed status.
            runLoad (*this, file, hostRate);
        }
        catch (const std::bad_alloc&)
        {
            // Ten minutes at a very high host rate may not fit in memory.
            referenceStatus.store (referenceFailed);
        }
    });
}

bool ZIDevevoVodidavad::loadReferenceAndWait (const juce::File& file)
{
    loadReference (file);
    referenceThread.join();
    return referenceStatus.load() == referenceLoaded;
}

void ZIDevevoVodidavad::releaseReferenceAudio()
{
    listenReference.store (false);
    refAudioAvailable.store (false);
    swapReferenceAudio (*this, nullptr);
}

void ZIDevevoVodidavad::ejectReference()
{
    // The loader is joined first, since a load finishing later would put its audio and profile
    // back after they were cleared.
    refLoadCancel.store (true);
    if (referenceThread.joinable())
        referenceThread.join();

    releaseReferenceAudio();

    {
        const std::lock_guard<std::mutex> lock (referenceLock);
        referenceProfile = ReferenceProfile();
        referenceName = juce::String();
    }
    referenceStatus.store (referenceNone);

    if (mode.load() == Mastered)
        requestSolve (250);
}
