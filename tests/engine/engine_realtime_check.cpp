// Runs the engine's steady-state blocks under the real-time sanitizer: any
// malloc, free, lock or system call inside a block is reported and ends the
// process with a failure. With --self-check it allocates inside a real-time
// section on purpose, to prove the sanitizer is really watching (that run must fail).
// The all-threads scenario runs here too: its audio thread processes every
// block inside a real-time section while the other threads save and restore
// state, set parameters and open and close editor interfaces.

#include "engine/EngineTestSupport.h"
#include "engine/StressScenario.h"

#include "engine/Engine.h"

#include <cstdio>
#include <cstring>
#include <thread>

extern "C"
{
    void __rtsan_init();
    void __rtsan_realtime_enter();
    void __rtsan_realtime_exit();
}

using namespace EngineTest;

namespace
{

// Blocks of a 16-clock pass-through with MIDI in and out and a registered
// interface; every round of 100 blocks is one real-time section, on this
// thread or on a new one.
bool runSteadyStateBlocks(bool freshThreadPerRound)
{
    Engine engine;
    RecordingInterface receiver(4096);
    receiver.recordCoalesceCalls = false;
    auto* patcher = new ClockedPassThroughPatcher(16);
    patcher->announceFirings = true;
    engine.setPatcher(UniquePatcher(patcher));
    engine.prepareToProcess(48000.0, 512, false);
    engine.addRegisteredInterface(&receiver);

    StereoBlock block(512);
    MidiEventList midiOut;
    midiOut.reserve(64);
    MidiEventList midiIn(1);
    midiIn[0].length = 3;
    midiIn[0].data[0] = 0x90;
    midiIn[0].data[2] = 90;

    auto runRound = [&] {
        __rtsan_realtime_enter();
        for (int i = 0; i < 100; ++i)
        {
            midiIn[0].time = engine.getCurrentTime() + 1.0;
            engine.process(block.inputs, 2, block.outputs, 2, 512, &midiIn, &midiOut);
        }
        __rtsan_realtime_exit();
    };

    // The first blocks may still size the lists: outside the real-time sections.
    for (int i = 0; i < 10; ++i)
        engine.process(block.inputs, 2, block.outputs, 2, 512, &midiIn, &midiOut);

    const uint64_t firingsBefore = patcher->clockFirings;
    for (int round = 0; round < 10; ++round)
    {
        if (freshThreadPerRound)
            std::thread(runRound).join();
        else
            runRound();
        receiver.drainOutgoing(); // off the real-time path
    }

    const uint64_t firings = patcher->clockFirings - firingsBefore;
    const bool ran = firings == 16u * 1000u;
    std::printf("%s: %llu clock firings in 1000 real-time blocks (%s)\n", ran ? "passed" : "FAILED",
                static_cast<unsigned long long>(firings),
                freshThreadPerRound ? "a new thread every 100 blocks" : "one thread");
    return ran;
}

} // namespace

int main(int argc, char** argv)
{
    __rtsan_init();

    if (argc > 1 && std::strcmp(argv[1], "--self-check") == 0)
    {
        __rtsan_realtime_enter();
        auto* volatile allocated = new ClockedPassThroughPatcher(1);
        __rtsan_realtime_exit();
        delete allocated;
        std::printf("the sanitizer did not see an allocation\n");
        return 0;
    }

    const bool oneThread = runSteadyStateBlocks(false);
    const bool newThreads = runSteadyStateBlocks(true);

    ThreadTest::StressSettings settings;
    settings.enterBlock = [] { __rtsan_realtime_enter(); };
    settings.leaveBlock = [] { __rtsan_realtime_exit(); };
    const auto stress = ThreadTest::runStressScenario(settings);
    bool valuesKept =
        stress.failedCaptures == 0 && stress.failedRestores == 0 && stress.finalTag == stress.lastRestoredTag;
    for (int i = 0; i < 3; ++i)
        valuesKept = valuesKept && stress.patcherValues[i] == stress.expectedValues[i]
                     && stress.shadowValues[i] == stress.expectedValues[i];
    std::printf("%s: %llu real-time blocks beside state, parameter and editor threads (%llu late, %llu silent)\n",
                valuesKept ? "passed" : "FAILED", static_cast<unsigned long long>(stress.blocks),
                static_cast<unsigned long long>(stress.lateBlocks),
                static_cast<unsigned long long>(stress.skippedBlocks));
    if (!valuesKept)
        std::printf("  failed captures %llu, failed restores %llu, tag %g (last restored %g); values "
                    "%g %g %g, shadows %g %g %g, expected %g %g %g\n",
                    static_cast<unsigned long long>(stress.failedCaptures),
                    static_cast<unsigned long long>(stress.failedRestores), stress.finalTag, stress.lastRestoredTag,
                    stress.patcherValues[0], stress.patcherValues[1], stress.patcherValues[2], stress.shadowValues[0],
                    stress.shadowValues[1], stress.shadowValues[2], stress.expectedValues[0], stress.expectedValues[1],
                    stress.expectedValues[2]);
    return oneThread && newThreads && valuesKept ? 0 : 1;
}
