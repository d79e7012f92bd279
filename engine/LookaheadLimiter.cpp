#include "engine/LookaheadLimiter.h"

#include "engine/Levels.h"

#include <algorithm>

namespace
{
    /** Detector values at or below this are silence: no gain computation, target 1. */
    constexpr double silentDetector = 1e-12;

    /** The running average is re-summed exactly this often (samples) so rounding cannot drift. */
    constexpr std::int64_t exactResumInterval = 4096;
}

LookaheadLimiter::LookaheadLimiter()
{
    configure (1, 0);
}

void LookaheadLimiter::configure (int delayLengthSamples, int holdSamples)
{
    delayLength = std::max (1, delayLengthSamples);
    averageLength = delayLength + 1;
    holdSpan = averageLength + std::max (0, holdSamples);
    queueCapacity = holdSpan + 1;

    delayLeft.assign ((size_t) delayLength, 0.0);
    delayRight.assign ((size_t) delayLength, 0.0);
    averageRing.assign ((size_t) averageLength, 1.0);
    minValues.assign ((size_t) queueCapacity, 1.0);
    minTimes.assign ((size_t) queueCapacity, 0);
    reset();
}

void LookaheadLimiter::reset() noexcept
{
    std::fill (delayLeft.begin(), delayLeft.end(), 0.0);
    std::fill (delayRight.begin(), delayRight.end(), 0.0);
    std::fill (averageRing.begin(), averageRing.end(), 1.0);
    averageSum = (double) averageLength;
    averageIndex = 0;
    delayIndex = 0;
    queueHead = queueTail = queueCount = 0;
    time = 0;
    gain = 1.0;
    minGain = 1.0;
    samplesAtUnity = averageLength;
}

void LookaheadLimiter::setLimit (double newThresholdDb, double newKneeDb, bool shouldBeEnabled) noexcept
{
    thresholdDb = newThresholdDb;
    thresholdLinear = dbToGain (newThresholdDb);
    kneeDb = newKneeDb;
    kneeStartLinear = newKneeDb > 0.0 ? dbToGain (newThresholdDb - 0.5 * newKneeDb) : thresholdLinear;
    enabled = shouldBeEnabled;
}

double LookaheadLimiter::targetGain (double detector) const noexcept
{
    // Below the knee nothing is cut; the comparison spares the logarithm on most samples.
    if (! enabled || ! (detector > silentDetector) || detector <= kneeStartLinear)
        return 1.0;

    if (kneeDb <= 0.0)
        return detector > thresholdLinear ? thresholdLinear / detector : 1.0;

    const double overDb = amplitudeToDb (detector) - thresholdDb;
    const double halfKnee = 0.5 * kneeDb;
    double cutDb = 0.0;
    if (overDb >= halfKnee)
        cutDb = overDb;
    else if (overDb > -halfKnee)
        cutDb = (overDb + halfKnee) * (overDb + halfKnee) / (2.0 * kneeDb);

    return cutDb > 0.0 ? dbToGain (-cutDb) : 1.0;
}

void LookaheadLimiter::process (double& left, double& right, double detector) noexcept
{
    if (isAtRest())
    {
        delayAtUnity (left, right);
        return;
    }

    const double target = targetGain (detector);

    // Sliding minimum: a monotonic queue where every candidate is appended and dropped once.
    while (queueCount > 0)
    {
        const int newest = (queueTail == 0 ? queueCapacity : queueTail) - 1;
        if (minValues[(size_t) newest] < target)
            break;
        queueTail = newest;
        --queueCount;
    }
    minValues[(size_t) queueTail] = target;
    minTimes[(size_t) queueTail] = time;
    queueTail = (queueTail + 1 == queueCapacity) ? 0 : queueTail + 1;
    ++queueCount;

    while (minTimes[(size_t) queueHead] <= time - holdSpan)
    {
        queueHead = (queueHead + 1 == queueCapacity) ? 0 : queueHead + 1;
        --queueCount;
    }
    const double windowMinimum = minValues[(size_t) queueHead];
    ++time;

    if (gain > windowMinimum)
        gain = windowMinimum;
    else
        gain += (windowMinimum - gain) * releaseCoefficient;
    samplesAtUnity = gain == 1.0 ? samplesAtUnity + 1 : 0;

    averageSum += gain - averageRing[(size_t) averageIndex];
    averageRing[(size_t) averageIndex] = gain;
    averageIndex = (averageIndex + 1 == averageLength) ? 0 : averageIndex + 1;
    const double applied = averageSum / (double) averageLength;

    delayAndApply (left, right, applied);

    if (time % exactResumInterval == 0)
    {
        double exactSum = 0.0;
        for (double g : averageRing)
            exactSum += g;
        averageSum = exactSum;
    }
}

void LookaheadLimiter::delayAtUnity (double& left, double& right) noexcept
{
    // What the full path computes when every target, the gain and the average are 1: the
    // average's running sum neither gains nor loses, the queue's one candidate of 1 is
    // replaced by the next target whatever it is, and the average's entries are all alike.
    ++time;
    const double applied = averageSum / (double) averageLength;

    delayAndApply (left, right, applied);

    if (time % exactResumInterval == 0)
        averageSum = (double) averageLength;
}

void LookaheadLimiter::delayAtRest (double* left, double* right, int count) noexcept
{
    // delayAtUnity sample by sample, whose applied gain only changes where the exact re-sum falls.
    for (int start = 0; start < count;)
    {
        const int span = (int) std::min<std::int64_t> (count - start, exactResumInterval - time % exactResumInterval);
        const double applied = averageSum / (double) averageLength;
        for (int done = 0; done < span;)
        {
            const int run = std::min (span - done, delayLength - delayIndex);
            double* ringLeft = delayLeft.data() + delayIndex;
            double* ringRight = delayRight.data() + delayIndex;
            double* l = left + start + done;
            double* r = right + start + done;
            for (int i = 0; i < run; ++i)
            {
                const double delayedLeft = ringLeft[i], delayedRight = ringRight[i];
                ringLeft[i] = l[i];
                ringRight[i] = r[i];
                l[i] = delayedLeft * applied;
                r[i] = delayedRight * applied;
            }
            delayIndex = (delayIndex + run == delayLength) ? 0 : delayIndex + run;
            done += run;
        }
        minGain = std::min (minGain, applied);
        time += span;
        if (time % exactResumInterval == 0)
            averageSum = (double) averageLength;
        start += span;
    }
}

void LookaheadLimiter::delayAndApply (double& left, double& right, double applied) noexcept
{
    const double delayedLeft = delayLeft[(size_t) delayIndex];
    const double delayedRight = delayRight[(size_t) delayIndex];
    delayLeft[(size_t) delayIndex] = left;
    delayRight[(size_t) delayIndex] = right;
    delayIndex = (delayIndex + 1 == delayLength) ? 0 : delayIndex + 1;
    left = delayedLeft * applied;
    right = delayedRight * applied;

    minGain = std::min (minGain, applied);
}
