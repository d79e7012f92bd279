#pragma once

#include "CodecCheck.h"
#include "CodecSafety.h"
#include "MasterOptions.h"
#include "ReportPicture.h"

#include "plugin/FileAnalysis.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <functional>
#include <future>
#include <vector>

/** What the file on disk holds, read back as any reader of it would. */
struct WrittenFigures
{
    double lufs = unmeasuredLevel;
    AudioPeaks peaks;
};

/** Why a song gets no master when less than CaptureStore::minimumSolveSeconds of it were
    recorded (the rest was silence). */
juce::String tooLittleSoundToSolve();

/** dB the highest decoded true peak lies over `ceilingDb`; negative when every one holds. */
double worstOvershoot (const std::vector<CodecOutcome>& outcomes, double ceilingDb);

/** Checks a decoded song for mastering: at least 3 s long and not silent, every codec able to
    carry its rate. Measures the input as the file holds it (as `analyse` does) into
    `inputAnalysis`, then makes a mono song stereo. Returns why the song cannot be mastered, or an
    empty string. */
juce::String prepareSong (DecodedAudio& song, const std::vector<Codec>& codecs, SongAnalysis& inputAnalysis);

/** As prepareSong, but the input is measured on another thread while the caller masters the
    song; the measurement arrives through `inputAnalysis`. */
juce::String prepareSong (DecodedAudio& song, const std::vector<Codec>& codecs, std::future<SongAnalysis>& inputAnalysis);

/** Where a master goes and what is told while it is made. */
struct MasterJob
{
    juce::File output;
    /** Each decoded master is written here as PREFIX + "mp3-320k.wav", ...; nowhere when it is
        the default File. */
    juce::File decodedFolder;
    juce::String decodedPrefix;
    /** The solve's progress, 0 to 1, while it runs; the end of the solve. Either may be empty. */
    std::function<void (float)> onSolveProgress;
    std::function<void()> onSolved;
    /** Something the user should know that does not stop the master. */
    std::function<void (const juce::String&)> onWarning;
};

/** A --deliver file as written and read back. */
struct DeliveryOutcome
{
    Delivery delivery;
    juce::File file;
    DeliveredFile written;
    CodecSafety safety;   // an encode's own lowering below the master's, with --codec-safe
};

/** A master as it was written, or why none was. */
struct MasterOutcome
{
    juce::String failure;   // empty when the master was moved into place
    MasterResult result;
    WrittenFigures written;
    DecodedAudio writtenAudio;   // the file as read back (an encode: decoded and aligned)
    int encoderDelaySamples = 0; // an encoded OUT: samples its decoder gives ahead of the master
    int kbitUsed = 0;            // an MP3 OUT: the bit rate LAME settled on
    std::vector<DeliveryOutcome> deliveries;
    LimiterTrace limiter;        // the output limiter over the last render
    std::vector<CodecOutcome> codecs;
    CodecSafety safety;
    bool densityApplies = false;

    bool succeeded() const { return failure.isEmpty(); }

    /** dB, never negative: the output limiter's deepest reduction over the render that was
        written. The solve's own figure (result.limGr) is of its last trial pass, which under
        --codec-safe need not be the gain the master was rendered at. */
    double limiterReductionDb() const
    {
        double deepest = 0.0;
        for (float v : limiter.reductionDb)
            deepest = std::max (deepest, (double) v);
        return deepest;
    }
};

/** Masters the prepared stereo `song` with `processor`, whose goals (target, ceiling, reference)
    are already set, and writes it as `options` ask (format, rate, bits, float, codecs, --deliver,
    --codec-safe). Each file is written beside its place under a hidden name and moved into place
    only when every one reads back whole: a failure leaves no file, and never half of one over an
    older file. A file whose rate or word length differs from the render is held to the ceiling
    as the master is: while it is over, the limiter is lowered and the song mastered again. */
MasterOutcome makeMaster (ZIDevevoVodidavad& processor, const DecodedAudio& song, const MasterOptions& options,
                          double ceilingDb, const MasterJob& job);

/** Tags the master at `output` and each --deliver file of `outcome` that carries tags a player
    reads (not WAV, not AIFF): loudness tags from each file's own measurement (an encode's as
    decoded) and `input`'s title, artist, ... (none when it is the default File). Returns why one
    could not be tagged, or an empty string. */
juce::String tagWrittenFiles (const MasterOptions& options, const MasterOutcome& outcome, const juce::File& output,
                              const juce::File& input);

/** Sets the parameter `id` of `processor` to the plain `value`, as the host would. */
void setPlainValue (ZIDevevoVodidavad& processor, const juce::String& id, float value);

/** Sets `processor`'s goals as master takes them from `options`, its reference already loaded:
    reference matching on with a reference (unless --refon is given), every goal given, then the
    target and the ceiling found by resolveLoudnessGoals, which it returns. */
LoudnessGoals applyMasterGoals (ZIDevevoVodidavad& processor, const MasterOptions& options);

/** Why --report or --write-decoded cannot be written where asked, or an empty string; checked
    before any work. */
juce::String whyExtraOutputsRefused (const MasterOptions& options);

/** Loads --reference, when given, into `processor` prepared at `rate` (a reference is decoded at
    the host rate), and checks that --ref-loud on can take its loudness. Returns why not, or an
    empty string. */
juce::String loadReference (ZIDevevoVodidavad& processor, const MasterOptions& options, double rate);
