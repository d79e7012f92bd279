/*
 * Turns a finished master into a deliverable file and reports what that file really holds.
 * readDelivery parses a request and whyDeliveryRefused checks it; writeDelivery converts the rate,
 * dithers for 16 bits, and hands the result to the writer for its format. The written file is then
 * decoded again, a lossy one is aligned with the audio that was encoded, and peaks and loudness
 * are measured on that. FFmpeg, libopusenc and soxr are used through their C interfaces, and
 * unique_ptr deleters free the FFmpeg and Opus objects on the early returns.
 */
#include "Delivery.h"

#include "CodecCheck.h"

#include <opusenc.h>
#include <soxr.h>

// FFmpeg's headers are plain C without a guard of their own for C++; included outside this block,
// their functions would get C++ names and fail to link.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{
/** Opus codes at 48 kHz only; any other rate is resampled by us first, not by the encoder. */
constexpr double opusRate = 48000.0;
constexpr double mp3HighestRate = 48000.0;
/** An encoder's priming and its decoder's delay stay well under this (AAC: 1024 + 1024, Opus: 312). */
constexpr int maxEncoderDelaySamples = 8192;
constexpr int encodeBlockFrames = 8192;

struct FormatEntry
{
    DeliveryFormat format;
    const char* extensions;   // as juce::File::hasFileExtension takes them
    const char* name;
};

// Read in both directions, by deliveryFormatFor and deliveryFormatName. A new format needs an
// entry here, a case in encode and in Delivery::setting, a place in isPcm if it is lossless, and a
// mention in deliveryExtensions.
constexpr FormatEntry formats[] = {
    { DeliveryFormat::wav, ".wav;.wave", "WAV" },      { DeliveryFormat::flac, ".flac", "FLAC" },
    { DeliveryFormat::aiff, ".aif;.aiff", "AIFF" },    { DeliveryFormat::mp3, ".mp3", "MP3" },
    { DeliveryFormat::ogg, ".ogg", "Ogg Vorbis" },     { DeliveryFormat::opus, ".opus", "Opus" },
    { DeliveryFormat::m4a, ".m4a", "AAC (M4A)" },
};

/** TPDF dither of one LSB peak-to-peak per uniform source (two summed: 2 LSB peak-to-peak, the
    least that makes the rounding error's mean and power independent of the signal). Plain, not
    noise-shaped: its floor is flat and 4.8 dB above bare rounding, but a shaped floor puts up to
    15 dB more noise near 15-20 kHz, which lossy encoders and later resampling spend bits on or
    fold back, and which adds to the true peak of a file already at its ceiling. */
void ditherTo16Bits (juce::AudioBuffer<float>& audio, juce::uint32 seed)
{
    // Full scale is 32768 steps, but the top 16-bit code is 32767, so a sample of 1.0 is clamped
    // to 32767 / 32768. The quotient is a multiple of 2^-15, which a float holds exactly.
    constexpr double steps = 32768.0;
    // The seed fixes the noise, so equal input gives equal output; the channels draw one after the
    // other from the same generator and so get different noise.
    juce::Random random ((juce::int64) seed);
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        auto* x = audio.getWritePointer (ch);
        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            // The difference of two uniform values in [0, 1) has a triangular spread between -1
            // and 1 and a mean of zero, so no offset has to be taken off.
            const double tpdf = (double) random.nextFloat() - (double) random.nextFloat();
            const double q = std::round ((double) x[i] * steps + tpdf);
            x[i] = (float) (std::clamp (q, -steps, steps - 1.0) / steps);
        }
    }
}

juce::String ffmpegError (int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror (code, text, sizeof (text));
    return text;
}

