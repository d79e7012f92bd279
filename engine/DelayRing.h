#pragma once

#include <algorithm>

/** A stereo delay of `length` samples through a ring per channel, in place over `count` samples
    from ring position `index`, each output times `gain`; returns the position after them. In
    runs up to the ring's end, so no sample pays for the wrap. */
inline int delayThroughRing (double* ringLeft, double* ringRight, int length, int index, double* left, double* right,
                             int count, double gain = 1.0) noexcept
{
    for (int done = 0; done < count;)
    {
        const int run = std::min (count - done, length - index);
        double* l = left + done;
        double* r = right + done;
        for (int i = 0; i < run; ++i)
        {
            const double delayedLeft = ringLeft[index + i], delayedRight = ringRight[index + i];
            ringLeft[index + i] = l[i];
            ringRight[index + i] = r[i];
            l[i] = delayedLeft * gain;
            r[i] = delayedRight * gain;
        }
        index = (index + run == length) ? 0 : index + run;
        done += run;
    }
    return index;
}
