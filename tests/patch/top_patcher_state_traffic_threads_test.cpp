// State saved and restored back to back on one thread while another plays the
// top patcher: no block is ever silenced or held up, every capture is a whole
// state that reads back byte for byte, and the last restore is what the patch
// ends up with. Built with ThreadSanitizer in CI.
#include "EngineTopPatcherRig.h"

#include "engine/PatcherStateJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>

namespace
{

using qmvtest::Channels;
using qmvtest::EngineTopPatcherRig;

using Settings = qmvtest::TopSettings;
using qmvtest::stateOf;

// Every pair and both bypass values in turn.
Settings settingsFor(int i)
{
    return { static_cast<double>((i / 9) % 2), static_cast<double>((i / 3) % 3), static_cast<double>(i % 3) };
}

bool holds(const std::string& text, const Settings& s)
{
    const auto json = nlohmann::json::parse(text);
    return json.at("bypass").at("value") == s.bypass && json.at("SPHERE").at("value") == s.sphere
           && json.at("CONTOUR").at("value") == s.contour && json.at("__presetid") == "patcher"
           && json.at("__sps").is_object();
}

TEST(TopPatcherStateTraffic, BackToBackSavesAndRestoresNeverCostABlockAndTheLastRestoreWins)
{
    constexpr double rate = 48000.0;
    constexpr int64_t block = 64;
    constexpr int blocks = 10000;
    EngineTopPatcherRig rig;
    rig.prepare(rate, block);
    const Channels noise = qmvtest::noiseAtRms(static_cast<size_t>(block), 0.1, 5);
    rig.render(qmvtest::noiseAtRms(static_cast<size_t>(rate), 0.1, 4), { block }); // start-up and latency over

    // A capture is the text the patcher's own state gives.
    Runtime::PatcherState own;
    rig.top().getPreset(own);
    ASSERT_EQ(Runtime::patcherStateToJsonText(*rig.core.getPatcherState()), Runtime::patcherStateToJsonText(own));

    std::atomic<bool> audioDone { false };
    int silentBlocks = 0;
    std::thread audio([&] {
        Channels output(2, std::vector<double>(static_cast<size_t>(block)));
        const double* inputs[2] = { noise[0].data(), noise[1].data() };
        double* outputs[2] = { output[0].data(), output[1].data() };
        for (int b = 0; b < blocks; ++b)
        {
            rig.core.process(inputs, 2, outputs, 2, block, nullptr, nullptr);
            bool silent = true;
            for (const auto& channel : output)
                for (const double x : channel)
                    silent = silent && x == 0.0;
            silentBlocks += silent ? 1 : 0;
        }
        audioDone.store(true);
    });

    int restores = 0, wrongCaptures = 0, restoresNotReadBack = 0;
    Settings last {};
    for (int i = 0; !audioDone.load() || restores < 2; ++i)
    {
        last = settingsFor(i);
        ASSERT_TRUE(rig.core.setPatcherState(stateOf(last)));
        ++restores;

        const std::string text = Runtime::patcherStateToJsonText(*rig.core.getPatcherState());
        wrongCaptures += holds(text, last) ? 0 : 1;
        ASSERT_TRUE(rig.core.setPatcherState(Runtime::patcherStateFromJsonText(text)));
        restoresNotReadBack += Runtime::patcherStateToJsonText(*rig.core.getPatcherState()) == text ? 0 : 1;
    }
    audio.join();

    EXPECT_EQ(silentBlocks, 0);
    EXPECT_EQ(rig.core.getEngine().getNumSkippedBlocks(), 0u);
    EXPECT_EQ(rig.core.getEngine().getNumLateBlocks(), 0u);
    EXPECT_EQ(wrongCaptures, 0) << "of " << restores;
    EXPECT_EQ(restoresNotReadBack, 0);

    // The last restore reaches the patch and, once its settings change is over, the stages.
    rig.render(qmvtest::noiseAtRms(static_cast<size_t>(rate / 2), 0.1, 6), { block });
    EXPECT_EQ(rig.top().getParameterValue(0), last.bypass);
    EXPECT_EQ(rig.top().getParameterValue(1), last.sphere);
    EXPECT_EQ(rig.top().getParameterValue(2), last.contour);
    EXPECT_EQ(rig.top().getBinauralStage().getSphereNumber(), last.sphere);
    EXPECT_EQ(rig.top().getBinauralStage().getContourNumber(), last.contour);
    std::printf("state traffic: %d restores and captures beside %d blocks\n", restores, blocks);
}

} // namespace
