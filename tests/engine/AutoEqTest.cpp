#include "engine/AutoEq.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <functional>

namespace
{
using Gains = std::array<double, autoEqBandCount>;

/** Cascade response by evaluating each section's transfer function at z = e^jw with complex arithmetic. */
double independentResponseDb (const Gains& gains, double frequencyHz, double rate)
{
    const std::complex<double> zInv = std::polar (1.0, -2.0 * M_PI * frequencyHz / rate);
    double sumDb = 0.0;
    for (int k = 0; k < autoEqBandCount; ++k)
    {
        BiquadCoefficients c;
        const double f = std::min (0.45 * rate, autoEqDesignHz[k]);
        if (k == 0)
            designLowShelf (c, rate, 69.0, gains[0], 0.8);
        else if (k == 9)
            designHighShelf (c, rate, f, gains[9], 0.8);
        else
            designPeak (c, rate, f, gains[(size_t) k], 1.4);
        const auto h = (c.b0 + c.b1 * zInv + c.b2 * zInv * zInv) / (1.0 + c.a1 * zInv + c.a2 * zInv * zInv);
        sumDb += 20.0 * std::log10 (std::abs (h));
    }
    return sumDb;
}

Gains fit (const Gains& song, const double* reference, double rate, double amount, double match)
{
    Gains gains;
    gains.fill (123.0);
    fitAutoEq (gains.data(), song.data(), reference, rate, amount, match);
    return gains;
}

Gains targetPlus (double offsetDb)
{
    Gains g;
    for (int k = 0; k < autoEqBandCount; ++k)
        g[(size_t) k] = bandGridTargetDb[k] + offsetDb;
    return g;
}
} // namespace

TEST (AutoEq, NoCorrectionGivesFlatGains)
{
    struct Case { const char* name; Gains song; double amount; };
    const Case cases[] = {
        { "song on the target", targetPlus (0.0), 1.0 },
        { "amount zero", targetPlus (-10.0), 0.0 },
        { "negative amount", targetPlus (8.0), -0.5 },
    };
    for (const auto& c : cases)
    {
        const auto gains = fit (c.song, nullptr, 48000.0, c.amount, 0.0);
        for (int k = 0; k < autoEqBandCount; ++k)
            EXPECT_NEAR (gains[(size_t) k], 0.0, 1e-9) << c.name << " band " << k;
    }

    // With a reference the effective amount is max (match, amount).
    const auto reference = targetPlus (-5.0);
    const auto bothZero = fit (targetPlus (3.0), reference.data(), 48000.0, 0.0, 0.0);
    for (double g : bothZero)
        EXPECT_EQ (g, 0.0);
    const auto matchOnly = fit (targetPlus (3.0), reference.data(), 48000.0, 0.0, 0.5);
    EXPECT_LT (matchOnly[4], -1.0);
}

TEST (AutoEq, CascadeApproachesTheClampedCorrections)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        // A reference 10 dB above the song everywhere, matched half way: the corrections clamp to
        // +4 (bands 0, 1) and +4.5 dB, half way from the plain fit's limits to the sections' 6 dB.
        const auto song = targetPlus (-10.0);
        const auto reference = targetPlus (0.0);
        const auto gains = fit (song, reference.data(), rate, 0.0, 0.5);
        for (int i = 0; i < autoEqBandCount; ++i)
        {
            const double wanted = i < 2 ? 4.0 : 4.5;
            EXPECT_NEAR (independentResponseDb (gains, bandGridCentresHz[i], rate), wanted, 0.3) << "band " << i;
            EXPECT_LE (std::abs (gains[(size_t) i]), 6.0);
        }
        // Overlapping neighbours share the work: the inner peaks need less than their own target.
        for (int i = 3; i <= 7; ++i)
            EXPECT_LT (gains[(size_t) i], 4.5) << "band " << i;
    }
}

/** The target less a pattern around band 4 whose line over octaves is zero (bands 3, 4, 5 sit at
    -1, 0 and +1 octave): nothing of it is taken for the song's lean. */
Gains bumpAroundBand4 (double sizeDb)
{
    auto song = targetPlus (0.0);
    song[3] += sizeDb;
    song[4] -= 2.0 * sizeDb;
    song[5] += sizeDb;
    return song;
}

TEST (AutoEq, SmoothingAndClampsShapeTheCorrection)
{
    // Deviations -5.5, +11, -5.5 dB (target - song) leave -2.5, +8, -2.5 beyond the tolerance;
    // smoothed across bands: -0.625, 0.75, 2.75, 0.75, -0.625 at bands 2..6.
    const auto gains = fit (bumpAroundBand4 (5.5), nullptr, 48000.0, 1.0, 0.0);
    const double expected[autoEqBandCount] = { 0, 0, -0.625, 0.75, 2.75, 0.75, -0.625, 0, 0, 0 };
    for (int i = 0; i < autoEqBandCount; ++i)
        EXPECT_NEAR (independentResponseDb (gains, bandGridCentresHz[i], 48000.0), expected[i], 0.3) << "band " << i;

    // Four times as large, the smoothed corrections -4.25 and +10 are clamped to -3 and +3.
    const auto clamped = fit (bumpAroundBand4 (20.0), nullptr, 48000.0, 1.0, 0.0);
    const double limited[autoEqBandCount] = { 0, 0, -3, 0.75, 3, 0.75, -3, 0, 0, 0 };
    for (int i = 0; i < autoEqBandCount; ++i)
        EXPECT_NEAR (independentResponseDb (clamped, bandGridCentresHz[i], 48000.0), limited[i], 0.5) << "band " << i;
}

