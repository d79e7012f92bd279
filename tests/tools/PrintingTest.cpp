#include "Printing.h"

#include <gtest/gtest.h>

TEST (Printing, AnExcessOverALimitNeverPrintsAsNothing)
{
    // A master 0.004 dB over its ceiling was reported as "over ... by 0.00 dB".
    const struct
    {
        double dB;
        const char* shown;
    } cases[] = {
        { 0.37, "0.37" }, { 0.004, "0.004" }, { 0.0004, "0.0004" }, { 0.00004, "under 0.0001" }, { 1.005, "1.00" }, { 12.0, "12.00" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (excessDb (c.dB), c.shown) << c.dB;
}
