/*
 * Runs a stereo master through lossy encoders and back, to get the true peak and loudness of what
 * comes out. For MP3 and Vorbis, checkThroughCodec encodes to a temporary file at each setting,
 * decodes it, finds the codec's delay by correlation, cuts the stream to the master's length and
 * measures that. AAC and Opus go through writeDelivery, which does the same steps itself. The
 * encoders and the delay search also serve the delivery code, so a change here changes delivered
 * files too.
 */
#include "CodecCheck.h"
#include "Delivery.h"

#include "plugin/AudioFileReader.h"
#include "plugin/FileAnalysis.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{
/** The settings most deliveries use: a store's top MP3 and the common streaming one; Vorbis at
    the default quality and at a high one. */
constexpr int mp3KbitPerSecond[] = { 320, 128 };
constexpr int vorbisQualityIndices[] = { 5, 9 };   // JUCE's writer encodes VBR quality index / 10
/** What the largest stores and video platforms serve, and their lower tier; Opus as browsers and
    video platforms stream it, and its lower tier. */
constexpr int aacKbitPerSecond[] = { 256, 128 };
constexpr int opusKbitPerSecond[] = { 160, 96 };

/** LAME's priming (576) and the decoder's delay (529) are about 1105 samples; any codec's offset
    stays well under this. */
constexpr int maxCodecDelaySamples = 8192;
/** Long enough to lock onto the music, short enough to correlate in a fraction of a second. */
constexpr int correlationWindowSamples = 16384;
constexpr int encodeBlockFrames = 8192;

constexpr double mp3SampleRates[] = { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 };

} // namespace

juce::MemoryBlock encodeMp3 (const juce::AudioBuffer<float>& master, double sampleRate, int kbitPerSecond,
                             int& kbitUsed, juce::String& error)
{
    std::unique_ptr<lame_global_flags, decltype (&lame_close)> lame (lame_init(), &lame_close);
    juce::MemoryBlock bytes;
    if (lame == nullptr)
    {
        error = "cannot start the MP3 encoder";
        return bytes;
    }
    // Equal input and output rates keep LAME from resampling; left to itself it may pick a lower
    // output rate to suit the bit rate.
    lame_set_in_samplerate (lame.get(), (int) sampleRate);
    lame_set_out_samplerate (lame.get(), (int) sampleRate);
    lame_set_num_channels (lame.get(), 2);
    lame_set_VBR (lame.get(), vbr_off);
    lame_set_brate (lame.get(), kbitPerSecond);
    if (lame_init_params (lame.get()) < 0)
    {
        error = "the MP3 encoder takes no " + juce::String (kbitPerSecond) + " kbit/s at " + juce::String (sampleRate) + " Hz";
        return bytes;
    }
    // Read back after lame_init_params, which may have replaced the rate asked: 320 at 8000 Hz
    // becomes 64.
    kbitUsed = lame_get_brate (lame.get());

    // LAME's documented worst case for a block: 1.25 times its frames plus 7200 bytes.
    std::vector<unsigned char> chunk ((size_t) (encodeBlockFrames * 5 / 4 + 7200));
    const int n = master.getNumSamples();
    for (int start = 0; start < n; start += encodeBlockFrames)
    {
        const int count = std::min (encodeBlockFrames, n - start);
        const int written = lame_encode_buffer_ieee_float (lame.get(), master.getReadPointer (0, start),
                                                           master.getReadPointer (1, start), count, chunk.data(),
                                                           (int) chunk.size());
        if (written < 0)
        {
            error = "the MP3 encoder failed (" + juce::String (written) + ")";
            return {};
        }
        bytes.append (chunk.data(), (size_t) written);
    }
    // LAME holds samples back until it can fill a frame; without the flush the end of the song
    // would be missing.
    const int flushed = lame_encode_flush (lame.get(), chunk.data(), (int) chunk.size());
    if (flushed > 0)
        bytes.append (chunk.data(), (size_t) flushed);

    unsigned char tag[2880];
    // LAME puts a placeholder frame at the start of the stream and knows the tag's totals only
    // after the flush, so the tag is fetched last and written over that frame. When the buffer is
    // too small the call returns the size it needs, hence the check against sizeof (tag).
    const auto tagSize = lame_get_lametag_frame (lame.get(), tag, sizeof (tag));
    if (tagSize > 0 && tagSize <= sizeof (tag) && tagSize <= bytes.getSize())
        bytes.copyFrom (tag, 0, tagSize);
    return bytes;
}

