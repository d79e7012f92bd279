#include "analysis/EdgeCeiling.h"

#include "engine/Levels.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace
{
constexpr int oversampling = 16;
constexpr int halfWidth = 32;                 // base-rate samples on each side of a point
constexpr int windowLength = 2 * halfWidth;   // samples s - 31 .. s + 32 reach stretch [s, s + 1)
constexpr double kaiserBeta = 9.0;
constexpr double edgeSeconds = 0.05;
constexpr double rampSeconds = 0.005;         // from the lowered edge back to the song's own level
constexpr int mostPasses = 8;
constexpr double pi = 3.14159265358979323846;

double besselI0 (double x) noexcept
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; term > 1e-17 * sum; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

/** taps[j][p] weighs sample s - 31 + j for the point s + p / 16. */
struct Kernel
{
    std::array<std::array<double, oversampling>, windowLength> taps {};

    Kernel()
    {
        const double half = halfWidth * oversampling;
        const double norm = besselI0 (kaiserBeta);
        for (int j = 0; j < windowLength; ++j)
            for (int p = 0; p < oversampling; ++p)
            {
                const int k = (halfWidth - 1 - j) * oversampling + p;   // in 1/16 samples
                const double t = (double) k / oversampling, r = k / half;
                const double window = std::abs (r) <= 1.0 ? besselI0 (kaiserBeta * std::sqrt (1.0 - r * r)) / norm : 0.0;
                taps[(size_t) j][(size_t) p] = k % oversampling == 0 ? (k == 0 ? 1.0 : 0.0)
                                                                    : std::sin (pi * t) / (pi * t) * window;
            }
    }
};

const Kernel& kernel()
{
    static const Kernel k;
    return k;
}

/** The stereo master read with silence outside its frames. */
struct Master
{
    float* channels[2];
    int64_t frames;

    double at (int channel, int64_t i) const noexcept
    {
        return i >= 0 && i < frames ? (double) channels[channel][i] : 0.0;
    }

    /** Largest |reconstruction| over both channels on the points of [s, s + 1). */
    double stretchPeak (int64_t s) const noexcept
    {
        const auto& taps = kernel().taps;
        double peak = 0.0;
        for (int c = 0; c < 2; ++c)
        {
            std::array<double, oversampling> acc {};
            for (int j = 0; j < windowLength; ++j)
            {
                const double x = at (c, s - (halfWidth - 1) + j);
                if (x != 0.0)
                    for (int p = 0; p < oversampling; ++p)
                        acc[(size_t) p] += taps[(size_t) j][(size_t) p] * x;
            }
            for (double a : acc)
                peak = std::max (peak, std::abs (a));
        }
        return peak;
    }
};

/** One edge: `fromStart` counts stretches and gains from the first sample, else from the last. */
double holdEdge (Master& master, bool fromStart, int64_t edgeFrames, int64_t rampFrames, double ceilingGain)
{
    // Stretch k from the edge: k < 0 lies in the silence outside.
    auto stretchAt = [&] (int64_t k) { return fromStart ? k : master.frames - 1 - k; };
    double deepest = 1.0;

    for (int pass = 0; pass < mostPasses; ++pass)
    {
        double worst = 0.0;
        int64_t worstAt = 0;
        for (int64_t k = -halfWidth; k < edgeFrames; ++k)
        {
            const double peak = master.stretchPeak (stretchAt (k));
            if (peak > worst)
            {
                worst = peak;
                worstAt = k;
            }
        }
        if (worst <= ceilingGain)
            break;

        // Every sample the worst point reads is lowered in full, so that point lands on the
        // ceiling; then the gain returns to 1 over the ramp.
        const double ratio = ceilingGain / worst * (1.0 - 1e-6);
        deepest *= ratio;
        const int64_t full = std::max<int64_t> (0, worstAt) + halfWidth + 1;
        for (int64_t k = 0; k < std::min (master.frames, full + rampFrames); ++k)
        {
            const double w = k < full ? 1.0 : 0.5 + 0.5 * std::cos (pi * (double) (k - full) / (double) rampFrames);
            const double g = 1.0 - (1.0 - ratio) * w;
            const int64_t i = stretchAt (k);
            for (auto* channel : master.channels)
                channel[i] = (float) (channel[i] * g);
        }
    }
    return deepest;
}
} // namespace

double holdEdgesUnderCeiling (float* left, float* right, int64_t frames, double sampleRate, double ceilingDb)
{
    if (frames <= 0 || ! (sampleRate > 0.0) || ! std::isfinite (ceilingDb))
        return 0.0;
    Master master { { left, right }, frames };
    const int64_t edgeFrames = std::min<int64_t> (frames / 2, (int64_t) std::lround (edgeSeconds * sampleRate));
    const int64_t rampFrames = std::max<int64_t> (1, (int64_t) std::lround (rampSeconds * sampleRate));
    const double ceilingGain = dbToGain (ceilingDb);
    const double start = holdEdge (master, true, edgeFrames, rampFrames, ceilingGain);
    const double end = holdEdge (master, false, edgeFrames, rampFrames, ceilingGain);
    return -amplitudeToDb (std::min (start, end));
}
