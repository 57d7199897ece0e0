// Runs the engine's steady-state blocks under the real-time sanitizer: any
// malloc, free, lock or system call inside a block is reported and ends the
// process with a failure.

#include "engine/EngineTestSupport.h"

#include "engine/Engine.h"

#include <cstdio>

extern "C"
{
void __rtsan_init();
void __rtsan_realtime_enter();
void __rtsan_realtime_exit();
}

using namespace EngineTest;

int main()
{
    __rtsan_init();

    Engine engine;
    RecordingInterface receiver(4096);
    receiver.recordCoalesceCalls = false;
    auto* patcher = new ClockedPassThroughPatcher(16);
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

    for (int round = 0; round < 11; ++round)
    {
        __rtsan_realtime_enter();
        for (int i = 0; i < 100; ++i)
        {
            midiIn[0].time = engine.getCurrentTime() + 1.0;
            engine.process(block.inputs, 2, block.outputs, 2, 512, &midiIn, &midiOut);
        }
        __rtsan_realtime_exit();
        receiver.drainOutgoing(); // off the real-time path
    }

    const bool ran = patcher->clockFirings >= 16u * 1000u;
    std::printf("%s: %llu clock firings in 1100 blocks\n", ran ? "passed" : "FAILED",
                static_cast<unsigned long long>(patcher->clockFirings));
    return ran ? 0 : 1;
}
