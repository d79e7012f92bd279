#include "MasterReport.h"
#include "Version.h"

#include <gtest/gtest.h>

TEST (MasterReport, TheLimiterFigureIsTheReductionTheWrittenMasterWentThrough)
{
    // The solve's figure is of its last trial pass: under --codec-safe that pass need not be the
    // gain the master was rendered at (a -9 LUFS codec-safe master reported 52 dB). The report
    // gives the deepest block of the render that was written, and 0 for a limiter that never
    // acted, never -0.
    struct Case
    {
        double solveDb;
        std::vector<float> renderedDb;
        double reportedDb;
    };
    const Case cases[] = {
        { 52.0, { 0.0f, 1.5f, 3.25f, 0.5f }, 3.25 },
        { 2.0, { 0.0f, 0.0f }, 0.0 },
        { -0.0, {}, 0.0 },
        { 0.5, { 6.0f }, 6.0 },
    };
    const MasterOptions options;
    const SongAnalysis analysis;
    const ReferenceProfile reference;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.solveDb);
        MasterOutcome outcome;
        outcome.result.limGr = c.solveDb;
        outcome.limiter.stepSeconds = 512.0 / 48000.0;
        outcome.limiter.reductionDb = c.renderedDb;
        const MasterReport report { options, {}, {}, {}, 48000.0, {}, analysis, reference, outcome };
        EXPECT_EQ (report.limiterReduction(), c.reportedDb);
        const auto json = report.toJson();
        EXPECT_EQ ((double) json["limiterReduction"], c.reportedDb);
        EXPECT_FALSE (juce::JSON::toString (json["limiterReduction"]).startsWith ("-"));
        EXPECT_EQ (json["version"].toString(), programVersion());
    }
}
