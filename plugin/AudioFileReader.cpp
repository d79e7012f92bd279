#include "plugin/AudioFileReader.h"

#include "engine/Levels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace
{
constexpr double lowestMpeg1RateHz = 32000.0;

/** Frames a decoder may still hand out after the read in which it ran out of data: the
    framework's reservoirs and one decoded frame of the largest format (FLAC, 65535). */
constexpr juce::int64 decoderLookaheadFrames = 65536;

/** JUCE reads at most 64 channels into a buffer, and its WAV reader loops for ever on frames
    larger than its 5760-byte scratch buffer. */
constexpr unsigned int mostChannels = 64;

constexpr double longestSeconds = 2.0 * 60.0 * 60.0;
constexpr int readBlockFrames = 65536;

bool isUncompressed (const juce::AudioFormatReader& reader)
{
    return reader.getFormatName() == juce::WavAudioFormat().getFormatName()
        || reader.getFormatName() == juce::AiffAudioFormat().getFormatName();
}

/** The most frames `fileBytes` bytes of the reader's format can decode to. Compressed formats by
    their smallest frame: FLAC 65536 samples in 12 bytes (constant subframes), Vorbis 4096 in a
    one-byte packet and its lacing byte, MP3 1152 (as the framework counts) in 24 bytes. */
juce::int64 mostFramesIn (const juce::AudioFormatReader& reader, juce::int64 fileBytes)
{
    if (isUncompressed (reader))
        return fileBytes / (juce::int64) (reader.numChannels * reader.bitsPerSample / 8);

    const auto name = reader.getFormatName();
    juce::int64 framesPerByte = 65536 / 12;
    if (name == juce::OggVorbisAudioFormat().getFormatName())
        framesPerByte = 4096 / 2;
    else if (name == juce::MP3AudioFormat().getFormatName())
        framesPerByte = 1152 / 24;
    return fileBytes > std::numeric_limits<juce::int64>::max() / framesPerByte ? std::numeric_limits<juce::int64>::max()
                                                                                : fileBytes * framesPerByte;
}

/** A file's bytes as a decoder reads them, noting when it asks for data past the end and when
    it moves elsewhere in the file. */
class FileBytes final : public juce::InputStream
{
public:
    explicit FileBytes (const juce::File& file) : stream (file) {}

    bool openedOk() const { return stream.openedOk(); }

    juce::int64 getTotalLength() override { return stream.getTotalLength(); }
    juce::int64 getPosition() override { return stream.getPosition(); }

    bool isExhausted() override
    {
        const bool atEnd = stream.isExhausted();
        if (atEnd)
            noteEnd();
        return atEnd;
    }

    int read (void* destination, int numBytes) override
    {
        const int got = stream.read (destination, numBytes);
        if (numBytes > 0 && got <= 0)
            noteEnd();
        return got;
    }

    bool setPosition (juce::int64 position) override
    {
        jumped = jumped || position != stream.getPosition();
        return stream.setPosition (position);
    }

    /** Starts watching one read of the decoder; the first watch starts when the file opens. */
    void watch() noexcept { ranOut = ranOutFirst = jumped = false; }

    /** Since watch(), the decoder asked for data past the end... */
    bool hasRunOut() const noexcept { return ranOut; }
    /** ... before it moved anywhere else in the file. */
    bool ranOutReadingOn() const noexcept { return ranOutFirst; }
    /** Since watch(), the decoder moved somewhere other than where it was. */
    bool hasJumped() const noexcept { return jumped; }

private:
    void noteEnd() noexcept
    {
        ranOut = true;
        ranOutFirst = ranOutFirst || ! jumped;
    }

    juce::FileInputStream stream;
    bool ranOut = false, ranOutFirst = false, jumped = false;
};

/** The framework's reader of a file, with the length it claims held to what the file delivers. */
class BoundedReader final : public juce::AudioFormatReader
{
public:
    BoundedReader (std::unique_ptr<juce::AudioFormatReader> decoder, FileBytes& bytes, juce::int64 mostFrames)
        : juce::AudioFormatReader (nullptr, decoder->getFormatName()), source (std::move (decoder)), fileBytes (bytes)
    {
        // A decoder that read to the end while opening, without seeking back as a length scan
        // does, found nothing past its headers.
        if (fileBytes.hasRunOut() && ! fileBytes.hasJumped())
            mostFrames = std::min (mostFrames, decoderLookaheadFrames);
        source->lengthInSamples = std::max<juce::int64> (0, std::min (source->lengthInSamples, mostFrames));
        sampleRate = source->sampleRate;
        bitsPerSample = source->bitsPerSample;
        lengthInSamples = source->lengthInSamples;
        numChannels = source->numChannels;
        usesFloatingPointData = source->usesFloatingPointData;
        metadataValues = source->metadataValues;
    }

    juce::AudioChannelSet getChannelLayout() override { return source->getChannelLayout(); }

    bool readSamples (int* const* destinations, int numDestinations, int destinationOffset, juce::int64 start,
                      int numSamples) override
    {
        clearSamplesBeyondAvailableLength (destinations, numDestinations, destinationOffset, start, numSamples,
                                           lengthInSamples);
        if (numSamples <= 0)
            return true;

        const bool inOrder = start == nextStart;
        fileBytes.watch();
        const bool ok = source->readSamples (destinations, numDestinations, destinationOffset, start, numSamples);

        // Read in order, a decoder has run dry when it asks past the end as it reads on, or when
        // it had to seek (it lost its place: nothing came of the last read) and the seek found the
        // end. A seek alone proves nothing: a damaged stream may go on after a gap, and the first
        // read may have to find the start.
        const bool ranDry = fileBytes.ranOutReadingOn() || (start > 0 && fileBytes.hasJumped() && fileBytes.hasRunOut());
        if (inOrder && ranDry)
        {
            lengthInSamples = std::min (lengthInSamples, start + numSamples + decoderLookaheadFrames);
            source->lengthInSamples = lengthInSamples;
        }
        nextStart = start + numSamples;
        return ok;
    }

private:
    std::unique_ptr<juce::AudioFormatReader> source;
    FileBytes& fileBytes; // owned by source
    juce::int64 nextStart = 0;
};

std::optional<Speaker> speakerOf (juce::AudioChannelSet::ChannelType type)
{
    using Type = juce::AudioChannelSet::ChannelType;
    const std::pair<Type, Speaker> speakers[] = {
        { Type::left, Speaker::left },
        { Type::right, Speaker::right },
        { Type::centre, Speaker::centre },
        { Type::LFE, Speaker::lfe },
        // 5.x puts its surrounds at the back or at the sides; BS.1770 weighs them alike.
        { Type::leftSurround, Speaker::leftSurround },
        { Type::leftSurroundSide, Speaker::leftSurround },
        { Type::rightSurround, Speaker::rightSurround },
        { Type::rightSurroundSide, Speaker::rightSurround },
    };
    for (const auto& [t, speaker] : speakers)
        if (t == type)
            return speaker;
    return std::nullopt;
}
} // namespace

