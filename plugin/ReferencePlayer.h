#pragma once

#include "analysis/MasterResult.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** The reference's loudness as a loudness target, as LOUDNESS - LIKE REF sets it: one decimal,
    within the target's range. */
float referenceTarget (const ReferenceProfile& reference);

/** The reference song: its profile, which the solver matches, and its audio, which A/B
    REFERENCE plays level-matched in place of the master.

    Loading decodes and measures the file on a thread of its own. The audio thread mixes
    the reference in without locks or allocation; reference audio is only ever freed on
    other threads. */
class ReferencePlayer
{
public:
    enum Status : int { none = 0, loading = 1, loaded = 2, failed = 3 };

    /** The reference decoded at the host rate. */
    struct Audio
    {
        std::vector<int16_t> samples;   // interleaved left, right; full scale 1.0
        uint64_t frames = 0;
        double lufs = -200.0;
        double rate = 0.0;              // the host rate it was resampled to
    };

    /** `onLoaded` runs on the loader thread after a load has published its profile. */
    explicit ReferencePlayer (std::function<void()> onLoaded);
    ~ReferencePlayer();

    /** Stops any running load and starts decoding and measuring `file` for `hostRate`. */
    void load (const juce::File& file, double hostRate);
    /** A new host rate: audio at another rate stops playing at once and is decoded again
        from its file in the background. When the file cannot be read, the profile stays
        and the audio is gone. A load under way restarts at the new rate. */
    void prepare (double hostRate);
    /** Loads synchronously; true when the reference was loaded. */
    bool loadAndWait (const juce::File& file, double hostRate);
    /** Waits for a running load to finish. */
    void waitForLoad();
    /** Forgets the profile, its name and the audio. */
    void eject();
    /** Takes a profile saved with a project. Audio of another song is dropped, and the
        status becomes loaded unless a load is running (it publishes its own profile). */
    void restore (const ReferenceProfile&, const juce::String& name);

    /** A profile with the name of its file, read together. */
    struct Identity
    {
        ReferenceProfile profile;
        juce::String name;
    };

    ReferenceProfile profile() const;
    Identity identity() const;
    /** Replaces the profile and its name, leaving status and audio alone. */
    void setProfile (const ReferenceProfile&, const juce::String& name);

    Status status() const noexcept { return (Status) currentStatus.load(); }
    void setStatus (Status s) noexcept { currentStatus.store (s); }

    /** Whether there is audio to play for A/B REFERENCE. */
    bool hasAudio() const noexcept { return audioAvailable.load(); }
    /** Replaces the audio to play; the old audio is freed on the calling thread. */
    void setAudio (std::shared_ptr<Audio>);
    std::shared_ptr<const Audio> getAudio() const;

    bool isListening() const noexcept { return listening.load(); }
    void setListening (bool on) noexcept { listening.store (on); }

    /** Audio thread: crossfades the reference into `buffer` with the one-pole coefficient
        `fade`, towards full while listening. Offline it is cut at once. The reference is
        matched to `matchLufs` within +-24 dB. While the host plays it follows the play head,
        `latency` samples late; while the host is stopped it plays on from where it was.
        Audio decoded for another rate than `hostRate` never plays. */
    void mix (juce::AudioBuffer<float>& buffer, float fade, bool offline, double matchLufs,
              juce::AudioPlayHead* head, int latency, double hostRate) noexcept;

    /** How far the reference is faded in, 0 to 1. */
    float mixLevel() const noexcept { return referenceMix; }

private:
    /** A reload for a new rate keeps the profile and its status whatever happens. */
    void runLoad (const juce::File& file, double hostRate, bool reloadForRate);
    void startLoader (const juce::File& file, double hostRate, bool reloadForRate);
    void stopLoading();
    void releaseAudio();

    std::function<void()> onLoaded;

    mutable std::mutex profileLock;
    ReferenceProfile currentProfile;
    juce::String currentName;
    juce::File sourceFile;   // of the profile, or of the load under way; empty for a restored profile

    mutable std::atomic<int> audioLock { 0 };   // a spin lock the audio thread only tries
    std::shared_ptr<Audio> audio;
    std::atomic<bool> audioAvailable { false }, listening { false }, cancelLoad { false };
    std::atomic<int> currentStatus { none };
    std::thread loader;

    // Audio thread only.
    int64_t position = 0;
    float referenceMix = 0.0f;

    JUCE_DECLARE_NON_COPYABLE (ReferencePlayer)
};
