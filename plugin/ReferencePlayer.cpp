/*
 * Holds one reference song and crossfades it with the master on the audio thread. A loader thread
 * measures the file, decodes it to 16-bit stereo at the host rate, and hands over the profile
 * under profileLock and the audio under the audioLock spin lock. Mixing makes a single try for
 * that lock, so the audio thread does not wait for a swap. When the host rate changes after a
 * load, the remembered file is decoded again while its profile stays. A new load first cancels and
 * joins the previous one, so two loads never publish at once.
 */
#include "plugin/ReferencePlayer.h"

#include "plugin/AudioFileReader.h"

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
constexpr double referenceMaxMatchDb = 24.0;
constexpr float referenceFadeFloor = 1e-4f;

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

// 0.5 becomes 16384 and -1.0 becomes -32767; mix divides by the same 32767 to get the level back.
int16_t toPcm16 (float x) noexcept
{
    return (int16_t) std::lround (juce::jlimit (-1.0f, 1.0f, x) * 32767.0f);
}

// For threads that may wait: it yields until the holder stores 0. The lock is held for a pointer
// swap, a pointer copy or one mixed block.
void lockSpin (std::atomic<int>& lock) noexcept
{
    int expected = 0;
    while (! lock.compare_exchange_weak (expected, 1))
    {
        expected = 0;
        std::this_thread::yield();
    }
}

} // namespace

//==============================================================================
float referenceTarget (const ReferenceProfile& reference)
{
    // Rounds to a tenth, then clamps: -8.47 gives -8.5, and -3 gives -6.
    return juce::jlimit (-24.0f, -6.0f, std::round ((float) reference.lufs * 10.0f) / 10.0f);
}

// The callback runs on the loader thread at the end of a full load, not after a decode for a new
// rate. It must not call load, prepare, eject or waitForLoad, since each can join that very
// thread.
ReferencePlayer::ReferencePlayer (std::function<void()> onLoadedToUse) : onLoaded (std::move (onLoadedToUse)) {}

ReferencePlayer::~ReferencePlayer()
{
    // The loader uses this object through a captured pointer, and destroying a joinable thread
    // would terminate the program.
    stopLoading();
}

/** Decodes, measures and publishes one reference file; runs on the loader thread. */
void ReferencePlayer::runLoad (const juce::File& file, double hostRate, bool reloadForRate)
{
    // A failed reload leaves the status as it is, since the numbers measured earlier still
    // describe the song.
    auto fail = [this, reloadForRate] {
        if (reloadForRate)
            setAudio (nullptr);   // the profile stays; the information line asks for a reload
        else
            currentStatus.store (failed);
    };

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    auto reader = createAudioFileReader (formats, file);
    if (reader == nullptr)
        return fail();

    const double fileRate = reader->sampleRate;
    const int64_t length = reader->lengthInSamples;
    if (whyFileRateIsRefused (file, fileRate).isNotEmpty() || reader->numChannels < 1 || reader->numChannels > 2
        || length < (int64_t) (minimumSeconds * fileRate))
        return fail();

    const bool mono = reader->numChannels == 1;
    const int64_t analysed = std::min (length, (int64_t) (analysedSecondsMax * fileRate));

    juce::AudioBuffer<float> block (2, blockFrames);
    SongAnalyzer analyzer;
    analyzer.init (fileRate, true);

    for (int64_t start = 0; start < analysed && ! cancelLoad.load();)
    {
        const int n = (int) std::min<int64_t> (blockFrames, analysed - start);
        block.clear();
        reader->read (&block, 0, n, start, true, true);
        if (mono)
            block.copyFrom (1, 0, block, 0, 0, n);
        zeroNonFinite (block.getWritePointer (0), n);
        zeroNonFinite (block.getWritePointer (1), n);
        analyzer.add (block.getReadPointer (0), block.getReadPointer (1), n);
        start += n;
    }
    reader.reset();

    const int64_t keep = std::min ((int64_t) (keptSecondsMax * hostRate), (int64_t) ((double) analysed * hostRate / fileRate));
    auto decoded = std::make_shared<Audio>();
    // Stamped with its rate so that prepare and mix can tell when the audio no longer fits the
    // host.
    decoded->rate = hostRate;

    {
        // The file may have vanished or changed since the first pass.
        auto second = createAudioFileReader (formats, file);
        if (second == nullptr)
            return fail();

        juce::AudioFormatReaderSource source (second.get(), false);
        FiniteSource finite (source);
        juce::ResamplingAudioSource resampler (&finite, false, 2);
        resampler.setResamplingRatio (std::max (0.0, fileRate / hostRate));
        resampler.prepareToPlay (blockFrames, hostRate);

        // Two samples per frame are reserved at once, which avoids copying as the vector grows. If
        // memory runs out, the bad_alloc is caught in startLoader.
        decoded->samples.reserve ((size_t) std::max<int64_t> (keep, 0) * 2);
        while ((int64_t) decoded->frames < keep && ! cancelLoad.load())
        {
            const int n = (int) std::min<int64_t> (blockFrames, keep - (int64_t) decoded->frames);
            block.clear();
            resampler.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, n));
            if (mono)
                block.copyFrom (1, 0, block, 0, 0, n);

            const float* left = block.getReadPointer (0);
            const float* right = block.getReadPointer (1);
            for (int i = 0; i < n; ++i)
            {
                decoded->samples.push_back (toPcm16 (left[i]));
                decoded->samples.push_back (toPcm16 (right[i]));
            }
            decoded->frames += (uint64_t) n;
        }
        resampler.releaseResources();
    }

    if (cancelLoad.load())
        return;

    const SongAnalysis profile = analyzer.finish();
    if (! profile.valid)
        return fail();

    decoded->lufs = profile.lufs;
    if (reloadForRate)
    {
        setAudio (std::move (decoded));
        return;
    }

    // The status turns to loaded once profile and audio are in place, and the callback comes last,
    // so it finds all three.
    setProfile (profile, file.getFileName());
    setAudio (std::move (decoded));
    currentStatus.store (loaded);

    if (onLoaded != nullptr)
        onLoaded();
}