bool writeVorbis (const juce::File& file, const juce::AudioBuffer<float>& master, double sampleRate, int qualityIndex,
                  juce::String& error)
{
    // JUCE's FileOutputStream continues at the end of an existing file, so `file` must not exist
    // yet: writeDelivery deletes it first, and checkThroughCodec passes a fresh temporary name.
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    juce::OggVorbisAudioFormat format;
    if (! stream->openedOk())
    {
        error = "cannot write the temporary file '" + file.getFullPathName() + "'";
        return false;
    }
    // The writer takes ownership of the stream only when it is created, so the release below has
    // to wait for the null check.
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), sampleRate, 2, 32, {}, qualityIndex));
    if (writer == nullptr)
    {
        error = "the Vorbis encoder takes no " + juce::String (sampleRate) + " Hz audio";
        return false;
    }
    stream.release();
    if (! writer->writeFromAudioSampleBuffer (master, 0, master.getNumSamples()))
    {
        error = "the Vorbis encoder failed";
        return false;
    }
    return true;   // the writer's destructor ends the stream
}

namespace
{
/** Decodes `encoded`, aligns it with `master` and measures it into `outcome`. */
bool decodeAndMeasure (const juce::File& encoded, const juce::AudioBuffer<float>& master, CodecOutcome& outcome,
                       const std::vector<CodecOutcome>& earlier, juce::String& error)
{
    DecodedAudio decoded;
    if (! decodeAudioFile (encoded, AcceptedLayouts::monoOrStereo, decoded, error))
        return false;
    if (decoded.audio.getNumChannels() != 2)
    {
        error = "the " + outcome.fileTag + " stream decodes to " + juce::String (decoded.audio.getNumChannels()) + " channels";
        return false;
    }

    // The delay belongs to the encoder and decoder at this rate, not to the music: an earlier
    // master's through the same setting stands.
    const auto same = std::find_if (earlier.begin(), earlier.end(), [&outcome] (const CodecOutcome& e) { return e.fileTag == outcome.fileTag; });
    outcome.encoderDelaySamples = same != earlier.end() ? same->encoderDelaySamples
                                                        : findCodecDelay (master, decoded.audio, maxCodecDelaySamples);
    const int n = master.getNumSamples();
    // Never more than the master's length, nor than what is left after the delay. With a master of
    // 98000 samples, 99000 decoded and a delay of 1105, 97895 are copied and the last 105 stay
    // silent from the clear below.
    const int available = juce::jlimit (0, n, decoded.audio.getNumSamples() - outcome.encoderDelaySamples);
    DecodedAudio aligned { juce::AudioBuffer<float> (2, n), decoded.sampleRate, decoded.layout };
    aligned.audio.clear();
    for (int ch = 0; ch < 2; ++ch)
        aligned.audio.copyFrom (ch, 0, decoded.audio, ch, outcome.encoderDelaySamples, available);
    decoded.audio.setSize (0, 0);   // one copy of the song per setting at a time

    outcome.sampleRate = decoded.sampleRate;
    outcome.truePeakDb = measurePeaks (aligned).trueDb;
    outcome.lufs = integratedLoudness (aligned);
    outcome.decoded = std::move (aligned.audio);
    return true;
}

// The channels are added without halving: findCodecDelay uses a normalised correlation and a
// threshold relative to the peak, so the scale does not matter.
std::vector<float> monoSum (const juce::AudioBuffer<float>& audio)
{
    std::vector<float> sum ((size_t) audio.getNumSamples());
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        juce::FloatVectorOperations::add (sum.data(), audio.getReadPointer (ch), audio.getNumSamples());
    return sum;
}
} // namespace

const char* codecName (Codec codec)
{
    switch (codec)
    {
        case Codec::ogg: return "ogg";
        case Codec::aac: return "aac";
        case Codec::opus: return "opus";
        case Codec::mp3: break;
    }
    return "mp3";
}

std::optional<Codec> codecNamed (const juce::String& name)
{
    // Goes through codecName, so the two directions cannot drift apart. The match is exact: "MP3"
    // gives nullopt.
    for (auto codec : { Codec::mp3, Codec::ogg, Codec::aac, Codec::opus })
        if (name == codecName (codec))
            return codec;
    return std::nullopt;
}

