// The real plug-in's audio thread under the real-time sanitizer (clang's
// runtime, linked into this g++ build): every processBlock runs inside a
// real-time section, from the first block after each prepareToPlay on, and
// any malloc, free, lock or system call inside one is reported and ends the
// process with a failure. Around the blocks, as a host and an open editor
// bring them: host automation set on the audio thread itself, MIDI control
// changes, blocks of varying sizes (longer than announced too), SPHERE and
// CONTOUR changes (those the first block after a preparation carries land at
// its start at once), program changes on the message thread, the editor's own
// parameter interface opened and closed with a handler woken as the editor's
// is, the message loop running the timers and the processor's wake-up
// messages, and state captured and restored on another thread.
// With --self-check-allocation or --self-check-old-wake-up it does inside a
// real-time section what must be reported (an allocation; the framework's
// asynchronous update, the wake-up this plug-in no longer uses): those runs must fail.

#include "plugin/CustomAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

extern "C"
{
    void __rtsan_init();
    void __rtsan_realtime_enter();
    void __rtsan_realtime_exit();
}

namespace
{

// Everything between these runs as if on a real-time thread.
struct RealtimeSection
{
    RealtimeSection() { __rtsan_realtime_enter(); }
    ~RealtimeSection() { __rtsan_realtime_exit(); }
    RealtimeSection(const RealtimeSection&) = delete;
    RealtimeSection& operator=(const RealtimeSection&) = delete;
};

// A host's transport: tempo, signature, position and play state move now and then.
class TestPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return info; }

    void advance(int block, int frames, double sampleRate)
    {
        info.setBpm(block % 200 < 100 ? 120.0 : 121.5);
        info.setTimeSignature(TimeSignature { block % 300 < 150 ? 4 : 3, 4 });
        info.setIsPlaying(block % 120 < 90);
        ppq += frames / sampleRate * 2.0;
        info.setPpqPosition(ppq);
    }

private:
    PositionInfo info;
    double ppq = 0.0;
};

// The editor without its browser view: its own parameter interface, woken the
// way the editor is woken (eventsAvailable only sets a flag; a 33 ms display
// timer drains on the message thread). It counts itself in the processor's
// open editors, as the editor does, so the blocks measure peaks for it.
// Message thread, except eventsAvailable (the audio thread).
class EditorSide final : public Runtime::EventHandler, private juce::Timer
{
public:
    explicit EditorSide(CustomAudioProcessor& processorToUse) : processor(processorToUse)
    {
        ++processor.numEditors;
        parameterInterface = processor.getCoreObject().createParameterInterface(
            Runtime::ParameterInterfaceType::AsyncSingleProducer, this);
        startTimer(33);
    }
    ~EditorSide() override
    {
        stopTimer();
        --processor.numEditors;
        parameterInterface.reset();
    }

    void eventsAvailable() override { eventsPending.store(true); }
    void handleParameterEvent(const Runtime::ParameterEvent&) override { parameterChanges.fetch_add(1); }

    static inline std::atomic<int> parameterChanges { 0 };
    static inline std::atomic<int> drains { 0 };

private:
    void timerCallback() override
    {
        if (!eventsPending.exchange(false))
            return;
        drains.fetch_add(1);
        parameterInterface->drainEvents();
    }

    CustomAudioProcessor& processor;
    std::atomic<bool> eventsPending { false };
    std::unique_ptr<Runtime::ParameterEventInterface> parameterInterface;
};

struct Phase
{
    double sampleRate;
    int maxBlock;
    int blocks;
};

struct Figures
{
    int blocks = 0;
    int longerThanAnnounced = 0;
    int automationSets = 0;
    int firstBlocksWithSettings = 0;
    int midiMessages = 0;
    int stateRoundTrips = 0;
    int programChanges = 0;
    int editorOpenings = 0;
    bool finite = true;
};

enum class SelfCheck
{
    none,
    allocation,
    oldWakeUp
};

