#include "DemoMix.h"
#include "MasterJob.h"

#include "engine/OutputStage.h"
#include "plugin/OfflineMastering.h"

#include <gtest/gtest.h>

namespace
{
/** A solve of `song` at -8 LUFS with the limiter `marginDb` below the ceiling: with `memo` on a
    processor that solved it before, otherwise on a fresh one. */
MasterResult solveAt (ZIDevevoVodidavad& processor, const juce::AudioBuffer<float>& song, double rate, double marginDb,
                      SolveMemo* memo)
{
    setPlainValue (processor, parameterId::target, -8.0f);
    processor.setLimiterMargin (marginDb);
    EXPECT_TRUE (OfflineMastering::record (processor, song, rate));
    return OfflineMastering::solve (processor, {}, memo);
}
} // namespace

TEST (SolveMemo, AnotherTryWithALowerLimiterEqualsASolveFromScratch)
{
    // --codec-safe masters again with only the limiter lowered: a solve that keeps the first
    // solve's render must land where a full solve at the lower limiter does, try after try.
    const double rate = 44100.0;
    const auto song = makeDemoMix (rate, 8.0);
    ZIDevevoVodidavad tried;
    SolveMemo memo;
    ASSERT_TRUE (solveAt (tried, song, rate, 0.0, &memo).valid);
    ASSERT_TRUE (memo.holdsRender());

    for (double marginDb : { 0.6, 1.7 })
    {
        SCOPED_TRACE (marginDb);
        const auto again = solveAt (tried, song, rate, marginDb, &memo);
        ZIDevevoVodidavad fresh;
        const auto full = solveAt (fresh, song, rate, marginDb, nullptr);
        ASSERT_TRUE (again.valid && full.valid);
        EXPECT_EQ (again.controls.outGain, full.controls.outGain);
        EXPECT_EQ (again.controls.limTrim, full.controls.limTrim);
        EXPECT_EQ (again.controls.inGain, full.controls.inGain);
        EXPECT_EQ (again.outLufs, full.outLufs);
        EXPECT_EQ (again.outTp, full.outTp);
        EXPECT_EQ (again.limGr, full.limGr);
        EXPECT_EQ (again.inLufs, full.inLufs);
        EXPECT_EQ (again.tooLoud, full.tooLoud);
        EXPECT_GE (again.controls.limTrim, marginDb - SmoothLimiter::ceilingMarginDb);   // the limit at least the margin under
    }

    // Another target is another master: the memo is not used for it.
    ZIDevevoVodidavad fresh;
    setPlainValue (tried, parameterId::target, -12.0f);
    ASSERT_TRUE (OfflineMastering::record (tried, song, rate));
    const auto retargeted = OfflineMastering::solve (tried, {}, &memo);
    setPlainValue (fresh, parameterId::target, -12.0f);
    fresh.setLimiterMargin (1.7);
    ASSERT_TRUE (OfflineMastering::record (fresh, song, rate));
    const auto full = OfflineMastering::solve (fresh);
    EXPECT_EQ (retargeted.controls.outGain, full.controls.outGain);
    EXPECT_EQ (retargeted.outLufs, full.outLufs);
}
