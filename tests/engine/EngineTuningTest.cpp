/*
 * Checks how ZEM_ environment variables become tuning values and, with a sample rate, the window,
 * hold and delay lengths used for preparation. A scoped helper sets the variables,
 * EngineTuning::fromEnvironment reads them, and PreparationSizes::compute turns the result into
 * sizes; the apply part is checked directly. The helper has to be alive when fromEnvironment runs.
 * The default checks need a process started without these variables.
 */
#include "engine/EngineTuning.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{
    /** Sets environment variables for one scope and removes them afterwards. */
    class ScopedEnvironment
    {
    public:
        explicit ScopedEnvironment (std::vector<std::pair<std::string, std::string>> variables)
            : vars (std::move (variables))
        {
            // The last argument makes setenv replace a value that is already there, so the row's
            // text wins over one inherited from the shell.
            for (auto& [name, value] : vars)
                setenv (name.c_str(), value.c_str(), 1);
        }
        // Variables are unset, not put back to earlier values, so a variable that existed before
        // the scope is gone after it.
        ~ScopedEnvironment()
        {
            for (auto& [name, value] : vars)
                unsetenv (name.c_str());
        }

    private:
        std::vector<std::pair<std::string, std::string>> vars;
    };

    // One row of inputs and expected lengths in samples. The internal window and the full and low
    // holds count at twice the rate: at 48 kHz, 2 ms of 96000 is 192, 3 ms is 288 and 10 ms is
    // 960. The smooth and legacy lengths count at the plain rate: 0.1 ms is 4.8, rounded to 5, 3
    // ms is 144 and 25 ms is 1200.
    struct SizeCase
    {
        const char* label;
        double rate;
        std::vector<std::pair<std::string, std::string>> environment;
        int window, fullHold, lowHold, smoothWindow, characterDelay, legacyWindow, legacyHold;
    };
}

