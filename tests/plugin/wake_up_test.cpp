// How the plug-in reaches the message thread: an idle plug-in posts nothing at all, every event of
// the audio thread reaches its drain, a drain may stop its own wake-up, and the settling passes
// never ask the host's play head for the transport.
#include "ProcessorTestSupport.h"

#include "plugin/EventWakeUp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

using qmvtest::makeProcessor;
using qmvtest::parameterById;
using qmvtest::runMessageLoopFor;
using qmvtest::runMessageLoopUntil;

namespace
{

const auto* juceEnvironment = ::testing::AddGlobalTestEnvironment(new qmvtest::JuceEnvironment);

using Clock = std::chrono::steady_clock;

// Runs the message loop until nothing has come for a while (what preparations queued is drained).
void runMessageLoopUntilQuiet()
{
    const auto until = Clock::now() + std::chrono::seconds(10);
    auto quietSince = Clock::now();
    while (Clock::now() - quietSince < std::chrono::milliseconds(300) && Clock::now() < until)
    {
        if (qmvtest::dispatchOneMessage())
            quietSince = Clock::now();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::vector<std::unique_ptr<CustomAudioProcessor>> preparedProcessors(int count)
{
    std::vector<std::unique_ptr<CustomAudioProcessor>> processors;
    for (int i = 0; i < count; ++i)
    {
        processors.push_back(makeProcessor());
        processors.back()->prepareToPlay(48000.0, 512);
    }
    return processors;
}

// --- the wake-up on its own ----------------------------------------------------------------------

// The drain calls stop() on its own wake-up. Run on a thread of its own with a time-out: a drain
// that deadlocks fails the test instead of hanging it.
TEST(EventWakeUp, ADrainThatStopsItsOwnWakeUpReturnsAndNoDrainFollows)
{
    std::atomic<int> drains { 0 };
    std::unique_ptr<Runtime::EventWakeUp> wakeUp;
    wakeUp = std::make_unique<Runtime::EventWakeUp>([&] {
        drains.fetch_add(1);
        wakeUp->stop();
        wakeUp->signal(); // after the stop: wakes nothing
    });
    wakeUp->signal();

    auto drained = std::async(std::launch::async, [&] { return wakeUp->drainIfSignalled(); });
    if (drained.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    {
        std::cerr << "A drain that stopped its own wake-up did not return within 10 s (deadlock)" << std::endl;
        std::_Exit(1);
    }
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(drains.load(), 1);

    const auto postsBefore = Runtime::EventWakeUp::getNumPosts();
    wakeUp->signal();
    runMessageLoopFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(wakeUp->drainIfSignalled());
    EXPECT_EQ(drains.load(), 1);
    EXPECT_EQ(Runtime::EventWakeUp::getNumPosts(), postsBefore) << "posted for a stopped wake-up";
}

// The same through the message loop, as a host runs it: the posted drain stops its wake-up (and a
// second one, which is the last: the module's watcher thread then ends from inside the drain).
TEST(EventWakeUp, APostedDrainMayStopTheLastWakeUpOfTheModule)
{
    ASSERT_FALSE(Runtime::EventWakeUp::isWatcherRunning()) << "a wake-up of another test still registered";
    std::atomic<int> drains { 0 };
    std::unique_ptr<Runtime::EventWakeUp> other = std::make_unique<Runtime::EventWakeUp>([] {});
    std::unique_ptr<Runtime::EventWakeUp> wakeUp;
    wakeUp = std::make_unique<Runtime::EventWakeUp>([&] {
        drains.fetch_add(1);
        other.reset();
        wakeUp.reset();
    });
    EXPECT_TRUE(Runtime::EventWakeUp::isWatcherRunning());
    wakeUp->signal();
    EXPECT_TRUE(runMessageLoopUntil([&] { return drains.load() == 1 && wakeUp == nullptr; }, std::chrono::seconds(1)));
    EXPECT_FALSE(Runtime::EventWakeUp::isWatcherRunning()) << "the watcher thread outlived the last wake-up";
    runMessageLoopFor(std::chrono::milliseconds(20));
    EXPECT_EQ(drains.load(), 1);
}

// Sixteen handlers, each signalled at the end of every block of an audio thread running at the
// real-time pace of 512 frames at 48 kHz: every single signal is followed by a drain of its
// handler (within 1 s). Prints the signal-to-drain times seen.
TEST(EventWakeUp, EverySignalOfEveryBlockIsDrained)
{
    constexpr int handlers = 16;
    constexpr int blocks = 100;
    std::array<std::atomic<int>, handlers> drains {};
    std::array<std::atomic<int64_t>, handlers> lastDrainNs {};
    std::vector<std::unique_ptr<Runtime::EventWakeUp>> wakeUps;
    for (int h = 0; h < handlers; ++h)
        wakeUps.push_back(std::make_unique<Runtime::EventWakeUp>([&, h] {
            lastDrainNs[static_cast<size_t>(h)] = Clock::now().time_since_epoch().count();
            drains[static_cast<size_t>(h)].fetch_add(1);
        }));

    std::vector<double> latenciesMs;
    latenciesMs.reserve(handlers * blocks);
    std::atomic<int> undrained { 0 };
    std::atomic<bool> done { false };
    std::thread audio([&] {
        const auto blockLength = std::chrono::microseconds(10667);
        auto nextBlock = Clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            std::this_thread::sleep_until(nextBlock);
            nextBlock += blockLength;
            std::array<int, handlers> before {};
            for (int h = 0; h < handlers; ++h)
                before[static_cast<size_t>(h)] = drains[static_cast<size_t>(h)].load();
            const auto signalledAt = Clock::now().time_since_epoch().count();
            for (auto& wakeUp : wakeUps)
                wakeUp->signal();
            for (int h = 0; h < handlers; ++h)
            {
                const auto deadline = Clock::now() + std::chrono::seconds(1);
                while (drains[static_cast<size_t>(h)].load() == before[static_cast<size_t>(h)]
                       && Clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (drains[static_cast<size_t>(h)].load() == before[static_cast<size_t>(h)])
                    undrained.fetch_add(1);
                else
                    latenciesMs.push_back(
                        static_cast<double>(lastDrainNs[static_cast<size_t>(h)].load() - signalledAt) / 1e6);
            }
        }
        done = true;
    });
    runMessageLoopUntil([&] { return done.load(); }, std::chrono::seconds(blocks + 10));
    audio.join();

    EXPECT_EQ(undrained.load(), 0) << "signals not drained within 1 s";
    ASSERT_FALSE(latenciesMs.empty());
    std::sort(latenciesMs.begin(), latenciesMs.end());
    const auto at = [&](double q) { return latenciesMs[static_cast<size_t>(q * (latenciesMs.size() - 1))]; };
    std::cout << "signal to drain over " << latenciesMs.size() << " signals: median " << at(0.5) << " ms, 99th "
              << at(0.99) << " ms, largest " << latenciesMs.back() << " ms" << std::endl;
}

// --- the processor -------------------------------------------------------------------------------

// Sixteen prepared instances with no audio: over 2 s of message loop nothing at all is dispatched
// (no timer fires and nothing is posted, the wake-up's messages included).
TEST(ProcessorWakeUp, SixteenPreparedInstancesPostNothingWhileIdle)
{
    auto processors = preparedProcessors(16);
    runMessageLoopUntilQuiet(); // what the preparations reported reaches the host first
    const auto postsBefore = Runtime::EventWakeUp::getNumPosts();
    EXPECT_EQ(runMessageLoopFor(std::chrono::seconds(2)), 0) << "messages dispatched while every instance was idle";
    EXPECT_EQ(Runtime::EventWakeUp::getNumPosts() - postsBefore, 0u);
}

// Every block of every instance carries a MIDI control change that moves SPHERE: the host
// parameter of each instance follows, and the last value reaches it within 1 s of the last block.
TEST(ProcessorWakeUp, AnEventEveryBlockReachesTheHostParameterOfEveryInstance)
{
    auto processors = preparedProcessors(16);
    runMessageLoopUntilQuiet();
    const auto postsBefore = Runtime::EventWakeUp::getNumPosts();
    constexpr int blocks = 60;
    constexpr int quietBlocks = 4;
    constexpr int lastSphere = 2; // the control value of the last block
    std::atomic<bool> done { false };
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        auto nextBlock = Clock::now();
        // After the changes, blocks without any: the last change is flushed once 15 ms have passed.
        for (int b = 0; b < blocks + quietBlocks; ++b)
        {
            std::this_thread::sleep_until(nextBlock);
            nextBlock += std::chrono::microseconds(10667);
            for (auto& processor : processors)
            {
                buffer.clear();
                midi.clear();
                const int sphere = (b - (blocks - 1) + lastSphere + 3 * blocks) % 3;
                if (b < blocks)
                    midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, sphere * 127 / 2), 0);
                processor->processBlock(buffer, midi);
            }
        }
        done = true;
    });
    runMessageLoopUntil([&] { return done.load(); }, std::chrono::seconds(30));
    audio.join();