// `audio` must be stereo and already at opusRate, as the encoder is told that rate whatever the
// buffer holds; Delivery::rateFor sees to it.
bool writeOpus (const juce::File& file, const juce::AudioBuffer<float>& audio, int kbps, juce::String& error)
{
    std::unique_ptr<OggOpusComments, decltype (&ope_comments_destroy)> comments (ope_comments_create(), &ope_comments_destroy);
    int status = OPE_OK;
    std::unique_ptr<OggOpusEnc, decltype (&ope_encoder_destroy)> encoder (
        ope_encoder_create_file (file.getFullPathName().toRawUTF8(), comments.get(), (opus_int32) opusRate, 2, 0, &status),
        &ope_encoder_destroy);
    if (encoder == nullptr || status != OPE_OK)
    {
        error = "cannot start the Opus encoder (" + juce::String (ope_strerror (status)) + ")";
        return false;
    }
    ope_encoder_ctl (encoder.get(), OPUS_SET_BITRATE (kbps * 1000));

    std::vector<float> interleaved ((size_t) encodeBlockFrames * 2);
    const int n = audio.getNumSamples();
    for (int start = 0; start < n; start += encodeBlockFrames)
    {
        const int count = std::min (encodeBlockFrames, n - start);
        for (int i = 0; i < count; ++i)
            for (int ch = 0; ch < 2; ++ch)
                interleaved[(size_t) (2 * i + ch)] = audio.getSample (ch, start + i);
        if ((status = ope_encoder_write_float (encoder.get(), interleaved.data(), count)) != OPE_OK)
        {
            error = "the Opus encoder failed (" + juce::String (ope_strerror (status)) + ")";
            return false;
        }
    }
    // The drain encodes what the library still buffers and finishes the Ogg stream. It must come
    // before the encoder is destroyed, or the end of the song is missing.
    if ((status = ope_encoder_drain (encoder.get())) != OPE_OK)
    {
        error = "the Opus encoder failed (" + juce::String (ope_strerror (status)) + ")";
        return false;
    }
    return true;
}

