#pragma once

#include "analysis/SongAnalysis.h"
#include "plugin/PluginProcessor.h"

#include <functional>

/** Drives a processor through the whole workflow without a DAW: prepare, REC and
    processBlock as a host would, the solve called directly on the calling thread in place
    of MASTER's worker, and an offline playback of the master. The one way offline work
    reaches the solver. */
struct OfflineMastering
{
    static constexpr int blockSize = 512;

    enum class Recorded
    {
        whole,
        cutAt30Minutes,
        failed
    };

    /** Records `song` at `sampleRate`, pacing on the chunks the worker allocates so no frame is
        dropped. Returns cutAt30Minutes when the song had to be cut at the store's 30 minutes, or
        failed with `error` set when it could not be recorded: a rate outside the songs' range
        (lowestFileRateHz .. highestFileRateHz), memory that is not there ("not enough memory to
        record N minutes"), or a worker that provided none for 10 s. Never waits longer. */
    static Recorded record (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& song, double sampleRate,
                            juce::String& error);

    /** record, true when the whole song was recorded. */
    static bool record (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& song, double sampleRate);

    /** Solves the recording on the calling thread with the goals and the tuning MASTER's
        worker would use, and hands the result over as a finished solve does: the next
        block plays it and the processor is Mastered. `onProgress` receives each step of the
        solve's progress. Returns that result, or an invalid one when no master could be made
        (the processor stays Recording). */
    static MasterResult solve (ZIDevevoVodidavad& processor, const std::function<void (float)>& onProgress = {});

    /** The recording as that solve measures it before deciding anything: after the front
        section at unity gain. Invalid when less than CaptureStore::minimumSolveSeconds are
        recorded. */
    static SongAnalysis analyseFront (ZIDevevoVodidavad& processor);

    /** Called after each rendered block with the song frame its output starts at (negative
        while the latency is played out) and its length in frames; the processor's published
        meters then hold that block's figures. */
    using BlockObserver = std::function<void (int firstFrame, int numFrames)>;

    /** Plays `song` again through the processor, rendering offline, and
        returns the output shifted back by the reported latency so that it
        lines up with the input, its edges held under the master's ceiling as a
        player reconstructs them from silence (holdEdgesUnderCeiling).
        `afterBlock`, when given, watches each block and cannot change what is
        rendered. */
    static juce::AudioBuffer<float> render (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& song,
                                            const BlockObserver& afterBlock = {});
};
