// The hosted VST3 through the call orders careless hosts make: blocks before any preparation or
// after a release, nonsense rates, re-preparations, many instances, odd process calls.
#include "HostHarness.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace qmvhost;

TEST(HostLifeCycle, BlocksBeforeAnyPreparationAreSilentAndChangeNothing)
{
    const Channels input = noise(9600, 0.3, 21);
    Host host;
    {
        RawProcessor raw(host.instance());
        const Channels early = raw.render(input, fixedBlocks(512));
        EXPECT_CLEAN(early);
        EXPECT_EQ(peak(early), 0.0) << "an unprepared plug-in should output silence";
    }
    host.prepare(48000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLifeCycle, BlocksAfterReleaseAndDoubleReleasesChangeNothing)
{
    const Channels input = noise(9600, 0.3, 22);
    Host host;
    host.prepare(48000.0, 512);
    host.render(input);
    host.instance().releaseResources();
    {
        RawProcessor raw(host.instance());
        const Channels afterRelease = raw.render(input, fixedBlocks(512));
        EXPECT_CLEAN(afterRelease);
    }
    host.instance().releaseResources();
    host.instance().releaseResources();
    host.prepare(48000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

// Rates no audio device has (a billion hertz would take the reverb's delay lines past any memory):
// the blocks that follow are silent, and a sound set-up afterwards gives the sound of a fresh
// instance. (Every set-up announces the blocks' length as the maximum: the framework's VST3
// wrapper copies each block into a scratch buffer of the announced maximum before the plug-in
// sees it.)
TEST(HostLifeCycle, NonsenseRatesGiveSilenceAndChangeNothingAfter)
{
    const Channels input = noise(9600, 0.3, 20);
    Host host;
    RawProcessor raw(host.instance());
    for (const double rate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), 1.0, 999.0, 1.0e9, 1.0e300 })
    {
        SCOPED_TRACE(testing::Message() << rate);
        raw.setup(rate, 512);
        raw.activate(true);
        EXPECT_EQ(peak(raw.render(input, fixedBlocks(512))), 0.0);
        raw.activate(false);
    }
    ASSERT_EQ(raw.setup(48000.0, 512), Steinberg::kResultTrue);
    raw.activate(true);
    EXPECT_LT(largestDifference(raw.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
    raw.activate(false);
}

TEST(HostLifeCycle, PreparationsWithoutDeactivationSoundAsAFreshInstanceAtTheLastSetting)
{
    const Channels input = noise(19200, 0.3, 23);
    Host host;
    RawProcessor raw(host.instance());
    ASSERT_EQ(raw.setup(44100.0, 64), Steinberg::kResultTrue);
    raw.activate(true);
    raw.render(input, fixedBlocks(64));
    ASSERT_EQ(raw.setup(96000.0, 1024), Steinberg::kResultTrue);
    raw.activate(true);
    const Channels output = raw.render(input, fixedBlocks(1024));
    EXPECT_CLEAN(output);
    EXPECT_LT(largestDifference(output, freshRender(input, 96000.0, 1024, fixedBlocks(1024))), 1e-6);
    raw.activate(false);
}

TEST(HostLifeCycle, ARePreparationAtAnotherRateAndBlockSoundsAsAFreshInstance)
{
    const Channels input = noise(19200, 0.3, 24);
    Host host;
    host.prepare(48000.0, 512);
    host.render(input);
    host.prepare(88200.0, 100);
    EXPECT_LT(
        largestDifference(host.render(input, fixedBlocks(100)), freshRender(input, 88200.0, 100, fixedBlocks(100))),
        1e-6);
    host.prepare(22050.0, 4096);
    host.render(input, fixedBlocks(333));
    host.prepare(48000.0, 512);
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLifeCycle, SixteenInstancesAtOnceSoundAlikeAndLeaveNoThreadBehind)
{
    {
        Host warmUp;
        warmUp.prepare(48000.0, 256);
    }
    const int threadsBefore = threadCount();
    const Channels input = noise(4800, 0.3, 25);
    {
        std::vector<std::unique_ptr<Host>> hosts;
        for (int i = 0; i < 16; ++i)
        {
            hosts.push_back(std::make_unique<Host>());
            hosts.back()->prepare(48000.0, 256);
        }
        const Channels first = hosts[0]->render(input, fixedBlocks(256));
        for (size_t i = 1; i < hosts.size(); ++i)
            EXPECT_EQ(largestDifference(hosts[i]->render(input, fixedBlocks(256)), first), 0.0) << "instance " << i;
    }
    EXPECT_LE(threadCount(), threadsBefore);
}

TEST(HostLifeCycle, InstancesMadeAndDestroyedQuicklyLeaveNoThreadBehind)
{
    {
        Host warmUp;
    }
    const int threadsBefore = threadCount();
    for (int i = 0; i < 30; ++i)
    {
        Host host;
        if (i % 3 == 1)
            host.prepare(48000.0, 512);
        if (i % 3 == 2)
        {
            host.prepare(44100.0, 64);
            host.render(noise(256, 0.1), fixedBlocks(64));
        }
    }
    EXPECT_LE(threadCount(), threadsBefore);
}

// Each call that carries samples carries silence, one check interval long: afterwards the
// plug-in sounds as one that played that silence.
TEST(HostLifeCycle, OddProcessCallsChangeNothing)
{
    const Channels input = noise(9600, 0.3, 26);
    Host host;
    host.prepare(48000.0, 512);
    {
        RawProcessor raw(host.instance());
        for (int kind = 0; kind < RawProcessor::oddCallKinds; ++kind)
            raw.oddCall(kind);
    }
    EXPECT_LT(largestDifference(host.render(input), freshRender(input, 48000.0, 512, fixedBlocks(512))), 1e-6);
}

TEST(HostLifeCycle, AnOfflineRenderSoundsAsARealTimeOne)
{
    const Channels input = noise(24000, 0.3, 27);
    Host host;
    host.instance().setNonRealtime(true);
    host.prepare(48000.0, 4096);
    EXPECT_LT(
        largestDifference(host.render(input, fixedBlocks(4096)), freshRender(input, 48000.0, 512, fixedBlocks(512))),
        1e-6);
}
