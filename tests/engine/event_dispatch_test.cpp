// Delivering an event to the right operation of a patcher, and the defaults
// every patcher inherits.

#include "engine/EngineTestSupport.h"

#include "engine/Event.h"

#include <gtest/gtest.h>

using namespace EngineTest;

namespace
{

// The sender is built with patcher as its default target and 10.0 as its time. An event that names
// no target goes to patcher, one that names other goes there, and times before 10.0 are raised to
// it.
struct SenderFixture : ::testing::Test
{
    RecordingPatcher patcher;
    RecordingPatcher other;
    PatcherEventSender sender { &patcher, 10.0 };

    // Both recordings are cleared first, so each result belongs to one event. Deliveries to other
    // get a prefix and follow those to patcher, so the order between the two patchers is not
    // preserved.
    std::vector<Delivery> send(const EventVariant& event)
    {
        patcher.deliveries.clear();
        other.deliveries.clear();
        sender.sendEvent(event);
        auto all = patcher.deliveries;
        for (auto& d : other.deliveries)
            all.push_back({ "other:" + d.kind, d.time, d.index, d.value });
        return all;
    }
};

TEST_F(SenderFixture, EachKindReachesItsOperationNeverEarlierThanTheSenderTime)
{
    struct Case
    {
        const char* name;
        EventVariant event;
        std::vector<Delivery> expected;
    };
    // The list is held by shared pointer: the message takes a reference to it, not a copy of its
    // values.
    auto list = std::make_shared<MessageList>();
    listPush(*list, 4.5);
    MessageEvent listMessage;
    listMessage.tag = 77;
    listMessage.time = 11.0;
    listMessage.type = MessageEventType::List;
    listMessage.list = list;
    MessageEvent badType;
    // The cast forces a type value that the sender must ignore without delivering anything.
    badType.type = static_cast<MessageEventType>(9);
    MidiEvent midi;
    midi.time = 2.0;
    midi.length = 3;
    midi.data[0] = 0x90;
    midi.data[2] = 64;
    PresetEvent preset;
    preset.type = PresetEventType::Set;

    // An expected delivery reads kind, time, index, value. The late parameter at 5.0 arrives at
    // 10.0, while the one at 12.0 keeps its time. For MIDI the index is the first byte and the
    // value the third. The flag in a clock event, not its value, chooses between "clock" and
    // "clockv". An empty list means that the event is accepted and reaches no recorded operation.
    Case cases[] = {
        { "late parameter", ParameterEvent { 1, 5.0, 0.25, nullptr, nullptr }, { { "param", 10.0, 1, 0.25 } } },
        { "later parameter", ParameterEvent { 1, 12.0, 0.25, nullptr, nullptr }, { { "param", 12.0, 1, 0.25 } } },
        { "parameter for another target",
          ParameterEvent { 0, 15.0, 0.5, nullptr, &other },
          { { "other:param", 15.0, 0, 0.5 } } },
        { "clock without target", ClockEvent { 3, 14.0, 0.0, false, nullptr }, { { "clock", 14.0, 3, 0.0 } } },
        { "clock with value", ClockEvent { 3, 14.0, 2.0, true, &other }, { { "other:clockv", 14.0, 3, 2.0 } } },
        { "midi", midi, { { "midi", 10.0, 0x90, 64.0 } } },
        { "data view update",
          DataRefEvent { 2, 13.0, DataRefEvent::updated, nullptr },
          { { "dataview", 13.0, 2, 0.0 } } },
        { "data ref of another type", DataRefEvent { 2, 13.0, 7, nullptr }, {} },
        { "outlet", OutletEvent { 16.0, nullptr, 1, 3.0, nullptr }, { { "outlet", 16.0, 1, 3.0 } } },
        { "number",
          MessageEvent { 5, 6, 20.0, MessageEventType::Number, 1.5, nullptr, nullptr },
          { { "num", 20.0, 5, 1.5 } } },
        { "list", listMessage, { { "list", 11.0, 77, 4.5 } } },
        { "bang",
          MessageEvent { 8, 6, 1.0, MessageEventType::Bang, 0.0, nullptr, &other },
          { { "other:bang", 10.0, 8, 0.0 } } },
        { "message of unknown type", badType, {} },
        { "tempo", TempoEvent { 30.0, 120.0 }, { { "tempo", 30.0, 0, 120.0 } } },
        { "parameter bang", ParameterBangEvent { 1, 10.5, nullptr }, { { "pbang", 10.5, 1, 0.0 } } },
        { "preset", preset, {} },
        { "startup", StartupEvent { 0.0, StartupEventType::Begin }, {} },
        { "empty", EmptyEvent {}, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The whole list is compared, so a second, unwanted delivery fails as well as a missing
        // one.
        EXPECT_EQ(c.expected, send(c.event));
    }
}

TEST_F(SenderFixture, AListStaysValidForTheCallWhenEveryOtherCopyIsGone)
{
    // This patcher destroys the caller's copy of the event while it is handling the list that came
    // with it.
    struct DroppingPatcher : RecordingPatcher
    {
        EventVariant* held = nullptr;
        double seen = 0.0;
        void processListMessage(MessageTag, MessageTag, MillisecondTime, listbase<double>* list) override
        {
            *held = EmptyEvent {}; // drops the only other copy
            // The list arrives as a plain pointer that keeps nothing alive, so this read depends
            // on a reference held by the call itself.
            seen = listAt(*list, 0);
        }
    } dropping;
    auto list = std::make_shared<MessageList>();
    listPush(*list, 8.25);
    EventVariant held = MessageEvent { 1, 2, 0.0, MessageEventType::List, 0.0, list, nullptr };
    // From here the variant is the one holder of the list.
    list.reset();
    dropping.held = &held;

    PatcherEventSender own(&dropping, 0.0);
    // A temporary copy is passed in. Once the patcher empties held, the reference travelling with
    // the call is the last one; passing held itself would let the list die before it is read.
    own.sendEvent(EventVariant(held));
    EXPECT_EQ(8.25, dropping.seen);
}

TEST(EventVariantHelpers, TimeAndTargetByKindAndValuelessThrows)
{
    RecordingPatcher target;
    // One kind with neither time nor target, one with only a time, and one with both.
    EventVariant events[] = { EmptyEvent {}, TempoEvent { 4.0, 90.0 },
                              ParameterEvent { 0, 6.0, 0.0, nullptr, &target } };
    EXPECT_EQ(0.0, getEventTime(events[0]));
    EXPECT_EQ(4.0, getEventTime(events[1]));
    EXPECT_EQ(nullptr, getEventTarget(events[1]));
    EXPECT_EQ(static_cast<EventTarget*>(&target), getEventTarget(events[2]));
    // The setters change the event in place; the kind checked at the end must stay the same.
    setEventTarget(events[2], nullptr);
    setEventTime(events[2], 7.0);
    EXPECT_EQ(nullptr, getEventTarget(events[2]));
    EXPECT_EQ(7.0, getEventTime(events[2]));
    EXPECT_EQ(EventKind::Parameter, getEventKind(events[2]));

    // A variant left valueless by a throwing assignment.
    struct Throws
    {
        // The conversion throws while the new alternative is being built.
        operator PresetEvent() const { throw std::runtime_error("no"); }
    };
    EventVariant broken = TempoEvent {};
    // The old value is already gone when the construction throws, so the variant holds nothing.
    // The assertion after it stops the test if that state was not reached, since the checks below
    // would then mean nothing.
    EXPECT_THROW(broken.emplace<PresetEvent>(Throws {}), std::runtime_error);
    ASSERT_TRUE(broken.valueless_by_exception());
    // The helpers must throw here rather than return a default such as time 0, which is what an
    // empty event gives.
    EXPECT_THROW(getEventKind(broken), std::bad_variant_access);
    EXPECT_THROW(getEventTime(broken), std::bad_variant_access);
    EXPECT_THROW(getEventTarget(broken), std::bad_variant_access);
}

TEST(PatcherDefaults, NormalisedAccessForwardingAndTheNullPatcher)
{
    RecordingPatcher patcher;
    Runtime::NullPatcher unused;
    // No engine and no parent: the calls below have to work without either.
    patcher.setEngineAndPatcher(nullptr, nullptr);
    // RecordingPatcher normalises as value / 2; parameter 1 reads 0.
    EXPECT_EQ(0.5, patcher.getParameterNormalized(0)); // gain starts at 1
    // Forwarding must give this patcher's own value whether the other argument is a patcher or
    // null.
    EXPECT_EQ(patcher.getParameterValue(0), patcher.forwardGetParameterValue(&unused, 0));
    EXPECT_EQ(patcher.getParameterValue(0), patcher.forwardGetParameterValue(nullptr, 0));

    patcher.deliveries.clear();
    // The setter undoes the normalisation, so 0.3 becomes 0.6, and the time passes through
    // unchanged. Doubling is exact in binary, which is why the value can be compared directly.
    patcher.setParameterNormalized(1, 0.3, 42.0);
    ASSERT_EQ(1u, patcher.deliveries.size());
    EXPECT_EQ((Delivery { "param", 42.0, 1, 0.6 }), patcher.deliveries[0]);

    destroyPatcher(nullptr); // nothing happens

    Runtime::NullPatcher null;
    EXPECT_EQ(0.0, null.getSampleRate());
    EXPECT_EQ(2, null.getNumOutputChannels());
    // Filled with 3.0 so that zeros afterwards prove the outputs were written.
    std::vector<double> left(64, 3.0), right(64, 3.0);
    double* outputs[] = { left.data(), right.data() };
    // The input array is null although five channels are announced, so it must not be touched.
    null.process(nullptr, 5, outputs, 2, 64);
    for (size_t i = 0; i < 64; ++i)
    {
        ASSERT_EQ(0.0, left[i]);
        ASSERT_EQ(0.0, right[i]);
    }
    // The null patcher does keep the rate and block size it is given; the rate was 0 before.
    null.prepareToProcess(44100.0, 128, true);
    EXPECT_EQ(44100.0, null.getSampleRate());
    EXPECT_EQ(128, null.getMaxBlockSize());
}

} // namespace
