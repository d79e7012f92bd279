#include "OutputFile.h"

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
    return std::make_unique<juce::WavAudioFormat>();
}
} // namespace

const char* const outputExtensions = ".wav/.wave, .flac, .aif/.aiff";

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

juce::String whyNotWritable (const juce::File& file)
{
    const auto name = "cannot write '" + file.getFullPathName() + "': ";
    if (file.isDirectory())
        return name + "it is a directory";
    const auto directory = file.getParentDirectory();
    if (! directory.isDirectory())
        return name + "there is no directory '" + directory.getFullPathName() + "'";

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
    jassert (! asFloat || takesFloat (format));
    const auto maker = makeFormat (format);
    const int quality = format == OutputFormat::flac ? flacCompressionLevel : 0;
    return writeAudioFile (file, *maker, formatName (format), audio, rate, asFloat ? floatSampleBits : integerSampleBits,
                           quality, error);
}