    const auto followed = [&] {
        for (auto& processor : processors)
            if (parameterById(*processor, "SPHERE").convertFrom0to1(parameterById(*processor, "SPHERE").getValue())
                != lastSphere)
                return false;
        return true;
    };
    EXPECT_TRUE(runMessageLoopUntil(followed, std::chrono::seconds(1)));
    const auto posts = Runtime::EventWakeUp::getNumPosts() - postsBefore;
    EXPECT_GT(posts, 0u);
    // At most one post per block, and now and then a second one (a signal that came while the
    // drain was about to start): never one per look of the watcher.
    EXPECT_LE(posts, static_cast<uint64_t>(2 * 16 * (blocks + quietBlocks))) << "posts without events";
}

// A host play head that counts the calls made outside processBlock (on any thread).
class CountingPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        (insideBlock.load() ? inside : outside).fetch_add(1);
        PositionInfo info;
        info.setBpm(120.0);
        info.setIsPlaying(true);
        info.setPpqPosition(0.0);
        return info;
    }

    void processBlock(juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
    {
        insideBlock = true;
        processor.processBlock(buffer, midi);
        insideBlock = false;
    }

    mutable std::atomic<int> inside { 0 };
    mutable std::atomic<int> outside { 0 };

private:
    std::atomic<bool> insideBlock { false };
};

// Preparations, restores before the first block (on the message thread and on another thread),
// a preparation at another rate: all settle, none asks the play head.
TEST(ProcessorTransport, SettlingPassesMakeNoPlayHeadCall)
{
    auto processor = makeProcessor();
    CountingPlayHead head;
    processor->setPlayHead(&head);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;

    juce::MemoryBlock blob;
    processor->getStateInformation(blob);
    processor->prepareToPlay(48000.0, 512);
    processor->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    std::thread restorer([&] { processor->setStateInformation(blob.getData(), static_cast<int>(blob.getSize())); });
    restorer.join();
    EXPECT_EQ(head.outside.load(), 0) << "play-head calls while settling";

    for (int b = 0; b < 4; ++b)
        head.processBlock(*processor, buffer, midi);
    processor->releaseResources();
    processor->prepareToPlay(44100.0, 256);
    processor->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    head.processBlock(*processor, buffer, midi);

    EXPECT_EQ(head.outside.load(), 0) << "play-head calls while settling";
    EXPECT_EQ(head.inside.load(), 5) << "the host's blocks read the play head once each";
}

} // namespace