// The framework's asynchronous update, the wake-up this plug-in no longer uses.
struct OldWakeUp final : juce::AsyncUpdater
{
    void handleAsyncUpdate() override {}
};

void runAudio(CustomAudioProcessor& processor, SelfCheck selfCheck, Figures& figures)
{
    const Phase phases[] = {
        { 48000.0, 512, 2500 },
        // A maximum above the rate: the settling passes do not run, the first
        // block after prepareToPlay is the first block the engine sees.
        { 44100.0, 65536, 1500 },
        { 96000.0, 256, 2000 },
        // The renderer's largest transforms (1024 points).
        { 192000.0, 128, 2000 },
    };
    auto& parameters = processor.getParameters();
    std::mt19937 random(15);
    TestPlayHead playHead;
    processor.setPlayHead(&playHead);
    juce::AudioBuffer<float> buffer(2, 8192);
    juce::MidiBuffer midi;
    midi.ensureSize(4096);
    int blockIndex = 0;
    OldWakeUp oldWakeUp;

    for (const auto& phase : phases)
    {
        processor.prepareToPlay(phase.sampleRate, phase.maxBlock);
        std::uniform_int_distribution<int> size(1, std::min(phase.maxBlock, 2048));
        for (int b = 0; b < phase.blocks; ++b, ++blockIndex)
        {
            // Prepared outside the sections: the test's own buffers.
            int frames = size(random);
            if (b % 97 == 50 && 2 * phase.maxBlock + 3 <= buffer.getNumSamples())
            {
                frames = 2 * phase.maxBlock + 3;
                ++figures.longerThanAnnounced;
            }
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < frames; ++i)
                    buffer.setSample(
                        c, i, b < phase.blocks / 2 ? 0.3f * std::sin(0.01f * static_cast<float>(i + b * 7 + c)) : 0.0f);
            midi.clear();
            if (b % 7 == 3)
            {
                // CC 1, 2, 3: SPHERE, CONTOUR, bypass.
                const int controller = 1 + (b / 7) % 3;
                const int value = controller == 3 ? 0 : ((b / 21) % 3) * 60;
                midi.addEvent(juce::MidiMessage::controllerEvent(1, controller, value), frames / 2);
                ++figures.midiMessages;
            }
            playHead.advance(blockIndex, frames, phase.sampleRate);
            juce::AudioBuffer<float> block(buffer.getArrayOfWritePointers(), 2, frames);

            {
                RealtimeSection section;
                if (selfCheck == SelfCheck::allocation && b == 10)
                {
                    int* volatile allocated = new int(b);
                    delete allocated;
                }
                if (selfCheck == SelfCheck::oldWakeUp && b == 10)
                    oldWakeUp.triggerAsyncUpdate();
                // The first block after each preparation carries new settings (and, after the
                // first preparation, is a bypassed one): they land at its start.
                if (b == 0)
                {
                    for (int which : { 1, 2 })
                        parameters[which]->setValue(parameters[which]->getValue() < 0.25f ? 1.0f : 0.0f);
                    ++figures.firstBlocksWithSettings;
                }
                // Host automation, as the VST3 wrapper delivers it: setValue on the audio thread.
                if (b % 5 == 0)
                {
                    const int which = (b / 5) % 3;
                    const float value = which == 0 ? 0.0f : static_cast<float>((b / 15) % 3) * 0.5f;
                    parameters[which]->setValue(value);
                    ++figures.automationSets;
                }
                // The host's bypass now and then, with its fades both ways.
                if ((b / 40) % 3 == 1 || (b == 0 && &phase != &phases[0]))
                    processor.processBlockBypassed(block, midi);
                else
                    processor.processBlock(block, midi);
            }
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < frames; ++i)
                    figures.finite = figures.finite && std::isfinite(block.getSample(c, i));
            ++figures.blocks;
            // The rest of the host's period, shortened.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    processor.setPlayHead(nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    __rtsan_init();
    SelfCheck selfCheck = SelfCheck::none;
    if (argc > 1 && std::strcmp(argv[1], "--self-check-allocation") == 0)
        selfCheck = SelfCheck::allocation;
    if (argc > 1 && std::strcmp(argv[1], "--self-check-old-wake-up") == 0)
        selfCheck = SelfCheck::oldWakeUp;

    juce::ScopedJuceInitialiser_GUI juce;
    auto processor =
        std::unique_ptr<CustomAudioProcessor>(static_cast<CustomAudioProcessor*>(createDefaultProcessor()));
    Figures figures;
    if (selfCheck != SelfCheck::none)
    {
        // On this thread alone: the sanitizer ends the process from inside the
        // block (it calls exit), and no other thread of this test may be at
        // work while the exit handlers run.
        runAudio(*processor, selfCheck, figures);
        std::printf("the sanitizer did not see it\n");
        return 0;
    }
    std::atomic<bool> audioDone { false };
    std::unique_ptr<EditorSide> editor;

    // The message thread's own work, on timers of the message loop.
    struct MessageThreadWork final : juce::Timer
    {
        std::function<void()> work;
        void timerCallback() override { work(); }
    };
    MessageThreadWork programs, editors;
    int programCycle = 0;
    programs.work = [&] {
        processor->setCurrentProgram(++programCycle % processor->getNumPrograms());
        ++figures.programChanges;
    };
    editors.work = [&] {
        if (editor == nullptr)
        {
            editor = std::make_unique<EditorSide>(*processor);
            ++figures.editorOpenings;
        }
        else
        {
            editor.reset();
        }
    };
    programs.startTimer(53);
    editors.startTimer(170);
    editor = std::make_unique<EditorSide>(*processor);
    ++figures.editorOpenings;

    std::thread driver([&] {
        std::thread audio([&] {
            runAudio(*processor, selfCheck, figures);
            audioDone.store(true);
        });
        // State saved and restored on a thread of its own, as hosts autosave.
        std::thread state([&] {
            do
            {
                juce::MemoryBlock blob;
                processor->getStateInformation(blob);
                processor->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
                ++figures.stateRoundTrips;
                std::this_thread::sleep_for(std::chrono::milliseconds(7));
            } while (!audioDone.load());
        });
        audio.join();
        state.join();
        juce::MessageManager::callAsync([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });
    juce::MessageManager::getInstance()->runDispatchLoop();
    driver.join();
    programs.stopTimer();
    editors.stopTimer();
    editor.reset();

    const auto& engine = processor->getCoreObject().getEngine();
    const bool passed = figures.finite && figures.blocks == 8000 && figures.firstBlocksWithSettings == 4
                        && EditorSide::drains.load() > 0 && EditorSide::parameterChanges.load() > 0
                        && figures.stateRoundTrips > 0 && figures.programChanges > 0 && engine.getNumLateBlocks() == 0
                        && engine.getNumSkippedBlocks() == 0;
    std::printf("%s: %d real-time blocks (%d longer than announced, %d first blocks after a preparation carrying "
                "new settings) with %d automation sets on the audio thread, "
                "%d MIDI control changes, %d state round trips on another thread, %d program changes and %d editor "
                "openings on the message thread; the editor's timer drained %d times and saw %d parameter "
                "changes; %llu blocks late, %llu silent while state was accessed\n",
                passed ? "passed" : "FAILED", figures.blocks, figures.longerThanAnnounced,
                figures.firstBlocksWithSettings, figures.automationSets, figures.midiMessages, figures.stateRoundTrips,
                figures.programChanges, figures.editorOpenings, EditorSide::drains.load(),
                EditorSide::parameterChanges.load(), static_cast<unsigned long long>(engine.getNumLateBlocks()),
                static_cast<unsigned long long>(engine.getNumSkippedBlocks()));
    processor.reset();
    return passed ? 0 : 1;
}