std::unique_ptr<juce::AudioFormatReader> createAudioFileReader (juce::AudioFormatManager& formats,
                                                                const juce::File& file)
{
    for (auto* format : formats)
    {
        // ".wave" names a WAV file too, though the framework's WAV format lists only .wav and .bwf.
        const bool waveAlias = file.hasFileExtension (".wave") && dynamic_cast<juce::WavAudioFormat*> (format) != nullptr;
        if (! (format->canHandleFile (file) || waveAlias))
            continue;

        auto bytes = std::make_unique<FileBytes> (file);
        if (! bytes->openedOk())
            return nullptr;
        auto& watched = *bytes;
        const auto fileSize = watched.getTotalLength();
        std::unique_ptr<juce::AudioFormatReader> reader (format->createReaderFor (bytes.release(), true));
        if (reader == nullptr)
            continue;

        if (reader->numChannels < 1 || reader->numChannels > mostChannels)
            return nullptr;
        if (isUncompressed (*reader) && ! (reader->bitsPerSample == 8 || reader->bitsPerSample == 16
                                           || reader->bitsPerSample == 24 || reader->bitsPerSample == 32))
            return nullptr;

        const bool isMp3 = reader->getFormatName() == juce::MP3AudioFormat().getFormatName();
        if (isMp3 && reader->sampleRate > 0.0 && reader->sampleRate < lowestMpeg1RateHz)
            reader->lengthInSamples /= 2;

        const auto mostFrames = mostFramesIn (*reader, fileSize);
        return std::make_unique<BoundedReader> (std::move (reader), watched, mostFrames);
    }
    return nullptr;
}

