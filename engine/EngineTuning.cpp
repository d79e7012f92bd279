/*
 * Reads developer overrides from the environment into a record, then turns a sample rate and such
 * a record into the window, hold and delay lengths of the stages. An override replaces a default
 * only where its variable exists. The sizes draw on the record for the low band's hold, the
 * crossover and the output limiter's ramp, so the record has to be read first. Lengths are counted
 * at twice the base rate, except those of the two output limiters, which use the base rate itself.
 */
#include "engine/EngineTuning.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{
    bool isEnvironmentFlagSet (const char* name) noexcept
    {
        // Only existence counts: ZEM_MB=0 switches the flag on just as ZEM_MB=1 does, and removing
        // the variable is the way to turn it off.
        return std::getenv (name) != nullptr;
    }

    double readEnvironmentNumber (const char* name, double fallback) noexcept
    {
        const char* text = std::getenv (name);
        return text != nullptr ? std::strtod (text, nullptr) : fallback;
    }

    /** Sample count of a duration at a rate, as every window and hold is computed. */
    int samplesFor (double seconds, double rate) noexcept
    {
        return (int) std::lround (seconds * rate);
    }

    constexpr double internalLimiterWindowSeconds = 0.002;
    constexpr double internalLimiterHoldSeconds = 0.003;

    // 0.4 ms and at least 16 samples, made even so that it is a whole number of base-rate samples.
    constexpr double characterDelaySeconds = 0.0004;
    constexpr int characterMinimumDelay = 16;

    constexpr double legacyLimiterWindowSeconds = 0.003;
    constexpr double legacyLimiterHoldSeconds = 0.025;

    // The output limiter's ramp is capped to bound the latency.
    constexpr double smoothLimiterMaximumWindowSeconds = 0.005;
}

EngineTuning EngineTuning::fromEnvironment() noexcept
{
    // Each number passes its field's present value as the fallback, so the defaults are written
    // once, in the record's initialisers.
    EngineTuning t;
    t.multiband = isEnvironmentFlagSet ("ZEM_MB");
    t.crossoverHz = readEnvironmentNumber ("ZEM_XO", t.crossoverHz);
    t.lowBandHoldMs = readEnvironmentNumber ("ZEM_LOHOLD", t.lowBandHoldMs);
    t.legacyOutput = isEnvironmentFlagSet ("ZEM_OLDOUT");
    t.smoothLimiterWindowMs = readEnvironmentNumber ("ZEM_SL_LA", t.smoothLimiterWindowMs);
    t.smoothLimiterMediumWeight = readEnvironmentNumber ("ZEM_SL_W2", t.smoothLimiterMediumWeight);
    t.smoothLimiterFastMs = readEnvironmentNumber ("ZEM_SL_T1", t.smoothLimiterFastMs);

    ApplyTuning& a = t.apply;
    a.toneLowShelfQ = readEnvironmentNumber ("ZEM_LSQ", a.toneLowShelfQ);
    a.toneLowShelfHz = readEnvironmentNumber ("ZEM_LSHZ", a.toneLowShelfHz);
    a.rumbleHighPass = isEnvironmentFlagSet ("ZEM_HP");
    a.sideHighPass = isEnvironmentFlagSet ("ZEM_SIDEHP");
    a.softCompressor = isEnvironmentFlagSet ("ZEM_SOFT");
    a.softAttackMs = readEnvironmentNumber ("ZEM_SATT", a.softAttackMs);
    a.softReleaseMs = readEnvironmentNumber ("ZEM_SREL", a.softReleaseMs);
    a.softRatio = readEnvironmentNumber ("ZEM_SRATIO", a.softRatio);
    a.softKneeDb = readEnvironmentNumber ("ZEM_SKNEE", a.softKneeDb);
    a.lowBandOffsetDb = readEnvironmentNumber ("ZEM_LOOFF", a.lowBandOffsetDb);
    a.lowBandReleaseMs = readEnvironmentNumber ("ZEM_LOREL", a.lowBandReleaseMs);
    a.highBandOffsetDb = readEnvironmentNumber ("ZEM_HIOFF", a.highBandOffsetDb);
    a.clipAboveCeilingDb = readEnvironmentNumber ("ZEM_CLIPDB", a.clipAboveCeilingDb);
    a.clipKneeFraction = readEnvironmentNumber ("ZEM_CLIPK", a.clipKneeFraction);
    a.fullBandClip = isEnvironmentFlagSet ("ZEM_FULLCLIP");
    a.clipperDisabled = isEnvironmentFlagSet ("ZEM_NOCLIP");
    return t;
}

PreparationSizes PreparationSizes::compute (double sampleRate, const EngineTuning& tuning) noexcept
{
    PreparationSizes sizes;
    sizes.baseRate = sampleRate;
    sizes.internalRate = 2.0 * sampleRate;
    const double r2 = sizes.internalRate;

    // An odd count is rounded down: at a base rate of 88200 Hz the 2 ms make 352.8 samples,
    // rounded to 353 and cut to 352. The floor of 2 is applied first, so the cut cannot reach 0.
    const int window = std::max (2, samplesFor (internalLimiterWindowSeconds, r2));
    sizes.internalLimiterWindow = window - (window % 2);
    sizes.fullBandHold = samplesFor (internalLimiterHoldSeconds, r2);
    sizes.highBandHold = sizes.fullBandHold;

    sizes.multiband = tuning.multiband;
    sizes.crossoverHz = tuning.crossoverHz;
    sizes.lowBandHold = (int) std::lround (tuning.lowBandHoldMs * r2 / 1000.0);

    // Rounded up to even, unlike the window above, so the minimum still holds: at a base rate of
    // 44100 Hz, 35.28 samples become 35 and then 36.
    const int delay = std::max (samplesFor (characterDelaySeconds, r2), characterMinimumDelay);
    sizes.characterBaseDelay = delay + (delay % 2);

    sizes.legacyLimiterWindow = std::max (1, samplesFor (legacyLimiterWindowSeconds, sampleRate));
    sizes.legacyLimiterHold = samplesFor (legacyLimiterHoldSeconds, sampleRate);

    sizes.legacyOutput = tuning.legacyOutput;

    // A ramp of zero or less becomes 1 sample, and the cap is itself at least 1. At 48000 Hz the
    // default 0.1 ms is 4.8 samples, rounded to 5, while a request for 20 ms is cut to 240.
    const int smoothWindow = (int) std::lround (tuning.smoothLimiterWindowMs * sampleRate * 0.001);
    sizes.smoothLimiterWindow = smoothWindow <= 0
        ? 1
        : std::min (smoothWindow, std::max (1, samplesFor (smoothLimiterMaximumWindowSeconds, sampleRate)));
    sizes.smoothLimiterMediumWeight = tuning.smoothLimiterMediumWeight;
    sizes.smoothLimiterFastSeconds = tuning.smoothLimiterFastMs * 0.001;
    return sizes;
}
