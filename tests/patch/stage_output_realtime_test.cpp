// The output-chain stages allocate nothing while they process, nor when their
// list inlets take the stored settings lists.
#include "patch/core/PatchRoutines.h"
#include "patch/harness/FakeEngine.h"
#include "patch/stages/FeedbackDelayStage.h"
#include "patch/stages/MidSideExtractStage.h"
#include "patch/stages/MidSideFilterMessageStage.h"
#include "patch/stages/MidSideFilterStage.h"
#include "patch/stages/StereoLimiter.h"
#include "support/HeapCount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{

Runtime::list listOf(std::initializer_list<double> values)
{
    return Runtime::makeList(values);
}

} // namespace

// Setup is allowed to allocate, so it is all finished before the heap counter exists. After that,
// five stages run with changing block sizes and incoming lists, and the count must stay at zero.
// The sound itself is not checked here.
TEST(OutputChainStages, ProcessAndListInletsAllocateNothing)
{
    qmvtest::FakeEngine engine;
    Runtime::PatcherState state;
    std::vector<std::unique_ptr<Runtime::GeneratedChildPatcher>> stages;
    // The vector takes ownership before anything else happens, and the returned raw pointer stays
    // valid until the test ends. The engine is set before initialize is called.
    auto add = [&](Runtime::GeneratedChildPatcher* stage) {
        stages.emplace_back(stage);
        stage->setEngineAndPatcher(&engine, nullptr);
        stage->initialize(state);
        return stage;
    };

    auto* filter = static_cast<Runtime::MidSideFilterStage*>(add(new Runtime::MidSideFilterStage()));
    auto* message = static_cast<Runtime::MidSideFilterMessageStage*>(add(new Runtime::MidSideFilterMessageStage()));
    auto* extract = static_cast<Runtime::MidSideExtractStage*>(add(new Runtime::MidSideExtractStage()));
    auto* delay = static_cast<Runtime::FeedbackDelayStage*>(
        add(new Runtime::FeedbackDelayStage("p_obj-9", "delaytilde_25_del_bufferobj", "delaytilde_26_del_bufferobj")));
    auto* limiter = static_cast<Runtime::StereoLimiter*>(add(new Runtime::StereoLimiter()));

    // The delay and the limiter get their objects and data buffers before being prepared, which
    // keeps that memory out of the counted part.
    delay->initializeObjects();
    delay->allocateDataRefs();
    limiter->initializeObjects();
    limiter->allocateDataRefs();
    for (auto& stage : stages)
        stage->prepareToProcess(48000.0, 512, false);
    // Clocks left waiting by the startup are delivered now, so their work is not counted later.
    delay->startup();
    engine.deliverAllClocks();

    // This announces the initial boxes while the log is still on, so it has to come before the
    // counter starts.
    message->initializeObjects();
    // The fake engine's own log would allocate for every announcement.
    engine.setLogging(false);

    // The lists are built ahead of the counter because filling one may allocate. The loop then
    // just hands over finished lists.
    const Runtime::list filterList = listOf({ 2, 4, 150, -0.3, 3, 4, 150, 0, 3 });
    Runtime::list boxList = listOf({ 5, 350, -3.5, 0.5 });
    const Runtime::MessageTag listIn = Runtime::hashString("listin");
    const Runtime::list extractList =
        listOf({ 2, 1, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 1, 6700, 1, -26, 1, 5, 15, 0.9, -1 });
    const Runtime::list delayList = listOf({ 0, 12000, 0.501187 });
    const Runtime::list limiterList = listOf({ 12.4, -0.1, 3, -0.2, 5, 400, 0 });

    std::vector<double> left(512), right(512), out1(512), out2(512), out3(512), out4(512);
    for (size_t i = 0; i < 512; ++i)
    {
        left[i] = 0.5 * std::sin(0.05 * static_cast<double>(i));
        right[i] = 0.4 * std::sin(0.031 * static_cast<double>(i));
    }
    const double* inputs[2] = { left.data(), right.data() };
    double* outputs[4] = { out1.data(), out2.data(), out3.data(), out4.data() };

    // Counting starts here. A helper that allocates must be placed above this line, or the test
    // would blame the stages for it.
    qmvtest::HeapCount heap;

    for (int block = 0; block < 40; ++block)
    {
        // The lists arrive twice: at block 3 they replace the initial settings, and at block 20
        // they meet stages that already hold these values.
        if (block == 3 || block == 20)
        {
            filter->setModeFromList(filterList);
            filter->setFiltersFromList(filterList);
            message->setModeFromList(filterList);
            message->setFiltersFromList(filterList);
            message->processListMessage(listIn, Runtime::hashString("p_obj-57/message_obj-5"), 0.0, &boxList);
            message->processNumMessage(listIn, Runtime::hashString("p_obj-57/message_obj-8"), 0.0, 7.0);
            extract->setModeFromList(extractList);
            extract->setParamsFromList(extractList);
            delay->setParamsFromList(delayList);
            limiter->setControlsFromList(limiterList);
            limiter->setParamsFromList(limiterList);
        }
        // Every third block is full and the others are short: 512, 101, 102, 512, 104 and so on.
        // None exceeds the 512 the stages were prepared for.
        const int64_t n = (block % 3 == 0) ? 512 : 100 + block;
        filter->process(inputs, 2, outputs, 2, n);
        message->process(inputs, 2, outputs, 2, n);
        extract->process(inputs, 2, outputs, 4, n);
        delay->process(inputs, 2, outputs, 2, n);
        limiter->process(inputs, 2, outputs, 4, n);
        // Missing channels are bound to the stages' own buffers.
        limiter->process(nullptr, 0, nullptr, 0, n);
        // Engine time advances by the block's length in milliseconds, so 512 samples add about
        // 10.67 ms.
        engine.advanceTime(static_cast<double>(n) * 1000.0 / 48000.0);
    }

    EXPECT_EQ(heap.total(), 0);
}
