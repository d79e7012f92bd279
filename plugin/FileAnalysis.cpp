/*
 * Measures a decoded file's loudness, peaks and stereo figures. The peaks run on their own thread
 * while the calling thread analyses the song, and both only read the shared audio. The loudness
 * meter sees the file's own channels, whereas the other song figures come from a left and right
 * pair.
 */
#include "plugin/FileAnalysis.h"

#include "analysis/MultichannelLoudness.h"
#include "analysis/SongAnalyzer.h"
#include "engine/TruePeakInterpolator.h"

#include <future>

namespace
{
SongAnalysis analyseSong (const DecodedAudio& decoded, LoudnessWindows* windows)
{
    const auto& audio = decoded.audio;
    const int n = audio.getNumSamples();
    const float* left = audio.getReadPointer (0);
    // Mono passes its one channel as both left and right.
    const float* right = audio.getReadPointer (audio.getNumChannels() > 1 ? 1 : 0);
    // Declared out here because left and right may point into it until the last block is added.
    juce::AudioBuffer<float> folded;
    if (decoded.layout.isSurround())
    {
        folded.setSize (2, n);
        foldDownToStereo (decoded.layout, audio.getArrayOfReadPointers(), n, folded.getWritePointer (0),
                          folded.getWritePointer (1));
        left = folded.getReadPointer (0);
        right = folded.getReadPointer (1);
    }

    SongAnalyzer analyzer;
    analyzer.init (decoded.sampleRate, true);
    constexpr int block = SongAnalyzer::fftSize;
    // The last block may be short: 2 * fftSize + 10 frames go in as fftSize, fftSize and 10.
    for (int start = 0; start < n; start += block)
        analyzer.add (left + start, right + start, std::min (block, n - start));

    auto song = analyzer.finish();
    // Overwrites the analyzer's figure, which saw only the stereo pair.
    song.lufs = integratedLoudness (decoded, windows);
    return song;
}
} // namespace

FileAnalysis analyseDecodedAudio (const DecodedAudio& decoded)
{
    // The true peak, the costliest figure, is measured on a second core meanwhile.
    auto peaks = std::async (std::launch::async, [&decoded] { return measurePeaks (decoded); });

    FileAnalysis result;
    LoudnessWindows windows;
    windows.init (decoded.sampleRate);
    result.song = analyseSong (decoded, &windows);
    // Valid only now: analyseSong filled the windows through integratedLoudness.
    result.maxMomentary = windows.maxMomentary();
    result.maxShortTerm = windows.maxShortTerm();
    result.loudnessSeries = windows.series();
    // Waits for the peak thread and rethrows any exception from it.
    result.peaks = peaks.get();
    return result;
}

SongAnalysis analyseSong (const DecodedAudio& decoded)
{
    return analyseSong (decoded, nullptr);
}

double integratedLoudness (const DecodedAudio& decoded, LoudnessWindows* windows)
{
    MultichannelLoudness meter;
    meter.init (decoded.sampleRate, decoded.layout);
    meter.add (decoded.audio.getArrayOfReadPointers(), decoded.audio.getNumSamples(), windows);
    return meter.integrated();
}

AudioPeaks measurePeaks (const DecodedAudio& decoded)
{
    const auto& audio = decoded.audio;
    const int n = audio.getNumSamples();
    const double truePeak = measureTruePeak (audio.getArrayOfReadPointers(), audio.getNumChannels(), n, decoded.sampleRate);
    // The sample peak is the largest absolute value across all channels.
    return { amplitudeToDb (audio.getMagnitude (0, n)), amplitudeToDb (truePeak) };
}
