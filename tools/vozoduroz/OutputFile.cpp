/*
 * Chooses an audio format from a file's extension, tests whether a file can be created at a path,
 * and writes a buffer there through JUCE's format writers. Nothing is thrown for a failed write:
 * the reason comes back as text, either as the result or in `error`. whyNotWritable can be asked
 * before long work starts, but a disk can still fill up later, so writeAudioFile checks the stream
 * again after writing and after flushing.
 */
#include "OutputFile.h"

#include "SafeFile.h"

#include "plugin/AudioFileReader.h"

#include <memory>

namespace
{
/** FLAC's own default compression level: the usual size for little more time than the fastest. */
constexpr int flacCompressionLevel = 5;

std::unique_ptr<juce::AudioFormat> makeFormat (OutputFormat format)
{
    switch (format)
    {
        case OutputFormat::flac: return std::make_unique<juce::FlacAudioFormat>();
        case OutputFormat::aiff: return std::make_unique<juce::AiffAudioFormat>();
        case OutputFormat::wav: break;
    }
    // WAV leaves the switch by `break` and is served here, so each path returns a format and a
    // compiler can still warn of an enumerator the switch lacks.
    return std::make_unique<juce::WavAudioFormat>();
}
} // namespace

const char* const outputExtensions = ".wav/.wave, .flac, .aif/.aiff";

// Each list is split at its semicolons, so ".wave" chooses the same format as ".wav". A name
// without an extension matches none of them and gives nullopt, which the caller has to handle.
std::optional<OutputFormat> outputFormatFor (const juce::File& file)
{
    if (file.hasFileExtension (".wav;.wave"))
        return OutputFormat::wav;
    if (file.hasFileExtension (".flac"))
        return OutputFormat::flac;
    if (file.hasFileExtension (".aif;.aiff"))
        return OutputFormat::aiff;
    return std::nullopt;
}

// Gives one spelling for each format, so it does not always undo outputFormatFor: "song.aif"
// chooses AIFF, but a name made from that format ends in ".aiff".
const char* formatExtension (OutputFormat format)
{
    switch (format)
    {
        case OutputFormat::flac: return ".flac";
        case OutputFormat::aiff: return ".aiff";
        case OutputFormat::wav: break;
    }
    return ".wav";
}

const char* formatName (OutputFormat format)
{
    switch (format)
    {
        case OutputFormat::flac: return "FLAC";
        case OutputFormat::aiff: return "AIFF";
        case OutputFormat::wav: break;
    }
    return "WAV";
}

bool takesFloat (OutputFormat format) { return format == OutputFormat::wav; }

// The likely mistakes are tested first, because each of them can be named more clearly than a
// failed creation can.
juce::String whyNotWritable (const juce::File& file)
{
    const auto name = "cannot write '" + file.getFullPathName() + "': ";
    if (file.isDirectory())
        return name + "it is a directory";
    const auto directory = file.getParentDirectory();
    if (! directory.isDirectory())
        return name + "there is no directory '" + directory.getFullPathName() + "'";

    // The probe gets a temporary name beside `file`, so a file already there is not touched. The
    // stream is declared after it and thus closes first; on Windows an open file could not be
    // deleted by the probe's destructor.
    juce::TemporaryFile probe (file, juce::TemporaryFile::useHiddenFile);
    juce::FileOutputStream stream (probe.getFile());
    if (! stream.openedOk())
        return name + "no file can be created in '" + directory.getFullPathName() + "' ("
             + stream.getStatus().getErrorMessage() + ")";
    return {};
}

bool writeAudioFile (const juce::File& file, OutputFormat format, const juce::AudioBuffer<float>& audio, double rate,
                     bool asFloat, juce::String& error)
{
    // Both constants are int, so this picks the other overload and does not call itself. Callers
    // choose in the same way: a bool means float or not, an int means bits.
    return writeAudioFile (file, format, audio, rate, asFloat ? floatSampleBits : integerSampleBits, error);
}

bool writeAudioFile (const juce::File& file, OutputFormat format, const juce::AudioBuffer<float>& audio, double rate,
                     int bitsPerSample, juce::String& error)
{
    const bool asFloat = bitsPerSample == floatSampleBits;
    jassert (! asFloat || takesFloat (format));
    const auto maker = makeFormat (format);
    const int quality = format == OutputFormat::flac ? flacCompressionLevel : 0;
    // The new audio must start in an empty file. From here on the old content is gone, even if a
    // later step fails.
    file.deleteFile();
    auto stream = std::make_unique<CheckedFileStream> (file);
    // Adds the stream's own reason when it has one, and returns false so that a failing step can
    // end in one return statement.
    const auto failure = [&file, &error] (const CheckedFileStream& out, const juce::String& what) {
        error = "cannot write '" + file.getFullPathName() + "': " + what
                + (out.failure().isNotEmpty() ? " (" + out.failure() + ")" : juce::String());
        return false;
    };
    if (! stream->openedOk())
        return failure (*stream, "the file cannot be created");
    // Kept because the writer is about to own the stream, while its failure() is still needed. The
    // pointer is good for as long as `writer` lives.
    auto* out = stream.get();
    std::unique_ptr<juce::AudioFormatWriter> writer (maker->createWriterFor (
        out, rate, (unsigned int) audio.getNumChannels(), bitsPerSample, {}, quality));
    if (writer == nullptr)
    {
        error = juce::String ("cannot write a ") + formatName (format) + " file at " + juce::String (rate) + " Hz";
        return false;
    }
    // Done only once a writer exists: without one, the unique_ptr still has to delete the stream,
    // and with one, keeping it here would delete the stream twice.
    stream.release();
    // The writer owns the stream; the stream keeps why a write or the flush to disk failed (a
    // full disk), which the writer's own answers do not.
    if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()) || out->failure().isNotEmpty())
        return failure (*out, "the write failed");
    // The writer goes first, since it may still hand data to the stream, which then flushes to
    // disk. Some errors show only at this point, hence the last check.
    writer->flush();
    out->flush();
    if (out->failure().isNotEmpty())
        return failure (*out, "the flush to disk failed");
    return true;
}
