#pragma once

// Closed-form descriptions of a stereo excerpt that the sound benchmark scores masters on: the
// long-term mid and side spectra on 24 Bark bands and on 1/3 octaves, the side-to-mid energy,
// and libebur128's loudness and true peak. Nothing here shares code with the mastering chain.

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

namespace soundbench
{
constexpr int barkBands = 24;
constexpr int thirdOctaveBands = 31;   // 20 Hz .. 20 kHz

/** Nominal centre of 1/3-octave band 0..30 (20 Hz .. 20 kHz), Hz. */
double thirdOctaveCentreHz (int band);

/** Long-term power per band in dB (Welch, Hann, 16384 points, half overlap), for the mid
    (L + R) / 2 or the side (L - R) / 2 signal. A band holding no bin (above Nyquist) reads -200. */
struct Spectra
{
    std::array<double, barkBands> midBark {}, sideBark {};
    std::vector<double> midThird, sideThird;   // thirdOctaveBands each
};

struct Features
{
    Spectra spectra;
    double widthDb = 0.0;    // 10 log10 (side energy / mid energy)
    double correlation = 1.0; // of left and right over the excerpt, -1..1 (1 = mono)
    double lufs = 0.0;       // libebur128 integrated
    double truePeakDb = 0.0; // libebur128 true peak, dBTP
    double plrDb() const { return truePeakDb - lufs; }
};

Spectra measureSpectra (const juce::AudioBuffer<float>& audio, double rate);
Features measure (const juce::AudioBuffer<float>& audio, double rate);

double ebur128Lufs (const juce::AudioBuffer<float>& audio, double rate);
double ebur128TruePeakDb (const juce::AudioBuffer<float>& audio, double rate);

/** Mean absolute band difference of two spectra after their mean difference is removed (so
    level does not count, only shape), dB. Bands below -150 dB in either are skipped. */
double shapeDistance (const double* a, const double* b, int count);

/** The plain baseline: each of mid and side equalised on 1/3 octaves to the reference's
    magnitude (zero-phase, one FFT over the whole excerpt, gains interpolated in log frequency
    between band centres and limited to +-24 dB), then a gain to `targetLufs` (libebur128). */
juce::AudioBuffer<float> baselineMatch (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& reference,
                                        double rate, double targetLufs);
} // namespace soundbench