std::optional<SpeakerLayout> speakerLayoutOf (juce::AudioFormatReader& reader)
{
    const int count = (int) reader.numChannels;
    if (count <= 2 || count > SpeakerLayout::maxChannels)
        return SpeakerLayout::standardOrder (count);

    using S = Speaker;
    if (reader.getFormatName() == juce::OggVorbisAudioFormat().getFormatName())
    {
        const S vorbisOrder[] = { S::left, S::centre, S::right, S::leftSurround, S::rightSurround, S::lfe };
        return SpeakerLayout::fromSpeakers (vorbisOrder, count);
    }

    // JUCE names a WAV file's channels from its mask, in mask order, and numbers them as discrete
    // channels when the mask is zero or too short.
    const auto layout = reader.getChannelLayout();
    if (layout.isDiscreteLayout() || layout.size() != count)
        return SpeakerLayout::standardOrder (count);

    Speaker speakers[SpeakerLayout::maxChannels] {};
    for (int i = 0; i < count; ++i)
    {
        const auto speaker = speakerOf (layout.getTypeOfChannel (i));
        if (! speaker)
            return std::nullopt;
        speakers[i] = *speaker;
    }
    return SpeakerLayout::fromSpeakers (speakers, count);
}

juce::String whyFileRateIsRefused (const juce::File& file, double rate)
{
    if (rate >= lowestFileRateHz && rate <= highestFileRateHz)
        return {};
    const auto shown = std::isfinite (rate) && std::abs (rate) < 1e15 && rate == std::round (rate)
                         ? juce::String ((juce::int64) rate)
                         : juce::String (rate);
    return "'" + file.getFullPathName() + "': its sample rate " + shown + " Hz is outside "
         + juce::String ((int) lowestFileRateHz) + ".." + juce::String ((int) highestFileRateHz) + " Hz";
}

namespace
{
/** Every channel of `reader` into `audio`. A compressed file's claimed length may be a lie until
    its decoder runs out, so its buffer grows as the frames arrive and it is too long only when
    they keep coming; an uncompressed file's length is already what its bytes hold. */
bool readWhole (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& audio, bool& onlyNonFinite,
                juce::String& error)
{
    bool anyNonFinite = false, anySound = false;
    const int channels = (int) reader.numChannels;
    const auto longest = (int) std::min (longestSeconds * reader.sampleRate, (double) std::numeric_limits<int>::max());
    const bool lengthIsKnown = isUncompressed (reader);
    const auto tooLong = [&error] {
        error = "it lasts more than two hours";
        return false;
    };
    if (lengthIsKnown && reader.lengthInSamples > longest)
        return tooLong();

    try
    {
        int capacity = (int) std::min<juce::int64> (reader.lengthInSamples, lengthIsKnown ? longest : 1 << 22);
        audio.setSize (channels, capacity);

        int position = 0;
        while (position < reader.lengthInSamples)
        {
            if (position == longest)
                return tooLong();
            const int n = (int) std::min<juce::int64> ({ (juce::int64) readBlockFrames, reader.lengthInSamples - position,
                                                         (juce::int64) (longest - position) });
            if (position + n > capacity)
            {
                capacity = (int) std::min<juce::int64> ({ 2 * (juce::int64) capacity, reader.lengthInSamples, (juce::int64) longest });
                audio.setSize (channels, std::max (capacity, position + n), true, false, false);
                capacity = audio.getNumSamples();
            }
            reader.read (&audio, position, n, position, true, true);
            for (int c = 0; c < channels; ++c)
            {
                auto* samples = audio.getWritePointer (c, position);
                for (int i = 0; i < n; ++i)
                {
                    const bool finite = std::isfinite (samples[i]);
                    anyNonFinite = anyNonFinite || ! finite;
                    anySound = anySound || (finite && samples[i] != 0.0f);
                }
                zeroNonFinite (samples, n);
            }
            position += n;
        }
        if (position < capacity)
            audio.setSize (channels, position, true);
    }
    catch (const std::bad_alloc&)
    {
        audio.setSize (0, 0);
        error = "it does not fit in memory";
        return false;
    }
    onlyNonFinite = anyNonFinite && ! anySound;
    return true;
}
} // namespace