/** AAC-LC with FFmpeg's own encoder (the free one Debian builds) in an MP4 (.m4a) file. */
bool writeAac (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int kbps, juce::String& error)
{
    av_log_set_level (AV_LOG_ERROR);   // the encoder's statistics are no concern of the user's
    const auto path = file.getFullPathName().toStdString();
    AVFormatContext* muxer = nullptr;
    if (int e = avformat_alloc_output_context2 (&muxer, nullptr, "ipod", path.c_str()); e < 0)
    {
        error = "cannot start the M4A writer (" + ffmpegError (e) + ")";
        return false;
    }
    // avformat_free_context does not close the output file, so that comes first; pb is null when
    // avio_open was not reached or failed.
    const auto closeMuxer = [] (AVFormatContext* m)
    {
        if (m->pb != nullptr)
            avio_closep (&m->pb);
        avformat_free_context (m);
    };
    std::unique_ptr<AVFormatContext, decltype (closeMuxer)> muxerOwner (muxer, closeMuxer);
    const auto freeContext = [] (AVCodecContext* c) { avcodec_free_context (&c); };
    const auto freeFrame = [] (AVFrame* f) { av_frame_free (&f); };
    const auto freePacket = [] (AVPacket* p) { av_packet_free (&p); };

    const AVCodec* codec = avcodec_find_encoder (AV_CODEC_ID_AAC);
    std::unique_ptr<AVCodecContext, decltype (freeContext)> context (codec != nullptr ? avcodec_alloc_context3 (codec) : nullptr, freeContext);
    AVStream* stream = avformat_new_stream (muxer, nullptr);
    if (context == nullptr || stream == nullptr)
    {
        error = "FFmpeg has no AAC encoder";
        return false;
    }
    // FFmpeg's AAC encoder takes planar float only: one plane per channel, as the copy into
    // frame->data below fills them.
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = (int) rate;
    context->bit_rate = (int64_t) kbps * 1000;
    av_channel_layout_default (&context->ch_layout, 2);
    // One tick is one sample, so a frame's pts is simply the index of its first sample.
    context->time_base = { 1, (int) rate };
    // MP4 keeps the decoder's configuration in the file header rather than in the packets. The
    // flag makes the encoder supply it apart, and takes effect only if set before avcodec_open2.
    if (muxer->oformat->flags & AVFMT_GLOBALHEADER)
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int e = avcodec_open2 (context.get(), codec, nullptr); e < 0)
    {
        error = "the AAC encoder takes no " + juce::String (kbps) + " kbit/s at " + juce::String (rate) + " Hz (" + ffmpegError (e) + ")";
        return false;
    }
    avcodec_parameters_from_context (stream->codecpar, context.get());
    stream->time_base = context->time_base;
    if (int e = avio_open (&muxer->pb, path.c_str(), AVIO_FLAG_WRITE); e < 0)
    {
        error = "cannot write '" + file.getFullPathName() + "' (" + ffmpegError (e) + ")";
        return false;
    }
    if (int e = avformat_write_header (muxer, nullptr); e < 0)
    {
        error = "cannot write the M4A header (" + ffmpegError (e) + ")";
        return false;
    }

    std::unique_ptr<AVFrame, decltype (freeFrame)> frame (av_frame_alloc(), freeFrame);
    std::unique_ptr<AVPacket, decltype (freePacket)> packet (av_packet_alloc(), freePacket);
    // Writes out each packet that is ready. EAGAIN means the encoder wants more input and EOF that
    // it is finished; both count as success, other negative codes are passed on.
    auto drain = [&]() -> int
    {
        int e = 0;
        while ((e = avcodec_receive_packet (context.get(), packet.get())) == 0)
        {
            // avformat_write_header may replace the stream's time base, so the packet's times are
            // converted from the encoder's to the one the stream has now.
            av_packet_rescale_ts (packet.get(), context->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The muxer takes over the packet's data and leaves it blank, so it can be filled
            // again without an unref.
            if (int w = av_interleaved_write_frame (muxer, packet.get()); w < 0)
                return w;
        }
        return e == AVERROR (EAGAIN) || e == AVERROR_EOF ? 0 : e;
    };

    // The encoder fixes its frame length, 1024 samples for AAC-LC. A master of 2500 samples takes
    // frames at 0, 1024 and 2048, the last with 452 samples and 572 zeros.
    const int frameSize = context->frame_size;
    const int n = audio.getNumSamples();
    for (int start = 0; start < n; start += frameSize)
    {
        // A short last frame is padded with silence: the decoded stream is cut to the master's length.
        frame->nb_samples = frameSize;
        // av_frame_unref below resets these fields, so they are set anew for each frame;
        // av_frame_get_buffer reads them to size the planes.
        frame->format = context->sample_fmt;
        frame->sample_rate = context->sample_rate;
        av_channel_layout_copy (&frame->ch_layout, &context->ch_layout);
        if (av_frame_get_buffer (frame.get(), 0) < 0)
        {
            error = "out of memory for an AAC frame";
            return false;
        }
        const int count = std::min (frameSize, n - start);
        for (int ch = 0; ch < 2; ++ch)
        {
            auto* dest = reinterpret_cast<float*> (frame->data[ch]);
            std::copy_n (audio.getReadPointer (ch, start), count, dest);
            std::fill (dest + count, dest + frameSize, 0.0f);
        }
        frame->pts = start;
        // The encoder keeps its own reference to the samples, so this one can be dropped at once,
        // whether the send worked or not.
        int e = avcodec_send_frame (context.get(), frame.get());
        av_frame_unref (frame.get());
        if (e < 0 || (e = drain()) < 0)
        {
            error = "the AAC encoder failed (" + ffmpegError (e) + ")";
            return false;
        }
    }
    // A null frame tells the encoder that the input has ended, and the drain then collects the
    // packets it held back. The trailer comes last because it writes the index of those packets,
    // without which the file cannot be read. The || chain stops at the first failure and leaves
    // its code in e.
    int e = avcodec_send_frame (context.get(), nullptr);
    if (e < 0 || (e = drain()) < 0 || (e = av_write_trailer (muxer)) < 0)
    {
        error = "the AAC encoder failed (" + ffmpegError (e) + ")";
        return false;
    }
    return true;
}

// A value in `delivery` wins over the default in `encoders`. A bit rate counts as given above 0,
// but a Vorbis quality from 0 on, since 0 is a valid quality. Only the MP3 case sets kbitUsed.
bool encode (const Delivery& delivery, const EncoderSettings& encoders, const juce::File& file,
             const juce::AudioBuffer<float>& audio, double rate, int& kbitUsed, juce::String& error)
{
    switch (delivery.format)
    {
        case DeliveryFormat::mp3:
        {
            const auto bytes = encodeMp3 (audio, rate, delivery.kbps > 0 ? delivery.kbps : encoders.mp3Kbps, kbitUsed, error);
            if (bytes.isEmpty())
                return false;
            if (! file.replaceWithData (bytes.getData(), bytes.getSize()))
            {
                error = "cannot write '" + file.getFullPathName() + "'";
                return false;
            }
            return true;
        }
        case DeliveryFormat::ogg:
            return writeVorbis (file, audio, rate, delivery.vorbisQuality >= 0 ? delivery.vorbisQuality : encoders.vorbisQuality, error);
        case DeliveryFormat::opus:
            return writeOpus (file, audio, delivery.kbps > 0 ? delivery.kbps : encoders.opusKbps, error);
        case DeliveryFormat::m4a:
            return writeAac (file, audio, rate, delivery.kbps > 0 ? delivery.kbps : encoders.aacKbps, error);
        case DeliveryFormat::wav:
        case DeliveryFormat::flac:
        case DeliveryFormat::aiff: break;
    }
    jassertfalse;
    return false;
}

