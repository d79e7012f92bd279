#pragma once

#include "engine/Simd.h"

// Second-order sections, their designs and the Linkwitz-Riley crossover built from them: the
// filters of every stage of the mastering chain and of the meters. Running a section is
// noexcept and allocation-free; none carries denormal protection (the live path runs with
// flush-to-zero set). Cascades run as wavefronts: engine/BiquadWavefront.h.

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