void ReferencePlayer::stopLoading()
{
    cancelLoad.store (true);
    if (loader.joinable())
        loader.join();
}

void ReferencePlayer::load (const juce::File& file, double hostRate)
{
    stopLoading();
    {
        const std::lock_guard<std::mutex> lock (profileLock);
        // Remembered so that prepare can decode the same file again at another rate.
        sourceFile = file;
    }
    currentStatus.store (loading);
    startLoader (file, hostRate, false);
}

void ReferencePlayer::prepare (double hostRate)
{
    const auto playing = getAudio();
    const bool loadUnderWay = status() == loading;
    // Nothing to do when no load is running and there is either no audio or audio within 0.5 Hz of
    // the new rate, the tolerance mix uses too. A change from 44100 to 48000 goes on.
    if (! loadUnderWay && (playing == nullptr || std::abs (playing->rate - hostRate) <= 0.5))
        return;

    stopLoading();
    juce::File file;
    {
        const std::lock_guard<std::mutex> lock (profileLock);
        file = sourceFile;
    }

    if (loadUnderWay)
    {
        // A load keeps the rate it was started with, so it is stopped and run again in full,
        // profile included.
        startLoader (file, hostRate, false);
        return;
    }

    // Until the audio is decoded again there is nothing to play at this rate.
    listening.store (false);
    audioAvailable.store (false);
    if (file == juce::File())
        setAudio (nullptr);
    else
        startLoader (file, hostRate, true);
}

// The previous thread must already be joined: assigning to a joinable one terminates the program,
// and clearing the flag would let it run on.
void ReferencePlayer::startLoader (const juce::File& file, double hostRate, bool reloadForRate)
{
    cancelLoad.store (false);
    loader = std::thread ([this, file, hostRate, reloadForRate] {
        try
        {
            runLoad (file, hostRate, reloadForRate);
        }
        catch (const std::bad_alloc&)
        {
            // Ten minutes at a very high host rate may not fit in memory.
            if (reloadForRate)
                setAudio (nullptr);
            else
                currentStatus.store (failed);
        }
    });
}

bool ReferencePlayer::loadAndWait (const juce::File& file, double hostRate)
{
    load (file, hostRate);
    waitForLoad();
    return status() == loaded;
}

void ReferencePlayer::waitForLoad()
{
    if (loader.joinable())
        loader.join();
}

void ReferencePlayer::releaseAudio()
{
    listening.store (false);
    setAudio (nullptr);
}

void ReferencePlayer::eject()
{
    // Stopped first, or a finishing load could bring the song back after it was cleared.
    stopLoading();
    releaseAudio();
    setProfile (ReferenceProfile(), juce::String());
    {
        const std::lock_guard<std::mutex> lock (profileLock);
        sourceFile = juce::File();
    }
    currentStatus.store (none);
}

void ReferencePlayer::restore (const ReferenceProfile& profile, const juce::String& name)
{
    bool otherSong = false;
    {
        const std::lock_guard<std::mutex> lock (profileLock);
        otherSong = name != currentName;
        currentProfile = profile;
        currentName = name;
    }
    // Audio of another song would play under this song's name and numbers.
    if (otherSong && status() != loading)
    {
        releaseAudio();
        const std::lock_guard<std::mutex> lock (profileLock);
        sourceFile = juce::File();
    }

    // A running load keeps its status: it publishes its own profile when done.
    int s = currentStatus.load();
    // The exchange, unlike a plain store, cannot overwrite a loading status set in between. Each
    // failed try refreshes s, so the loop ends once loaded is stored or a load is seen.
    while (s != loading && ! currentStatus.compare_exchange_weak (s, loaded))
    {
    }
}

