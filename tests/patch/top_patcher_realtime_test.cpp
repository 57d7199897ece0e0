// The top patcher on the real engine: steady-state blocks with MIDI control
// changes, settings changes, fades of both bypasses and messages touch no heap.
#include "engine/Engine.h"
#include "patch/core/TopPatcher.h"
#include "support/HeapCount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

// Drives the top patcher through the real engine, first to count heap allocations over 600 blocks
// after a warm-up, then to read parameter changes back from the engine's captured state. The block
// lambda makes its own control changes and varies the block length from a running counter, so
// warm-up and measurement form one continuous sequence.
TEST(TopPatcherRealtime, BlocksWithControlChangesAndFadesAllocateNothing)
{
    Runtime::Engine engine;
    auto* top = new Runtime::TopPatcher();
    // The engine owns the patcher from here on. The raw pointer is kept to send messages directly
    // and holds only while the engine lives.
    ASSERT_TRUE(engine.setPatcher(Runtime::UniquePatcher(top)));
    ASSERT_TRUE(engine.prepareToProcess(48000.0, 512, false));

    std::vector<double> inL(512), inR(512), outL(512), outR(512);
    for (size_t i = 0; i < 512; ++i)
    {
        inL[i] = std::sin(0.01 * static_cast<double>(i));
        inR[i] = std::cos(0.013 * static_cast<double>(i));
    }
    const double* inputs[2] = { inL.data(), inR.data() };
    double* outputs[2] = { outL.data(), outR.data() };
    Runtime::MidiEventList midiIn(1);
    Runtime::MidiEventList midiOut;
    // Room for outgoing events is made up front, so that adding a few during a block need not
    // allocate.
    midiOut.reserve(16);
    midiIn[0].length = 3;

    int block = 0;
    auto runBlock = [&] {
        // Every 20th block a control change: bypass, SPHERE or CONTOUR to a new value.
        const bool change = block % 20 == 0;
        if (change)
        {
            // The controller moves on with each change, the value only after all three had it.
            // Block 80, for example, gives 1 + 4 % 3 = controller 2 with value 1 * 60 = 60. All
            // nine pairs take 180 blocks.
            const uint8_t controller = static_cast<uint8_t>(1 + (block / 20) % 3);
            // 1 ms into the block, which lasts 6.25 ms at 300 samples and 10.67 ms at 512, so the
            // event falls inside it.
            midiIn[0].time = engine.getCurrentTime() + 1.0;
            midiIn[0].data[0] = 0xB0;
            midiIn[0].data[1] = controller;
            midiIn[0].data[2] = static_cast<uint8_t>(((block / 60) % 3) * 60);
        }
        engine.process(inputs, 2, outputs, 2, block % 3 == 0 ? 512 : 300, change ? &midiIn : nullptr, &midiOut);
        ++block;
    };

    // 200 blocks cover the full 180-block cycle of controllers and values, so first-time growth is
    // over before counting starts.
    for (int i = 0; i < 200; ++i) // start-up, the first changes, every list once
        runBlock();
    const long allocations = qmvtest::heapAllocationsDuring([&] {
        for (int i = 0; i < 600; ++i)
            runBlock();
        // The three messages come after the last measured block, so what is counted for them is
        // their handling, not a later block.
        top->processNumMessage(hashString("valin"), hashString("toggle_obj-77"), engine.getCurrentTime(), 1.0);
        top->processNumMessage(hashString("listin"), hashString("message_obj-106"), engine.getCurrentTime(), 20.0);
        top->processBangMessage(hashString("startupbang"), hashString("loadmess_obj-118"), engine.getCurrentTime());
    });
    EXPECT_EQ(allocations, 0);
    for (double v : outL)
        ASSERT_TRUE(std::isfinite(v));
}

TEST(TopPatcherRealtime, EngineStateRoundTrip)
{
    Runtime::Engine engine;
    auto* top = new Runtime::TopPatcher();
    ASSERT_TRUE(engine.setPatcher(Runtime::UniquePatcher(top)));
    ASSERT_TRUE(engine.prepareToProcess(44100.0, 441, false));
    std::vector<double> buffer(441, 0.0);
    const double* inputs[2] = { buffer.data(), buffer.data() };
    std::vector<double> outL(441), outR(441);
    double* outputs[2] = { outL.data(), outR.data() };
    engine.process(inputs, 2, outputs, 2, 441, nullptr, nullptr);
    // Both new values differ from the defaults (CONTOUR 1, bypass 0), so the capture cannot match
    // by merely holding the initial state.
    top->setParameterValue(2, 0.0, engine.getCurrentTime());
    top->setParameterValue(0, 1.0, engine.getCurrentTime());
    // A capture holds what the last block applied.
    engine.process(inputs, 2, outputs, 2, 441, nullptr, nullptr);

    auto state = engine.getPatcherState();
    ASSERT_NE(state, nullptr);
    EXPECT_STREQ(state->getString("__presetid"), "patcher");
    EXPECT_EQ(state->getSubState("CONTOUR").getDouble("value"), 0.0);
    EXPECT_EQ(state->getSubState("bypass").getDouble("value"), 1.0);
}

} // namespace
