// Sets that meet: a host's set while a block moves the same parameter by MIDI, two threads setting
// one parameter at once, sets through two interfaces in one block, a set pending while the patcher
// is replaced. What a save holds, what the interface reports once the engine's events are drained
// and what the next block applies must be one value: the later set's.

#include "engine/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace ThreadTest;

namespace
{

// Takes the engine's events and does nothing with them.
class QuietHandler final : public EventHandler
{
public:
    void eventsAvailable() override {}
};

struct CoreRig
{
    static constexpr Index blockSize = 1024; // longer than the interfaces' 15 ms flush interval
    QuietHandler processor;
    ThreeParameterPatcher* patcher = nullptr;
    std::unique_ptr<CoreObject> core;
    Block block { blockSize };
    MidiEventList midi;

    CoreRig()
    {
        midi.reserve(4);
        core = std::make_unique<CoreObject>(&processor, [this] {
            patcher = new ThreeParameterPatcher();
            return UniquePatcher(patcher);
        });
        EXPECT_TRUE(core->prepareToProcess(48000.0, blockSize));
        run();
        drain();
    }

    void run() { core->process(block.inputs, 2, block.outputs, 2, blockSize, &midi, nullptr); }
    void drain() { core->getParameterInterface().drainEvents(); }
    double saved(ParameterIndex index)
    {
        const char* const ids[] = { "p0", "p1", "p2" };
        return core->getPatcherState()->getDouble(ids[index]);
    }
};

// The block has taken the host's set of p1 and applies a MIDI change of p1 after it; the host sets
// p1 again while the block is held inside the patcher. The block passes its change on; once that is
// drained the later set is still what the save holds, what the interface reports and what the next
// block applies.
TEST(ParameterSets, AHostSetDuringABlockThatPassesOnAMidiChangeIsSavedReportedAndApplied)
{
    CoreRig rig;
    rig.core->setParameterValue(1, 2.0, 0.0);
    MidiEvent controller;
    controller.time = rig.core->getCurrentTime() + 1.0;
    controller.length = 3;
    controller.data[0] = 0xB0;
    controller.data[1] = 1;
    controller.data[2] = 0; // p1 to 0
    rig.midi.push_back(controller);

    Gate held;
    rig.patcher->processGate = &held;
    held.arm();
    std::thread audio([&] { rig.run(); });
    held.waitUntilReached();
    EXPECT_EQ(0.0, rig.patcher->getParameterValue(1)) << "the set and then the MIDI change were applied";
    rig.core->setParameterValue(1, 1.0, 0.0);
    held.release();
    audio.join();
    rig.patcher->processGate = nullptr;
    rig.midi.clear();

    rig.drain();
    EXPECT_EQ(1.0, rig.saved(1));
    EXPECT_EQ(1.0, rig.core->getParameterValue(1));
    rig.run();
    EXPECT_EQ(1.0, rig.patcher->getParameterValue(1));
    rig.drain();
    EXPECT_EQ(1.0, rig.saved(1));
    EXPECT_EQ(1.0, rig.core->getParameterValue(1));
}

// Spins a little before it gives the processor away: partners on other cores answer within the
// spin, and a loaded machine still gets on.
template <typename Condition>
void waitUntil(Condition condition)
{
    for (int spins = 0; !condition(); ++spins)
        if (spins >= 2000)
            std::this_thread::yield();
}

// Two threads set p0 at the same moment, round after round (as host automation on the audio thread
// meets the editor's set): whichever finishes last, the save, the reported value and the value
// the next block applies agree, before the block and after it. 200,000 rounds, or as many as a
// loaded machine gives in 30 s.
TEST(ParameterSets, TwoThreadsSettingOneParameterAgreeOnOneValue)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int rounds = 20000;
#else
    constexpr int rounds = 200000;
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    CoreRig rig;
    std::atomic<int> round { 0 };
    std::atomic<int> setsDone { 0 };
    auto setter = [&](double first, double second) {
        for (int seen = 0;;)
        {
            waitUntil([&] { return round.load() != seen; });
            seen = round.load();
            if (seen < 0)
                return;
            rig.core->setParameterValue(0, seen % 2 == 0 ? first : second, 0.0);
            setsDone.fetch_add(1);
        }
    };
    std::thread one(setter, 0.5, 1.5);
    std::thread other(setter, 1.5, 0.5);

    int disagreements = 0;
    int played = 0;
    while (played < rounds && (played < 1000 || std::chrono::steady_clock::now() < deadline))
    {
        round.store(++played);
        waitUntil([&] { return setsDone.load() == 2 * played; });
        const double saved = rig.saved(0);
        const double reported = rig.core->getParameterValue(0);
        rig.run();
        rig.drain();
        const double applied = rig.patcher->getParameterValue(0);
        if (saved != reported || saved != applied || rig.saved(0) != applied
            || rig.core->getParameterValue(0) != applied)
            ++disagreements;
    }
    round.store(-1);
    one.join();
    other.join();
    EXPECT_EQ(0, disagreements) << "of " << played << " rounds";
}

// Sets through the processor's interface and the editor's, made in a known order before one block:
// the block applies them in that order (the later set of a parameter last) and the save holds
// what it will apply.
TEST(ParameterSets, SetsThroughTwoInterfacesAreAppliedAndSavedInTheirOrder)
{
    CoreRig rig;
    auto editor = rig.core->createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, nullptr);
    rig.run();

    editor->setParameterValue(0, 0.5, 0.0);
    rig.core->setParameterValue(0, 1.5, 0.0);
    editor->setParameterValue(2, 0.75, 0.0);
    rig.core->setParameterValue(1, 0.0, 0.0);
    EXPECT_EQ(1.5, rig.saved(0));
    EXPECT_EQ(0.0, rig.saved(1));
    EXPECT_EQ(0.75, rig.saved(2));

    rig.patcher->numSetsReceived = 0;
    rig.run();
    const std::vector<std::pair<ParameterIndex, double>> expected { { 0, 0.5 }, { 0, 1.5 }, { 2, 0.75 }, { 1, 0.0 } };
    std::vector<std::pair<ParameterIndex, double>> received;
    for (size_t i = 0; i < std::min(rig.patcher->numSetsReceived, rig.patcher->setsReceived.size()); ++i)
        received.emplace_back(rig.patcher->setsReceived[i].index, rig.patcher->setsReceived[i].value);
    EXPECT_EQ(expected, received);
    EXPECT_EQ(1.5, rig.patcher->getParameterValue(0));
    EXPECT_EQ(1.5, rig.saved(0));
    EXPECT_EQ(0.75, rig.saved(2));
}

// A set no block has taken when the patcher is replaced: the save holds it at once, and the next
// block applies it to the new patcher (a set applied before stays under the new patcher's values).
TEST(ParameterSets, ASetPendingAcrossAPatcherReplacementIsSavedAndApplied)
{
    CoreRig rig;
    rig.core->setParameterValue(2, 0.5, 0.0);
    rig.run();
    rig.core->setParameterValue(0, 1.5, 0.0);
    ASSERT_TRUE(rig.core->setPatcher(own(rig.patcher = new ThreeParameterPatcher())));

    EXPECT_EQ(1.5, rig.saved(0));
    EXPECT_EQ(1.5, rig.core->getParameterValue(0));
    EXPECT_EQ(ThreeParameterPatcher::initialValues[2], rig.saved(2));
    rig.run();
    rig.drain();
    EXPECT_EQ(1.5, rig.patcher->getParameterValue(0));
    EXPECT_EQ(1.5, rig.saved(0));
    EXPECT_EQ(1.5, rig.core->getParameterValue(0));
}

} // namespace
