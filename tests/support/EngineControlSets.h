#pragma once

// Fixed control records shared by the engine benchmarks and the reference renders, so the
// speed that is measured and the sound that is checked come from the same settings.

#include "engine/BandGrid.h"
#include "engine/Character.h"
#include "engine/EngineControls.h"

namespace engine_control_sets
{
/** A default result: the chain as a solve leaves it at the default goals (tone 1, ceiling
    -1 dBTP, no internal limiter) with the loudness ride on. */
inline EngineControls defaultResult()
{
    EngineControls c;
    c.lvl = -12.0;
    return c;
}

/** Every costly stage at once: TAPE, sag, glue, the internal limiter at -8 dBFS, phase
    rotation, width 1.3 and all ten auto-EQ bands away from 0 dB. */
inline EngineControls heavy()
{
    EngineControls c;
    c.tone = 1.5;
    for (int i = 0; i < bandGridCount; ++i)
        c.autoEq[i] = (i % 2 == 0 ? 1.0 : -1.0) * (0.5 + 0.2 * i);
    c.width = 1.3;
    c.prot = true;
    c.sag = true;
    c.cm = characterTape;
    c.glue = 0.5;
    c.thr = -8.0;
    c.lvl = -12.0;
    c.ceil = -1.0;
    return c;
}
} // namespace engine_control_sets
