#pragma once

#include "engine/PatcherInterface.h"
#include "engine/PatcherState.h"
#include "patch/harness/FakeEngine.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qmvtest
{

using Channels = std::vector<std::vector<double>>;

// How a long signal is cut into blocks.
class BlockPattern
{
public:
    static BlockPattern fixed(int64_t size);
    static BlockPattern alternating(int64_t first, int64_t second);
    // Sizes drawn uniformly from [minimum, maximum] by a seeded generator.
    static BlockPattern seededRandom(uint32_t seed, int64_t minimum, int64_t maximum);

    // The sizes covering `total` samples; the last block may be shorter.
    std::vector<int64_t> sizesFor(int64_t total) const;

private:
    enum class Kind
    {
        Fixed,
        Alternating,
        Random
    };
    Kind kind = Kind::Fixed;
    int64_t first = 64;
    int64_t second = 64;
    uint32_t seed = 0;
};

// Drives one stage as the engine would: linked to a fake engine, initialised,
// prepared at (rate, maximum block), then fed blocks with the engine clock
// advancing by each block's duration and due clock events delivered before it.
class StageRunner
{
public:
    // The stage is built by the caller and owned by the runner from here on.
    explicit StageRunner(std::unique_ptr<Runtime::PatcherInterfaceImpl> stage);
    ~StageRunner();

    FakeEngine& getEngine() { return engine; }
    Runtime::PatcherInterfaceImpl& getStage() { return *stage; }
    template <typename Stage>
    Stage& stageAs()
    {
        return static_cast<Stage&>(*stage);
    }

    void prepare(double sampleRate, int64_t maxBlockSize, bool force = false);

    // Runs the inputs through the stage block by block; called before each block
    // with (block index, first sample) so a test can change settings between blocks.
    Channels run(const Channels& inputs, int64_t numOutputs, const BlockPattern& pattern,
                 const std::function<void(int, int64_t)>& beforeBlock = {});

    // One block straight through process, with the engine clock and events as in run.
    void processBlock(const double* const* inputs, int64_t numInputs, double* const* outputs, int64_t numOutputs,
                      int64_t n);

    double getSampleRate() const { return sampleRate; }

private:
    FakeEngine engine;
    std::unique_ptr<Runtime::PatcherInterfaceImpl> stage;
    Runtime::PatcherState state;
    double sampleRate = 44100.0;
    int64_t maxBlockSize = 0;
};

} // namespace qmvtest
