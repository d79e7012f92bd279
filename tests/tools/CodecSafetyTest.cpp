#include "MasterJob.h"

#include <gtest/gtest.h>

namespace
{
/** An encoder whose decoded peak comes down by `response` dB per dB the limiter is lowered. */
struct ModelCodec
{
    double firstOvershootDb, response;

    double overshootAfter (double loweredDb) const { return firstOvershootDb - response * loweredDb; }
};

/** The --codec-safe search as a master runs it, against the model: lowers while the decoded peak
    is over and tries are left. */
CodecSafety search (const ModelCodec& codec)
{
    CodecSafety safety;
    for (double overshoot = codec.overshootAfter (0.0); safety.wantsAnotherTry (overshoot);
         overshoot = codec.overshootAfter (safety.limiterLoweredDb))
        safety.lower (overshoot);
    return safety;
}
} // namespace

TEST (CodecSafety, LowersByTheOvershootOverTheMeasuredResponsePlusADoublingStep)
{
    struct Case
    {
        const char* what;
        ModelCodec codec;
        int tries;
        double loweredDb;
    };
    // Worked by hand: try 1 lowers by the overshoot + 0.05 dB; later tries divide the overshoot
    // left by the response seen (clamped to 0.4..1) and add 0.1, then 0.2 dB.
    const Case cases[] = {
        { "within the ceiling: nothing to do", { -0.3, 1.0 }, 0, 0.0 },
        { "exactly at the ceiling is within", { 0.0, 1.0 }, 0, 0.0 },
        { "an encoder that follows the limiter: one try", { 0.5, 1.0 }, 1, 0.55 },
        { "one that overreacts is taken as following", { 0.5, 1.5 }, 1, 0.55 },
        // 0.55 leaves 0.225; response 0.275 / 0.55 = 0.5: 0.225 / 0.5 + 0.1 = 0.55 more.
        { "half the response: the second try holds", { 0.5, 0.5 }, 2, 1.1 },
        // 0.55 leaves 0.39; response 0.2 is trusted as 0.4 only: + 0.39 / 0.4 + 0.1 = 1.075,
        // leaving 0.175; + 0.175 / 0.4 + 0.2 = 0.6375, leaving 0.0475 when the tries run out.
        { "a response under the trusted least: out of tries, still over", { 0.5, 0.2 }, CodecSafety::maxTries, 2.2625 },
    };
    for (const auto& c : cases)
    {
        const auto safety = search (c.codec);
        EXPECT_EQ (safety.tries, c.tries) << c.what;
        EXPECT_NEAR (safety.limiterLoweredDb, c.loweredDb, 1e-9) << c.what;
    }
}

TEST (CodecSafety, StopsAfterItsLastTryWhateverTheOvershoot)
{
    CodecSafety safety;
    for (int i = 0; i < CodecSafety::maxTries; ++i)
    {
        ASSERT_TRUE (safety.wantsAnotherTry (1.0));
        safety.lower (1.0);   // an encoder that never answers
    }
    EXPECT_FALSE (safety.wantsAnotherTry (1.0));
    EXPECT_EQ (safety.tries, 3);
}