bool decodeAudioFile (const juce::File& file, AcceptedLayouts accepted, DecodedAudio& out, juce::String& error)
{
    const auto path = file.getFullPathName();
    if (! file.existsAsFile())
    {
        error = "cannot open '" + path + "': no such file";
        return false;
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto reader = createAudioFileReader (formats, file);
    if (reader == nullptr)
    {
        error = "cannot read '" + path + "': not an audio file this program can decode";
        return false;
    }
    if (const auto why = whyFileRateIsRefused (file, reader->sampleRate); why.isNotEmpty())
    {
        error = why;
        return false;
    }
    if (reader->lengthInSamples <= 0)
    {
        error = "'" + path + "' holds no audio";
        return false;
    }

    const auto layout = speakerLayoutOf (*reader);
    const bool monoOrStereoOnly = accepted == AcceptedLayouts::monoOrStereo;
    if (! layout || (monoOrStereoOnly && layout->isSurround()))
    {
        error = "'" + path + "' has " + juce::String (reader->numChannels) + " channels"
              + (layout ? " (" + juce::String (layout->name()) + ")" : juce::String()) + "; "
              + (monoOrStereoOnly ? "mastering takes mono and stereo files only" : "measuring takes mono, stereo, 5.0 and 5.1 files only");
        return false;
    }

    bool onlyNonFinite = false;
    if (! readWhole (*reader, out.audio, onlyNonFinite, error))
    {
        error = "cannot read '" + path + "': " + error;
        return false;
    }
    if (onlyNonFinite)
    {
        out.audio.setSize (0, 0);
        error = "'" + path + "' holds no finite sample: every sample is silent, NaN or infinite";
        return false;
    }
    out.sampleRate = reader->sampleRate;
    out.layout = *layout;
    return true;
}

bool writeAudioFile (const juce::File& file, juce::AudioFormat& format, const char* formatName,
                     const juce::AudioBuffer<float>& audio, double rate, int bitsPerSample, int quality,
                     juce::String& error)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
    {
        error = "cannot write '" + file.getFullPathName() + "'";
        return false;
    }
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (
        stream.get(), rate, (unsigned int) audio.getNumChannels(), bitsPerSample, {}, quality));
    if (writer == nullptr)
    {
        error = juce::String ("cannot write a ") + formatName + " file at " + juce::String (rate) + " Hz";
        return false;
    }
    stream.release();
    if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
    {
        error = "writing '" + file.getFullPathName() + "' failed";
        return false;
    }
    return true;
}

bool writeWavFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, bool asFloat,
                   juce::String& error)
{
    juce::WavAudioFormat wav;
    return writeAudioFile (file, wav, "WAV", audio, rate, asFloat ? 32 : 24, 0, error);
}
