#pragma once

#include "engine/PatcherState.h"
#include "support/QuietEngine.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace qmvbench
{

// Eight lines of n samples each, a different sine per line, with outputs of the same size, for
// the benchmarks of the patch's eight-line banks.
struct LineSignals
{
    static constexpr int numLines = 8;

    explicit LineSignals(int64_t n) : in(numLines, std::vector<double>(static_cast<size_t>(n))), out(in)
    {
        for (int k = 0; k < numLines; ++k)
        {
            for (int64_t i = 0; i < n; ++i)
                in[static_cast<size_t>(k)][static_cast<size_t>(i)] =
                    std::sin(0.01 * static_cast<double>((i + 1) * (k + 1)));
            inputs[k] = in[static_cast<size_t>(k)].data();
            outputs[k] = out[static_cast<size_t>(k)].data();
        }
    }

    std::vector<std::vector<double>> in, out;
    const double* inputs[numLines];
    double* outputs[numLines];
};

// A child patcher on its own engine, initialised and prepared for blocks of up to n samples.
template <typename Child>
void prepareChild(Child& child, Runtime::EngineInterface& engine, double sampleRate, int64_t n)
{
    Runtime::PatcherState state;
    child.setEngineAndPatcher(&engine, nullptr);
    child.initialize(state);
    child.prepareToProcess(sampleRate, static_cast<Runtime::Index>(n), false);
}

} // namespace qmvbench
