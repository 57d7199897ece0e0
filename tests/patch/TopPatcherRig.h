#pragma once

#include "engine/PatcherState.h"
#include "patch/core/TopPatcher.h"
#include "patch/harness/FakeEngine.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qmvtest
{

// A top patcher on the fake engine, driven as the engine would drive it: due
// clocks are delivered before each block, then the clock moves by the block.
struct TopPatcherRig
{
    explicit TopPatcherRig(double rate = 48000.0, int64_t maxBlock = 64) : sampleRate(rate), blockSize(maxBlock)
    {
        top = std::make_unique<Runtime::TopPatcher>();
        top->setEngineAndPatcher(&engine, nullptr);
        top->initialize(state);
        engine.setTagResolver(top.get());
        top->prepareToProcess(rate, maxBlock, false);
        silence.assign(static_cast<size_t>(maxBlock), 0.0);
        left.assign(static_cast<size_t>(maxBlock), 0.0);
        right.assign(static_cast<size_t>(maxBlock), 0.0);
    }

    double blockMs(int64_t n) const { return static_cast<double>(n) * 1000.0 / sampleRate; }

    // The first block's events: start clocks, then the parameter bangs.
    void start()
    {
        engine.deliverClocksUpTo(engine.getCurrentTime());
        for (Runtime::ParameterIndex index : engine.getParameterBangs())
            top->processParameterBangEvent(index, engine.getCurrentTime());
    }

    void runBlock(int64_t n, const double* in1, const double* in2, double* out1, double* out2)
    {
        engine.deliverClocksUpTo(engine.getCurrentTime() + blockMs(n) - 1e-9);
        const double* inputs[2] = { in1, in2 };
        double* outputs[2] = { out1, out2 };
        top->process(inputs, 2, outputs, 2, n);
        engine.advanceTime(blockMs(n));
    }

    void runSilence(double milliseconds)
    {
        const double end = engine.getCurrentTime() + milliseconds;
        while (engine.getCurrentTime() < end)
            runBlock(blockSize, silence.data(), silence.data(), left.data(), right.data());
    }

    double sampleRate;
    int64_t blockSize;
    FakeEngine engine;
    Runtime::PatcherState state;
    std::unique_ptr<Runtime::TopPatcher> top;
    std::vector<double> silence, left, right;
};

} // namespace qmvtest
