#include "analysis/CommonMeterTruePeak.h"

#include <algorithm>
#include <cmath>

void CommonMeterTruePeak::prepare (double sampleRateHz) noexcept
{
    factor = sampleRateHz < 96000.0 ? 4 : sampleRateHz < 192000.0 ? 2 : 1;
    // Without oversampling only the sample itself is read.
    window = factor == 1 ? 1 : (filterLength - 1) / factor + 1;

    const double pi = 3.14159265358979323846;
    taps.fill (Phases {});
    if (factor > 1)
        for (int j = 0; j < filterLength; ++j)
        {
            const double m = j - (filterLength - 1) / 2.0;
            const double x = m * pi / factor;
            const double sinc = std::abs (m) < 1e-9 ? 1.0 : std::sin (x) / x;
            const double hann = 0.5 * (1.0 - std::cos (2.0 * pi * j / (filterLength - 1)));
            taps[(size_t) (j / factor)][j % factor] = (float) (sinc * hann);
        }

    largestPhaseGain = 1.0;
    for (int p = 1; p < factor; ++p)
    {
        double gain = 0.0;
        for (const auto& tap : taps)
            gain += std::abs (tap[p]);
        largestPhaseGain = std::max (largestPhaseGain, gain);
    }
    reset();
}

void CommonMeterTruePeak::reset() noexcept
{
    for (auto& channel : history)
        channel.fill (0.0f);
    position = 0;
    loudCountdown.fill (0);
    largest = 0.0;
}

void CommonMeterTruePeak::process (const float* left, const float* right, int count) noexcept
{
    for (int i = 0; i < count; ++i)
    {
        push (0, left[i]);
        push (1, right[i]);
        position = position + 1 == window ? 0 : position + 1;
    }
}

void CommonMeterTruePeak::push (int channel, float x) noexcept
{
    auto& samples = history[(size_t) channel];
    samples[(size_t) position] = samples[(size_t) (position + window)] = x;
    largest = std::max (largest, (double) std::abs (x));

    // A point can only beat the largest peak so far if a sample in its window is within the
    // phases' gain of it; the threshold only rises, so a countdown set earlier stays safe.
    auto& countdown = loudCountdown[(size_t) channel];
    if (std::abs (x) * largestPhaseGain >= largest)
        countdown = window;
    if (countdown == 0)
        return;
    --countdown;

    // newest[-i] is the sample i pushes back.
    const float* newest = samples.data() + position + window;
    // Two sums halve the chain of dependent additions; the taps past the window are zero, so
    // an odd window may read one sample further back.
    Phases even {}, odd {};
    for (int i = 0; i < window; i += 2)
    {
        even += taps[(size_t) i] * newest[-i];
        odd += taps[(size_t) i + 1] * newest[-i - 1];
    }
    const Phases y = even + odd;
    for (int p = 1; p < factor; ++p)
        largest = std::max (largest, (double) std::abs (y[p]));
}
