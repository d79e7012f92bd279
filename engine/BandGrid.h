#pragma once

// The ten bands every tonal figure is read on: the song analyser's balance, the auto-EQ fit, the
// live spectrum and the reference view's graph, so their numbers line up band for band.

constexpr int bandGridCount = 10;

/** Centre frequencies, Hz. */
constexpr double bandGridCentresHz[bandGridCount] = { 60.0, 125.0, 250.0, 500.0, 1000.0,
                                                      2000.0, 4000.0, 8000.0, 12000.0, 16000.0 };

/** The tonal balance the auto-EQ steers towards, dB per band relative to the mid bands (as
    SongAnalysis::spec); the reference view draws every balance against it. */
constexpr double bandGridTargetDb[bandGridCount] = { 16.0, 13.0, 8.0, 3.5, 0.0, -4.0, -8.0, -12.5, -16.5, -22.0 };
