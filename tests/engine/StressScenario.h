#pragma once

// Every thread a host and an editor bring at once: one audio thread processing
// blocks through the core object's single-precision path; a message thread
// that opens and closes an editor interface and drains both interfaces; a
// state thread that saves, restores and changes programs (and drains the processor's interface
// too, as a processor restoring state does); three threads setting parameters.
// Shared by the ThreadSanitizer test and the real-time sanitizer check, which
// wraps each block in a real-time section through the hooks.

#include "engine/ThreadTestSupport.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace ThreadTest
{

struct StressSettings
{
    int minimumBlocks = 2000;
    int setsPerThread = 2000;
    int statePairs = 300;
    int editorCycles = 100;
    std::function<void()> enterBlock = [] {};
    std::function<void()> leaveBlock = [] {};
};

struct StressResult
{
    uint64_t blocks = 0;
    uint64_t lateBlocks = 0;
    uint64_t skippedBlocks = 0;
    uint64_t failedCaptures = 0; // null or incomplete states
    uint64_t failedRestores = 0;
    uint64_t editorCallsAfterClose = 0;
    uint64_t editorCycles = 0;
    uint64_t outOfRangeReads = 0;
    uint64_t droppedListMessages = 0;
    uint64_t presetStatesFreedInBlock = 0;
    double expectedValues[3] = {};
    double patcherValues[3] = {};
    double shadowValues[3] = {};
    double lastRestoredTag = 0.0;
    double finalTag = -1.0;
};

// Counts only: eventsAvailable runs inside the audio thread's real-time
// section, and the drains run on two threads.
class CountingHandler : public EventHandler
{
public:
    std::atomic<uint64_t> wakeUps { 0 };
    std::atomic<uint64_t> handled { 0 };
    std::atomic<bool> closed { false };
    std::atomic<uint64_t> callsAfterClose { 0 };
    std::atomic<double> listSum { 0.0 };

    void eventsAvailable() override
    {
        note();
        wakeUps.fetch_add(1, std::memory_order_relaxed);
    }
    void handleParameterEvent(const ParameterEvent&) override { note(); }
    void handlePresetEvent(const PresetEvent&) override { note(); }
    void handleStartupEvent(const StartupEvent&) override { note(); }
    void handleMessageEvent(const MessageEvent& event) override
    {
        note();
        // Reads every item: a list written again while it is read here is a race.
        double sum = 0.0;
        if (event.list != nullptr)
            for (uint64_t i = 0; i < event.list->length; ++i)
                sum += event.list->data[i];
        listSum.store(sum, std::memory_order_relaxed);
    }

private:
    void note()
    {
        if (closed.load())
            callsAfterClose.fetch_add(1);
        handled.fetch_add(1, std::memory_order_relaxed);
    }
};

// The value thread `parameter` sets at step `i`: within [0, 2], whole numbers
// for the stepped parameter 1.
inline double stressValue(int parameter, int i)
{
    return parameter == 1 ? static_cast<double>(i % 3) : 0.25 * static_cast<double>(i % 8);
}

inline StressResult runStressScenario(const StressSettings& settings)
{
    constexpr Index blockSize = 128;
    CountingHandler processor;
    ThreeParameterPatcher* patcher = nullptr;
    CoreObject core(&processor, [&patcher] {
        patcher = new ThreeParameterPatcher();
        for (double v : { 5.0, 350.0, -3.5, 0.5 })
            patcher->listToSend.push(v);
        return UniquePatcher(patcher);
    });
    core.prepareToProcess(48000.0, blockSize);

    std::vector<float> inLeft(blockSize, 0.25f), inRight(blockSize, -0.25f), outLeft(blockSize), outRight(blockSize);
    const float* inputs[2] = { inLeft.data(), inRight.data() };
    float* outputs[2] = { outLeft.data(), outRight.data() };
    auto runBlock = [&] { core.process(inputs, 2, outputs, 2, blockSize, nullptr, nullptr); };

    std::atomic<bool> stopAudio { false };
    std::atomic<uint64_t> blocks { 0 };
    std::atomic<uint64_t> failedCaptures { 0 }, failedRestores { 0 }, editorCycles { 0 }, outOfRangeReads { 0 };
    double lastRestoredTag = 0.0;
    CountingHandler editor;

    std::thread audio([&] {
        while (!stopAudio.load())
        {
            settings.enterBlock();
            runBlock();
            settings.leaveBlock();
            blocks.fetch_add(1);
            // A host leaves the rest of the block's period between blocks
            // (128 frames at 48 kHz are 2.7 ms); a tenth of it here.
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    });

    std::thread message([&] {
        for (int cycle = 0; cycle < settings.editorCycles; ++cycle)
        {
            editor.closed.store(false);
            auto editorInterface = core.createParameterInterface(ParameterInterfaceType::AsyncSingleProducer, &editor);
            for (int i = 0; i < 5; ++i)
            {
                const double shown = editorInterface->getParameterValue(2);
                if (!(shown >= 0.0 && shown <= 2.0))
                    outOfRangeReads.fetch_add(1);
                editorInterface->drainEvents();
                core.getParameterInterface().drainEvents();
                std::this_thread::yield();
            }
            editorInterface.reset();
            editor.closed.store(true);
            editorCycles.fetch_add(1);
        }
        // The processor's wake-ups keep being served while blocks run.
        while (!stopAudio.load())
        {
            core.getParameterInterface().drainEvents();
            std::this_thread::yield();
        }
    });

    std::thread state([&] {
        for (int i = 1; i <= settings.statePairs; ++i)
        {
            auto saved = core.getPatcherState();
            if (saved == nullptr || !saved->containsValue("p0") || !saved->containsValue("tag"))
                failedCaptures.fetch_add(1);
            auto restore = std::make_unique<PatcherState>();
            restore->addDouble("tag", static_cast<double>(i));
            if (core.setPatcherState(std::move(restore)))
                lastRestoredTag = static_cast<double>(i);
            else
                failedRestores.fetch_add(1);
            // A program change: the same state again, applied in a coming block.
            auto program = std::make_unique<PatcherState>();
            program->addDouble("tag", static_cast<double>(i));
            core.schedulePreset(std::move(program));
            core.getParameterInterface().drainEvents();
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> setters;
    for (int parameter = 0; parameter < 3; ++parameter)
        setters.emplace_back([&, parameter] {
            for (int i = 0; i < settings.setsPerThread; ++i)
            {
                core.setParameterValue(parameter, stressValue(parameter, i), 0.0);
                if (i % 16 == 0)
                    std::this_thread::yield();
            }
        });

    for (auto& setter : setters)
        setter.join();
    state.join();
    while (editorCycles.load() < static_cast<uint64_t>(settings.editorCycles)
           || blocks.load() < static_cast<uint64_t>(settings.minimumBlocks))
        std::this_thread::yield();
    stopAudio.store(true);
    audio.join();
    message.join();

    // Everything queued reaches the patcher and comes back.
    for (int i = 0; i < 8; ++i)
    {
        runBlock();
        core.getParameterInterface().drainEvents();
    }

    StressResult result;
    result.blocks = blocks.load();
    result.lateBlocks = core.getEngine().getNumLateBlocks();
    result.skippedBlocks = core.getEngine().getNumSkippedBlocks();
    result.failedCaptures = failedCaptures.load();
    result.failedRestores = failedRestores.load();
    result.editorCallsAfterClose = editor.callsAfterClose.load();
    result.editorCycles = editorCycles.load();
    result.outOfRangeReads = outOfRangeReads.load();
    result.droppedListMessages = core.getEngine().getNumDroppedListMessages();
    result.presetStatesFreedInBlock = core.getEngine().getNumPresetStatesFreedInBlock();
    for (int parameter = 0; parameter < 3; ++parameter)
    {
        result.expectedValues[parameter] = stressValue(parameter, settings.setsPerThread - 1);
        result.patcherValues[parameter] = patcher->getParameterValue(parameter);
        result.shadowValues[parameter] = core.getParameterValue(parameter);
    }
    result.lastRestoredTag = lastRestoredTag;
    // A restore applies parameter values only; the tag reaches the patcher with the program change.
    result.finalTag = patcher->tag;
    return result;
}

} // namespace ThreadTest
