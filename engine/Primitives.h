#pragma once

#include "engine/LaneMath.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

// Filter building blocks shared by every stage of the mastering chain and by the meters.
// All run operations are noexcept, allocation-free and branch-free apart from ring wrap.
// None carries denormal protection: the live path runs with flush-to-zero set.

//==============================================================================
/** Five normalised coefficients of a second-order section (a0 divided out and not stored). */
struct BiquadCoefficients
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

    /** |H(e^jw)| at frequencyHz for a section running at rateHz (for drawing and checks, not per sample). */
    double magnitudeAt (double frequencyHz, double rateHz) const noexcept;
};

/** One second-order IIR section in transposed direct form II.
    Fields in order: b0, b1, b2, a1, a2 (from the base), then the state s1, s2.
    A default section is the identity. */
struct BiquadSection : BiquadCoefficients
{
    double s1 = 0.0, s2 = 0.0;

    /** Replaces the coefficients and keeps the state. */
    void setCoefficients (const BiquadCoefficients& c) noexcept { static_cast<BiquadCoefficients&> (*this) = c; }
    const BiquadCoefficients& coefficients() const noexcept { return *this; }

    /** Clears the state, keeps the coefficients. */
    void reset() noexcept { s1 = 0.0; s2 = 0.0; }

    // The newest output's term comes last: the next state waits on it by one multiply(-add).
    double process (double x) noexcept
    {
        const double y = b0 * x + s1;
        s1 = (b1 * x + s2) - a1 * y;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

/** The coefficients of a second-order section shared by a left and a right channel, each
    spread over the two lanes of a vector register. */
struct StereoCoefficients
{
    BiquadCoefficients coefficients;

    /** Replaces the coefficients and keeps the state. */
    void setCoefficients (const BiquadCoefficients& c) noexcept
    {
        coefficients = c;
        b0 = lanes::Doubles { c.b0, c.b0 };
        b1 = lanes::Doubles { c.b1, c.b1 };
        b2 = lanes::Doubles { c.b2, c.b2 };
        a1 = lanes::Doubles { c.a1, c.a1 };
        a2 = lanes::Doubles { c.a2, c.a2 };
    }

protected:
    lanes::Doubles b0 { 1.0, 1.0 }, b1 {}, b2 {}, a1 {}, a2 {};
};

/** A left and a right second-order section with shared coefficients, updated together: the
    same transposed direct form II as BiquadSection (bit for bit), laid out so the two channels
    run side by side in one vector register. */
struct StereoBiquad : StereoCoefficients
{
    void reset() noexcept { s1 = s2 = lanes::Doubles {}; }

    lanes::Doubles process (lanes::Doubles x) noexcept
    {
        const lanes::Doubles y = b0 * x + s1;
        s1 = (b1 * x + s2) - a1 * y;
        s2 = b2 * x - a2 * y;
        return y;
    }

    void process (double& left, double& right) noexcept
    {
        const lanes::Doubles y = process (lanes::Doubles { left, right });
        left = y[0];
        right = y[1];
    }

private:
    friend struct StereoBiquadPair;
    lanes::Doubles s1 {}, s2 {};
};

/** StereoBiquad's response in direct form I, for a section run alone sample by sample, whose
    recurrence bounds the loop: every term but the newest output's is summed first, so an
    output waits on the one before by a single multiply(-add), where the transposed form waits
    two. Cascades run as wavefronts, which overlap their recurrences, and keep StereoBiquad. */
struct StereoDirectBiquad : StereoCoefficients
{
    void reset() noexcept { x1 = x2 = y1 = y2 = lanes::Doubles {}; }

    lanes::Doubles process (lanes::Doubles x) noexcept
    {
        const lanes::Doubles older = b0 * x + b1 * x1 + b2 * x2 - a2 * y2;
        const lanes::Doubles y = older - a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }

private:
    lanes::Doubles x1 {}, x2 {}, y1 {}, y2 {};
};

/** Two StereoBiquads side by side in one 256-bit register, for code compiled for AVX2 and FMA:
    the low half runs one section's operations and the high half the other's, as
    StereoBiquad::process with its multiply-adds fused (a rounding apart from it). */
struct StereoBiquadPair
{
    using Quad = lanes::Quad;

    Quad b0, b1, b2, a1, a2, s1, s2;

    inline __attribute__ ((always_inline, target ("avx2,fma"))) void load (const StereoBiquad& low, const StereoBiquad& high) noexcept
    {
        b0 = join (low.b0, high.b0);
        b1 = join (low.b1, high.b1);
        b2 = join (low.b2, high.b2);
        a1 = join (low.a1, high.a1);
        a2 = join (low.a2, high.a2);
        s1 = join (low.s1, high.s1);
        s2 = join (low.s2, high.s2);
    }

    /** Writes the states back; the coefficients are the sections' own. */
    inline __attribute__ ((always_inline, target ("avx2,fma"))) void storeStates (StereoBiquad& low, StereoBiquad& high) const noexcept
    {
        low.s1 = lowHalf (s1);
        low.s2 = lowHalf (s2);
        high.s1 = highHalf (s1);
        high.s2 = highHalf (s2);
    }

    inline __attribute__ ((always_inline, target ("avx2,fma"))) Quad process (Quad x) noexcept
    {
        const Quad y = b0 * x + s1;
        s1 = (b1 * x + s2) - a1 * y;
        s2 = b2 * x - a2 * y;
        return y;
    }

    static inline __attribute__ ((always_inline, target ("avx2,fma"))) Quad join (lanes::Doubles low, lanes::Doubles high) noexcept
    {
        return __builtin_shufflevector (low, high, 0, 1, 2, 3);
    }
    static inline __attribute__ ((always_inline, target ("avx2,fma"))) lanes::Doubles lowHalf (Quad v) noexcept
    {
        return __builtin_shufflevector (v, v, 0, 1);
    }
    static inline __attribute__ ((always_inline, target ("avx2,fma"))) lanes::Doubles highHalf (Quad v) noexcept
    {
        return __builtin_shufflevector (v, v, 2, 3);
    }
};

//==============================================================================
// Designs. Each writes the five coefficients of `target` in place and leaves any state alone
// (a BiquadSection can be passed directly). Rates and frequencies in Hz, gains in dB.
// Q is taken literally: alpha = sin w0 / (2 Q), so Q 0.7071 gives sin w0 / 1.4142.
// Shelves use the Q form of alpha, not a shelf slope.

/** Low pass. The frequency is clamped to at most 0.49 x rate. */
void designLowPass   (BiquadCoefficients& target, double rateHz, double frequencyHz, double q) noexcept;
/** High pass. No clamp: callers clamp where needed. */
void designHighPass  (BiquadCoefficients& target, double rateHz, double frequencyHz, double q) noexcept;
/** Peaking bell; 0 dB gives the identity up to rounding. */
void designPeak      (BiquadCoefficients& target, double rateHz, double frequencyHz, double gainDb, double q) noexcept;
void designLowShelf  (BiquadCoefficients& target, double rateHz, double frequencyHz, double gainDb, double q) noexcept;
/** High shelf. No clamp. */
void designHighShelf (BiquadCoefficients& target, double rateHz, double frequencyHz, double gainDb, double q) noexcept;
/** Band pass with 0 dB gain at its centre. */
void designBandPass  (BiquadCoefficients& target, double rateHz, double frequencyHz, double q) noexcept;
void designAllPass   (BiquadCoefficients& target, double rateHz, double frequencyHz, double q) noexcept;

//==============================================================================
/** A stereo delay of `length` samples through a ring per channel, in place over `count` samples
    from ring position `index`, each output times `gain`; returns the position after them. In
    runs up to the ring's end, so no sample pays for the wrap. */
inline int delayThroughRing (double* ringLeft, double* ringRight, int length, int index, double* left, double* right,
                             int count, double gain = 1.0) noexcept
{
    for (int done = 0; done < count;)
    {
        const int run = std::min (count - done, length - index);
        double* l = left + done;
        double* r = right + done;
        for (int i = 0; i < run; ++i)
        {
            const double delayedLeft = ringLeft[index + i], delayedRight = ringRight[index + i];
            ringLeft[index + i] = l[i];
            ringRight[index + i] = r[i];
            l[i] = delayedLeft * gain;
            r[i] = delayedRight * gain;
        }
        index = (index + run == length) ? 0 : index + run;
        done += run;
    }
    return index;
}

//==============================================================================
/** Q of every section of the fourth-order Linkwitz-Riley crossover (two cascaded Butterworth pairs). */
constexpr double linkwitzRileyQ = 0.7071;

/** Fourth-order Linkwitz-Riley split for one channel: two identical low passes and two identical
    high passes at the crossover frequency. Low + high re-forms the full band (all-pass in phase). */
struct LinkwitzRileyCrossover
{
    BiquadSection lowPass[2];
    BiquadSection highPass[2];

    /** The low-pass pair is clamped to 0.49 x rate; the high-pass pair uses the frequency as given.
        Keeps the state. */
    void design (double rateHz, double crossoverHz) noexcept;
    void reset() noexcept;

    void process (double x, double& low, double& high) noexcept
    {
        low = lowPass[1].process (lowPass[0].process (x));
        high = highPass[1].process (highPass[0].process (x));
    }
};

//==============================================================================
/** One-pole coefficient k = 1 - exp(-1 / (T x rate)) for y += (x - y) * k.
    A non-positive T x rate gives k = 1 (the smoother follows instantly). */
double smoothingCoefficient (double timeSeconds, double rateHz) noexcept;

/** As smoothingCoefficient, but when T x rate is not greater than 1 it uses exp(-1),
    so very short times never give a coefficient above 1 - exp(-1). */
double guardedSmoothingCoefficient (double timeSeconds, double rateHz) noexcept;

/** One step of a one-pole smoother with coefficient k, as y (1 - k) + k x given `keep` = 1 - k:
    the state's dependency chain is one multiply-add, where y += (x - y) k is three operations
    long and bounds any loop that runs it per sample. */
inline double smoothTowards (double state, double input, double coefficient, double keep) noexcept
{
    return state * keep + coefficient * input;
}

/** A one-pole follower with one coefficient while its input is above the state (`rising`) and
    another otherwise, each step as smoothTowards. */
struct Follower
{
    double rising = 1.0, falling = 1.0;
    double keepRising = 0.0, keepFalling = 0.0;

    void setCoefficients (double risingCoefficient, double fallingCoefficient) noexcept
    {
        rising = risingCoefficient;
        falling = fallingCoefficient;
        keepRising = 1.0 - rising;
        keepFalling = 1.0 - falling;
    }

    double step (double state, double input) const noexcept
    {
        return input > state ? smoothTowards (state, input, rising, keepRising)
                             : smoothTowards (state, input, falling, keepFalling);
    }
};

//==============================================================================
/** First-order DC blocker for one channel: y[n] = x[n] - x[n-1] + R y[n-1], R = exp(-2 pi 4 / rate). */
struct DcBlocker
{
    static constexpr double poleHz = 4.0;

    double pole = 0.0;
    double previousInput = 0.0;
    double previousOutput = 0.0;

    /** Sets the 4 Hz pole for rateHz and clears the state. */
    void prepare (double rateHz) noexcept;
    void reset() noexcept { previousInput = 0.0; previousOutput = 0.0; }

    double process (double x) noexcept
    {
        const double y = x - previousInput + pole * previousOutput;
        previousInput = x;
        previousOutput = y;
        return y;
    }
};

//==============================================================================
/** Stereo 2x polyphase resampler around a 47-tap Kaiser (beta 9) low pass with cut-off at
    0.46 x the base rate. Up and down together are linear phase with a delay of 23 base-rate samples.
    Both channels run side by side in one vector register, and each output folds the
    symmetric taps' two samples before multiplying: half the products of a plain convolution. */
class Oversampler2x
{
public:
    static constexpr int prototypeLength = 47;
    static constexpr int phaseLength = 24;
    /** Combined delay of upsample followed by downsample, in base-rate samples. */
    static constexpr int latencySamples = 23;

    /** Builds the prototype; the history starts cleared. */
    Oversampler2x() noexcept;

    void reset() noexcept;

    /** `count` base-rate stereo samples in; 2 count internal-rate samples per channel out, the
        earlier of each pair first. Any count. */
    void upsample (const double* left, const double* right, double* internalLeft, double* internalRight, int count) noexcept;

    /** 2 count internal-rate stereo samples in; `count` base-rate samples out, keeping the
        phase of the first of each pair. Any count. */
    void downsample (const double* internalLeft, const double* internalRight, double* left, double* right, int count) noexcept;

    /** Runs the code for any x86-64 even where AVX2 is available; the two agree within a rounding. */
    void usePortableCode() noexcept { wide = false; }

    /** The prototype h[0..46] (decimation taps) and its even and odd polyphase branches, each x 2. */
    std::array<double, prototypeLength> downTaps {};
    std::array<double, phaseLength> upEven {};
    std::array<double, phaseLength> upOdd {};

private:
    static constexpr int chunkLength = 128;
    using Pair = double __attribute__ ((vector_size (16)));   // (left, right)

    /** Both internal points of the input whose window (oldest first) starts at w. */
    void upsampleOne (const Pair* w, double* internalLeft, double* internalRight) const noexcept;
    static void storeInternal (Pair even, Pair odd, double* internalLeft, double* internalRight) noexcept;
    void upsampleChunk (const double* left, const double* right, double* internalLeft, double* internalRight, int count) noexcept;
    void downsampleChunk (const double* internalLeft, const double* internalRight, double* left, double* right, int count) noexcept;
    // Two neighbouring outputs per AVX2 register, each summed with the same operations (no FMA).
    void upsampleChunkWide (const double* left, const double* right, double* internalLeft, double* internalRight, int count) noexcept;
    void downsampleChunkWide (const double* internalLeft, const double* internalRight, double* left, double* right, int count) noexcept;

    bool wide = false;   // AVX2 present, chosen once

    // Each input's last samples, oldest first: the newest window always reaches back into them.
    Pair upHistory[phaseLength - 1] {};
    Pair downHistory[prototypeLength - 1] {};
};

//==============================================================================
/** Stereo true-peak estimator (ITU-R BS.1770 Annex 2, oversampled finer than its 4x minimum).
    Two stages: a 128-tap Kaiser (beta 9) half-band interpolator doubles the rate, then 8-tap
    Kaiser (beta 5) phases place 3 more points in every gap of that stream (8x in all), or 1 more
    at 88.2 kHz and above (4x). Both stages are sincs cut off at half the base rate, so the sample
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
    static constexpr int maxFinePhases = 4;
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

    /** Chooses 8x below 88.2 kHz and 4x from there on, and clears the state. */
    void prepare (double sampleRateHz) noexcept;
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

    int finePhases = maxFinePhases;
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
