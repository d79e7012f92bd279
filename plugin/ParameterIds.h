#pragma once

/** The host parameters' ids. Projects and host automation store them: they never change. */
namespace parameterId
{
inline constexpr char target[] = "target";
inline constexpr char ceiling[] = "ceiling";
inline constexpr char density[] = "density";
inline constexpr char character[] = "character";
inline constexpr char tone[] = "tone";
inline constexpr char autoEq[] = "autoeq";
inline constexpr char width[] = "width";
inline constexpr char sag[] = "sag";
inline constexpr char charMode[] = "charmode";
inline constexpr char noise[] = "noise";
inline constexpr char glue[] = "glue";
inline constexpr char refOn[] = "refon";
inline constexpr char match[] = "match";
inline constexpr char refBal[] = "ref_bal";
inline constexpr char refDen[] = "ref_den";
inline constexpr char refPump[] = "ref_pump";
inline constexpr char refWid[] = "ref_wid";
inline constexpr char refPhase[] = "ref_phase";
inline constexpr char refLoud[] = "ref_loud";
inline constexpr char autoSub[] = "autosub";

/** Every goal's id, in the order the processor listens to them: a change re-solves. */
inline constexpr const char* all[] = { target, ceiling, density, character, tone, autoEq, width, sag, charMode, noise,
                                       glue, refOn, match, refBal, refDen, refPump, refWid, refPhase, refLoud, autoSub };

// The transport's buttons as momentary switches a host can drive (automation, a control
// surface, a generic editor): a rise presses the button and the plug-in returns the switch
// to off. Laid out after the goals, so the goals keep their places; never saved as pressed.
inline constexpr char record[] = "record";
inline constexpr char master[] = "master";

inline constexpr const char* transport[] = { record, master };
} // namespace parameterId