TEST (AutoEq, UpperBandsAreLimitedAt22050Hz)
{
    constexpr double rate = 22050.0;
    EXPECT_DOUBLE_EQ (autoEqBandFrequency (7, rate), 8000.0);
    EXPECT_DOUBLE_EQ (autoEqBandFrequency (8, rate), 9922.5);
    EXPECT_DOUBLE_EQ (autoEqBandFrequency (9, rate), 9922.5);
    EXPECT_DOUBLE_EQ (autoEqBandFrequency (0, rate), 69.0);

    // Bands 8 and 9 are evaluated at the same 9922.5 Hz; the fit stays bounded and finite.
    const auto reference = targetPlus (0.0);
    const auto gains = fit (targetPlus (-10.0), reference.data(), rate, 0.0, 0.5);
    for (double g : gains)
    {
        EXPECT_TRUE (std::isfinite (g));
        EXPECT_LE (std::abs (g), 6.0);
    }
    EXPECT_NEAR (independentResponseDb (gains, 9922.5, rate), 4.5, 0.3);
}

TEST (AutoEq, FullMatchFollowsReferenceMinusSong)
{
    Gains song, reference;
    const double tilt[autoEqBandCount] = { 4, 2, 1, 0, 0, -1, -1.5, 0, 1, 2 };
    for (int k = 0; k < autoEqBandCount; ++k)
    {
        song[(size_t) k] = bandGridTargetDb[k] + 7.0 * std::sin (k);  // far from the target
        reference[(size_t) k] = song[(size_t) k] + tilt[k];
    }

    // match 1: the target curve drops out, whatever the amount, and the reference's shape is
    // taken as it is, unsmoothed and beyond the plain fit's +-2 / +-3 dB: the cascade follows
    // the tilt itself at the band centres.
    const auto matched = fit (song, reference.data(), 48000.0, 0.8, 1.0);
    for (int k = 0; k < autoEqBandCount; ++k)
        EXPECT_NEAR (independentResponseDb (matched, bandGridCentresHz[k], 48000.0), tilt[k], 0.35) << "band " << k;

    // Below match 1 the plain fit's smoothing and clamps come back in proportion: half way, a
    // 5 dB ask reaches past the plain 3 dB but not to 5.
    Gains steep = song;
    steep[5] += 5.0;
    const auto half = fit (song, steep.data(), 48000.0, 0.0, 0.5);
    const double reached = independentResponseDb (half, bandGridCentresHz[5], 48000.0);
    EXPECT_GT (reached, 1.5);
    EXPECT_LT (reached, 2.5);

    // A reference identical to the song asks for nothing.
    const auto same = fit (song, song.data(), 48000.0, 0.5, 1.0);
    for (double g : same)
        EXPECT_NEAR (g, 0.0, 1e-9);
}

TEST (AutoEq, DeviationsWithinTheToleranceAreTheSongsOwn)
{
    // Without a reference, a balance within the tolerance of the target in every band is left
    // alone, and so is a balance that only leans as a whole (a line over octaves), however far;
    // a band beyond both is corrected by only what lies beyond.
    struct Case { const char* name; std::function<double (int)> offsetDb; };
    const Case cases[] = {
        { "within the tolerance", [] (int k) { return (k % 2 == 0 ? 0.5 : -0.5) * targetToleranceDb; } },
        { "dark by 4 dB per octave", [] (int k) { return -4.0 * std::log2 (bandGridCentresHz[k] / 1000.0); } },
        { "bright and loud-bassed", [] (int k) { return 7.0 + 2.5 * std::log2 (bandGridCentresHz[k] / 1000.0); } },
    };
    for (const auto& c : cases)
    {
        Gains song;
        for (int k = 0; k < autoEqBandCount; ++k)
            song[(size_t) k] = bandGridTargetDb[k] + c.offsetDb (k);
        for (double g : fit (song, nullptr, 48000.0, 1.0, 0.0))
            EXPECT_NEAR (g, 0.0, 1e-9) << c.name;
    }

    EXPECT_DOUBLE_EQ (beyondTargetTolerance (targetToleranceDb + 1.5), 1.5);
    EXPECT_DOUBLE_EQ (beyondTargetTolerance (-targetToleranceDb - 0.5), -0.5);
    EXPECT_DOUBLE_EQ (beyondTargetTolerance (targetToleranceDb), 0.0);
}

TEST (AutoEq, BandsAboveNyquistFollowTheBandBelow)
{
    // At 22050 Hz the analysis holds no bin for the 16-kHz band and reports it far below
    // everything (-300 dB and the like, different in song and reference); bands 8 and 9 are
    // both evaluated at 9922.5 Hz. The unmeasured band must not pull the top to a clamp: the
    // cascade there follows band 8's ask.
    constexpr double rate = 22050.0;
    const double tilt[autoEqBandCount] = { 1, 0, 0, 0, 0, 0, -1, -2, -2.5, 0 };
    Gains song, reference;
    for (int k = 0; k < autoEqBandCount; ++k)
    {
        song[(size_t) k] = bandGridTargetDb[k];
        reference[(size_t) k] = song[(size_t) k] + tilt[k];
    }
    song[9] = -305.7;
    reference[9] = -314.0;

    const auto matched = fit (song, reference.data(), rate, 0.2, 1.0);
    EXPECT_NEAR (independentResponseDb (matched, 9922.5, rate), tilt[8], 0.4);
    EXPECT_NEAR (independentResponseDb (matched, 8000.0, rate), tilt[7], 0.4);

    // Without a reference the unmeasured band asks for nothing of its own either.
    const auto plain = fit (song, nullptr, rate, 1.0, 0.0);
    for (double g : plain)
        EXPECT_NEAR (g, 0.0, 1e-9);
}