TEST (PreparationSizes, WindowsHoldsAndDelaysFollowTheRateAndOverrides)
{
    // The ZEM_SL_LA rows show both limits at 48 kHz: 0.5 ms gives 24 samples, 9 is held to 5 ms or
    // 240, and -3 or unparsable text ends at 1 sample. ZEM_LOHOLD has no lower limit here, so -5
    // ms becomes -480.
    const std::vector<SizeCase> cases = {
        // label               rate     env                          W    hold  lowH  U   D   legW legH
        { "48 kHz",            48000.0, {},                          192, 288,  960,  5,  38, 144, 1200 },
        { "44.1 kHz",          44100.0, {},                          176, 265,  882,  4,  36, 132, 1103 },
        { "96 kHz",            96000.0, {},                          384, 576,  1920, 10, 78, 288, 2400 },
        { "low rate floors D", 8000.0,  {},                          32,  48,   160,  1,  16, 24,  200 },
        { "SL_LA 0.5 ms",      48000.0, { { "ZEM_SL_LA", "0.5" } },  192, 288,  960,  24, 38, 144, 1200 },
        { "SL_LA at the cap",  48000.0, { { "ZEM_SL_LA", "5" } },    192, 288,  960,  240, 38, 144, 1200 },
        { "SL_LA capped",      48000.0, { { "ZEM_SL_LA", "9" } },    192, 288,  960,  240, 38, 144, 1200 },
        { "SL_LA negative",    48000.0, { { "ZEM_SL_LA", "-3" } },   192, 288,  960,  1,  38, 144, 1200 },
        { "SL_LA not a number",48000.0, { { "ZEM_SL_LA", "x1" } },   192, 288,  960,  1,  38, 144, 1200 },
        // A negative hold is passed on; the limiter block floors it at 0.
        { "LOHOLD -5 ms",      48000.0, { { "ZEM_LOHOLD", "-5" } },  192, 288,  -480, 5,  38, 144, 1200 },
        { "LOHOLD 2.5ms text", 48000.0, { { "ZEM_LOHOLD", "2.5ms" } },192, 288, 240,  5,  38, 144, 1200 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Lives until the end of the iteration, so one row's overrides are removed before the next
        // row reads its own.
        ScopedEnvironment env (c.environment);
        const auto sizes = PreparationSizes::compute (c.rate, EngineTuning::fromEnvironment());
        EXPECT_EQ (sizes.internalRate, 2.0 * c.rate);
        EXPECT_EQ (sizes.internalLimiterWindow, c.window);
        // An even count at the doubled rate is a whole number of samples at the outer rate, as 192
        // is 96.
        EXPECT_EQ (sizes.internalLimiterWindow % 2, 0);
        EXPECT_EQ (sizes.fullBandHold, c.fullHold);
        EXPECT_EQ (sizes.highBandHold, c.fullHold);
        EXPECT_EQ (sizes.lowBandHold, c.lowHold);
        EXPECT_EQ (sizes.smoothLimiterWindow, c.smoothWindow);
        EXPECT_EQ (sizes.characterBaseDelay, c.characterDelay);
        EXPECT_EQ (sizes.legacyLimiterWindow, c.legacyWindow);
        EXPECT_EQ (sizes.legacyLimiterHold, c.legacyHold);
    }
}

TEST (PreparationSizes, OverridesParseLikeStrtodAndPresenceCountsWhenEmpty)
{
    {
        const auto sizes = PreparationSizes::compute (48000.0, EngineTuning::fromEnvironment());
        EXPECT_EQ (sizes.crossoverHz, 150.0);
        EXPECT_FALSE (sizes.multiband);
        EXPECT_FALSE (sizes.legacyOutput);
        EXPECT_DOUBLE_EQ (sizes.smoothLimiterFastSeconds, 0.0003);
        EXPECT_EQ (sizes.smoothLimiterMediumWeight, 0.3);
    }
    {
        // Text without a leading number gives 0, not the default, so "abc" moves the crossover
        // from 150 to 0. The two switches look only at whether the variable exists, so an empty
        // value turns them on.
        ScopedEnvironment env ({ { "ZEM_XO", "abc" }, { "ZEM_MB", "" }, { "ZEM_OLDOUT", "" },
                                 { "ZEM_SL_T1", "1.5 ms" }, { "ZEM_SL_W2", "0.5" } });
        const auto sizes = PreparationSizes::compute (48000.0, EngineTuning::fromEnvironment());
        EXPECT_EQ (sizes.crossoverHz, 0.0);
        EXPECT_TRUE (sizes.multiband);
        EXPECT_TRUE (sizes.legacyOutput);
        // The variable is in milliseconds and the field in seconds; the comparison leaves room for
        // rounding in that conversion.
        EXPECT_DOUBLE_EQ (sizes.smoothLimiterFastSeconds, 0.0015);
        EXPECT_EQ (sizes.smoothLimiterMediumWeight, 0.5);
    }
    {
        ScopedEnvironment env ({ { "ZEM_XO", "220.5Hz" }, { "ZEM_SL_W2", "0.3" } });
        EXPECT_EQ (PreparationSizes::compute (48000.0, EngineTuning::fromEnvironment()).crossoverHz, 220.5);
    }
}

TEST (ApplyTuning, DefaultsOverridesAndNoCaching)
{
    // Read before any override is set, so a reader that kept its first result would fail in the
    // block below, where 1.2 is expected instead of 0.7.
    const auto defaults = EngineTuning::fromEnvironment().apply;
    EXPECT_EQ (defaults.toneLowShelfQ, 0.7);
    EXPECT_EQ (defaults.toneLowShelfHz, 60.0);
    EXPECT_EQ (defaults.softAttackMs, 3.0);
    EXPECT_EQ (defaults.softReleaseMs, 120.0);
    EXPECT_EQ (defaults.softRatio, 3.0);
    EXPECT_EQ (defaults.softKneeDb, 12.0);
    EXPECT_EQ (defaults.lowBandOffsetDb, 0.0);
    EXPECT_EQ (defaults.lowBandReleaseMs, 40.0);
    EXPECT_EQ (defaults.highBandOffsetDb, 0.0);
    EXPECT_EQ (defaults.clipAboveCeilingDb, 0.5);
    EXPECT_EQ (defaults.clipKneeFraction, 0.89);
    EXPECT_FALSE (defaults.rumbleHighPass || defaults.sideHighPass || defaults.softCompressor
                  || defaults.fullBandClip || defaults.clipperDisabled);

    {
        ScopedEnvironment env ({ { "ZEM_LSQ", "1.2junk" }, { "ZEM_SOFT", "" }, { "ZEM_NOCLIP", "" },
                                 { "ZEM_SKNEE", "" }, { "ZEM_LOOFF", "-2" } });
        const auto tuning = EngineTuning::fromEnvironment().apply;
        EXPECT_EQ (tuning.toneLowShelfQ, 1.2);
        EXPECT_TRUE (tuning.softCompressor);
        EXPECT_TRUE (tuning.clipperDisabled);
        EXPECT_EQ (tuning.softKneeDb, 0.0); // present but empty: parses as 0
        EXPECT_EQ (tuning.lowBandOffsetDb, -2.0);
    }
    // The environment is read again every time.
    EXPECT_FALSE (EngineTuning::fromEnvironment().apply.softCompressor);
    // The scope has closed and unset ZEM_LSQ, so the default returns; a cached 1.2 would show up
    // here.
    EXPECT_EQ (EngineTuning::fromEnvironment().apply.toneLowShelfQ, 0.7);
}
