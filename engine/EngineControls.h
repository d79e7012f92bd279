#pragma once

#include "engine/BandGrid.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

/** The complete configuration of the mastering chain. Copied whole, by value, between
    threads and embedded in the solver's result; the field order is fixed.
    A threshold of 50 or more (thr, ceil, lvl) switches its stage off. */
struct EngineControls
{
    double inGain = 0.0;                    // dB
    double tone = 1.0;                      // 0 = flat, 1 = the full tone curve
    double autoEq[bandGridCount] = {};      // dB per auto-EQ band
    double width = 1.0;                     // side-signal factor, 1 = unchanged
    bool ai = true;                         // fast internal limiter (1 dB knee, 8 ms release)
    double thr = 100.0;                     // internal limiter threshold, dBFS
    double outGain = 0.0;                   // dB
    double ceil = -1.0;                     // output ceiling, dBTP
    bool sag = false;                       // level-dependent saturation
    std::int32_t cm = 0;                    // character: 0 OFF, 1 TAPE, 2 CASSETTE, 3 SAMPLER, 4 VINYL
    bool noise = false;                     // character noise
    double glue = 0.0;                      // glue amount 0..1; runs above 0.001
    bool prot = false;                      // phase rotation
    bool asub = false;                      // auto-sub (also needs subN > 0)
    bool clip = true;                       // clipper allowed (legacy output stage only)
    std::int32_t subN = 0;                  // auto-sub bands in use, 0..3
    double subHz[3] = {};                   // auto-sub band centres, Hz
    double subThr[3] = {};                  // auto-sub band thresholds, dB
    double lvl = 100.0;                     // loudness-ride threshold, LUFS scale
    double limTrim = 0.0;                   // dB the output limiter sits below its usual threshold: the
                                            // solver's correction from the measured master (negative: above
                                            // it, at most up to the ceiling)
    bool subStop = true;                    // high pass ahead of the bank keeping its lift below 30 Hz
                                            // within 0.5 dB (projects saved before it restore without)
    double toneLow = 1.0;                   // shares 0..1 of the tone curve's low, presence and air
    double tonePresence = 1.0;              // lifts the solver leaves where the song lacks them
    double toneAir = 1.0;

    /** Every field equal, compared as written (a NaN field makes records unequal). A field added
        above belongs here too. */
    bool operator== (const EngineControls& o) const noexcept
    {
        auto same = [] (const auto& x, const auto& y) { return std::equal (std::begin (x), std::end (x), std::begin (y)); };
        return inGain == o.inGain && tone == o.tone && same (autoEq, o.autoEq) && width == o.width && ai == o.ai
            && thr == o.thr && outGain == o.outGain && ceil == o.ceil && sag == o.sag && cm == o.cm && noise == o.noise
            && glue == o.glue && prot == o.prot && asub == o.asub && clip == o.clip && subN == o.subN
            && same (subHz, o.subHz) && same (subThr, o.subThr) && lvl == o.lvl && limTrim == o.limTrim
            && subStop == o.subStop && toneLow == o.toneLow && tonePresence == o.tonePresence && toneAir == o.toneAir;
    }

    bool operator!= (const EngineControls& o) const noexcept { return ! (*this == o); }
};
