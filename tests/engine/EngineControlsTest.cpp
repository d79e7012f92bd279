/*
 * Checks that equality on EngineControls sees a change in a single field. A table pairs a field
 * label with a lambda that alters that field, and a loop applies each lambda to a fresh copy of
 * the default record, then asks both operators for the answer. A last check covers a record
 * holding NaN.
 */
#include "engine/EngineControls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

TEST (EngineControls, EqualityNoticesEveryField)
{
    // One change per field, the last element of each list included: a field left out of the
    // comparison would let a re-solved record pass for the one already measured.
    struct Case { const char* field; std::function<void (EngineControls&)> change; };
    // Each value has to differ from the field's default, or the copy stays equal to base and the
    // row fails; ai, clip and subStop go to false for that reason. The table cannot notice a field
    // it has no row for, so a new field needs its own.
    const Case cases[] = {
        { "inGain", [] (EngineControls& c) { c.inGain = 0.5; } },
        { "tone", [] (EngineControls& c) { c.tone = 0.9; } },
        { "autoEq[0]", [] (EngineControls& c) { c.autoEq[0] = 0.1; } },
        { "autoEq[9]", [] (EngineControls& c) { c.autoEq[bandGridCount - 1] = -0.1; } },
        { "width", [] (EngineControls& c) { c.width = 1.1; } },
        { "ai", [] (EngineControls& c) { c.ai = false; } },
        { "thr", [] (EngineControls& c) { c.thr = -3.0; } },
        { "outGain", [] (EngineControls& c) { c.outGain = 2.0; } },
        { "ceil", [] (EngineControls& c) { c.ceil = -0.5; } },
        { "sag", [] (EngineControls& c) { c.sag = true; } },
        { "cm", [] (EngineControls& c) { c.cm = 2; } },
        { "noise", [] (EngineControls& c) { c.noise = true; } },
        { "glue", [] (EngineControls& c) { c.glue = 0.5; } },
        { "prot", [] (EngineControls& c) { c.prot = true; } },
        { "asub", [] (EngineControls& c) { c.asub = true; } },
        { "clip", [] (EngineControls& c) { c.clip = false; } },
        { "subN", [] (EngineControls& c) { c.subN = 1; } },
        { "subHz[2]", [] (EngineControls& c) { c.subHz[2] = 40.0; } },
        { "subThr[2]", [] (EngineControls& c) { c.subThr[2] = -6.0; } },
        { "lvl", [] (EngineControls& c) { c.lvl = -12.0; } },
        { "limTrim", [] (EngineControls& c) { c.limTrim = 0.2; } },
        { "subStop", [] (EngineControls& c) { c.subStop = false; } },
        { "toneLow", [] (EngineControls& c) { c.toneLow = 0.5; } },
        { "tonePresence", [] (EngineControls& c) { c.tonePresence = 0.5; } },
        { "toneAir", [] (EngineControls& c) { c.toneAir = 0.5; } },
    };

    const EngineControls base;
    EXPECT_TRUE (base == EngineControls());
    EXPECT_FALSE (base != EngineControls());
    for (const auto& c : cases)
    {
        // Copying base per row keeps changes from piling up: after the first row, an accumulated
        // record would differ whatever the later lambdas did.
        EngineControls changed = base;
        c.change (changed);
        EXPECT_FALSE (changed == base) << c.field;
        EXPECT_TRUE (changed != base) << c.field;
    }

    // A NaN never equals itself, so a record holding one never passes for measured.
    EngineControls broken;
    broken.width = std::nan ("");
    EXPECT_FALSE (broken == broken);
}
