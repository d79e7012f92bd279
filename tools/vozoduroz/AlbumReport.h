#pragma once

#include "MasterJob.h"
#include "MasterOptions.h"
#include "ReportPicture.h"

#include "Album.h"

#include <optional>
#include <vector>

/** One song of an album: where it comes from and goes, and what became of it. */
struct AlbumSong
{
    juce::File input, output;
    DecodedAudio audio;                  // freed once mastered
    SongAnalysis inputAnalysis, masterAnalysis;   // each file as `analyse` measures it
    std::optional<TonalBalance> frontBalance;   // the input as the solver sees it
    double targetLufs = 0.0;
    MasterOutcome outcome;
    std::optional<SongPicture> picture;  // with --report
    juce::String failure;                // before mastering; empty while the song is fine

    bool mastered() const { return failure.isEmpty() && outcome.succeeded(); }
    juce::String whyNotMastered() const { return failure.isNotEmpty() ? failure : outcome.failure; }
};

/** What album tells of the record: as rows and as JSON (also written to OUTDIR/album.json). */
struct AlbumReport
{
    const AlbumOptions& album;
    const juce::File& folder;
    LoudnessGoals goals;
    const std::vector<AlbumSong>& songs;
    juce::String toneSource;             // "album" or the reference's path
    TonalBalance tonalTarget;

    struct Spreads
    {
        double loudnessBefore = 0.0, loudnessAfter = 0.0, tonalBefore = 0.0, tonalAfter = 0.0;
    };
    juce::String targetOrigin() const;
    Spreads spreads() const;
    juce::var toJson() const;
    void print() const;
};
