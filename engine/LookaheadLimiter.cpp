/*
 * Limits stereo audio by delaying it and multiplying it with a gain computed from detector values
 * supplied beside it. Each detector value becomes a target gain, which passes through a sliding
 * minimum, a release and a moving average before it scales the audio leaving the delay rings.
 * configure sizes the rings and resets them; setLimit changes only the static curve and leaves the
 * running state alone. Once a disabled limiter has settled at unity, processBlock skips the gain
 * path, and delayAtRest does the same job in whole runs.
 */
#include "engine/LookaheadLimiter.h"

#include "engine/DelayRing.h"
#include "engine/Levels.h"
#include "engine/Simd.h"

#include <algorithm>
#include <numeric>

namespace
{
    /** The running average is re-summed exactly this often (samples) so rounding cannot drift. */
    constexpr std::int64_t exactResumInterval = 4096;
}

LookaheadLimiter::LookaheadLimiter()
{
    // The smallest valid layout (delay 1, average 2, window 2, queue 3), so the rings are never
    // empty when indexed.
    configure (1, 0);
}

// A delay of 96 with a hold of 48 gives an average over 97 samples, a minimum window of 145 and a
// queue of 146 slots.
void LookaheadLimiter::configure (int delayLengthSamples, int holdSamples)
{
    delayLength = std::max (1, delayLengthSamples);
    averageLength = delayLength + 1;
    holdSpan = averageLength + std::max (0, holdSamples);
    // One slot more than the window: processBlock appends the new candidate before it drops the
    // expired one, so for a moment both are held. Without the spare slot the append could
    // overwrite the head.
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
    // Must equal the sum of averageRing, since processBlock only ever adds differences to it
    // between exact re-sums.
    averageSum = (double) averageLength;
    averageIndex = 0;
    delayIndex = 0;
    queueHead = queueTail = queueCount = 0;
    time = 0;
    gain = 1.0;
    minGain = 1.0;
    // Starts as if unity had already lasted a full average, so a disabled limiter is at rest from
    // its first sample.
    samplesAtUnity = averageLength;
}

void LookaheadLimiter::setLimit (double newThresholdDb, double newKneeDb, bool shouldBeEnabled) noexcept
{
    thresholdDb = newThresholdDb;
    thresholdLinear = dbToGain (newThresholdDb);
    kneeDb = newKneeDb;
    // The knee is centred on the threshold: -6 dB with a 3 dB knee starts cutting at -7.5 dB,
    // about 0.422 linear.
    kneeStartLinear = newKneeDb > 0.0 ? dbToGain (newThresholdDb - 0.5 * newKneeDb) : thresholdLinear;
    enabled = shouldBeEnabled;
}

double LookaheadLimiter::cutGain (double detector) const noexcept
{
    // Hard knee, computed without logarithms: a detector of 2 over a threshold of 1 gives a gain
    // of 0.5.
    if (kneeDb <= 0.0)
        return detector > thresholdLinear ? thresholdLinear / detector : 1.0;

    // Quadratic inside the knee and the full overshoot above it, meeting without a step. With a 3
    // dB knee, a level at the threshold is cut by 1.5 * 1.5 / 6 = 0.375 dB, and one 1.5 dB over by
    // 9 / 6 = 1.5 dB, the same as the straight branch.
    const double overDb = amplitudeToDb (detector) - thresholdDb;
    const double halfKnee = 0.5 * kneeDb;
    double cutDb = 0.0;
    if (overDb >= halfKnee)
        cutDb = overDb;
    else if (overDb > -halfKnee)
        cutDb = (overDb + halfKnee) * (overDb + halfKnee) / (2.0 * kneeDb);

    return cutDb > 0.0 ? dbToGain (-cutDb) : 1.0;
}

