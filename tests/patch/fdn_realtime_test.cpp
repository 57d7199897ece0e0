// Real-time behaviour of the reverb: nothing is allocated while blocks run or
// while a "c[2]" list and the load-time repeat are handled, and a loop full of
// subnormal values never leaves subnormal samples behind.
#include "fdn_rig.h"
#include "patch/harness/SignalAnalysis.h"
#include "support/HeapCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{

using fdntest::FdnRig;
using qmvtest::Channels;

struct Buffers
{
    Channels inputs = Channels(16, std::vector<double>(512, 0.0));
    Channels outputs = Channels(12, std::vector<double>(512, 0.0));
    std::vector<const double*> in;
    std::vector<double*> out;

    Buffers()
    {
        for (size_t k = 0; k < 8; ++k)
            inputs[k] = qmvtest::makeNoise(512, static_cast<uint32_t>(k + 1));
        for (auto& c : inputs)
            in.push_back(c.data());
        for (auto& c : outputs)
            out.push_back(c.data());
    }
};

TEST(FdnRealtime, NothingIsAllocatedInProcessOrWhileListsAndRepeatsAreHandled)
{
    FdnRig rig(48000, 512, { fdntest::storedContourLists()[1] });
    rig.deliverStartClocks();
    Buffers buffers;
    auto& fdn = rig.fdn();

    {
        qmvtest::HeapCount section;
        for (int block = 0; block < 50; ++block)
            fdn.process(buffers.in.data(), 16, buffers.out.data(), 12, 512 - block % 7);
        EXPECT_EQ(section.total(), 0) << "process";
    }
    // The engine's own bookkeeping runs outside the counted sections; the repeat clocks run inside.
    const auto pending = rig.engine().getPendingClocks();
    ASSERT_FALSE(pending.empty());
    {
        qmvtest::HeapCount section;
        for (const auto& clock : pending)
            clock.target->processClockEvent(clock.time, clock.clockIndex, false, 0.0);
        EXPECT_EQ(section.total(), 0) << "repeat";
    }
    // The fake engine's message log would allocate; the engine itself does not.
    rig.engine().setLogging(false);
    for (int contour : { 0, 2 })
    {
        const Runtime::list items = fdntest::toList(fdntest::storedContourLists()[static_cast<size_t>(contour)]);
        qmvtest::HeapCount section;
        fdn.setFilterControlsFromList(items, 100.0);
        EXPECT_EQ(section.total(), 0) << "c[2] list";
    }
}

bool isSubnormal(double v)
{
    return v != 0.0 && std::fabs(v) < std::numeric_limits<double>::min();
}

// A burst scaled into or just above the subnormal range fills the loop, whose tail
// then decays through that range. No sample the network writes may be subnormal
// (the arithmetic behind it would run on the slow path). Its cost is measured in
// the benchmark.
TEST(FdnRealtime, ASubnormalTailNeverWritesSubnormalSamples)
{
    for (const double scale : { 1e-310, 1e-305 })
    {
        FdnRig rig(48000, 512, { fdntest::storedContourLists()[2] });
        rig.deliverStartClocks();
        Buffers buffers;
        for (size_t k = 0; k < 8; ++k)
            for (double& v : buffers.inputs[k])
                v *= scale;

        int subnormalSamples = 0;
        for (int block = 0; block < 500; ++block)
        {
            if (block == 4)
                for (size_t k = 0; k < 8; ++k)
                    std::fill(buffers.inputs[k].begin(), buffers.inputs[k].end(), 0.0);
            rig.fdn().process(buffers.in.data(), 16, buffers.out.data(), 12, 512);
            for (const auto& channel : buffers.outputs)
                subnormalSamples += static_cast<int>(std::count_if(channel.begin(), channel.end(), isSubnormal));
        }
        EXPECT_EQ(subnormalSamples, 0) << "burst scale " << scale;
        double tailPeak = 0.0;
        for (const auto& channel : buffers.outputs)
            for (const double v : channel)
                tailPeak = std::max(tailPeak, std::fabs(v));
        EXPECT_LT(tailPeak, 1e-300) << "burst scale " << scale << ": the tail did not decay";
    }
}

} // namespace