juce::String whyCodecRefusesRate (Codec codec, double sampleRate)
{
    if (codec == Codec::mp3 && std::find (std::begin (mp3SampleRates), std::end (mp3SampleRates), sampleRate) == std::end (mp3SampleRates))
        return "--codec mp3: MP3 holds no " + juce::String (sampleRate) + " Hz audio (8 to 48 kHz only)";
    return {};
}

// Slides two stretches of the master along the decoded sound and keeps the delay with the highest
// sum of their normalised correlations. Both buffers must be at the same sample rate, since the
// match is sample by sample.
int findCodecDelay (const juce::AudioBuffer<float>& master, const juce::AudioBuffer<float>& decoded, int maxDelay)
{
    const auto a = monoSum (master), b = monoSum (decoded);
    const int n = (int) a.size();
    const int window = std::min (correlationWindowSamples, n);
    if (window <= 0)
        return 0;

    auto energyFrom = [&a, window] (int start)
    {
        double energy = 0.0;
        for (int i = start; i < start + window; ++i)
            energy += (double) a[(size_t) i] * a[(size_t) i];
        return energy;
    };

    // The loudest of eight stretches spread over the master locks onto the music; a steady tone
    // matches there as well one period off, so the stretch where the sound begins, whose edge
    // nothing repeats, votes too.
    int loudestStart = 0;
    double loudest = 0.0;
    for (int k = 0; k < 8; ++k)
    {
        // The starts run evenly from 0 to n - window, so each window ends inside the master: with
        // n = 1000000, the second is 140516 and the last 983616. long long keeps the product from
        // overflowing on a long recording.
        const int candidate = (int) ((long long) (n - window) * k / 7);
        if (const double energy = energyFrom (candidate); energy > loudest)
        {
            loudest = energy;
            loudestStart = candidate;
        }
    }
    // Silence in all eight stretches ends the search, which also keeps the division by the stretch
    // energy below away from zero.
    if (loudest <= 0.0)
        return 0;

    const float peak = juce::FloatVectorOperations::findMaximum (a.data(), n);
    const float lowest = juce::FloatVectorOperations::findMinimum (a.data(), n);
    // 40 dB below the peak, so faint noise ahead of the music does not count as its start.
    const float threshold = 0.01f * std::max (peak, -lowest);
    int onset = 0;
    while (onset < n && std::abs (a[(size_t) onset]) < threshold)
        ++onset;
    // Starts a sixteenth of the window early, 1024 samples for a full one, so the edge and some
    // quiet before it fall inside. The clamp keeps the whole window in the master, and the onset
    // sample stays in it either way, so this stretch's energy is above zero.
    const int onsetStart = juce::jlimit (0, n - window, onset - window / 16);

    struct Stretch
    {
        int start;
        double energy;
    };
    const Stretch stretches[] = { { loudestStart, loudest }, { onsetStart, energyFrom (onsetStart) } };

    int best = 0;
    double bestScore = -1.0e300;
    // Keeps the later stretch, once shifted, inside the decoded samples: with 100000 decoded, a
    // start of 80000 and a window of 16384, the last delay is 3616. A negative limit skips the
    // loop and 0 is returned.
    const int lastDelay = std::min (maxDelay, (int) b.size() - std::max (loudestStart, onsetStart) - window);
    for (int delay = 0; delay <= lastDelay; ++delay)
    {
        // Normalised, so a stretch that takes in more of the decoded sound scores no higher.
        double score = 0.0;
        for (const auto& stretch : stretches)
        {
            double correlation = 0.0, decodedEnergy = 0.0;
            const float* shifted = b.data() + stretch.start + delay;
            for (int i = 0; i < window; ++i)
            {
                correlation += (double) a[(size_t) (stretch.start + i)] * shifted[i];
                decodedEnergy += (double) shifted[i] * shifted[i];
            }
            // A silent decoded stretch adds nothing instead of dividing by zero. Each term lies
            // between -1 and 1, so both stretches weigh the same however loud they are.
            if (decodedEnergy > 0.0)
                score += correlation / std::sqrt (stretch.energy * decodedEnergy);
        }
        if (score > bestScore)
        {
            bestScore = score;
            best = delay;
        }
    }
    return best;
}