void measure (DeliveredFile& delivered)
{
    delivered.peaks = measurePeaks (delivered.audio);
    delivered.lufs = integratedLoudness (delivered.audio);
}
} // namespace

// Shown in readDelivery's error message; it is plain text, to be kept in step with the extensions
// in `formats`.
const char* const deliveryExtensions = ".wav/.wave, .flac, .aif/.aiff, .mp3, .ogg, .opus, .m4a";

std::optional<DeliveryFormat> deliveryFormatFor (const juce::File& file)
{
    for (const auto& entry : formats)
        if (file.hasFileExtension (entry.extensions))
            return entry.format;
    return std::nullopt;
}

const char* deliveryFormatName (DeliveryFormat format)
{
    for (const auto& entry : formats)
        if (entry.format == format)
            return entry.name;
    return "?";
}

bool isPcm (DeliveryFormat format)
{
    return format == DeliveryFormat::wav || format == DeliveryFormat::flac || format == DeliveryFormat::aiff;
}

bool carriesTags (DeliveryFormat format)
{
    return format != DeliveryFormat::wav && format != DeliveryFormat::aiff;
}

OutputFormat pcmFormat (DeliveryFormat format)
{
    return format == DeliveryFormat::flac ? OutputFormat::flac : format == DeliveryFormat::aiff ? OutputFormat::aiff : OutputFormat::wav;
}

// A rate of 0 means none was asked, and the song's own is kept. Opus gives 48000 whatever was
// asked; turning down a request for another rate is left to whyDeliveryRefused.
double Delivery::rateFor (double songRate) const
{
    if (format == DeliveryFormat::opus)
        return opusRate;
    return rate > 0.0 ? rate : songRate;
}

juce::String Delivery::setting (double songRate, const EncoderSettings& encoders, int kbitUsed) const
{
    const auto hz = juce::String ((int) rateFor (songRate)) + " Hz, ";
    switch (format)
    {
        case DeliveryFormat::mp3:
        {
            const int asked = kbps > 0 ? kbps : encoders.mp3Kbps;
            // With 0 or less, no rate from the encoder is known and the one asked is shown. For
            // 320 asked at 8000 Hz and 64 used, the text starts "8000 Hz, 64 kbit/s CBR (320
            // asked".
            if (kbitUsed <= 0 || kbitUsed == asked)
                return hz + juce::String (asked) + " kbit/s CBR";
            return hz + juce::String (kbitUsed) + " kbit/s CBR (" + juce::String (asked) + " asked; the nearest LAME takes at this rate)";
        }
        case DeliveryFormat::opus: return hz + juce::String (kbps > 0 ? kbps : encoders.opusKbps) + " kbit/s";
        case DeliveryFormat::m4a: return hz + juce::String (kbps > 0 ? kbps : encoders.aacKbps) + " kbit/s";
        case DeliveryFormat::ogg: return hz + "quality " + juce::String (vorbisQuality >= 0 ? vorbisQuality : encoders.vorbisQuality);
        case DeliveryFormat::wav:
        case DeliveryFormat::flac:
        case DeliveryFormat::aiff: break;
    }
    return hz + (asFloat ? juce::String ("32-bit float") : juce::String (wordBits()) + "-bit" + (wordBits() == 16 ? ", TPDF dither" : ""));
}

