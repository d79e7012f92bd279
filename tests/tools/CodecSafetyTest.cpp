#include "CodecSafety.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace
{
/** An encoder as the search sees it: the worst decoded overshoot over the ceiling, dB, of a
    master whose limiter starts `loweredDb` below it. */
using ModelCodec = std::function<double (double loweredDb)>;

/** A straight answer: `response` dB less overshoot per dB of margin. */
ModelCodec linear (double firstOvershootDb, double response)
{
    return [=] (double m) { return firstOvershootDb - response * m; };
}

/** The search as a master runs it: masters again while nextTry asks, each at the margin it set. */
struct Run
{
    CodecSafety safety;
    double finalOvershootDb = 0.0;
    int masters = 0;
};

Run search (const ModelCodec& codec)
{
    Run run;
    run.finalOvershootDb = codec (0.0);
    run.masters = 1;
    while (run.safety.nextTry (run.finalOvershootDb))
    {
        run.finalOvershootDb = codec (run.safety.limiterLoweredDb);
        ++run.masters;
    }
    return run;
}
} // namespace

TEST (CodecSafety, MastersNoMoreWhenTheFirstMasterHolds)
{
    for (double overshoot : { -0.3, 0.0, -4.0, -200.0 })
    {
        const auto run = search (linear (overshoot, 1.0));
        EXPECT_EQ (run.safety.tries, 0) << overshoot;
        EXPECT_EQ (run.safety.limiterLoweredDb, 0.0) << overshoot;
    }
}

TEST (CodecSafety, EndsWithinTheCeilingAndWithinItsBandUnderIt)
{
    struct Case
    {
        const char* what;
        ModelCodec codec;
        int mostTries;
    };
    // Encoders as they answer a lower limiter: in step (a resampled PCM file), by half (MP3 at
    // 128 kbit/s on a loud master), by a third, more than in step, with jitter over a slow
    // answer, and late (nothing for the first dB, then in step).
    const auto jittery = [] (double m) { return 1.2 - 0.45 * m + 0.1 * std::sin (7.3 * m + 0.4); };
    const auto late = [] (double m) { return m < 1.0 ? 0.8 : 0.8 - (m - 1.0); };
    // A bright song through AAC at 128 kbit/s: the first dB brings the peak down in step, the
    // next ones by a quarter (the encoder's own overs ride on a louder, denser master).
    const auto saturating = [] (double m) { return m < 1.0 ? 1.3 - m : 0.3 - 0.25 * (m - 1.0); };
    const Case cases[] = {
        { "in step: one try", linear (0.5, 1.0), 1 },
        { "a large overshoot in step: one try", linear (3.0, 1.0), 1 },
        { "by half", linear (0.5, 0.5), 3 },
        { "by half from far over", linear (2.5, 0.5), 3 },
        { "by a third", linear (1.0, 0.33), 4 },
        { "more than in step", linear (1.0, 1.8), 3 },
        { "jitter over a slow answer", jittery, CodecSafety::maxTries },
        { "late", late, 4 },
        { "saturating (AAC 128k on a bright song)", saturating, CodecSafety::maxTries },
    };
    for (const auto& c : cases)
    {
        const auto run = search (c.codec);
        EXPECT_LE (run.finalOvershootDb, 0.0) << c.what;
        EXPECT_GE (run.finalOvershootDb, -CodecSafety::holdBandDb) << c.what;
        EXPECT_LE (run.safety.tries, c.mostTries) << c.what;
        // The search ends on the master in hand: its margin is the one that was measured.
        EXPECT_DOUBLE_EQ (c.codec (run.safety.limiterLoweredDb), run.finalOvershootDb) << c.what;
    }
}

TEST (CodecSafety, NeverEndsOverWhileAMarginItTriedHeld)
{
    // Holds only on a narrow window of margins and jumps back over past it: whatever the steps,
    // the master kept is one that held.
    const auto window = [] (double m) { return m < 0.9 ? 0.9 - m : (m < 1.4 ? -0.6 : 0.2); };
    const auto run = search (window);
    EXPECT_LE (run.finalOvershootDb, 0.0);
    EXPECT_LE (run.safety.tries, CodecSafety::maxTries);

    // Holding only far down: the bracket is found, and the search never stops over while a
    // margin it measured held.
    const auto noisy = [] (double m) { return m < 2.0 ? 0.6 : (std::fmod (m * 10.0, 2.0) < 1.0 ? -0.1 : 0.05); };
    const auto second = search (noisy);
    EXPECT_LE (second.finalOvershootDb, 0.0);
}

TEST (CodecSafety, AnEncoderThatNeverAnswersIsReportedOverAtTheDeepestMargin)
{
    const auto run = search ([] (double) { return 0.8; });
    EXPECT_GT (run.finalOvershootDb, 0.0);
    EXPECT_LE (run.safety.limiterLoweredDb, CodecSafety::maxLoweringDb);
    EXPECT_LE (run.safety.tries, CodecSafety::maxTries);

    // One that answers only past the deepest margin cannot be held either; the search stops there.
    const auto deep = search (linear (12.0, 1.0));
    EXPECT_GT (deep.finalOvershootDb, 0.0);
    EXPECT_DOUBLE_EQ (deep.safety.limiterLoweredDb, CodecSafety::maxLoweringDb);
}

TEST (CodecSafety, HoldsWhereAMarginInRangeHoldsThoughTheFirstStepsFallShort)
{
    // Needs 9.5 dB at a response of one; reached within the tries and the range.
    const auto run = search (linear (9.5, 1.0));
    EXPECT_LE (run.finalOvershootDb, 0.0);
    // Needs about 7.5 dB at a third: the response is read, then held to a bracket.
    const auto slow = search (linear (2.5, 0.34));
    EXPECT_LE (slow.finalOvershootDb, 0.0);
    EXPECT_GE (slow.finalOvershootDb, -CodecSafety::holdBandDb);
}
