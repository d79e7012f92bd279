#pragma once

#include <cstdint>

/** A finished master as a file holds it. A player reconstructs it from the silence before its
    first sample and after its last, so a song that starts or ends at full level rings at its
    edges beyond anything the limiter saw, whose input went on across them. This lowers the
    first and the last 50 ms smoothly, only as far as needed, until that reconstruction (16
    points per sample, +-32 samples of Kaiser-windowed sinc) stays at or below `ceilingDb` there;
    the rest of the song is left as it is. The same gain on both channels keeps the image.
    Returns the deepest cut made, dB (0 when the edges already held). */
double holdEdgesUnderCeiling (float* left, float* right, int64_t frames, double sampleRate, double ceilingDb);