// The tests run in order and the first that fails supplies the text, so later ones can rely on
// earlier ones: the test for float together with a word length is reached only with a WAV.
juce::String whyDeliveryRefused (const Delivery& d, double songRate)
{
    const auto name = "'" + d.path + "': " + deliveryFormatName (d.format) + " ";
    if (d.asFloat && d.format != DeliveryFormat::wav)
        return name + "takes no 32-bit float (--float is for WAV only)";
    if (d.bits != 0 && ! isPcm (d.format))
        return name + "has no word length to choose (--bits/bits= is for WAV, FLAC and AIFF)";
    if (d.bits != 0 && d.bits != 16 && d.bits != 24)
        return name + "is written at 16 or 24 bits, not " + juce::String (d.bits);
    if (d.bits != 0 && d.asFloat)
        return name + "is written either as float or at " + juce::String (d.bits) + " bits: give one";
    // Two mismatches share this test: a bit rate for PCM or Vorbis, and a quality for anything but
    // Vorbis. The message follows the format: kbps=128 on a .ogg file is told to give a quality,
    // quality=5 on a .mp3 file a bit rate.
    if ((d.kbps > 0 && (isPcm (d.format) || d.format == DeliveryFormat::ogg)) || (d.vorbisQuality >= 0 && d.format != DeliveryFormat::ogg))
        return name + (d.format == DeliveryFormat::ogg ? "takes a quality, not a bit rate" : isPcm (d.format) ? "is not encoded: it takes no bit rate or quality" : "takes a bit rate, not a quality");
    if (d.format == DeliveryFormat::opus && d.rate > 0.0 && d.rate != opusRate)
        return name + "runs at 48000 Hz only, not " + juce::String (d.rate);
    const double rate = d.rate > 0.0 ? d.rate : songRate;
    // A rate above 48000 gets its own message with a rate to use, as for a 96000 Hz song; 44000
    // goes on to the next test, whose message lists the rates MP3 has.
    if (d.format == DeliveryFormat::mp3 && rate > mp3HighestRate)
        return name + "holds no " + juce::String (rate) + " Hz audio (8 to 48 kHz only): give a rate, e.g. rate=48000";
    if (d.format == DeliveryFormat::mp3 && rate > 0.0 && whyCodecRefusesRate (Codec::mp3, rate).isNotEmpty())
        return name + "holds no " + juce::String (rate) + " Hz audio (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000)";
    if (d.format == DeliveryFormat::m4a && rate > 96000.0)
        return name + "holds no " + juce::String (rate) + " Hz audio (96 kHz at most)";
    return {};
}

bool readDelivery (const juce::String& text, Delivery& delivery, juce::String& error)
{
    // The first part is the path and the rest are options, as in "song.m4a,rate=44100,kbps=128".
    // No quote characters are given, so each comma separates.
    auto parts = juce::StringArray::fromTokens (text, ",", {});
    delivery.path = parts[0].trim();
    const auto format = deliveryFormatFor (juce::File::getCurrentWorkingDirectory().getChildFile (delivery.path));
    if (delivery.path.isEmpty() || ! format)
    {
        error = "--deliver " + text + ": the file's extension chooses the format, one of " + deliveryExtensions;
        return false;
    }
    delivery.format = *format;
    for (int i = 1; i < parts.size(); ++i)
    {
        // With no "=" in the part, the key is the whole part and the value is empty, which is how
        // a bare "float" is recognised.
        const auto key = parts[i].upToFirstOccurrenceOf ("=", false, false).trim();
        const auto value = parts[i].fromFirstOccurrenceOf ("=", false, false).trim();
        // Digits only, so a sign, a decimal point or a unit is refused: "rate=44.1" and "kbps=-1"
        // end in the error below. The word length passes here with any number; whyDeliveryRefused
        // limits it to 16 or 24.
        const bool number = value.isNotEmpty() && value.containsOnly ("0123456789");
        const int n = value.getIntValue();
        if (key == "float" && value.isEmpty())
            delivery.asFloat = true;
        else if (key == "rate" && number && n >= 8000 && n <= 384000)
            delivery.rate = n;
        else if (key == "bits" && number)
            delivery.bits = n;
        else if (key == "kbps" && number && n >= 32 && n <= 512)
            delivery.kbps = n;
        else if (key == "quality" && number && n <= 10)
            delivery.vorbisQuality = n;
        else
        {
            error = "--deliver " + text + ": '" + parts[i] + "' is not one of rate=8000..384000, bits=16|24, kbps=32..512, quality=0..10, float";
            return false;
        }
    }
    return true;
}

