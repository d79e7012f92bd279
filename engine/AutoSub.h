#pragma once

#include "engine/Biquad.h"

/** Dynamic cut of up to three narrow low-frequency bands, at the base rate.
    Each band follows the level of its band-passed mid signal and cuts that band 3:1 above
    its threshold, by at most 4 dB. Bands act in series, each on the previous one's output.
    Bands beyond the band count are not processed; their filters sit at 60 Hz with a
    threshold that is never reached. */
class AutoSub
{
public:
    static constexpr int maximumBands = 3;

    /** Time constants for baseRateHz and the band filters from the current bands; clears the state. */
    void prepare (double baseRateHz) noexcept;

    /** Band count (clamped to 0..3), centre frequencies in Hz and thresholds in dB for the
        bands in use; enabled only when requested and the count is positive. Designs the
        filters without clearing their state. */
    void setBands (bool requested, int bandCount, const double (&centreHz)[maximumBands],
                   const double (&thresholdDb)[maximumBands]) noexcept;

    bool isEnabled() const noexcept { return enabled; }

    /** Clears envelopes, cuts, filter states and the maximum cut. */
    void reset() noexcept;

    /** One base-rate stereo sample in place. */
    void process (double& left, double& right) noexcept;

    /** Largest band cut in dB (>= 0) since the last resetMaxCut or reset. */
    double getMaxCutDb() const noexcept { return maxCutDb; }
    void resetMaxCut() noexcept { maxCutDb = 0.0; }

    /** Current smoothed cut of one band in dB. */
    double getCutDb (int band) const noexcept { return bands[band].cutDb; }

private:
    struct Band
    {
        BiquadSection detector, left, right;
        double envelope = 0.0;
        double cutDb = 0.0;
        double thresholdDb = 0.0;
    };

    void designBands() noexcept;

    double rate = 48000.0;
    double levelAttack = 1.0, levelRelease = 1.0;
    double cutAttack = 1.0, cutRelease = 1.0;

    bool enabled = false;
    int bandCount = 0;
    double bandHz[maximumBands] {};
    double bandThresholdDb[maximumBands] {};
    Band bands[maximumBands];
    double maxCutDb = 0.0;
};
