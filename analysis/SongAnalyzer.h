#pragma once

#include "analysis/Fft.h"
#include "analysis/LoudnessMeter.h"
#include "analysis/SongAnalysis.h"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

/** The value that would stand at index min(n - 1, floor(percent / 100 * (n - 1))) if the
    `count` values were sorted ascending; 0 for an empty array.
    Found by partial selection, so the order of `values` changes: pass a copy. */
double percentile (double* values, std::size_t count, double percent) noexcept;

/** Convenience form of `percentile` over a whole vector; reorders it. */
inline double percentile (std::vector<double>& values, double percent) noexcept
{
    return percentile (values.data(), values.size(), percent);
}

/** Accumulates a whole song and describes it as a SongAnalysis.

    init -> any number of add calls (blocks of any length, in order) -> finish.
    Memory grows with the song: 56 bytes per 10 ms, plus 88 bytes per 8192 samples
    with the spectrum on. Belongs to one thread; not for the audio thread (add appends
    to growing arrays).
*/
class SongAnalyzer
{
public:
    static constexpr int fftSize = 8192;
    static constexpr int fftHop = fftSize / 2;

    /** Sets up the analysis for `sampleRate` Hz; the ten-band spectrum is measured
        only when `withSpectrum` is set (it costs an FFT every 8192 samples). */
    void init (double sampleRate, bool withSpectrum);

    /** Feeds `count` stereo samples. */
    void add (const float* left, const float* right, int count);

    /** Describes everything fed so far. Call once, at the end. */
    SongAnalysis finish();

    /** Completed 10-ms blocks so far. */
    std::size_t getNumBlocks() const noexcept { return rmsDb.size(); }

    /** Spectrum frames analysed so far (consecutive, non-overlapping 8192-sample frames). */
    std::size_t getNumSpectrumFrames() const noexcept { return frameEnergies.size(); }

    /** Bytes held by the growing per-block and per-frame arrays (capacity, not size). */
    std::size_t getStatisticsMemoryBytes() const noexcept;

private:
    void addBlockStatistics (const float* left, const float* right, int count);
    void closeBlock();
    void analyseSpectrumFrame();

    void measureLoudestPassage (SongAnalysis& result);
    void measureLoudnessRange (SongAnalysis& result);
    void measurePump (SongAnalysis& result);
    void measureSpectrum (SongAnalysis& result);

    double sampleRate = 48000.0;
    bool spectrumOn = false;
    std::int64_t totalSamples = 0;

    LoudnessMeter meter;
    std::int64_t meterBlocksSeen = 0;
    std::vector<double> shortTermLufs;   // every second, once 3 s are in

    // 10-ms block accumulation
    int blockLength = 480;
    int blockCount = 0;
    struct BlockSums
    {
        double absPeak = 0.0, posPeak = 0.0, negPeak = 0.0;
        double meanSquareSum = 0.0, lowEnergy = 0.0, highEnergy = 0.0;
    };
    BlockSums block;

    // Filters; coefficients are one-pole feedback factors exp(-2 pi f / fs).
    double widthPole = 0.0, lowPole = 0.0, highPole = 0.0;
    struct FilterStates
    {
        double midLow = 0.0, sideLow = 0.0;
        double midHighEnergy = 0.0, sideHighEnergy = 0.0;
        double lowStage1 = 0.0, lowStage2 = 0.0;
        double highStage1 = 0.0, highStage2 = 0.0;
    };
    FilterStates filters;

    // Per-10-ms statistics
    std::vector<double> nonSilentPeaks, nonSilentPosPeaks, nonSilentNegPeaks;
    std::vector<double> rmsDb, allPeaks, lowDb, highDb;

    // Spectrum
    std::vector<float> monoBuffer;
    int monoFill = 0;
    std::int64_t fullBuffers = 0;
    std::vector<double> window;
    std::vector<std::complex<double>> work;
    Fft fft;
    std::vector<double> frameEnergies;
    std::vector<double> frameBandPowers;   // numBands per frame
};
