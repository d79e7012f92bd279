/*
 * Reduces a stereo excerpt to band levels, width, correlation and loudness figures, and builds an
 * equalised baseline from the same measurements. Audio is split into mid and side, each half goes
 * through welch, and bandDb gathers the resulting bins into bands. baselineMatch turns the band
 * differences between two excerpts into gains, filters mid and side with applyGains, recombines
 * them and meters the result to set its level. The functions keep no state between calls. The
 * loudness paths read channels 0 and 1 directly, so they need a buffer with at least two channels.
 */
#include "SoundFeatures.h"

#include "analysis/Fft.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>

namespace soundbench
{
namespace
{
constexpr double pi = 3.141592653589793238462643383279502884;
constexpr int welchSize = 16384;
// Must stay under the -150 dB limit that shapeDistance and baselineMatch test, or bands without
// bins would count as real levels.
constexpr double silentDb = -200.0;

// Zwicker's critical bands, the first from 20 Hz.
constexpr double barkEdgesHz[barkBands + 1] = { 20,   100,  200,  300,  400,  510,  630,  770,  920,
                                                1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150, 3700,
                                                4400, 5300, 6400, 7700, 9500, 12000, 15500 };

// Band 17 is exactly 1 kHz and three bands make an octave, so band 0 lies at 19.69 Hz and band 30
// at about 20159 Hz. binGains inverts this formula, so the two must change together.
double exactThirdCentreHz (int band) { return 1000.0 * std::pow (2.0, (band - 17) / 3.0); }

/** Power per band from a bin power spectrum: bins with lo <= f < hi. */
double bandDb (const std::vector<double>& power, double binHz, double lo, double hi)
{
    double sum = 0.0;
    bool any = false;
    // Starting at 1 leaves DC out. The half-open test gives a bin that falls on a shared edge to
    // the upper band only.
    for (size_t k = 1; k < power.size(); ++k)
    {
        const double f = (double) k * binHz;
        if (f >= lo && f < hi)
        {
            sum += power[k];
            any = true;
        }
    }
    // The small term keeps the logarithm finite: a band that has bins but no energy reads -300,
    // lower than silentDb.
    return any ? 10.0 * std::log10 (sum + 1e-30) : silentDb;
}

/** Welch power spectrum (bins 0 .. size / 2) of one signal. */
std::vector<double> welch (const std::vector<double>& x)
{
    Fft fft;
    fft.prepare (welchSize);
    std::vector<double> window (welchSize), power (welchSize / 2 + 1, 0.0);
    for (int i = 0; i < welchSize; ++i)
        window[(size_t) i] = 0.5 - 0.5 * std::cos (2.0 * pi * i / welchSize);
    std::vector<std::complex<double>> frame (welchSize);
    const size_t hop = welchSize / 2;
    // Only whole frames are used, so a tail that does not fill one is dropped, and a signal
    // shorter than welchSize leaves all the power at zero.
    for (size_t start = 0; start + welchSize <= x.size(); start += hop)
    {
        for (int i = 0; i < welchSize; ++i)
            frame[(size_t) i] = x[start + (size_t) i] * window[(size_t) i];
        fft.forward (frame.data());
        // Frames are summed, not averaged, so the level grows with length: 32768 samples give 3
        // frames and read about 4.8 dB above a single similar frame. Spectra of unequal lengths
        // need a correction before their levels are compared.
        for (size_t k = 0; k < power.size(); ++k)
            power[k] += std::norm (frame[k]);
    }
    return power;
}

// The halving makes mid + side equal left and mid - side equal right, which baselineMatch relies
// on to rebuild the channels. A one-channel buffer is read as both left and right, giving a side
// of zero.
void midAndSide (const juce::AudioBuffer<float>& audio, std::vector<double>& mid, std::vector<double>& side)
{
    const int n = audio.getNumSamples();
    mid.resize ((size_t) n);
    side.resize ((size_t) n);
    const float* l = audio.getReadPointer (0);
    const float* r = audio.getReadPointer (std::min (1, audio.getNumChannels() - 1));
    for (int i = 0; i < n; ++i)
    {
        mid[(size_t) i] = 0.5 * ((double) l[i] + r[i]);
        side[(size_t) i] = 0.5 * ((double) l[i] - r[i]);
    }
}

// ebur128_destroy wants the address of a pointer so that it can null it; here that is the local
// parameter, which unique_ptr does not need back.
struct Ebur128Deleter
{
    void operator() (ebur128_state* state) const { ebur128_destroy (&state); }
};

// Feeds the whole excerpt to a new two-channel meter and hands its ownership to the caller. The
// result is null when the meter cannot be created, so callers test it before asking for a value.
// `mode` fixes at creation which measurements can be read afterwards.
std::unique_ptr<ebur128_state, Ebur128Deleter> runEbur128 (const juce::AudioBuffer<float>& audio, double rate, int mode)
{
    std::unique_ptr<ebur128_state, Ebur128Deleter> state (ebur128_init (2, (unsigned long) std::lround (rate), mode));
    const int n = audio.getNumSamples();
    std::vector<float> interleaved (2 * (size_t) n);
    for (int i = 0; i < n; ++i)
    {
        interleaved[2 * (size_t) i] = audio.getSample (0, i);
        interleaved[2 * (size_t) i + 1] = audio.getSample (1, i);
    }
    if (state != nullptr)
        ebur128_add_frames_float (state.get(), interleaved.data(), (size_t) n);
    return state;
}

/** Zero-phase gains (linear, per bin 0 .. size / 2) interpolated in log frequency between the
    1/3-octave centres, held beyond the outer ones. */
std::vector<double> binGains (const std::vector<double>& bandGainDb, int size, double rate)
{
    std::vector<double> gains ((size_t) size / 2 + 1);
    for (size_t k = 0; k < gains.size(); ++k)
    {
        // The 1 Hz floor keeps bin 0 away from log2 (0); it then takes the lowest band's gain.
        const double f = std::max (1.0, (double) k * rate / size);
        const double position = 3.0 * std::log2 (f / 1000.0) + 17.0;   // band index, fractional
        double db;
        if (position <= 0.0)
            db = bandGainDb.front();
        else if (position >= thirdOctaveBands - 1)
            db = bandGainDb.back();
        else
        {
            // Both ends are handled above, so b + 1 is a valid band. At 1500 Hz the position is
            // about 18.75, so the gain is roughly a quarter of band 18's dB plus three quarters of
            // band 19's.
            const int b = (int) position;
            const double t = position - b;
            db = bandGainDb[(size_t) b] * (1.0 - t) + bandGainDb[(size_t) b + 1] * t;
        }
        gains[k] = std::pow (10.0, db / 20.0);
    }
    return gains;
}

/** x filtered with zero-phase bin gains over one FFT of the whole signal (zero padded to twice
    its length, so the filter's short ringing does not wrap). */
std::vector<double> applyGains (const std::vector<double>& x, const std::vector<double>& bandGainDb, double rate)
{
    // Picks the first power of two that is at least twice the length: 100000 samples give 262144.
    int size = 2;
    while ((size_t) size < 2 * x.size())
        size *= 2;
    Fft fft;
    fft.prepare (size);
    std::vector<std::complex<double>> data ((size_t) size);
    std::copy (x.begin(), x.end(), data.begin());
    fft.forward (data.data());
    const auto gains = binGains (bandGainDb, size, rate);
    // Bins k and size - k share one gain (for size 8, bin 6 uses gain 2), which keeps the spectrum
    // symmetric and the output real. The conjugate prepares the second forward transform to act as
    // an inverse.
    for (int k = 0; k < size; ++k)
        data[(size_t) k] = std::conj (data[(size_t) k] * gains[(size_t) std::min (k, size - k)]);
    fft.forward (data.data());   // the inverse, by conjugation
    std::vector<double> y (x.size());
    // The transform pair scales by size, hence the division. Ringing that falls in the padding is
    // left behind, so the output is as long as the input.
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = data[i].real() / size;
    return y;
}
} // namespace

// These are rounded labels; the measurement bands use exactThirdCentreHz instead. `band` is not
// range-checked and must be 0..30.
double thirdOctaveCentreHz (int band)
{
    static constexpr double nominal[thirdOctaveBands] = { 20,   25,   31.5, 40,   50,   63,    80,    100,   125,  160,  200,
                                                          250,  315,  400,  500,  630,  800,   1000,  1250,  1600, 2000, 2500,
                                                          3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000 };
    return nominal[band];
}

Spectra measureSpectra (const juce::AudioBuffer<float>& audio, double rate)
{
    std::vector<double> mid, side;
    midAndSide (audio, mid, side);
    const auto midPower = welch (mid), sidePower = welch (side);
    const double binHz = rate / welchSize;

    Spectra s;
    for (int b = 0; b < barkBands; ++b)
    {
        s.midBark[(size_t) b] = bandDb (midPower, binHz, barkEdgesHz[b], barkEdgesHz[b + 1]);
        s.sideBark[(size_t) b] = bandDb (sidePower, binHz, barkEdgesHz[b], barkEdgesHz[b + 1]);
    }
    s.midThird.resize (thirdOctaveBands);
    s.sideThird.resize (thirdOctaveBands);
    // Half a band in ratio, so each band's upper edge meets the next one's lower edge. At 48 kHz
    // bins are 2.93 Hz apart, and the lowest band, about 17.5 to 22.1 Hz, holds just two of them.
    const double sixth = std::pow (2.0, 1.0 / 6.0);
    for (int b = 0; b < thirdOctaveBands; ++b)
    {
        const double centre = exactThirdCentreHz (b);
        s.midThird[(size_t) b] = bandDb (midPower, binHz, centre / sixth, centre * sixth);
        s.sideThird[(size_t) b] = bandDb (sidePower, binHz, centre / sixth, centre * sixth);
    }
    return s;
}

// Gives NaN when no meter could be made, and minus infinity for silence, so callers should test
// the result with std::isfinite before computing a gain from it.
double ebur128Lufs (const juce::AudioBuffer<float>& audio, double rate)
{
    auto state = runEbur128 (audio, rate, EBUR128_MODE_I);
    double lufs = std::nan ("");
    if (state != nullptr)
        ebur128_loudness_global (state.get(), &lufs);
    return lufs;
}

double ebur128TruePeakDb (const juce::AudioBuffer<float>& audio, double rate)
{
    auto state = runEbur128 (audio, rate, EBUR128_MODE_TRUE_PEAK);
    if (state == nullptr)
        return std::nan ("");
    double l = 0.0, r = 0.0;
    ebur128_true_peak (state.get(), 0, &l);
    ebur128_true_peak (state.get(), 1, &r);
    // The louder channel counts, and the floor makes digital silence read -400 dB rather than
    // minus infinity.
    return 20.0 * std::log10 (std::max ({ l, r, 1e-20 }));
}

Features measure (const juce::AudioBuffer<float>& audio, double rate)
{
    Features f;
    f.spectra = measureSpectra (audio, rate);
    double midEnergy = 0.0, sideEnergy = 0.0, leftEnergy = 0.0, rightEnergy = 0.0, product = 0.0;
    const int n = audio.getNumSamples();
    for (int i = 0; i < n; ++i)
    {
        const double l = audio.getSample (0, i), r = audio.getSample (1, i);
        midEnergy += 0.25 * (l + r) * (l + r);
        sideEnergy += 0.25 * (l - r) * (l - r);
        leftEnergy += l * l;
        rightEnergy += r * r;
        product += l * r;
    }
    // The equal small terms make silence read 0 dB, while a mono excerpt gives a very large
    // negative width.
    f.widthDb = 10.0 * std::log10 ((sideEnergy + 1e-30) / (midEnergy + 1e-30));
    // No mean is subtracted, so a DC offset counts as correlation. A silent channel would divide
    // by zero and is reported as 1.
    f.correlation = leftEnergy > 0.0 && rightEnergy > 0.0 ? product / std::sqrt (leftEnergy * rightEnergy) : 1.0;
    f.lufs = ebur128Lufs (audio, rate);
    f.truePeakDb = ebur128TruePeakDb (audio, rate);
    return f;
}

// The first pass finds the mean difference over the usable bands, the second averages the
// distances from it. Differences of 3 and -1 dB have mean 1 and give 2 dB. With no usable band the
// result is 0, the same as for identical shapes.
double shapeDistance (const double* a, const double* b, int count)
{
    double meanDifference = 0.0;
    int used = 0;
    for (int i = 0; i < count; ++i)
        if (a[i] > -150.0 && b[i] > -150.0)
        {
            meanDifference += a[i] - b[i];
            ++used;
        }
    if (used == 0)
        return 0.0;
    meanDifference /= used;
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        if (a[i] > -150.0 && b[i] > -150.0)
            sum += std::abs (a[i] - b[i] - meanDifference);
    return sum / used;
}

juce::AudioBuffer<float> baselineMatch (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& reference,
                                        double rate, double targetLufs)
{
    const auto have = measureSpectra (input, rate), want = measureSpectra (reference, rate);
    // Per-sample power scales with the excerpt's length; compare per-frame levels.
    auto bandGains = [&] (const std::vector<double>& from, const std::vector<double>& to)
    {
        // An input twice as long as the reference gathers about 3 dB more power, so 3 dB is added
        // to the reference's level. The minimum of 1 avoids dividing by zero.
        const double lengthDb = 10.0 * std::log10 ((double) std::max (1, input.getNumSamples())
                                                   / std::max (1, reference.getNumSamples()));
        // Bands without a usable level on either side stay at 0 dB. With a mono reference the side
        // signal therefore passes unchanged instead of being cut by 24 dB.
        std::vector<double> gains ((size_t) thirdOctaveBands, 0.0);
        for (size_t b = 0; b < gains.size(); ++b)
            if (from[b] > -150.0 && to[b] > -150.0)
                gains[b] = std::clamp (to[b] + lengthDb - from[b], -24.0, 24.0);
        return gains;
    };

    std::vector<double> mid, side;
    midAndSide (input, mid, side);
    const auto midOut = applyGains (mid, bandGains (have.midThird, want.midThird), rate);
    const auto sideOut = applyGains (side, bandGains (have.sideThird, want.sideThird), rate);

    const int n = input.getNumSamples();
    juce::AudioBuffer<float> out (2, n);
    for (int i = 0; i < n; ++i)
    {
        out.setSample (0, i, (float) (midOut[(size_t) i] + sideOut[(size_t) i]));
        out.setSample (1, i, (float) (midOut[(size_t) i] - sideOut[(size_t) i]));
    }
    // Measured after the equaliser, since that changes the loudness. A result at -20 with a target
    // of -14 is multiplied by about 2; a non-finite reading skips the gain, which would otherwise
    // ruin the buffer. Peaks are not limited here.
    const double lufs = ebur128Lufs (out, rate);
    if (std::isfinite (lufs))
        out.applyGain ((float) std::pow (10.0, (targetLufs - lufs) / 20.0));
    return out;
}
} // namespace soundbench
