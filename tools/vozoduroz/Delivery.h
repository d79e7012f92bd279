#pragma once

#include "OutputFile.h"

#include "plugin/AudioFileReader.h"
#include "plugin/FileAnalysis.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <optional>
#include <vector>

/** Every kind of file a master is delivered as; the file's extension chooses one. */
enum class DeliveryFormat
{
    wav,
    flac,
    aiff,
    mp3,
    ogg,
    opus,
    m4a
};

/** The extensions that choose a delivery, as the usage and the refusals list them. */
extern const char* const deliveryExtensions;

/** The delivery `file`'s extension (any case) chooses; nullopt for any other extension. */
std::optional<DeliveryFormat> deliveryFormatFor (const juce::File& file);

/** "WAV", "FLAC", "AIFF", "MP3", "Ogg Vorbis", "Opus", "AAC (M4A)". */
const char* deliveryFormatName (DeliveryFormat format);

/** Whether a file of `format` holds the samples themselves (WAV, FLAC, AIFF), not an encode. */
bool isPcm (DeliveryFormat format);

/** Whether a file of `format` carries loudness and descriptive tags a player reads: all but
    WAV and AIFF. */
bool carriesTags (DeliveryFormat format);

/** The PCM writer a PCM delivery goes through. */
OutputFormat pcmFormat (DeliveryFormat format);

/** The bit rates and the quality the encoded deliveries are made with. */
struct EncoderSettings
{
    int mp3Kbps = 320, opusKbps = 160, aacKbps = 256;
    int vorbisQuality = 8;   // libvorbis' 0..10 scale
};

/** One file a master is delivered as: where, in what, at which rate and word length. */
struct Delivery
{
    juce::String path;                       // as given
    DeliveryFormat format = DeliveryFormat::wav;
    double rate = 0.0;                       // Hz; 0 keeps the song's (Opus: always 48 kHz)
    int bits = 0;                            // 16 or 24 (PCM only); 0: 24
    bool asFloat = false;                    // 32-bit float (WAV only)
    int kbps = 0;                            // MP3, Opus, AAC; 0: the encoder's default setting
    int vorbisQuality = -1;                  // Ogg; -1: the default setting

    /** The rate the file is written at for a song at `songRate`. */
    double rateFor (double songRate) const;
    /** The word length of a PCM delivery: 16, 24 or 32 (float). */
    int wordBits() const { return asFloat ? floatSampleBits : (bits > 0 ? bits : integerSampleBits); }
    /** Whether what is written differs from the rendered master by more than its rounding to
        24 bits: a new rate or 16 bits. Then the written file is checked against the ceiling too. */
    bool converts (double songRate) const { return rateFor (songRate) != songRate || (isPcm (format) && wordBits() == 16); }
    /** "48000 Hz, 24-bit", "44100 Hz, 320 kbit/s CBR", ...; an MP3 written with `kbitUsed` (the
        bit rate LAME settled on, 0 while unknown) names that rate, and the one asked beside it
        when they differ. */
    juce::String setting (double songRate, const EncoderSettings& encoders, int kbitUsed = 0) const;
};

/** Why `delivery` cannot be made as asked (an option its format cannot honour), or an empty
    string. `songRate` is 0 while the song is not read yet: then only what the options alone
    decide is checked. */
juce::String whyDeliveryRefused (const Delivery& delivery, double songRate);

/** Reads "FILE[,rate=R][,bits=B][,kbps=K][,quality=Q]", the words of --deliver. False with
    `error` set. */
bool readDelivery (const juce::String& text, Delivery& delivery, juce::String& error);

/** `audio` resampled from `fromRate` to `toRate` with libsoxr (very high quality, linear
    phase: no phase change, so a master's transients keep their shape), then, for `bits` 16,
    dithered and rounded to 16-bit steps. The same `seed` gives the same dither. */
juce::AudioBuffer<float> convertForDelivery (const juce::AudioBuffer<float>& audio, double fromRate, double toRate,
                                             int bits, juce::uint32 seed = 1);

/** A delivered file as read back: what a player of it plays. */
struct DeliveredFile
{
    DecodedAudio audio;            // encodes: decoded, aligned with the master and as long as it
    int encoderDelaySamples = 0;   // encodes: samples the decoder gave ahead of the master's first
    int kbitUsed = 0;              // MP3: the bit rate LAME settled on; 0 for any other format
    double lufs = unmeasuredLevel;
    AudioPeaks peaks;
};

/** Writes stereo `master` (rendered at `masterRate`) to `file` as `delivery` asks, converting its
    rate and word length first, and reads it back into `delivered` (encodes: decoded with the
    same libraries a player uses, and aligned for the encoder's delay). False with `error` set;
    what was written so far stays, so callers write to a temporary file. */
bool writeDelivery (const Delivery& delivery, const EncoderSettings& encoders, const juce::File& file,
                    const juce::AudioBuffer<float>& master, double masterRate, DeliveredFile& delivered,
                    juce::String& error);

/** Reads the file at `file` with FFmpeg's libraries as stereo float (Opus, AAC, ...). False with
    `error` set. */
bool decodeWithFfmpeg (const juce::File& file, DecodedAudio& out, juce::String& error);
