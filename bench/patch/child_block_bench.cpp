// What a child patcher's process costs around its own work, at the block lengths where that
// matters (1 and 32 samples): the reverb's input filter bank (eight biquads) through process, its
// engine the block-piece engine in front of an engine as under the top patcher, against the
// previous form written beside it, which took the block's time through updateTime and so asked
// the engine for it a second time. "processOverPrevious" is process time / previous time in the
// same run.
#include "engine/PatcherState.h"
#include "patch/core/BlockPieceEngine.h"
#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FdnBiquadBanks.h"
#include "support/ChildPatcher.h"
#include "support/QuietEngine.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int numLines = Runtime::FdnBiquadBank::numLines;

// The top patcher's side of the block-piece engine: the link to the real engine.
struct EngineOwner final : Runtime::EngineLink
{
    Runtime::EngineInterface* getEngine() const override { return engine; }
};

void ChildProcessOverPrevious(benchmark::State& state)
{
    const auto n = static_cast<int64_t>(state.range(0));
    qmvbench::LineSignals signals(n);

    qmvbench::QuietEngine engine;
    EngineOwner owner;
    owner.setEngineAndPatcher(&engine, nullptr);
    Runtime::BlockPieceEngine pieceEngine(owner);
    Runtime::FdnBiquadBank current, previous;
    for (Runtime::FdnBiquadBank* bank : { &current, &previous })
    {
        qmvbench::prepareChild(*bank, pieceEngine, sampleRate, n);
        bank->setCoefficientsFromList(Runtime::makeList({ 0.2, 0.3, 0.1, -0.6, 0.2 }));
    }

    Runtime::EngineInterface* const engineInterface = &pieceEngine;
    const auto times = qmvbench::timeAlternately(
        state, [&] { signals.process(current, n); },
        [&] {
            previous.updateTime(engineInterface->getCurrentTime());
            signals.process(previous, n);
        });
    state.counters["processOverPrevious"] = times.ratio();
}
BENCHMARK(ChildProcessOverPrevious)->Arg(1)->Arg(32);

} // namespace
