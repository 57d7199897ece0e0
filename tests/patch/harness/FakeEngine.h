#pragma once

#include "engine/EngineInterface.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qmvtest
{

// An engine for stage tests: a settable clock, clock events kept in a list and
// delivered in time order (events of one time in the order they were scheduled),
// and logs of everything a patch sends outward. Single-threaded.
class FakeEngine final : public Runtime::EngineInterface
{
public:
    struct ScheduledClock
    {
        Runtime::EventTarget* target;
        Runtime::ClockIndex clockIndex;
        Runtime::MillisecondTime time;
        bool hasValue;
        double value;
        uint64_t order;
    };

    enum class MessageKind
    {
        Number,
        List,
        Bang
    };

    struct SentMessage
    {
        MessageKind kind;
        Runtime::MessageTag tag;
        Runtime::MessageTag objectId;
        std::string tagText; // resolved through the tag resolver, "" when unknown
        std::string objectText;
        double number = 0.0;
        std::vector<double> values;
        Runtime::MillisecondTime time = 0.0;
    };

    struct ParameterNotice
    {
        Runtime::ParameterIndex index;
        double value;
        bool ignoreValue;
    };

    void setCurrentTime(Runtime::MillisecondTime time) { now = time; }
    void advanceTime(Runtime::MillisecondTime milliseconds) { now += milliseconds; }

    // Resolves tags and object ids of logged messages to their texts.
    void setTagResolver(const Runtime::PatcherInterface* resolver) { tagResolver = resolver; }

    // Data-reference updates are delivered here at once, as the engine does while
    // it dispatches events; null only records them.
    void setDataViewTarget(Runtime::PatcherEventTarget* target) { dataViewTarget = target; }

    // Delivers, in order, every pending clock event with a time up to and including `until`.
    int deliverClocksUpTo(Runtime::MillisecondTime until);
    int deliverAllClocks();

    const std::vector<ScheduledClock>& getPendingClocks() const { return pendingClocks; }
    const std::vector<SentMessage>& getMessages() const { return messages; }
    const std::vector<Runtime::Index>& getDataRefUpdates() const { return dataRefUpdates; }
    const std::vector<ParameterNotice>& getParameterNotices() const { return parameterNotices; }
    // Parameter bangs in the order they were scheduled (never delivered), and preset touches.
    const std::vector<Runtime::ParameterIndex>& getParameterBangs() const { return parameterBangs; }
    int getPresetTouches() const { return presetTouches; }
    void clearLogs();

    // With logging off nothing is recorded, so the engine itself allocates nothing
    // (for tests that count allocations on the audio path).
    void setLogging(bool enabled) { logging = enabled; }

    // EngineInterface
    void scheduleClockEvent(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex,
                            Runtime::MillisecondTime time) override;
    void scheduleClockEventWithValue(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex,
                                     Runtime::MillisecondTime time, double value) override;
    void flushClockEvents(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex, bool execute) override;
    void flushClockEventsWithValue(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex, double value,
                                   bool execute) override;
    void sendMidiEvent(int, int, int, int, Runtime::MillisecondTime) override {}
    void sendMidiEventList(int, const Runtime::listbase<double>&, Runtime::MillisecondTime) override {}
    void sendOutlet(Runtime::EngineLink*, Runtime::Index, double, Runtime::SampleIndex) override {}
    void sendDataRefUpdated(Runtime::Index dataRefIndex) override;
    void sendTempoEvent(double) override {}
    void sendTransportEvent(int) override {}
    void sendBeatTimeEvent(double) override {}
    void sendTimeSignatureEvent(int, int) override {}
    void sendNumMessage(Runtime::MessageTag tag, Runtime::MessageTag objectId, double number,
                        Runtime::MillisecondTime time) override;
    void sendListMessage(Runtime::MessageTag tag, Runtime::MessageTag objectId, const Runtime::listbase<double>& values,
                         Runtime::MillisecondTime time) override;
    void sendBangMessage(Runtime::MessageTag tag, Runtime::MessageTag objectId, Runtime::MillisecondTime time) override;
    void notifyParameterValueChanged(Runtime::ParameterIndex index, double value, bool ignoreValue) override;
    void scheduleParameterChange(Runtime::ParameterIndex, double, Runtime::MillisecondTime) override {}
    void scheduleParameterBang(Runtime::ParameterIndex index, Runtime::MillisecondTime) override
    {
        parameterBangs.push_back(index);
    }
    void restoreEventsRetargeted(Runtime::PatcherEventTarget*, Runtime::PatcherEventTarget*) override {}
    void restoreEventsForTarget(Runtime::PatcherEventTarget*) override {}
    Runtime::MillisecondTime getCurrentTime() override { return now; }
    void presetTouched() override { ++presetTouches; }

private:
    SentMessage makeMessage(MessageKind kind, Runtime::MessageTag tag, Runtime::MessageTag objectId,
                            Runtime::MillisecondTime time) const;
    void flush(Runtime::EventTarget* target, Runtime::ClockIndex clockIndex, const double* value, bool execute);

    Runtime::MillisecondTime now = 0.0;
    uint64_t nextOrder = 0;
    std::vector<ScheduledClock> pendingClocks;
    std::vector<SentMessage> messages;
    std::vector<Runtime::Index> dataRefUpdates;
    std::vector<ParameterNotice> parameterNotices;
    std::vector<Runtime::ParameterIndex> parameterBangs;
    int presetTouches = 0;
    const Runtime::PatcherInterface* tagResolver = nullptr;
    Runtime::PatcherEventTarget* dataViewTarget = nullptr;
    bool logging = true;
};

} // namespace qmvtest