ReferenceProfile ReferencePlayer::profile() const
{
    const std::lock_guard<std::mutex> lock (profileLock);
    return currentProfile;
}

ReferencePlayer::Identity ReferencePlayer::identity() const
{
    const std::lock_guard<std::mutex> lock (profileLock);
    return { currentProfile, currentName };
}

void ReferencePlayer::setProfile (const ReferenceProfile& profile, const juce::String& name)
{
    const std::lock_guard<std::mutex> lock (profileLock);
    currentProfile = profile;
    currentName = name;
}

void ReferencePlayer::setAudio (std::shared_ptr<Audio> newAudio)
{
    // Taken before the swap, after which newAudio holds the old buffer.
    const bool hasFrames = newAudio != nullptr && newAudio->frames > 0;
    lockSpin (audioLock);
    std::swap (audio, newAudio);
    audioLock.store (0);
    audioAvailable.store (hasFrames);
    newAudio.reset();   // the old audio, freed here and never on the audio thread
}

std::shared_ptr<const ReferencePlayer::Audio> ReferencePlayer::getAudio() const
{
    lockSpin (audioLock);
    // The copy shares ownership, so the samples stay alive for the caller even if setAudio swaps
    // them out.
    std::shared_ptr<const Audio> result = audio;
    audioLock.store (0);
    return result;
}

//==============================================================================
void ReferencePlayer::mix (juce::AudioBuffer<float>& buffer, float c, bool offline, double matchLufs,
                           juce::AudioPlayHead* head, int latency, double hostRate) noexcept
{
    if (offline)
    {
        referenceMix = 0.0f;   // a bounce holds the master only, from its first sample
        return;
    }

    const float r = listening.load() ? 1.0f : 0.0f;
    // With listening off, the mixing goes on until the fade-out has reached 0.
    if (r == 0.0f && ! (referenceMix > 0.0f))
        return;

    // One try instead of a spin. While another thread holds the lock, this block keeps the master
    // alone.
    int expected = 0;
    if (! audioLock.compare_exchange_strong (expected, 1))
        return;

    // A raw pointer: the audio thread never owns (and so never frees) reference audio.
    const Audio* playing = audio.get();
    const int n = buffer.getNumSamples();

    if (playing != nullptr && std::abs (playing->rate - hostRate) > 0.5)
    {
        referenceMix = 0.0f;   // decoded for another rate: it would play at the wrong speed
    }
    else if (playing != nullptr && playing->frames > 0)
    {
        // A master at -8 LUFS and a song at -14 give +6 dB; a song at -40 would need 32 and gets
        // 24. The division below turns 16-bit values back into floats.
        const double matchDb = std::clamp (matchLufs - playing->lufs, -referenceMaxMatchDb, referenceMaxMatchDb);
        const float gain = (float) dbToGain (matchDb) / 32767.0f;

        // Without a playing host transport, the song runs on from where the last mixed block
        // ended.
        int64_t p = position;
        if (head != nullptr)
            if (auto hostPosition = head->getPosition())
                if (hostPosition->getIsPlaying())
                    if (auto samples = hostPosition->getTimeInSamples())
                        p = *samples;

        const auto frames = (int64_t) playing->frames;
        // Reads the song latency samples behind the position. The remainder keeps its sign:
        // position 100, latency 300 and 1000 frames give -200, which the next step turns into 800.
        int64_t j = (p - latency) % frames;
        if (j < 0)
            j += frames;

        float* left = buffer.getWritePointer (0);
        float* right = buffer.getWritePointer (1);
        const int16_t* samples = playing->samples.data();

        for (int i = 0; i < n; ++i)
        {
            // One-pole fade: with c at 0.01 and r at 1, the mix goes 0, 0.01, 0.0199. The weights
            // of master and reference sum to 1 on each sample.
            referenceMix += (r - referenceMix) * c;
            left[i] = (1.0f - referenceMix) * left[i] + referenceMix * ((float) samples[2 * j] * gain);
            right[i] = (1.0f - referenceMix) * right[i] + referenceMix * ((float) samples[2 * j + 1] * gain);
            if (++j == frames)
                j = 0;
        }

        position = p + n;
        // The float one-pole stalls 1.4e-5 short of 1, which would leave the master at -97 dB
        // under the reference; both ends are reached exactly.
        if (std::abs (r - referenceMix) < referenceFadeFloor)
            referenceMix = r;
    }

    audioLock.store (0);
}
