#include "engine/EngineTuning.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

bool isEnvironmentFlagSet (const char* name) noexcept
{
    return std::getenv (name) != nullptr;
}

double readEnvironmentNumber (const char* name, double fallback) noexcept
{
    const char* text = std::getenv (name);
    return text != nullptr ? std::strtod (text, nullptr) : fallback;
}

namespace
{
    /** Sample count of a duration at a rate, as every window and hold is computed. */
    int samplesFor (double seconds, double rate) noexcept
    {
        return (int) std::lround (seconds * rate);
    }

    constexpr double internalLimiterWindowSeconds = 0.002;
    constexpr double internalLimiterHoldSeconds = 0.003;
    constexpr double defaultLowBandHoldMs = 10.0;
    constexpr double defaultCrossoverHz = 150.0;

    // 0.4 ms and at least 16 samples, made even so that it is a whole number of base-rate samples.
    constexpr double characterDelaySeconds = 0.0004;
    constexpr int characterMinimumDelay = 16;

    constexpr double legacyLimiterWindowSeconds = 0.003;
    constexpr double legacyLimiterHoldSeconds = 0.025;

    // Ramp of the output limiter's gain: short, so reduction stays close to the peaks and a
    // master keeps its loudness, yet long enough that the gain's own movement adds hardly any
    // inter-sample peak (the solver's receipt takes the rest); measured on real masters at -14
    // and -9 LUFS. The cap bounds the latency.
    constexpr double defaultSmoothLimiterWindowMs = 0.1;
    constexpr double smoothLimiterMaximumWindowSeconds = 0.005;
    constexpr double defaultSmoothLimiterFastMs = 0.3;
    constexpr double defaultSmoothLimiterMediumWeight = 0.3;
}

PreparationSizes PreparationSizes::compute (double sampleRate) noexcept
{
    PreparationSizes sizes;
    sizes.baseRate = sampleRate;
    sizes.internalRate = 2.0 * sampleRate;
    const double r2 = sizes.internalRate;

    const int window = std::max (2, samplesFor (internalLimiterWindowSeconds, r2));
    sizes.internalLimiterWindow = window - (window % 2);
    sizes.fullBandHold = samplesFor (internalLimiterHoldSeconds, r2);
    sizes.highBandHold = sizes.fullBandHold;

    sizes.multiband = isEnvironmentFlagSet ("ZEM_MB");
    sizes.crossoverHz = readEnvironmentNumber ("ZEM_XO", defaultCrossoverHz);

    const double lowHoldMs = readEnvironmentNumber ("ZEM_LOHOLD", defaultLowBandHoldMs);
    sizes.lowBandHold = (int) std::lround (lowHoldMs * r2 / 1000.0);

    const int delay = std::max (samplesFor (characterDelaySeconds, r2), characterMinimumDelay);
    sizes.characterBaseDelay = delay + (delay % 2);

    sizes.legacyLimiterWindow = std::max (1, samplesFor (legacyLimiterWindowSeconds, sampleRate));
    sizes.legacyLimiterHold = samplesFor (legacyLimiterHoldSeconds, sampleRate);

    sizes.legacyOutput = isEnvironmentFlagSet ("ZEM_OLDOUT");

    const double windowMs = readEnvironmentNumber ("ZEM_SL_LA", defaultSmoothLimiterWindowMs);
    const int smoothWindow = (int) std::lround (windowMs * sampleRate * 0.001);
    sizes.smoothLimiterWindow = smoothWindow <= 0
        ? 1
        : std::min (smoothWindow, std::max (1, samplesFor (smoothLimiterMaximumWindowSeconds, sampleRate)));
    sizes.smoothLimiterMediumWeight = readEnvironmentNumber ("ZEM_SL_W2", defaultSmoothLimiterMediumWeight);
    sizes.smoothLimiterFastSeconds = readEnvironmentNumber ("ZEM_SL_T1", defaultSmoothLimiterFastMs) * 0.001;
    return sizes;
}

ApplyTuning ApplyTuning::read() noexcept
{
    ApplyTuning tuning;
    tuning.toneLowShelfQ = readEnvironmentNumber ("ZEM_LSQ", tuning.toneLowShelfQ);
    tuning.toneLowShelfHz = readEnvironmentNumber ("ZEM_LSHZ", tuning.toneLowShelfHz);
    tuning.rumbleHighPass = isEnvironmentFlagSet ("ZEM_HP");
    tuning.sideHighPass = isEnvironmentFlagSet ("ZEM_SIDEHP");
    tuning.softCompressor = isEnvironmentFlagSet ("ZEM_SOFT");
    tuning.softAttackMs = readEnvironmentNumber ("ZEM_SATT", tuning.softAttackMs);
    tuning.softReleaseMs = readEnvironmentNumber ("ZEM_SREL", tuning.softReleaseMs);
    tuning.softRatio = readEnvironmentNumber ("ZEM_SRATIO", tuning.softRatio);
    tuning.softKneeDb = readEnvironmentNumber ("ZEM_SKNEE", tuning.softKneeDb);
    tuning.lowBandOffsetDb = readEnvironmentNumber ("ZEM_LOOFF", tuning.lowBandOffsetDb);
    tuning.lowBandReleaseMs = readEnvironmentNumber ("ZEM_LOREL", tuning.lowBandReleaseMs);
    tuning.highBandOffsetDb = readEnvironmentNumber ("ZEM_HIOFF", tuning.highBandOffsetDb);
    tuning.clipAboveCeilingDb = readEnvironmentNumber ("ZEM_CLIPDB", tuning.clipAboveCeilingDb);
    tuning.clipKneeFraction = readEnvironmentNumber ("ZEM_CLIPK", tuning.clipKneeFraction);
    tuning.fullBandClip = isEnvironmentFlagSet ("ZEM_FULLCLIP");
    tuning.clipperDisabled = isEnvironmentFlagSet ("ZEM_NOCLIP");
    return tuning;
}
