// What the top patcher sees of the output-chain stages: channel counts, data
// references, and presets that only nest an empty sub-state per child.
#include "engine/PatcherState.h"
#include "patch/harness/FakeEngine.h"
#include "patch/stages/FeedbackDelayStage.h"
#include "patch/stages/MidSideExtractStage.h"
#include "patch/stages/MidSideFilterMessageStage.h"
#include "patch/stages/MidSideFilterStage.h"
#include "patch/stages/StereoLimiter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Builds five kinds of stage through factory lambdas, initialises each against one shared fake
// engine, and compares its channel, parameter, data reference and child counts with a row of a
// table. The preset of a stage with children must hold a single entry, "__sps", with one empty
// sub-state per child, while a childless stage must leave its preset empty. The limiter is then
// built once more by its concrete type, so that its data references can be asked for by index and
// name.
TEST(OutputChainStages, ChannelsDataReferencesAndPresets)
{
    struct Case
    {
        const char* name;
        // Returns an owning raw pointer. The unique_ptr in the loop takes it over, so one row's
        // stage is destroyed before the next is made.
        std::function<Runtime::GeneratedChildPatcher*()> make;
        Runtime::Index inputs;
        Runtime::Index outputs;
        Runtime::Index dataRefs;
        std::vector<std::string> children;
    };
    const Case cases[] = {
        { "filter", [] { return new Runtime::MidSideFilterStage(); }, 2, 2, 0, { "MS", "ST" } },
        { "message", [] { return new Runtime::MidSideFilterMessageStage(); }, 2, 2, 0, { "MS", "ST" } },
        { "extract",
          [] { return new Runtime::MidSideExtractStage(); },
          2,
          4,
          0,
          { "p_obj-49", "MS", "ST", "p_obj-53" } },
        { "delay",
          [] {
              return new Runtime::FeedbackDelayStage("p_obj-9", "delaytilde_25_del_bufferobj",
                                                     "delaytilde_26_del_bufferobj");
          },
          2,
          2,
          0,
          { "p_obj-24" } },
        { "limiter", [] { return new Runtime::StereoLimiter(); }, 2, 4, 2, {} },
    };

    // Declared before the loop, so it is still alive when the stages that were given its address
    // are destroyed.
    qmvtest::FakeEngine engine;
    for (const Case& c : cases)
    {
        Runtime::PatcherState initialState;
        std::unique_ptr<Runtime::GeneratedChildPatcher> stage(c.make());
        stage->setEngineAndPatcher(&engine, nullptr);
        stage->initialize(initialState);

        EXPECT_EQ(stage->getNumInputChannels(), c.inputs) << c.name;
        EXPECT_EQ(stage->getNumOutputChannels(), c.outputs) << c.name;
        EXPECT_EQ(stage->getNumParameters(), 0) << c.name;
        EXPECT_EQ(stage->getNumDataRefs(), c.dataRefs) << c.name;
        // Asserted, not just expected: the loop below asks for a child name at each index up to
        // the expected count, which must not run past the real children.
        ASSERT_EQ(stage->getNumChildren(), static_cast<Runtime::Index>(c.children.size())) << c.name;

        Runtime::PatcherState preset;
        stage->getPreset(preset);
        if (c.children.empty())
        {
            EXPECT_TRUE(preset.isEmpty()) << c.name;
            continue;
        }
        // With no parameters of its own, a stage adds nothing beside "__sps", hence exactly one
        // entry at this level.
        EXPECT_EQ(preset.getNumEntries(), 1u) << c.name;
        const Runtime::PatcherState& nested = preset.getSubStateConst("__sps");
        EXPECT_EQ(nested.getNumEntries(), c.children.size()) << c.name;
        for (size_t k = 0; k < c.children.size(); ++k)
        {
            EXPECT_EQ(stage->getChildName(static_cast<Runtime::Index>(k)), c.children[k]) << c.name;
            EXPECT_TRUE(nested.getSubStateConst(c.children[k].c_str()).isEmpty()) << c.name << " " << c.children[k];
        }
    }

    // The limiter's two look-ahead lines are its data references 0 and 1.
    Runtime::PatcherState initialState;
    Runtime::StereoLimiter limiter;
    limiter.setEngineAndPatcher(&engine, nullptr);
    limiter.initialize(initialState);
    EXPECT_STREQ(limiter.getDataRef(0)->getName(), "gen_05_delay_1_bufferobj");
    EXPECT_STREQ(limiter.getDataRef(1)->getName(), "gen_06_delay_1_bufferobj");
    // One past the last of the two references gives null.
    EXPECT_EQ(limiter.getDataRef(2), nullptr);
}
