#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>
#include <vector>

/** The lossy encoders a master can be checked through before delivery. */
enum class Codec
{
    mp3,
    ogg,
    aac,
    opus
};

/** "mp3", "ogg", "aac" or "opus", as the command line names them. */
const char* codecName (Codec codec);

/** The codec a command-line word names, or nullopt. */
std::optional<Codec> codecNamed (const juce::String& name);

/** Why `codec` cannot carry audio at `sampleRate` unresampled, or an empty string when it can:
    MP3 holds 8 to 48 kHz only. */
juce::String whyCodecRefusesRate (Codec codec, double sampleRate);

/** The names checkThroughCodec gives the decoded masters of `codec`, one per setting in its
    order: "mp3-320k", "mp3-128k"; "ogg-q5", "ogg-q9". */
juce::StringArray codecFileTags (Codec codec);

/** A master after one encoder setting and its decoder. */
struct CodecOutcome
{
    Codec codec = Codec::mp3;
    juce::String setting;     // "320 kbit/s", "quality 5": the bit rate LAME used, with the one asked when it differs
    juce::String fileTag;     // "mp3-320k", "ogg-q5": names a file of the decoded audio
    double truePeakDb = -200.0, lufs = -200.0;
    double sampleRate = 0.0;  // of the decoded stream: Opus decodes at 48 kHz whatever the master's rate
    /** Decoded samples ahead of the master's first (the encoder's priming and the decoder's
        delay), found by cross-correlation with the master. */
    int encoderDelaySamples = 0;
    /** The decoded stream from the delay on, as long as the master: what a gapless player plays. */
    juce::AudioBuffer<float> decoded;
};

/** Encodes stereo `master` at `sampleRate` at each common setting of `codec` and decodes it again
    with the product's own readers (Opus and AAC: FFmpeg's), through temporary files it removes.
    MP3: LAME at 320 and 128 kbit/s CBR; Ogg Vorbis: quality 5 and 9 (VBR 0.5 and 0.9); AAC
    (FFmpeg's encoder) at 256 and 128 kbit/s; Opus at 160 and 96 kbit/s. The true peak is the product's
    estimate and the loudness BS.1770 integrated, both over the aligned stream. False with `error`
    set when an encoder or a reader fails. `earlier` may hold the outcomes of an earlier master
    through the same codec at the same rate: their delays are taken instead of searched again. */
bool checkThroughCodec (Codec codec, const juce::AudioBuffer<float>& master, double sampleRate,
                        std::vector<CodecOutcome>& outcomes, juce::String& error,
                        const std::vector<CodecOutcome>& earlier = {});

/** The whole stereo `master` as MP3 bytes (LAME, CBR), with LAME's Info tag in its first frame
    as its own front end writes it; empty with `error` set on failure. `kbitUsed` is the rate LAME
    settled on, which at low sample rates is below the one asked (64 kbit/s at most at 8 kHz). */
juce::MemoryBlock encodeMp3 (const juce::AudioBuffer<float>& master, double sampleRate, int kbitPerSecond,
                             int& kbitUsed, juce::String& error);

/** Stereo `master` as an Ogg Vorbis file at `file`, VBR at libvorbis' quality `qualityIndex`
    (0..10, as JUCE's writer numbers it); false with `error` set. */
bool writeVorbis (const juce::File& file, const juce::AudioBuffer<float>& master, double sampleRate, int qualityIndex,
                  juce::String& error);

/** The offset at which `decoded` best matches `master` (0 .. maxDelay samples), by the peak of
    their cross-correlation over the master's loudest stretch and the stretch where its sound
    begins; 0 for a silent master. */
int findCodecDelay (const juce::AudioBuffer<float>& master, const juce::AudioBuffer<float>& decoded, int maxDelay);
