// All threads at once on one core object; built with ThreadSanitizer in CI.
// Prints how many blocks found the engine taken: late (entered after a short
// spin) or silent (gave up spinning).

#include "engine/StressScenario.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace ThreadTest;

namespace
{

TEST(EngineStress, AudioStateEditorAndParameterThreadsTogetherLoseNothing)
{
    const StressResult result = runStressScenario(StressSettings {});

    std::printf("stress: %llu blocks, %llu late and %llu silent because the engine was taken; "
                "%llu list messages dropped\n",
                static_cast<unsigned long long>(result.blocks), static_cast<unsigned long long>(result.lateBlocks),
                static_cast<unsigned long long>(result.skippedBlocks),
                static_cast<unsigned long long>(result.droppedListMessages));
    RecordProperty("blocks", static_cast<int>(result.blocks));
    RecordProperty("late_blocks", static_cast<int>(result.lateBlocks));
    RecordProperty("silent_blocks", static_cast<int>(result.skippedBlocks));
    RecordProperty("dropped_list_messages", static_cast<int>(result.droppedListMessages));

    // State capture and restore never take the engine: no block waits for them or is silenced.
    EXPECT_EQ(0u, result.lateBlocks);
    EXPECT_EQ(0u, result.skippedBlocks);
    EXPECT_EQ(0u, result.failedCaptures);
    EXPECT_EQ(0u, result.failedRestores);
    EXPECT_EQ(0u, result.presetStatesFreedInBlock);
    EXPECT_EQ(0u, result.editorCallsAfterClose);
    EXPECT_EQ(0u, result.outOfRangeReads);
    EXPECT_EQ(100u, result.editorCycles);
    for (int parameter = 0; parameter < 3; ++parameter)
    {
        SCOPED_TRACE(parameter);
        EXPECT_EQ(result.expectedValues[parameter], result.patcherValues[parameter]);
        EXPECT_EQ(result.expectedValues[parameter], result.shadowValues[parameter]);
    }
    EXPECT_EQ(300.0, result.lastRestoredTag);
    EXPECT_EQ(result.lastRestoredTag, result.finalTag);
}

} // namespace
