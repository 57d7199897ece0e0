#pragma once

#include "engine/EngineInterface.h"
#include "engine/PatcherState.h"

#include <cstdint>

namespace qmvbench
{

// A child patcher on its own engine, initialised, given the load-time setup the top patcher would
// run (`load(child)`), and prepared for blocks of up to n samples.
template <typename Child, typename Load>
void prepareChild(Child& child, Runtime::EngineInterface& engine, double sampleRate, int64_t n, Load&& load)
{
    Runtime::PatcherState state;
    child.setEngineAndPatcher(&engine, nullptr);
    child.initialize(state);
    load(child);
    child.prepareToProcess(sampleRate, static_cast<Runtime::Index>(n), false);
}

template <typename Child>
void prepareChild(Child& child, Runtime::EngineInterface& engine, double sampleRate, int64_t n)
{
    prepareChild(child, engine, sampleRate, n, [](Child&) {});
}

// The load-time setup of a stage that owns delay lines: its objects, then its buffers.
inline constexpr auto objectsAndBuffers = [](auto& stage) {
    stage.initializeObjects();
    stage.allocateDataRefs();
};

// The load-time setup of a stage without buffers of its own.
inline constexpr auto objectsOnly = [](auto& stage) { stage.initializeObjects(); };

} // namespace qmvbench
