#pragma once

#include <algorithm>

/** Stereo true-peak estimator (ITU-R BS.1770 Annex 2, oversampled finer than its 4x minimum).
    Two stages: a 128-tap Kaiser (beta 9) half-band interpolator doubles the rate, then 8-tap
    Kaiser (beta 5) phases place 3 more points in every gap of that stream (8x in all), or 1 more
    at 88.2 kHz and above (4x); on the finer grid 7 (16x) or 3 (8x). Both stages are sincs cut off at half the base rate, so the sample
    points pass exactly and count as well: the estimate never reads below the sample peak. The
    half-band's length is what keeps content near the base Nyquist (hats, clipping, a limiter's
    own gain movement) from reading low. Single precision: a peak reading needs no more, and
    wide vectors carry several taps of both channels at once.
    Each sample fed in covers the sample alignmentDelaySamples back and the stretch up to the
    next one. Blocks run the taps over eight neighbouring points at once; every point is summed
    in the same order however the stream is cut, so any block lengths give the same estimates. */
class TruePeakInterpolator
{
public:
    static constexpr int halfBandTaps = 128;
    static constexpr int fineTaps = 8;
    /** Fine phases per gap of the doubled stream on the finer grid (16x); the limiter's uses half. */
    static constexpr int maxFinePhases = 8;
    /** From a fed sample to the stretch its estimate covers, in base-rate samples. */
    static constexpr int alignmentDelaySamples = halfBandTaps / 2 + fineTaps / 4 + 1;
    /** Zero samples after the last one that reach every stretch, the ringing after it included. */
    static constexpr int flushSamples = halfBandTaps + fineTaps / 2 + 1;
    /** From this rate on the base rate leaves enough room that 4x suffices. */
    static constexpr double fourTimesFromRateHz = 88200.0;
    /** The most samples one inner block takes; longer calls are cut into these. */
    static constexpr int maxBlockLength = 128;

    /** Prepared for 48 kHz. */
    TruePeakInterpolator() noexcept;

    /** Chooses 8x below 88.2 kHz and 4x from there on, or twice that with `finer` (16x and 8x),
        and clears the state. The finer grid is for measuring a finished master: its limiter holds
        the points of the coarser grid to the limit, and the waveform between them reads up to a
        few hundredths of a dB higher. */
    void prepare (double sampleRateHz, bool finer = false) noexcept;
    int getOversamplingFactor() const noexcept { return 2 * finePhases; }

    void reset() noexcept;

    /** Runs the code for any x86-64 even where AVX2 is available (the two must agree). */
    void usePortableCode() noexcept { blockFunction = &TruePeakInterpolator::blockPortable; }

    /** Feeds `count` stereo samples; peaks[i] is the largest absolute value, over both channels,
        of the sample alignmentDelaySamples before the i-th and of the interpolated points up to
        the next sample. */
    template <typename Sample>
    void process (const Sample* left, const Sample* right, double* peaks, int count) noexcept
    {
        for (int start = 0; start < count; start += maxBlockLength)
        {
            const int n = std::min (maxBlockLength, count - start);
            for (int i = 0; i < n; ++i)
            {
                input[0][halfBandTaps + i] = (float) left[start + i];
                input[1][halfBandTaps + i] = (float) right[start + i];
            }
            (this->*blockFunction) (peaks + start, n);
        }
    }

    /** The largest estimate over `count` stereo samples. */
    template <typename Sample>
    double processPeak (const Sample* left, const Sample* right, int count) noexcept
    {
        double peaks[maxBlockLength], largest = 0.0;
        for (int start = 0; start < count; start += maxBlockLength)
        {
            const int n = std::min (maxBlockLength, count - start);
            process (left + start, right + start, peaks, n);
            for (int i = 0; i < n; ++i)
                largest = std::max (largest, peaks[i]);
        }
        return largest;
    }

    /** One stereo sample: what process gives for it. */
    double push (double left, double right) noexcept
    {
        double peak;
        process (&left, &right, &peak, 1);
        return peak;
    }

    /** Feeds the zeros that reach every stretch still ringing after the last sample; returns
        the largest of their estimates. */
    double flush() noexcept;

private:
    static constexpr int lanes = 8;
    /** Half-band points kept from earlier blocks: the fine phases reach this far back. */
    static constexpr int halfPointHistory = 4;
    /** Room past a block for the last group of lanes to read (their points are dropped). */
    static constexpr int padding = 2 * lanes;

    // The same code compiled twice, for any x86-64 and for AVX2 with FMA; chosen once.
    void blockPortable (double* peaks, int count) noexcept;
    void blockAvx2 (double* peaks, int count) noexcept;
    void (TruePeakInterpolator::*blockFunction) (double*, int) noexcept = &TruePeakInterpolator::blockPortable;
    void blockBody (double* peaks, int count) noexcept;

    int finePhases = maxFinePhases / 2;
    // Each tap stands in all eight lanes, so a block loads it whole: built from one float, a
    // vector of eight costs a chain of lane inserts per tap. The half-band's window is symmetric:
    // its first half only.
    alignas (32) float halfBandCoefficients[halfBandTaps / 2][lanes] {};
    alignas (32) float fineCoefficients[maxFinePhases - 1][fineTaps][lanes] {};

    /** Per channel: the halfBandTaps samples before the block, the block, zeros past it. */
    alignas (32) float input[2][halfBandTaps + maxBlockLength + padding] {};
    /** Per channel: the half-band points (each halfway after a sample) kept from earlier
        blocks, then the block's own. */
    alignas (32) float halfPoints[2][halfPointHistory + maxBlockLength + padding] {};
};

/** Largest true peak (linear) of a stereo buffer at sampleRateHz, the ringing after its end included. */
double measureTruePeak (const float* left, const float* right, long long numSamples, double sampleRateHz) noexcept;

/** Largest true peak (linear) over numChannels channels (any count from 1), measured in pairs. */
double measureTruePeak (const float* const* channels, int numChannels, long long numSamples, double sampleRateHz) noexcept;