juce::StringArray codecFileTags (Codec codec)
{
    juce::StringArray tags;
    // checkThroughCodec builds the MP3 and Vorbis tags itself from the same arrays; change the
    // spelling or the order in both places.
    if (codec == Codec::mp3)
        for (int kbit : mp3KbitPerSecond)
            tags.add ("mp3-" + juce::String (kbit) + "k");
    else
        for (int quality : vorbisQualityIndices)
            tags.add ("ogg-q" + juce::String (quality));
    return tags;
}

// Outcomes are appended as each setting is done, so after a failure those of the earlier settings
// are still in `outcomes`.
bool checkThroughCodec (Codec codec, const juce::AudioBuffer<float>& master, double sampleRate,
                        std::vector<CodecOutcome>& outcomes, juce::String& error, const std::vector<CodecOutcome>& earlier)
{
    jassert (master.getNumChannels() == 2);
    if (const auto why = whyCodecRefusesRate (codec, sampleRate); why.isNotEmpty())
    {
        error = why;
        return false;
    }

    if (codec == Codec::aac || codec == Codec::opus)
    {
        // The conditional yields an array to loop over only because both arrays have the same
        // length; give one a third rate and this stops compiling until the other has three.
        for (int kbit : codec == Codec::aac ? aacKbitPerSecond : opusKbitPerSecond)
        {
            Delivery delivery;
            delivery.format = codec == Codec::aac ? DeliveryFormat::m4a : DeliveryFormat::opus;
            delivery.kbps = kbit;
            juce::TemporaryFile encoded (codec == Codec::aac ? ".m4a" : ".opus");
            DeliveredFile delivered;
            // The delay is searched in there for each setting, so `earlier` is not used on this
            // path. The empty encoder settings play no part, since delivery.kbps is set.
            if (! writeDelivery (delivery, {}, encoded.getFile(), master, sampleRate, delivered, error))
                return false;
            CodecOutcome outcome;
            outcome.codec = codec;
            outcome.setting = juce::String (kbit) + " kbit/s";
            outcome.fileTag = juce::String (codecName (codec)) + "-" + juce::String (kbit) + "k";
            outcome.truePeakDb = delivered.peaks.trueDb;
            outcome.lufs = delivered.lufs;
            outcome.sampleRate = delivered.audio.sampleRate;
            outcome.encoderDelaySamples = delivered.encoderDelaySamples;
            outcome.decoded = std::move (delivered.audio.audio);
            outcomes.push_back (std::move (outcome));
        }
        return true;
    }

    if (codec == Codec::mp3)
    {
        for (int kbit : mp3KbitPerSecond)
        {
            CodecOutcome outcome;
            outcome.codec = codec;
            // The tag carries the rate asked, not the one used, so it matches codecFileTags and
            // `earlier` at any sample rate. At 8000 Hz the first tag is mp3-320k while its setting
            // starts with "64 kbit/s".
            outcome.fileTag = "mp3-" + juce::String (kbit) + "k";
            int kbitUsed = kbit;
            const auto bytes = encodeMp3 (master, sampleRate, kbit, kbitUsed, error);
            if (bytes.isEmpty())
                return false;
            outcome.setting = juce::String (kbitUsed) + " kbit/s"
                              + (kbitUsed != kbit ? " (" + juce::String (kbit) + " asked; the nearest LAME takes at this rate)" : juce::String());
            // The readers open files by name, so the stream passes through a temporary one.
            juce::TemporaryFile encoded (".mp3");
            if (! encoded.getFile().replaceWithData (bytes.getData(), bytes.getSize()))
            {
                error = "cannot write the temporary file '" + encoded.getFile().getFullPathName() + "'";
                return false;
            }
            if (! decodeAndMeasure (encoded.getFile(), master, outcome, earlier, error))
                return false;
            outcomes.push_back (std::move (outcome));
        }
        return true;
    }

    for (int quality : vorbisQualityIndices)
    {
        CodecOutcome outcome;
        outcome.codec = codec;
        outcome.setting = "quality " + juce::String (quality);
        outcome.fileTag = "ogg-q" + juce::String (quality);
        juce::TemporaryFile encoded (".ogg");
        // writeVorbis has destroyed its writer by the time it returns, so the file is complete
        // before it is decoded.
        if (! writeVorbis (encoded.getFile(), master, sampleRate, quality, error)
            || ! decodeAndMeasure (encoded.getFile(), master, outcome, earlier, error))
            return false;
        outcomes.push_back (std::move (outcome));
    }
    return true;
}
