// How the plug-in reaches the message thread: an idle plug-in posts nothing at all and its watcher
// looks seldom (or not at all with nothing prepared), every event of the audio thread reaches its
// drain, a drain may stop its own wake-up, the settling passes never ask the host's play head for
// the transport, and every thread the plug-in starts carries a name of its own.
#include "ProcessorTestSupport.h"

#include "plugin/EventWakeUp.h"
#include "support/ThreadCount.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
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
    wakeUp->setPrepared(true);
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
    wakeUp->setPrepared(true);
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
    for (auto& wakeUp : wakeUps)
        wakeUp->setPrepared(true);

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

// Sixteen instances, first constructed only: the watcher never looks. Prepared, with blocks at the
// real-time rate that pass nothing on (a host calls a plug-in while its transport is stopped too):
// nothing at all is dispatched (no timer fires and nothing is posted), and the watcher looks at
// most quietIntervalMs apart for all of them together. Then one instance's blocks carry a control
// change in every block: every change reaches the host parameter, and the watcher follows them at
// its short interval. Prints the block-to-host delays seen (200 changes).
TEST(ProcessorWakeUp, TheWatcherWakesForEventsNotForBlocks)
{
    constexpr int instances = 16;
    constexpr int block = 512; // 10.7 ms at 48 kHz
    const auto blockDuration = std::chrono::microseconds(10667);
    std::vector<std::unique_ptr<CustomAudioProcessor>> processors;
    for (int i = 0; i < instances; ++i)
        processors.push_back(makeProcessor());
    const auto looksUnprepared = Runtime::EventWakeUp::getNumLooks();
    runMessageLoopFor(std::chrono::milliseconds(500));
    EXPECT_EQ(Runtime::EventWakeUp::getNumLooks(), looksUnprepared) << "the watcher looked with nothing prepared";

    for (auto& processor : processors)
        processor->prepareToPlay(48000.0, block);
    runMessageLoopUntilQuiet(); // what the preparations reported reaches the host first

    // Blocks of every instance at the real-time rate, the first instance's MIDI from `changes` (and
    // `afterBlock` as soon as its block has run), while the message loop runs; returns the messages
    // it dispatched.
    const auto playBlocks = [&](int blocks, const std::function<void(int, juce::MidiBuffer&)>& changes,
                                const std::function<void(int)>& afterBlock) {
        int dispatched = 0;
        std::atomic<bool> done { false };
        std::thread audio([&] {
            juce::AudioBuffer<float> buffer(2, block);
            juce::MidiBuffer midi;
            auto nextBlock = Clock::now();
            for (int b = 0; b < blocks; ++b)
            {
                std::this_thread::sleep_until(nextBlock);
                nextBlock += blockDuration;
                for (size_t p = 0; p < processors.size(); ++p)
                {
                    buffer.clear();
                    midi.clear();
                    if (p == 0)
                        changes(b, midi);
                    processors[p]->processBlock(buffer, midi);
                    if (p == 0)
                        afterBlock(b);
                }
            }
            done = true;
        });
        while (!done.load())
            dispatched += runMessageLoopFor(std::chrono::milliseconds(10));
        audio.join();
        return dispatched;
    };

    const auto postsBefore = Runtime::EventWakeUp::getNumPosts();
    const auto looksBefore = Runtime::EventWakeUp::getNumLooks();
    const auto quietFrom = Clock::now();
    const int dispatched = playBlocks(190, [](int, juce::MidiBuffer&) {}, [](int) {}); // two seconds
    const auto quietLooks = Runtime::EventWakeUp::getNumLooks() - looksBefore;
    const auto quietSpan = Clock::now() - quietFrom;
    EXPECT_EQ(dispatched, 0) << "messages dispatched while blocks passed nothing on";
    EXPECT_EQ(Runtime::EventWakeUp::getNumPosts() - postsBefore, 0u);
    // No more than one look at each end of the span beyond one every quiet interval.
    EXPECT_LE(quietLooks, static_cast<uint64_t>(quietSpan / std::chrono::milliseconds(
                                                                Runtime::EventWakeUp::quietIntervalMs)
                                                + 2))
        << "looks in " << std::chrono::duration<double>(quietSpan).count() << " s of blocks that passed nothing on";

    auto& played = *processors.front();
    auto& sphere = parameterById(played, "SPHERE");
    constexpr int changes = 200;
    constexpr int blocksPerChange = 6; // 64 ms apart: the delay of each can be told apart
    // The last change sent (its number, its value, when its block ended); the host, listening to the
    // parameter, notes when the plug-in tells it.
    struct HostListener : juce::AudioProcessorParameter::Listener
    {
        explicit HostListener(const juce::RangedAudioParameter& p) : parameter(p) {}
        void parameterValueChanged(int, float value) override
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (sentNumber > seen && parameter.convertFrom0to1(value) == static_cast<float>(sentValue))
            {
                seen = sentNumber;
                delaysMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
            }
        }
        void parameterGestureChanged(int, bool) override {}

        const juce::RangedAudioParameter& parameter;
        std::mutex mutex;
        int sentNumber = -1, seen = -1, sentValue = 1;
        Clock::time_point sentAt;
        std::vector<double> delaysMs;
    } host(sphere);
    sphere.addListener(&host);
    const auto looksAtFirstChange = Runtime::EventWakeUp::getNumLooks();
    const auto changesFrom = Clock::now();
    const auto valueOf = [](int change) { return (change + 2) % 3; }; // 2, 0, 1, ...: never the one before
    playBlocks(
        changes * blocksPerChange,
        [&](int b, juce::MidiBuffer& midi) {
            if (b % blocksPerChange == 0)
                midi.addEvent(juce::MidiMessage::controllerEvent(1, 1, valueOf(b / blocksPerChange) * 127 / 2), 0);
        },
        [&](int b) {
            if (b % blocksPerChange != 0)
                return;
            const std::lock_guard<std::mutex> lock(host.mutex);
            host.sentNumber = b / blocksPerChange;
            host.sentValue = valueOf(host.sentNumber);
            host.sentAt = Clock::now();
        });
    const bool lastArrived = runMessageLoopUntil(
        [&] {
            const std::lock_guard<std::mutex> lock(host.mutex);
            return host.seen == changes - 1;
        },
        std::chrono::seconds(5));
    sphere.removeListener(&host);
    auto delaysMs = host.delaysMs;
    const auto changeLooks = Runtime::EventWakeUp::getNumLooks() - looksAtFirstChange;
    const auto changeSpan = Clock::now() - changesFrom;

    EXPECT_TRUE(lastArrived) << "the last change never reached the host";
    // Changes every 64 ms keep the watcher at its short interval: many more looks than quiet ones.
    const auto quietRateLooks =
        changeSpan / std::chrono::milliseconds(Runtime::EventWakeUp::quietIntervalMs) + 1;
    EXPECT_GT(changeLooks, static_cast<uint64_t>(2 * quietRateLooks))
        << "looks in " << std::chrono::duration<double>(changeSpan).count() << " s of changes";
    ASSERT_FALSE(delaysMs.empty());
    std::sort(delaysMs.begin(), delaysMs.end());
    const auto at = [&](double q) { return delaysMs[static_cast<size_t>(q * (delaysMs.size() - 1))]; };
    std::cout << "block end to the host over " << delaysMs.size() << " controller changes: median " << at(0.5)
              << " ms, 99th " << at(0.99) << " ms, largest " << delaysMs.back() << " ms; watcher looks: "
              << quietLooks << " in " << std::chrono::duration<double>(quietSpan).count()
              << " s of blocks that passed nothing on, " << changeLooks << " in "
              << std::chrono::duration<double>(changeSpan).count() << " s of changes" << std::endl;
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

// Every thread a prepared processor starts carries a name of at most 15 characters (what Linux
// keeps) beginning with "qmv-": the module's watcher and each processor's worker. (The online
// services' request threads and the launcher's reapers are found by their names in their own tests.)
TEST(ProcessorThreads, EveryThreadAProcessorStartsCarriesAQmvName)
{
    const auto before = qmvtest::threadNames();
    auto processors = preparedProcessors(2);
    runMessageLoopFor(std::chrono::milliseconds(20));
    const auto names = qmvtest::threadNames();

    const auto count = [&](const std::string& name) {
        return std::count_if(names.begin(), names.end(), [&](const auto& thread) { return thread.second == name; });
    };
    EXPECT_EQ(count(Runtime::EventWakeUp::watcherThreadName), 1);
    EXPECT_EQ(count(Runtime::JuceAudioProcessor::workerThreadName), 2);
    for (const auto& [id, name] : names)
    {
        if (before.count(id) == 0)
        {
            EXPECT_EQ(name.rfind("qmv-", 0), 0u) << "thread " << id << " is named \"" << name << "\"";
        }
    }
}

} // namespace
