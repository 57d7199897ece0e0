/*
 * Stands in for the engine a patcher calls back into, so that a benchmark measures the patcher and
 * not a host. Nearly every callback is an empty override, and time moves when the benchmark writes
 * the clock. The derived engine also queues clock requests; the benchmark first advances the time,
 * then has the queue delivered to the targets.
 */
#pragma once

#include "engine/EngineInterface.h"

#include <vector>

namespace qmvbench
{

// Just enough engine for a patch under measurement: a clock the benchmark
// advances by the block, and nothing else.
class QuietEngine : public Runtime::EngineInterface
{
public:
    // In milliseconds. The benchmark adds the block's length after processing it: 512 samples at
    // 48 kHz add 512 * 1000 / 48000, about 10.67.
    double now = 0.0;

    void scheduleClockEvent(Runtime::EventTarget*, Runtime::ClockIndex, Runtime::MillisecondTime) override {}
    void scheduleClockEventWithValue(Runtime::EventTarget*, Runtime::ClockIndex, Runtime::MillisecondTime,
                                     double) override
    {
    }
    // Also inherited by the clock-keeping engine, so a flush takes nothing out of its queue.
    void flushClockEvents(Runtime::EventTarget*, Runtime::ClockIndex, bool) override {}
    void flushClockEventsWithValue(Runtime::EventTarget*, Runtime::ClockIndex, double, bool) override {}
    void sendMidiEvent(int, int, int, int, Runtime::MillisecondTime) override {}
    void sendMidiEventList(int, const Runtime::listbase<double>&, Runtime::MillisecondTime) override {}
    void sendOutlet(Runtime::EngineLink*, Runtime::Index, double, Runtime::SampleIndex) override {}
    void sendDataRefUpdated(Runtime::Index) override {}
    void sendTempoEvent(double) override {}
    void sendTransportEvent(int) override {}
    void sendBeatTimeEvent(double) override {}
    void sendTimeSignatureEvent(int, int) override {}
    void sendNumMessage(Runtime::MessageTag, Runtime::MessageTag, double, Runtime::MillisecondTime) override {}
    void sendListMessage(Runtime::MessageTag, Runtime::MessageTag, const Runtime::listbase<double>&,
                         Runtime::MillisecondTime) override
    {
    }
    void sendBangMessage(Runtime::MessageTag, Runtime::MessageTag, Runtime::MillisecondTime) override {}
    void notifyParameterValueChanged(Runtime::ParameterIndex, double, bool) override {}
    void scheduleParameterChange(Runtime::ParameterIndex, double, Runtime::MillisecondTime) override {}
    void scheduleParameterBang(Runtime::ParameterIndex, Runtime::MillisecondTime) override {}
    void restoreEventsRetargeted(Runtime::PatcherEventTarget*, Runtime::PatcherEventTarget*) override {}
    void restoreEventsForTarget(Runtime::PatcherEventTarget*) override {}
    Runtime::MillisecondTime getCurrentTime() override { return now; }
    void presetTouched() override {}
};

// The same, keeping scheduled clocks until the benchmark delivers them (the
// start-up clocks of stages that stay silent until theirs arrive).
class ClockKeepingEngine final : public QuietEngine
{
public:
    void scheduleClockEvent(Runtime::EventTarget* target, Runtime::ClockIndex index,
                            Runtime::MillisecondTime time) override
    {
        clocks.push_back({ target, index, time });
    }
    void scheduleClockEventWithValue(Runtime::EventTarget* target, Runtime::ClockIndex index,
                                     Runtime::MillisecondTime time, double) override
    {
        // The value is dropped here, so on delivery this clock looks like one scheduled without a
        // value.
        clocks.push_back({ target, index, time });
    }

    void deliverClocks()
    {
        // Clocks go out in the order they were scheduled, whatever their time: one set for 500 is
        // delivered even while the current time is 10.67, and its target is given 500.
        for (const Clock& clock : clocks)
            clock.target->processClockEvent(clock.time, clock.index, false, 0.0);
        clocks.clear();
    }

private:
    struct Clock
    {
        // Not owned: the target must still exist when the clocks are delivered.
        Runtime::EventTarget* target;
        Runtime::ClockIndex index;
        double time;
    };
    std::vector<Clock> clocks;
};

} // namespace qmvbench