juce::AudioBuffer<float> convertForDelivery (const juce::AudioBuffer<float>& audio, double fromRate, double toRate,
                                             int bits, juce::uint32 seed)
{
    juce::AudioBuffer<float> out;
    if (toRate == fromRate)
    {
        out.makeCopyOf (audio);
    }
    else
    {
        const int channels = audio.getNumChannels();
        const int n = audio.getNumSamples();
        const int m = (int) std::llround ((double) n * toRate / fromRate);
        out.setSize (channels, m);
        // The _S types mean one buffer per channel, matching JUCE's layout, so channel pointers
        // are passed and not interleaved samples.
        const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const auto quality = soxr_quality_spec (SOXR_VHQ | SOXR_LINEAR_PHASE, 0);
        size_t done = 0;
        std::vector<float*> outputs (out.getArrayOfWritePointers(), out.getArrayOfWritePointers() + channels);
        const auto failure = soxr_oneshot (fromRate, toRate, (unsigned) channels, audio.getArrayOfReadPointers(), (size_t) n, nullptr,
                                           outputs.data(), (size_t) m, &done, &io, &quality, nullptr);
        jassert (failure == nullptr);
        juce::ignoreUnused (failure);
        // setSize leaves the new memory unset and the resampler may return fewer than m samples,
        // so the rest is filled with silence.
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (out.getWritePointer (ch, (int) done), 0.0f, m - (int) done);
    }
    // The dither comes last, because resampling after it would move the samples off the 16-bit
    // grid again. Other values of `bits` leave the samples as they are.
    if (bits == 16)
        ditherTo16Bits (out, seed);
    return out;
}

bool writeDelivery (const Delivery& delivery, const EncoderSettings& encoders, const juce::File& file,
                    const juce::AudioBuffer<float>& master, double masterRate, DeliveredFile& delivered,
                    juce::String& error)
{
    const double rate = delivery.rateFor (masterRate);
    const int bits = isPcm (delivery.format) ? delivery.wordBits() : 0;
    // From here on this is the reference, not `master`: the delay search and the lengths compare
    // sample by sample, which needs the delivered rate.
    const auto audio = convertForDelivery (master, masterRate, rate, bits);

    if (isPcm (delivery.format))
    {
        const auto format = pcmFormat (delivery.format);
        if (! writeAudioFile (file, format, audio, rate, bits, error))
            return false;
        // What the file really holds, read back from disk by the reader its extension chooses.
        if (! decodeAudioFile (file, AcceptedLayouts::monoOrStereo, delivered.audio, error))
        {
            error = "the written file does not read back: " + error;
            return false;
        }
        if (delivered.audio.audio.getNumSamples() != audio.getNumSamples())
        {
            error = "the written file reads back " + juce::String (delivered.audio.audio.getNumSamples()) + " frames of "
                  + juce::String (audio.getNumSamples());
            return false;
        }
        measure (delivered);
        return true;
    }

    // The stream writeVorbis opens would carry on at the end of an existing file, so an older one
    // is removed first.
    file.deleteFile();
    if (! encode (delivery, encoders, file, audio, rate, delivered.kbitUsed, error))
        return false;
    DecodedAudio decoded;
    const bool read = delivery.format == DeliveryFormat::opus || delivery.format == DeliveryFormat::m4a
                          ? decodeWithFfmpeg (file, decoded, error)
                          : decodeAudioFile (file, AcceptedLayouts::monoOrStereo, decoded, error);
    if (! read)
        return false;
    if (decoded.audio.getNumChannels() != 2)
    {
        error = juce::String (deliveryFormatName (delivery.format)) + " decodes to " + juce::String (decoded.audio.getNumChannels()) + " channels";
        return false;
    }

    // A gapless player skips the encoder's delay and plays as long as the master: that stream is measured.
    delivered.encoderDelaySamples = findCodecDelay (audio, decoded.audio, maxEncoderDelaySamples);
    const int n = audio.getNumSamples();
    // Limited to the length that was encoded and to what follows the delay. If less is left, the
    // end of the buffer keeps the silence from clear().
    const int available = juce::jlimit (0, n, decoded.audio.getNumSamples() - delivered.encoderDelaySamples);
    delivered.audio.sampleRate = decoded.sampleRate;
    delivered.audio.layout = decoded.layout;
    delivered.audio.audio.setSize (2, n);
    delivered.audio.audio.clear();
    for (int ch = 0; ch < 2; ++ch)
        delivered.audio.audio.copyFrom (ch, 0, decoded.audio, ch, delivered.encoderDelaySamples, available);
    measure (delivered);
    return true;
}

