/*
 * Builds a nested tree of sub-states in code and holds the JSON text that a writer must produce
 * from it, together with a preset list of the same shape. fillTopPatcherLikeState writes the
 * parameters, creates all children as empty sub-states, then goes back to some of them by name and
 * adds children through addChildren. This relies on getSubState giving the same sub-state again
 * for the same name. The tree and both texts describe one structure, so a change to a child's name
 * or nesting has to be made in all of them.
 */
#pragma once

// States shaped like the top patcher's (three parameters, "__presetid" and 49
// children under "__sps", some with children of their own), and the golden JSON
// texts for them, written by an independent JSON writer (sorted keys, compact).

#include "engine/PatcherState.h"

#include <initializer_list>

namespace PatcherStateFixtures
{

// The state of the top patcher after fillTopPatcherLikeState(state, 0, 1, 1):
// every child state that is empty is written as null.
inline constexpr const char* topPatcherStateJson =
    R"json({"CONTOUR":{"value":1.0},"SPHERE":{"value":1.0},"__presetid":"patcher","__sps":{"DUMMY":null,"FDN":{"__sps":{"p_obj-29":null,"p_obj-30":null,"p_obj-31":null,"p_obj-32":null,"p_obj-33":null,"p_obj-37":null,"p_obj-39":null,"p_obj-43":{"__sps":{"p_obj-29":null}},"p_obj-53":null,"p_obj-59":null,"p_obj-60":null,"p_obj-62":null,"p_obj-95":{"__sps":{"p_obj-27":null,"p_obj-29":null,"p_obj-35":null,"p_obj-36":null}}}},"c":null,"c[10]":null,"c[11]":null,"c[12]":null,"c[1]":null,"c[2]":null,"c[3]":null,"c[4]":null,"c[5]":null,"c[6]":null,"c[7]":null,"c[8]":null,"c[9]":null,"early":{"__sps":{"delay":{"__sps":{"p_obj-27":null}},"filters":{"__sps":{"p_obj-19":null}},"gains":{"__sps":{"p_obj-19":null}},"matrice":{"__sps":{"p_obj-29":null,"p_obj-4":null}}}},"gate":null,"gate[1]":null,"gate[2]":null,"gate[3]":null,"lim":null,"p_obj-1":{"__sps":{"MS":null,"ST":null}},"p_obj-120":{"__sps":{"MS":null,"ST":null}},"p_obj-16":{"__sps":{"MS":null,"ST":null}},"p_obj-23":{"__sps":{"MS":null,"ST":null}},"p_obj-39":{"__sps":{"MS":null,"ST":null}},"p_obj-4":{"__sps":{"MS":null,"ST":null}},"p_obj-40":{"__sps":{"MS":null,"ST":null}},"p_obj-41":{"__sps":{"MS":null,"ST":null}},"p_obj-42":{"__sps":{"MS":null,"ST":null}},"p_obj-46":{"__sps":{"MS":null,"ST":null}},"p_obj-49":{"__sps":{"p_obj-24":null}},"p_obj-57":{"__sps":{"MS":null,"ST":null}},"p_obj-68":{"__sps":{"MS":null,"ST":null,"p_obj-49":null,"p_obj-53":null}},"p_obj-8":{"__sps":{"MS":null,"ST":null}},"p_obj-86":{"__sps":{"MS":null,"ST":null,"p_obj-49":null,"p_obj-53":null}},"p_obj-9":{"__sps":{"p_obj-24":null}},"p_obj-90":{"__sps":{"MS":null,"ST":null}},"s":null,"s[10]":null,"s[1]":null,"s[2]":null,"s[3]":null,"s[4]":null,"s[5]":null,"s[6]":null,"s[7]":null,"s[8]":null,"s[9]":null},"bypass":{"value":0.0}})json";

// The embedded preset list: one preset "untitled" ("SPHERE" 0, "CONTOUR" 2,
// "bypass" 0) with an empty object for every child patcher.
inline constexpr const char* embeddedPresetListJson =
    R"json([{"name":"untitled","preset":{"CONTOUR":{"value":2.0},"SPHERE":{"value":0.0},"__presetid":"patcher","__sps":{"DUMMY":{},"FDN":{"__sps":{"p_obj-29":{},"p_obj-30":{},"p_obj-31":{},"p_obj-32":{},"p_obj-33":{},"p_obj-37":{},"p_obj-39":{},"p_obj-43":{"__sps":{"p_obj-29":{}}},"p_obj-53":{},"p_obj-59":{},"p_obj-60":{},"p_obj-62":{},"p_obj-95":{"__sps":{"p_obj-27":{},"p_obj-29":{},"p_obj-35":{},"p_obj-36":{}}}}},"c":{},"c[10]":{},"c[11]":{},"c[12]":{},"c[1]":{},"c[2]":{},"c[3]":{},"c[4]":{},"c[5]":{},"c[6]":{},"c[7]":{},"c[8]":{},"c[9]":{},"early":{"__sps":{"delay":{"__sps":{"p_obj-27":{}}},"filters":{"__sps":{"p_obj-19":{}}},"gains":{"__sps":{"p_obj-19":{}}},"matrice":{"__sps":{"p_obj-29":{},"p_obj-4":{}}}}},"gate":{},"gate[1]":{},"gate[2]":{},"gate[3]":{},"lim":{},"p_obj-1":{"__sps":{"MS":{},"ST":{}}},"p_obj-120":{"__sps":{"MS":{},"ST":{}}},"p_obj-16":{"__sps":{"MS":{},"ST":{}}},"p_obj-23":{"__sps":{"MS":{},"ST":{}}},"p_obj-39":{"__sps":{"MS":{},"ST":{}}},"p_obj-4":{"__sps":{"MS":{},"ST":{}}},"p_obj-40":{"__sps":{"MS":{},"ST":{}}},"p_obj-41":{"__sps":{"MS":{},"ST":{}}},"p_obj-42":{"__sps":{"MS":{},"ST":{}}},"p_obj-46":{"__sps":{"MS":{},"ST":{}}},"p_obj-49":{"__sps":{"p_obj-24":{}}},"p_obj-57":{"__sps":{"MS":{},"ST":{}}},"p_obj-68":{"__sps":{"MS":{},"ST":{},"p_obj-49":{},"p_obj-53":{}}},"p_obj-8":{"__sps":{"MS":{},"ST":{}}},"p_obj-86":{"__sps":{"MS":{},"ST":{},"p_obj-49":{},"p_obj-53":{}}},"p_obj-9":{"__sps":{"p_obj-24":{}}},"p_obj-90":{"__sps":{"MS":{},"ST":{}}},"s":{},"s[10]":{},"s[1]":{},"s[2]":{},"s[3]":{},"s[4]":{},"s[5]":{},"s[6]":{},"s[7]":{},"s[8]":{},"s[9]":{}},"bypass":{"value":0.0}}}])json";

// Deliberately not in sorted order, while the golden texts are sorted: a matching text shows that
// the writer orders the keys itself. The fixed size rejects a 50th name when compiling, but a
// missing one would leave a null pointer for the loop in fillTopPatcherLikeState.
inline constexpr const char* childNames[49] = {
    "gate[3]",  "DUMMY",    "p_obj-120", "p_obj-90", "p_obj-46", "p_obj-86", "p_obj-68", "p_obj-42", "p_obj-41",
    "p_obj-40", "p_obj-39", "p_obj-57",  "lim",      "gate[2]",  "early",    "s[1]",     "gate[1]",  "FDN",
    "s[10]",    "s",        "s[2]",      "s[3]",     "s[4]",     "s[5]",     "s[6]",     "s[7]",     "s[8]",
    "s[9]",     "c[6]",     "c[5]",      "gate",     "p_obj-8",  "p_obj-1",  "p_obj-4",  "p_obj-9",  "c[4]",
    "c[2]",     "c[1]",     "c[12]",     "c[11]",    "c[3]",     "c",        "c[10]",    "p_obj-23", "p_obj-49",
    "p_obj-16", "c[8]",     "c[7]",      "c[9]",
};

// Sub-states named in `names` under the "__sps" of `state`, each empty.
inline Runtime::PatcherState& addChildren(Runtime::PatcherState& state, std::initializer_list<const char*> names)
{
    auto& children = state.getSubState("__sps");
    // Asking for the sub-state is what creates it; the result is not needed.
    for (const char* name : names)
        children.getSubState(name);
    // Returns the "__sps" level and not the state passed in, so that a caller can name one of the
    // new children directly and nest further.
    return children;
}

// What the top patcher writes: "__presetid", one sub-state per parameter with
// its "value", and under "__sps" the children (empty unless they have children).
inline void fillTopPatcherLikeState(Runtime::PatcherState& state, double bypass, double sphere, double contour)
{
    // Added first, yet it comes third in the golden text: in byte order capitals precede the
    // underscore, and the underscore precedes small letters, so "CONTOUR" and "SPHERE" go before
    // it and "bypass" goes last.
    state.addString("__presetid", "patcher");
    // The arguments 0, 1, 1 give the values in topPatcherStateJson. The preset in
    // embeddedPresetListJson has the values of 0, 0, 2, but writes its empty children as objects,
    // not as null.
    state.getSubState("bypass").addDouble("value", bypass);
    state.getSubState("SPHERE").addDouble("value", sphere);
    state.getSubState("CONTOUR").addDouble("value", contour);

    // All 49 exist as empty sub-states after this loop. The 19 named below get children of their
    // own; the other 30 stay empty and are written as null.
    auto& children = state.getSubState("__sps");
    for (const char* name : childNames)
        children.getSubState(name);

    // Names in these lists must also be in childNames, or the state would gain a child that the
    // golden text lacks.
    for (const char* stage : { "p_obj-120", "p_obj-90", "p_obj-46", "p_obj-42", "p_obj-41", "p_obj-40", "p_obj-39",
                               "p_obj-8", "p_obj-1", "p_obj-4", "p_obj-23", "p_obj-16", "p_obj-57" })
        addChildren(children.getSubState(stage), { "MS", "ST" });
    // The "p_obj-49" added here sits inside each of these two stages and is separate from the
    // top-level child of that name, which gets its own child in the next loop.
    for (const char* stage : { "p_obj-86", "p_obj-68" })
        addChildren(children.getSubState(stage), { "p_obj-49", "MS", "ST", "p_obj-53" });
    for (const char* stage : { "p_obj-9", "p_obj-49" })
        addChildren(children.getSubState(stage), { "p_obj-24" });

    // Holds the "__sps" level of "early", so the four calls after it reach its children and add
    // one more level below them.
    auto& early = addChildren(children.getSubState("early"), { "filters", "gains", "matrice", "delay" });
    addChildren(early.getSubState("filters"), { "p_obj-19" });
    addChildren(early.getSubState("gains"), { "p_obj-19" });
    addChildren(early.getSubState("matrice"), { "p_obj-29", "p_obj-4" });
    addChildren(early.getSubState("delay"), { "p_obj-27" });

    // Thirteen children, of which two get children again. "p_obj-29" occurs here and under both of
    // those: the same name at different levels means different sub-states.
    auto& fdn = addChildren(children.getSubState("FDN"),
                            { "p_obj-37", "p_obj-29", "p_obj-31", "p_obj-59", "p_obj-60", "p_obj-43", "p_obj-30",
                              "p_obj-39", "p_obj-33", "p_obj-32", "p_obj-53", "p_obj-62", "p_obj-95" });
    addChildren(fdn.getSubState("p_obj-43"), { "p_obj-29" });
    addChildren(fdn.getSubState("p_obj-95"), { "p_obj-27", "p_obj-35", "p_obj-36", "p_obj-29" });
}

} // namespace PatcherStateFixtures
