#pragma once

#include "engine/PatcherState.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Runtime
{

// The JSON form of patcher states and the preset list. Everything here runs on
// the calling thread and touches only the states and values handed to it; errors
// are the JSON library's exceptions and are left to the caller.

// Deepest nesting of objects and arrays a state may have in JSON form (the whole
// state is level 1). Host-supplied text may nest deeper; it is refused with a
// parse error instead of being followed down the stack.
constexpr int maxPatcherStateJsonDepth = 64;

// Members sorted by name (the library's default object); a state that yields no
// member is null.
nlohmann::json patcherStateToJson(const PatcherState& state);

// The compact text of patcherStateToJson: no spaces, UTF-8 unescaped.
std::string patcherStateToJsonText(const PatcherState& state);

// Adds the members of a JSON object to target (numbers as doubles, texts, lists,
// sub-states and sub-state lists). Null and empty arrays add nothing; any other
// non-object raises "cannot use key() for non-object iterators".
void patcherStateFromJson(const nlohmann::json& value, PatcherStateInterface& target);

// Parses strictly (no comments) and converts into a new state owned by the caller.
UniquePatcherState patcherStateFromJsonText(const std::string& text);

// Copies numbers, lists, sub-states and sub-state lists; a name already in the
// target keeps the target's value.
void copyStateInto(const PatcherState& source, PatcherStateInterface& target);
// The same with texts, flags and signed integers as well: every kind a state
// holds by value (owned patchers, data references, buffers, pointers and
// handles are not copied).
void copyWholeStateInto(const PatcherState& source, PatcherStateInterface& target);

struct NamedPresetEntry
{
    std::string name;
    SharedPatcherState state;
};

using PresetList = std::vector<std::shared_ptr<NamedPresetEntry>>;

// Appends one entry per object element of the text. On an error the entries read
// before it stay in the list and the exception reaches the caller.
void parsePresetList(const std::string& text, PresetList& presets);

size_t getPresetCount(const PresetList& presets) noexcept;
// "" for an index at or beyond the number of entries.
std::string getPresetName(const PresetList& presets, size_t index);
// A fresh copy of entry index's state; null for an index at or beyond the number of entries.
UniquePatcherState getPresetState(const PresetList& presets, size_t index);

} // namespace Runtime