ZEM_CLONED_FOR_AVX2 void LookaheadLimiter::processBlock (double* left, double* right, const double* detectors, int count) noexcept
{
    // The states live in locals: stores through the sample pointers could alias them.
    double currentGain = gain, sum = averageSum, smallest = minGain;
    std::int64_t now = time;
    int head = queueHead, tail = queueTail, queued = queueCount;
    int averageAt = averageIndex, delayAt = delayIndex, atUnity = samplesAtUnity;
    double* const values = minValues.data();
    std::int64_t* const times = minTimes.data();
    double* const average = averageRing.data();
    double* const ringLeft = delayLeft.data();
    double* const ringRight = delayRight.data();

    for (int n = 0; n < count; ++n)
    {
        // Tested per sample, because a disabled limiter can finish its release in the middle of a
        // block.
        const bool resting = ! enabled && atUnity >= averageLength;
        if (resting)
        {
            // What the full path computes when every target, the gain and the average are 1:
            // the average's running sum neither gains nor loses, the queue's one candidate of 1
            // is replaced by the next target whatever it is, and the average's entries are all alike.
            ++now;
        }
        else
        {
            const double target = targetGain (detectors[n]);

            // Sliding minimum: a monotonic queue where every candidate is appended and dropped once.
            while (queued > 0)
            {
                const int newest = (tail == 0 ? queueCapacity : tail) - 1;
                // Equal candidates are dropped too: the newer one stays in the window longer, so
                // the older can no longer decide the minimum.
                if (values[newest] < target)
                    break;
                tail = newest;
                --queued;
            }
            values[tail] = target;
            times[tail] = now;
            tail = (tail + 1 == queueCapacity) ? 0 : tail + 1;
            ++queued;

            // With a holdSpan of 3 at time 10, entries up to time 7 leave and 8 to 10 stay. The
            // candidate just appended never expires here, so the queue cannot run empty.
            while (times[head] <= now - holdSpan)
            {
                head = (head + 1 == queueCapacity) ? 0 : head + 1;
                --queued;
            }
            const double windowMinimum = values[head];
            ++now;

            // The gain falls at once, and the moving average below turns that step into a ramp;
            // only the rise is smoothed here.
            if (currentGain > windowMinimum)
                currentGain = windowMinimum;
            else
                currentGain += (windowMinimum - currentGain) * releaseCoefficient;
            atUnity = currentGain == 1.0 ? atUnity + 1 : 0;

            sum += currentGain - average[averageAt];
            average[averageAt] = currentGain;
            averageAt = (averageAt + 1 == averageLength) ? 0 : averageAt + 1;
        }
        // With a delay of 3 and a drop from 1 to 0.5, the four averages are 0.875, 0.75, 0.625 and
        // 0.5; the last falls on the sample where the peak leaves the delay.
        const double applied = sum / (double) averageLength;

        // The audio delayLength samples back, times the applied gain.
        const double delayedLeft = ringLeft[delayAt], delayedRight = ringRight[delayAt];
        // The slot is read before it is overwritten, which makes the delay exactly delayLength
        // samples.
        ringLeft[delayAt] = left[n];
        ringRight[delayAt] = right[n];
        delayAt = (delayAt + 1 == delayLength) ? 0 : delayAt + 1;
        left[n] = delayedLeft * applied;
        right[n] = delayedRight * applied;
        smallest = std::min (smallest, applied);

        // Tied to the running time and not to the block start, so the result does not depend on
        // how the audio is cut into blocks.
        if (now % exactResumInterval == 0)
            sum = resting ? (double) averageLength : std::accumulate (average, average + averageLength, 0.0);
    }

    gain = currentGain;
    averageSum = sum;
    minGain = smallest;
    time = now;
    queueHead = head;
    queueTail = tail;
    queueCount = queued;
    averageIndex = averageAt;
    delayIndex = delayAt;
    samplesAtUnity = atUnity;
}

// Valid only while isAtRest() holds: the gain, the queue and the average ring are left untouched.
void LookaheadLimiter::delayAtRest (double* left, double* right, int count) noexcept
{
    // processBlock at rest sample by sample, whose applied gain only changes where the exact re-sum falls.
    for (int start = 0; start < count;)
    {
        // Stops each run at the next re-sum: from time 4000, 512 samples are split into 96 and
        // 416.
        const int span = (int) std::min<std::int64_t> (count - start, exactResumInterval - time % exactResumInterval);
        const double applied = averageSum / (double) averageLength;
        delayIndex = delayThroughRing (delayLeft.data(), delayRight.data(), delayLength, delayIndex, left + start,
                                       right + start, span, applied);
        minGain = std::min (minGain, applied);
        time += span;
        if (time % exactResumInterval == 0)
            averageSum = (double) averageLength;
        start += span;
    }
}
