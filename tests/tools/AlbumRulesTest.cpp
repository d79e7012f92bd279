/*
 * Checks the arithmetic that joins separate songs into one album: the masters' file names, each
 * song's loudness target, the tone the songs share, and how far apart they lie. The tests hand
 * literal values to free functions and compare what comes back, mostly from tables whose `what`
 * text names the failing case. They share no state, so they can run in any order.
 */
#include "Album.h"

#include <gtest/gtest.h>

#include <vector>

// Names are given in song order, and a number is added when the name is already taken, whether by
// a song or by an earlier numbered copy. With "a (2).wav" and "a.wav" taken, another a.wav finds
// (2) in use and gets (3). A song itself called "a (2)" keeps its whole name as the stem, hence "a
// (2) (2).wav".
TEST (AlbumRules, NamesEachMasterAfterItsSongAndNumbersTheNamesTakenIgnoringCase)
{
    struct Case
    {
        const char* what;
        juce::StringArray songs;
        juce::String extension;
        juce::StringArray names;
    };
    const Case cases[] = {
        { "distinct songs keep their names", { "/a/one.wav", "/b/two.flac" }, ".wav", { "one.wav", "two.wav" } },
        { "the extension replaces the song's own", { "/a/one.mp3" }, ".flac", { "one.flac" } },
        { "same name from two folders", { "/a/song.wav", "/b/song.flac", "/c/song.aiff" }, ".wav",
          { "song.wav", "song (2).wav", "song (3).wav" } },
        { "names differing only in case collide", { "/a/Track.WAV", "/b/track.wav" }, ".wav", { "Track.wav", "track (2).wav" } },
        { "a name the rule would give, given as a song first", { "/a/a (2).wav", "/b/a.wav", "/c/a.wav" }, ".wav",
          { "a (2).wav", "a.wav", "a (3).wav" } },
        { "a song named as a copy, after the copy it names", { "/a/a.wav", "/b/a.wav", "/c/a (2).wav" }, ".wav",
          { "a.wav", "a (2).wav", "a (2) (2).wav" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (masterFileNames (c.songs, c.extension), c.names) << c.what;
}

// The expected value is target + (song - loudest) / 2, held to the range -24 to -6. For the far
// too quiet song that is -14 + (-40 + 8) / 2 = -30, raised to -24; for the last case it is -6 +
// (-2 + 8) / 2 = -3, lowered to -6.
TEST (AlbumRules, KeepRelativeHalvesEachSongsDistanceToTheLoudestWithinTheTargetsRange)
{
    struct Case
    {
        const char* what;
        double target, song, loudest, expected;
    };
    const Case cases[] = {
        { "the loudest song lands on the target", -14.0, -8.0, -8.0, -14.0 },
        { "a song 4 LU quieter lands 2 LU under it", -14.0, -12.0, -8.0, -16.0 },
        { "a song 9 LU quieter lands 4.5 LU under it", -10.0, -19.0, -10.0, -14.5 },
        { "far too quiet: held at the range's bottom", -14.0, -40.0, -8.0, -24.0 },
        { "exactly at the bottom", -20.0, -16.0, -8.0, -24.0 },
        { "above the range: held at its top", -6.0, -2.0, -8.0, -6.0 },
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (relativeTarget (c.target, c.song, c.loudest, -24.0, -6.0), c.expected) << c.what;
}

TEST (AlbumRules, TheSharedToneIsTheMeanOfTheSongsBalances)
{
    // The braces zero every band, so `flat` needs no filling and still counts as a song: the mean
    // of k, -2k and 0 is -k / 3.
    TonalBalance bright {}, dark {}, flat {};
    for (size_t k = 0; k < bright.size(); ++k)
    {
        bright[k] = (double) k;           // rises 1 dB a band
        dark[k] = -2.0 * (double) k;      // falls 2 dB a band
    }

    struct Case
    {
        const char* what;
        std::vector<TonalBalance> balances;
        bool hasSpec;
        double perBand;   // the expected balance is perBand * k in band k
        double spread;
    };
    const Case cases[] = {
        { "no song measured: no tone to match", {}, false, 0.0, 0.0 },
        { "one song: its own balance, no spread", { bright }, true, 1.0, 0.0 },
        { "two songs: band by band their mean", { bright, dark }, true, -0.5, 0.0 },
        { "three songs", { bright, dark, flat }, true, -1.0 / 3.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        const auto profile = albumToneProfile (c.balances);
        // A profile without songs is still valid; hasSpec is what tells a caller whether there is
        // a tone to match.
        EXPECT_TRUE (profile.valid) << c.what;
        EXPECT_EQ (profile.hasSpec, c.hasSpec) << c.what;
        for (int k = 0; k < SongAnalysis::numBands; ++k)
            EXPECT_NEAR (profile.spec[k], c.perBand * k, 1e-12) << c.what << ", band " << k;
    }
}

TEST (AlbumRules, SpreadsMeasureHowFarApartTheSongsAre)
{
    TonalBalance low {}, high {};
    low.fill (-1.0);
    high.fill (3.0);
    // Each lies 2 dB from their mean in every band.
    EXPECT_DOUBLE_EQ (tonalSpread ({ low, high }), 2.0);
    EXPECT_DOUBLE_EQ (tonalSpread ({ low }), 0.0);
    // Highest less lowest, -10.0 - (-14.5) = 4.5; the song in between changes nothing.
    EXPECT_DOUBLE_EQ (loudnessSpread ({ -10.0, -14.5, -12.0 }), 4.5);
    EXPECT_DOUBLE_EQ (loudnessSpread ({ -10.0 }), 0.0);
}

TEST (AlbumRules, TheBasisMeansTheMeasuredBalancesAndTakesTheLoudestOfEverySong)
{
    TonalBalance low {}, high {};
    low.fill (-3.0);
    high.fill (5.0);
    // The second song is too quiet to measure its balance, yet its loudness counts.
    const auto basis = albumBasis ({ { low, -20.0 }, { std::nullopt, -9.5 }, { high, -12.0 } });
    EXPECT_DOUBLE_EQ (basis.loudestLufs, -9.5);
    ASSERT_TRUE (basis.ownTone.hasSpec);
    // (-3 + 5) / 2 = 1: the unmeasured song is left out of the divisor too, or the mean would be
    // 2/3.
    for (double db : basis.ownTone.spec)
        EXPECT_DOUBLE_EQ (db, 1.0);
    EXPECT_FALSE (albumBasis ({ { std::nullopt, -14.0 } }).ownTone.hasSpec) << "no balance: no tone to match";
    // With no songs the loudest stays at the marker for an unmeasured level, so a caller can tell
    // it from a real reading.
    EXPECT_EQ (albumBasis ({}).loudestLufs, unmeasuredLevel);
}
