#pragma once

#include "engine/PatcherState.h"

#include <memory>

namespace Runtime
{

// True when both hold the same names, each with a value of the same kind and the same contents
// (numbers bit for bit, flags, texts, lists, sub-states and sub-state lists). A state that holds
// anything by reference (a patcher, a data reference, a buffer, a pointer, a handle) equals none.
bool sameStateContents(const PatcherState& a, const PatcherState& b);

// A state with the same contents as `state` that some holder in this process keeps already, else
// `state` itself, offered to later callers while someone keeps it: what every instance holds
// alike (the form of a freshly built patch, the state it starts with) is kept once per process
// instead of once per instance. The state is read-only from here on, by any number of threads.
// Any thread but the audio thread (it locks and compares).
std::shared_ptr<const PatcherState> shareAmongInstances(std::shared_ptr<const PatcherState> state);

} // namespace Runtime
