// The host's bypass switch is the plug-in's "bypass": it passes the input delayed by the reported latency.
#include "HostHarness.h"

#include <algorithm>
#include <cmath>
#include <utility>

using namespace qmvhost;

// One control: the host's bypass switch is the plug-in's "bypass" (the hosting's processBlockBypassed
// sets the parameter the plug-in names as its bypass).
struct BypassCase
{
    double rate;
    bool monoInput;
};

class HostBypasses : public ::testing::TestWithParam<BypassCase>
{
};

// The largest difference between the output and the input delayed by the latency, from `from` on.
double distanceFromDelayedInput(const Channels& output, const Channels& input, size_t latency, size_t from, size_t to)
{
    double largest = 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = from; i < to; ++i)
        {
            const float expected = i >= latency ? input[c][i - latency] : 0.0f;
            largest = std::max(largest, static_cast<double>(std::fabs(output[c][i] - expected)));
        }
    return largest;
}

TEST_P(HostBypasses, PassTheInputDelayedByTheLatency)
{
    const auto& bypass = GetParam();
    Channels input = noise(std::max<size_t>(static_cast<size_t>(bypass.rate / 2), 24000), 0.3, 61);
    if (bypass.monoInput)
        input[1] = input[0];
    const size_t total = input[0].size();

    // Bypassed from the start: the delayed input at once, however the host turns the bypass on
    // before its first block.
    enum class Start
    {
        beforePreparation,
        messageThread,     // on the message thread between the preparation and the first block
        withTheFirstBlock, // the first block carries it
        hostSwitch         // the first block is a bypassed one
    };
    for (const Start start :
         { Start::beforePreparation, Start::messageThread, Start::withTheFirstBlock, Start::hostSwitch })
    {
        SCOPED_TRACE(static_cast<int>(start));
        Host host;
        ASSERT_TRUE(host.useLayout(bypass.monoInput));
        ASSERT_EQ(host.instance().getBypassParameter(), &host.parameter("bypass"));
        if (start == Start::beforePreparation)
            host.instance().getBypassParameter()->setValueNotifyingHost(1.0f);
        host.prepare(bypass.rate, 512);
        if (start == Start::messageThread)
        {
            host.instance().getBypassParameter()->setValueNotifyingHost(1.0f);
            runPendingMessages();
        }
        if (start == Start::withTheFirstBlock)
            host.setWithTheNextBlock("bypass", 1.0f);
        if (start == Start::hostSwitch)
            host.hostBypassed = [](size_t) { return true; };
        const auto latency = static_cast<size_t>(host.latency());
        EXPECT_EQ(distanceFromDelayedInput(host.render(input), input, latency, 0, total), 0.0) << "latency " << latency;
    }

    // Switched on and off during playback, by the parameter or by the host's bypass switch: the
    // delayed input once the 30 ms fade is over, then the processed sound as if never bypassed.
    enum class Switch
    {
        none,
        parameter,
        hostSwitch
    };
    const size_t on = 9 * 512;
    const size_t off = 30 * 512;
    const auto fade = static_cast<size_t>(std::ceil(0.03 * bypass.rate));
    auto renderSwitched = [&](Switch way) {
        Host host;
        EXPECT_TRUE(host.useLayout(bypass.monoInput));
        host.prepare(bypass.rate, 512);
        if (way == Switch::hostSwitch)
            host.hostBypassed = [&](size_t start) { return start >= on && start < off; };
        const Channels output = host.render(input, fixedBlocks(512), [&](size_t start, int) {
            if (way == Switch::parameter && (start == on || start == off))
                host.set("bypass", start == on ? 1.0f : 0.0f);
        });
        return std::make_pair(output, static_cast<size_t>(host.latency()));
    };
    const auto [switchedOutput, latency] = renderSwitched(Switch::parameter);
    const auto [hostSwitchedOutput, hostSwitchedLatency] = renderSwitched(Switch::hostSwitch);
    const auto [plainOutput, plainLatency] = renderSwitched(Switch::none);
    EXPECT_EQ(latency, plainLatency);
    EXPECT_EQ(hostSwitchedLatency, plainLatency);
    EXPECT_CLEAN(switchedOutput);
    EXPECT_EQ(distanceFromDelayedInput(switchedOutput, input, latency, on + fade, off), 0.0);
    EXPECT_LT(largestDifference(switchedOutput, plainOutput, off + fade), 1e-6);
    EXPECT_EQ(largestDifference(hostSwitchedOutput, switchedOutput), 0.0) << "the host's switch is the parameter";
}

INSTANTIATE_TEST_SUITE_P(Bypasses, HostBypasses,
                         ::testing::Values(BypassCase { 48000.0, false }, BypassCase { 48000.0, true },
                                           BypassCase { 44100.0, true }, BypassCase { 96000.0, false },
                                           BypassCase { 32000.0, true }, BypassCase { 32000.0, false }),
                         [](const auto& info) { return "case" + std::to_string(info.index); });