// Decodes the file's best audio stream into two float channels, however many the source has.
// Packets go to the decoder one at a time, and `receive` gathers what comes back.
bool decodeWithFfmpeg (const juce::File& file, DecodedAudio& out, juce::String& error)
{
    av_log_set_level (AV_LOG_ERROR);   // the decoder's notes on a stream's edges are no concern of the user's
    const auto path = file.getFullPathName().toStdString();
    AVFormatContext* demuxer = nullptr;
    if (int e = avformat_open_input (&demuxer, path.c_str(), nullptr, nullptr); e < 0)
    {
        error = "cannot read '" + file.getFullPathName() + "' (" + ffmpegError (e) + ")";
        return false;
    }
    const auto closeInput = [] (AVFormatContext* d) { avformat_close_input (&d); };
    std::unique_ptr<AVFormatContext, decltype (closeInput)> demuxerOwner (demuxer, closeInput);
    const auto freeContext = [] (AVCodecContext* c) { avcodec_free_context (&c); };
    const auto freeFrame = [] (AVFrame* f) { av_frame_free (&f); };
    const auto freePacket = [] (AVPacket* p) { av_packet_free (&p); };

    const AVCodec* codec = nullptr;
    const int index = avformat_find_stream_info (demuxer, nullptr) < 0 ? -1
                                                                        : av_find_best_stream (demuxer, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr)
    {
        error = "'" + file.getFullPathName() + "' holds no audio FFmpeg decodes";
        return false;
    }
    std::unique_ptr<AVCodecContext, decltype (freeContext)> context (avcodec_alloc_context3 (codec), freeContext);
    // Copies the stream's configuration bytes as well as its rate and channels; the decoder needs
    // them before it opens.
    avcodec_parameters_to_context (context.get(), demuxer->streams[index]->codecpar);
    if (int e = avcodec_open2 (context.get(), codec, nullptr); e < 0)
    {
        error = "cannot decode '" + file.getFullPathName() + "' (" + ffmpegError (e) + ")";
        return false;
    }

    std::vector<float> channels[2];
    std::unique_ptr<AVFrame, decltype (freeFrame)> frame (av_frame_alloc(), freeFrame);
    std::unique_ptr<AVPacket, decltype (freePacket)> packet (av_packet_alloc(), freePacket);
    bool unsupported = false;
    // One packet can give no frame, one or several, so frames are taken until the decoder has none
    // left.
    auto receive = [&]
    {
        while (avcodec_receive_frame (context.get(), frame.get()) == 0)
        {
            const int count = frame->nb_samples, n = frame->ch_layout.nb_channels;
            for (int ch = 0; ch < 2; ++ch)
            {
                // A mono stream has n = 1, so both outputs read channel 0; of more than two
                // channels only the first two are kept.
                const int source = std::min (ch, n - 1);
                if (frame->format == AV_SAMPLE_FMT_FLTP)
                {
                    const auto* x = reinterpret_cast<const float*> (frame->data[source]);
                    channels[ch].insert (channels[ch].end(), x, x + count);
                }
                else if (frame->format == AV_SAMPLE_FMT_FLT)
                {
                    // Packed samples share one plane, interleaved by channel: with n = 2, sample 3
                    // of channel 1 is at 3 * 2 + 1 = 7.
                    const auto* x = reinterpret_cast<const float*> (frame->data[0]);
                    for (int i = 0; i < count; ++i)
                        channels[ch].push_back (x[i * n + source]);
                }
                else unsupported = true;
            }
            av_frame_unref (frame.get());
        }
    };
    while (av_read_frame (demuxer, packet.get()) >= 0)
    {
        if (packet->stream_index == index && avcodec_send_packet (context.get(), packet.get()) >= 0)
            receive();
        av_packet_unref (packet.get());
    }
    // A null packet marks the end of the input; the decoder then hands out the frames it still
    // holds, which would otherwise be missing from the end.
    avcodec_send_packet (context.get(), nullptr);
    receive();
    if (unsupported)
    {
        error = "'" + file.getFullPathName() + "' decodes to samples that are not float";
        return false;
    }

    const int n = (int) channels[0].size();
    out.sampleRate = context->sample_rate;
    out.layout = *SpeakerLayout::standardOrder (2);
    out.audio.setSize (2, n);
    for (int ch = 0; ch < 2; ++ch)
        out.audio.copyFrom (ch, 0, channels[ch].data(), n);
    return true;
}
