// Blocks and the list inputs of the early-reflection stage must not touch the
// heap: every allocation in this process is counted while they run.
#include "patch/core/PatchRoutines.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/early/EarlyReflections.h"
#include "support/HeapCount.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Brings the whole early-reflection stage up, then runs 200 blocks of 512 samples with a heap
// counter open and expects a count of zero. Whatever the test itself needs from the heap, such as
// noise, output buffers and parameter lists, is built before the counter, so that a nonzero count
// points to the stage or the runner.
Runtime::list makeRange(double a, double b, double c)
{
    return Runtime::makeList({ a, b, c });
}

TEST(EarlyReflectionsAllocation, BlocksListsAndClocksAllocateNothing)
{
    qmvtest::StageRunner runner(std::make_unique<Runtime::EarlyReflections>());
    auto& stage = runner.stageAs<Runtime::EarlyReflections>();
    stage.initializeObjects();
    stage.allocateDataRefs();
    runner.prepare(48000, 512);
    stage.startup();

    const std::vector<double> left = qmvtest::makeNoise(512, 1);
    const std::vector<double> right = qmvtest::makeNoise(512, 2);
    std::vector<std::vector<double>> outputs(10, std::vector<double>(512));
    const double* inputs[] = { left.data(), right.data() };
    double* outputPointers[10];
    for (size_t k = 0; k < 10; ++k)
        outputPointers[k] = outputs[k].data();

    const Runtime::list delays[] = { makeRange(5, 30, 1.5), makeRange(3, 35, 1.3) };
    const Runtime::list cutoffs[] = { makeRange(5000, 1500, 1), makeRange(5500, 1700, 1) };
    const Runtime::list gains[] = { makeRange(-7.7, 0, 3), makeRange(-7, 0, 3) };
    const Runtime::list matrix = Runtime::makeList({ 0, 0 });

    qmvtest::HeapCount heap;
    for (int block = 0; block < 200; ++block)
    {
        // Blocks 1, 51, 101 and 151 send lists, alternating between the two sets, so later sends
        // really change the ranges. Block 0 is left to the load clocks.
        if (block % 50 == 1)
        {
            const double now = runner.getEngine().getCurrentTime();
            const int value = (block / 50) % 2;
            stage.setDelayRangeFromList(now, delays[value]);
            stage.setCutoffRangeFromList(now, cutoffs[value]);
            stage.setGainRangeFromList(now, gains[value]);
            stage.setMixLevelAndTiltFromList(now, matrix);
        }
        // Delivers the load clocks in the first block.
        runner.processBlock(inputs, 2, outputPointers, 10, 512);
    }
    EXPECT_EQ(heap.total(), 0);
    // Guards against passing with a stage that does nothing: the buffer holds the last block,
    // which must not be silent.
    EXPECT_GT(qmvtest::peakAbsolute(outputs[0]), 0.0);
}

} // namespace
