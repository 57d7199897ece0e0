/*
 * Cuts test signals into blocks and feeds them to one stage while the engine clock moves in step.
 * The constructor links stage and engine and initialises the stage; prepare then passes on the
 * rate and block limit and keeps the rate for turning samples into milliseconds. A run asks the
 * pattern for block sizes, moves the channel pointers along and leaves each block to processBlock,
 * which delivers due clocks, processes and then advances time.
 */
#include "patch/harness/StageRunner.h"

#include <algorithm>
#include <random>

namespace qmvtest
{

BlockPattern BlockPattern::fixed(int64_t size)
{
    BlockPattern pattern;
    pattern.kind = Kind::Fixed;
    pattern.first = pattern.second = size;
    return pattern;
}

BlockPattern BlockPattern::alternating(int64_t a, int64_t b)
{
    BlockPattern pattern;
    pattern.kind = Kind::Alternating;
    pattern.first = a;
    pattern.second = b;
    return pattern;
}

BlockPattern BlockPattern::seededRandom(uint32_t seed, int64_t minimum, int64_t maximum)
{
    BlockPattern pattern;
    pattern.kind = Kind::Random;
    pattern.first = minimum;
    pattern.second = maximum;
    pattern.seed = seed;
    return pattern;
}

std::vector<int64_t> BlockPattern::sizesFor(int64_t total) const
{
    std::vector<int64_t> sizes;
    std::mt19937 generator(seed);
    // The distribution needs an upper bound no lower than its lower one, so a reversed pair such
    // as (64, 16) draws 64 each time.
    std::uniform_int_distribution<int64_t> distribution(first, std::max(first, second));
    int64_t done = 0;
    for (size_t block = 0; done < total; ++block)
    {
        int64_t size = first;
        if (kind == Kind::Alternating)
            size = (block % 2 == 0) ? first : second;
        else if (kind == Kind::Random)
            size = distribution(generator);
        // The size is cut to what remains, then raised to at least 1 so that a zero size still
        // ends the loop. A total of 100 in fixed blocks of 64 gives 64 and 36.
        size = std::max<int64_t>(1, std::min(size, total - done));
        sizes.push_back(size);
        done += size;
    }
    return sizes;
}

StageRunner::StageRunner(std::unique_ptr<Runtime::PatcherInterfaceImpl> newStage) : stage(std::move(newStage))
{
    stage->setEngineAndPatcher(&engine, nullptr);
    engine.setTagResolver(stage.get());
    engine.setDataViewTarget(stage.get());
    stage->initialize(state);
}

StageRunner::~StageRunner() = default;

void StageRunner::prepare(double newSampleRate, int64_t newMaxBlockSize, bool force)
{
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    stage->prepareToProcess(newSampleRate, newMaxBlockSize, force);
}

void StageRunner::processBlock(const double* const* inputs, int64_t numInputs, double* const* outputs,
                               int64_t numOutputs, int64_t n)
{
    // Engine time is in milliseconds: 441 samples at 44100 Hz last 10 ms.
    const double duration = static_cast<double>(n) * 1000.0 / sampleRate;
    engine.deliverClocksUpTo(engine.getCurrentTime() + duration);
    stage->process(inputs, numInputs, outputs, numOutputs, n);
    engine.advanceTime(duration);
}

Channels StageRunner::run(const Channels& inputs, int64_t numOutputs, const BlockPattern& pattern,
                          const std::function<void(int, int64_t)>& beforeBlock)
{
    int64_t total = 0;
    // The longest input sets the length. Without inputs it stays 0, so no block runs and the
    // outputs are empty.
    for (const auto& channel : inputs)
        total = std::max<int64_t>(total, static_cast<int64_t>(channel.size()));

    Channels outputs(static_cast<size_t>(numOutputs), std::vector<double>(static_cast<size_t>(total), 0.0));
    std::vector<const double*> inputPointers(inputs.size());
    std::vector<double*> outputPointers(outputs.size());

    int64_t position = 0;
    int blockIndex = 0;
    for (int64_t size : pattern.sizesFor(total))
    {
        if (beforeBlock)
            beforeBlock(blockIndex, position);
        for (size_t k = 0; k < inputs.size(); ++k)
            inputPointers[k] = inputs[k].data() + position;
        for (size_t k = 0; k < outputs.size(); ++k)
            outputPointers[k] = outputs[k].data() + position;
        processBlock(inputPointers.data(), static_cast<int64_t>(inputPointers.size()), outputPointers.data(),
                     static_cast<int64_t>(outputPointers.size()), size);
        position += size;
        ++blockIndex;
    }
    return outputs;
}

} // namespace qmvtest
