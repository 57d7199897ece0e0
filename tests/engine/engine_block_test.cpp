// Block processing of the engine: when events fall due, in which order, with
// which time, and what the engine does around the patcher's process call.

#include "engine/EngineTestSupport.h"

#include "engine/Engine.h"
#include "engine/PatcherState.h"

#include <gtest/gtest.h>

#include <stdexcept>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

using namespace EngineTest;

namespace
{

// Shared setup for the tests that need an engine already running. At 48000 Hz a block of 480
// samples lasts 10 ms, so a test body starts at 10 ms, with the startup block behind it and empty
// delivery and outgoing records.
struct EngineFixture : ::testing::Test
{
    Engine engine;
    // SetUp hands ownership to the engine, and this raw pointer stays behind for observation. A
    // test that installs another patcher must not use it afterwards, because the engine destroys
    // the old patcher on replacement.
    RecordingPatcher* patcher = new RecordingPatcher();
    RecordingInterface receiver;

    void SetUp() override
    {
        engine.setPatcher(own(patcher));
        engine.prepareToProcess(48000.0, 480, false);
        engine.addRegisteredInterface(&receiver);
        // The first block takes the initialisation delivery and the startup notices with it. The
        // two calls after it discard those records, so expected lists in the tests hold nothing
        // but their own events.
        runBlocks(1);
        patcher->takeDeliveries();
        receiver.drainOutgoing();
    }

    // Every pass gets a new block whose output is thrown away, so this suits tests that look at
    // deliveries or reports. A test that checks samples or MIDI output calls process itself.
    void runBlocks(int count, Index n = 480)
    {
        for (int i = 0; i < count; ++i)
        {
            StereoBlock block(static_cast<size_t>(n));
            engine.process(block.inputs, 2, block.outputs, 2, n, nullptr, nullptr);
        }
    }

    // Moves forward in whole 10 ms blocks, so the target must lie on a block boundary: 1000.0 is
    // reached from 10.0 after 99 blocks, while 1005.0 would overshoot to 1010.0 and fail the
    // assertion. Deliveries made on the way are dropped.
    void advanceTo(MillisecondTime time)
    {
        while (engine.getCurrentTime() < time)
            runBlocks(1);
        ASSERT_DOUBLE_EQ(time, engine.getCurrentTime());
        patcher->takeDeliveries();
    }
};

// The block under test runs from 1000 to 1010 ms and both ends belong to it. A delay of 10.0 is
// delivered now, and 10.01 waits for the following block.
TEST_F(EngineFixture, EventsUpToAndIncludingTheBlockEndAreDueAndLateOnesTakeTheBlockStart)
{
    advanceTo(1000.0);

    struct Case
    {
        // Counted from the engine's current time, whereas deliveredAt is absolute.
        MillisecondTime delay;
        bool inFirstBlock;
        MillisecondTime deliveredAt;
    };
    const Case cases[] = {
        { -5.0, true, 1000.0 }, // late: stamped with the block start
        { 0.0, true, 1000.0 },     { 9.99, true, 1009.99 }, { 10.0, true, 1010.0 }, // exactly the block end: this block
        { 10.01, false, 1010.01 },
    };

    // The case number travels as the parameter value. That tells apart the delays -5.0 and 0.0,
    // which are both delivered at 1000.0.
    for (size_t i = 0; i < std::size(cases); ++i)
        engine.scheduleParameterChange(1, static_cast<double>(i), cases[i].delay);

    runBlocks(1);
    EXPECT_DOUBLE_EQ(1010.0, engine.getCurrentTime());
    auto first = patcher->takeDeliveries();
    runBlocks(1);
    auto second = patcher->takeDeliveries();

    for (size_t i = 0; i < std::size(cases); ++i)
    {
        SCOPED_TRACE(i);
        const auto& list = cases[i].inFirstBlock ? first : second;
        const Delivery expected { "param", cases[i].deliveredAt, 1, static_cast<double>(i) };
        EXPECT_NE(std::find(list.begin(), list.end(), expected), list.end());
    }
    // The search above would not notice a duplicate or an event showing up in both blocks. The
    // sizes 4 and 1 add up to the five cases and rule that out.
    EXPECT_EQ(4u, first.size());
    EXPECT_EQ(1u, second.size());
}

// Sorting is by time first and by scheduling order second. Three events share the instant t across
// different event kinds, so the order has to hold between kinds as well as within one.
TEST_F(EngineFixture, EventsOfOneInstantKeepTheOrderTheyWereScheduledIn)
{
    // Clock events take an absolute time and parameter events a delay. With the fixture at 10 ms,
    // t is 13, the delay 3.0 meets it exactly, and the delay 1.0 lands on 11, which is t - 2.
    const MillisecondTime t = engine.getCurrentTime() + 3.0;
    engine.scheduleParameterChange(1, 1.0, 3.0);
    // A clock with no target patcher still reaches the installed one, as the expected list shows.
    engine.scheduleClockEvent(nullptr, 5, t);
    engine.scheduleParameterBang(0, 3.0);
    engine.scheduleParameterChange(1, 2.0, 1.0); // earlier, scheduled last

    runBlocks(1);
    const std::vector<Delivery> expected = {
        { "param", t - 2.0, 1, 2.0 },
        { "param", t, 1, 1.0 },
        { "clock", t, 5, 0.0 },
        { "pbang", t, 0, 0.0 },
    };
    EXPECT_EQ(expected, patcher->takeDeliveries());
}

// A clock set again for the instant it is firing at is moved on by one sample, so it makes
// progress instead of looping at one time.
TEST_F(EngineFixture, AClockThatReschedulesItselfFiresOneSampleLaterAndSpillsPastTheBlockEnd)
{
    // 32 kHz: one sample is exactly 1/32 ms, so every time below is exact.
    engine.prepareToProcess(32000.0, 320, false);
    const double period = 1.0 / 32.0;
    const MillisecondTime end = engine.getCurrentTime() + 10.0;
    int fired = 0;
    patcher->onClock = [&](RecordingPatcher& self, MillisecondTime time, ClockIndex index) {
        // The count is raised before the comparison, so firings one to three reschedule and the
        // fourth does not. The times are end - 2, end - 1, end and end + 1 samples. The third
        // still counts as due because the block end is inclusive.
        if (++fired < 4)
            self.getEngine()->scheduleClockEvent(&self, index, time); // "again, now"
    };
    // Two samples before the end: the fourth firing lies past it.
    engine.scheduleClockEvent(patcher, 1, end - 2 * period);

    runBlocks(1, 320);
    const std::vector<Delivery> first = {
        { "clock", end - 2 * period, 1, 0.0 },
        { "clock", end - period, 1, 0.0 },
        { "clock", end, 1, 0.0 },
    };
    EXPECT_EQ(first, patcher->takeDeliveries());

    runBlocks(1, 320);
    const std::vector<Delivery> second = { { "clock", end + period, 1, 0.0 } };
    EXPECT_EQ(second, patcher->takeDeliveries());
}

// An event inserted while a pass is running is sorted into what remains of that pass. Clock 9 is
// set for start + 4, where a parameter change is already waiting, so it goes behind that one and
// ahead of the change at start + 6.
TEST_F(EngineFixture, AClockScheduledDuringDeliveryWithinTheBlockComesAfterEverythingEarlierOrEqual)
{
    const MillisecondTime start = engine.getCurrentTime();
    patcher->onClock = [&](RecordingPatcher& self, MillisecondTime, ClockIndex index) {
        if (index == 1)
            self.getEngine()->scheduleClockEvent(&self, 9, start + 4.0);
    };
    engine.scheduleClockEvent(patcher, 1, start + 1.0);
    engine.scheduleParameterChange(0, 0.5, 4.0);
    engine.scheduleParameterChange(0, 0.25, 6.0);

    runBlocks(1);
    const std::vector<Delivery> expected = {
        { "clock", start + 1.0, 1, 0.0 },
        { "param", start + 4.0, 0, 0.5 },
        { "clock", start + 4.0, 9, 0.0 },
        { "param", start + 6.0, 0, 0.25 },
    };
    EXPECT_EQ(expected, patcher->takeDeliveries());
}

// Time must not run backwards inside a pass. The negative delay asks for a moment already gone by,
// and the event is delivered with start + 5, the time of the event that caused it.
TEST_F(EngineFixture, AnEventScheduledInThePastDuringDeliveryIsDeliveredOnceAfterTheCurrentOne)
{
    const MillisecondTime start = engine.getCurrentTime();
    patcher->onParameter = [&](RecordingPatcher& self, ParameterIndex index, double, MillisecondTime) {
        if (index == 1)
            self.getEngine()->scheduleParameterChange(0, 0.75, -3.0);
    };
    engine.scheduleParameterChange(1, 1.0, 5.0);

    // The second block is there to show that the late event is not delivered again.
    runBlocks(2);
    const std::vector<Delivery> expected = {
        { "param", start + 5.0, 1, 1.0 },
        { "param", start + 5.0, 0, 0.75 },
    };
    EXPECT_EQ(expected, patcher->takeDeliveries());
}

// Without a limit on insertions during a pass, a handler that keeps scheduling for the present
// would stop the block from ever ending. Parameter changes and clocks have separate limits, so
// both are driven to theirs.
TEST_F(EngineFixture, AnEventThatKeepsReschedulingItselfNowIsCappedPerPassAndTheBlockEnds)
{
    struct Case
    {
        const char* name;
        size_t cap;
        std::function<void()> start;
    };
    // A parameter change that sets itself again now, and a clock that sets a
    // clock of another index for its own instant (the one-sample rule only
    // moves a clock of the same index): neither ever passes the horizon.
    bool keepGoing = true;
    // The handlers read keepGoing by reference, which lets the loop below end the chain without
    // replacing them.
    patcher->onParameter = [&](RecordingPatcher& self, ParameterIndex index, double value, MillisecondTime) {
        if (index == 1 && keepGoing)
            self.getEngine()->scheduleParameterChange(1, value + 1.0, 0.0);
    };
    patcher->onClock = [&](RecordingPatcher& self, MillisecondTime time, ClockIndex index) {
        // The index grows with each firing, so no clock repeats its own index and the one-sample
        // shift does not apply.
        if (keepGoing)
            self.getEngine()->scheduleClockEvent(&self, index + 1, time);
    };
    const Case cases[] = {
        { "parameter change", EngineCore::maxInPassInsertions, [&] { engine.scheduleParameterChange(1, 0.0, 0.0); } },
        { "clock of a new index", EngineCore::maxInPassClockInsertions,
          [&] { engine.scheduleClockEvent(patcher, 0, engine.getCurrentTime()); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        keepGoing = true;
        c.start();
        // The first event and then as many as the cap lets in; the rest wait for the next block.
        runBlocks(1);
        EXPECT_EQ(c.cap + 1, patcher->takeDeliveries().size());
        // The event refused by the first block opens this one and is again followed by a full cap
        // of insertions, hence the same count. The allowance therefore starts afresh with each
        // block.
        runBlocks(1);
        EXPECT_EQ(c.cap + 1, patcher->takeDeliveries().size());

        // With the chain stopped, the one event still waiting is delivered and schedules no
        // successor. The engine must then hold nothing, or leftovers would spoil the next case.
        keepGoing = false;
        runBlocks(1);
        EXPECT_EQ(1u, patcher->takeDeliveries().size());
        EXPECT_EQ(0u, engine.getNumScheduledEvents());
    }
}

// Flushing from inside a handler has to find matching clocks in two places: those already due in
// the running pass and those scheduled for later blocks. Both are delivered within the flush call,
// with their own times, before the pass goes on to clock 3.
TEST_F(EngineFixture, FlushWithExecuteDeliversEachMatchingClockOnceInOrder)
{
    const MillisecondTime start = engine.getCurrentTime();
    int flushes = 0;
    patcher->onClock = [&](RecordingPatcher& self, MillisecondTime time, ClockIndex index) {
        // The counter limits the flush to the first firing of clock 0.
        if (index == 0 && flushes++ == 0)
            self.getEngine()->flushClockEvents(&self, 7, true);
        // The time test holds for the firing at start + 2 and fails at start + 30, so exactly one
        // new clock is set. The flush must leave that one alone, or it would deliver events
        // created by its own deliveries.
        if (index == 7 && time < start + 5.0)
            self.getEngine()->scheduleClockEvent(&self, 7, start + 30.0); // set again while flushed
    };
    engine.scheduleClockEvent(patcher, 0, start + 1.0);
    engine.scheduleClockEvent(patcher, 7, start + 2.0);                // ahead in this pass
    engine.scheduleClockEvent(patcher, 3, start + 2.5);                // other clock: stays
    engine.scheduleClockEventWithValue(patcher, 7, start + 25.0, 4.0); // scheduled list

    // Four blocks cover 40 ms, enough for the clock at start + 30 to come up by its normal
    // schedule.
    runBlocks(4);
    const std::vector<Delivery> expected = {
        { "clock", start + 1.0, 0, 0.0 },
        { "clock", start + 2.0, 7, 0.0 }, // flushed ahead of its turn, with its own time
        { "clockv", start + 25.0, 7, 4.0 },
        { "clock", start + 2.5, 3, 0.0 },
        { "clock", start + 30.0, 7, 0.0 }, // the one set while flushing
    };
    EXPECT_EQ(expected, patcher->takeDeliveries());
}

// Three clocks share index 2, so the value alone decides. The flush for 1.0 removes the one at
// start + 2, and the false argument means it is dropped without delivery. A clock scheduled with
// no value does not match.
TEST_F(EngineFixture, FlushWithValueLeavesClocksWithoutThatValue)
{
    const MillisecondTime start = engine.getCurrentTime();
    engine.scheduleClockEvent(patcher, 2, start + 1.0);
    engine.scheduleClockEventWithValue(patcher, 2, start + 2.0, 1.0);
    engine.scheduleClockEventWithValue(patcher, 2, start + 3.0, 2.0);
    engine.flushClockEventsWithValue(patcher, 2, 1.0, false);

    runBlocks(1);
    const std::vector<Delivery> expected = {
        { "clock", start + 1.0, 2, 0.0 },
        { "clockv", start + 3.0, 2, 2.0 },
    };
    EXPECT_EQ(expected, patcher->takeDeliveries());
}

TEST(EngineClock, TheEnginesPreparedRateDrivesTheBlockEndAndTheClockRule)
{
    // Like the top patcher before its first preparation, this one always
    // reports 44100 Hz; the engine prepared at 48 kHz must not listen to it.
    struct FixedRatePatcher : RecordingPatcher
    {
        double getSampleRate() const override { return 44100.0; }
    };
    Engine engine;
    auto* patcher = new FixedRatePatcher();
    engine.setPatcher(own(patcher));
    engine.prepareToProcess(48000.0, 480, false);
    EXPECT_DOUBLE_EQ(1000.0 / 48000.0, engine.getSamplePeriod());

    int fired = 0;
    // The second firing reveals which rate is used for the one-sample shift: at 48000 Hz it comes
    // about 0.0208 ms later, at 44100 Hz it would be about 0.0227 ms.
    patcher->onClock = [&](RecordingPatcher& self, MillisecondTime time, ClockIndex index) {
        if (++fired < 2)
            self.getEngine()->scheduleClockEvent(&self, index, time);
    };
    engine.scheduleClockEvent(patcher, 0, 2.0);

    StereoBlock block(480);
    engine.process(block.inputs, 2, block.outputs, 2, 480, nullptr, nullptr);
    EXPECT_EQ(10.0, engine.getCurrentTime()); // 480 samples at 48 kHz, exactly
    // No fixture has emptied the record here, so the initialisation delivery heads the list.
    const std::vector<Delivery> expected = {
        { "initialize", 0.0, 0, 0.0 },
        { "clock", 2.0, 0, 0.0 },
        { "clock", 2.0 + 1000.0 / 48000.0, 0, 0.0 },
    };
    EXPECT_EQ(expected, patcher->deliveries);
}

#if defined(__SSE__)
// The control register belongs to the calling thread, which is the host's. The engine must
// therefore switch the two modes on for the patcher's process call and put the caller's setting
// back afterwards.
TEST(EngineProcess, DenormalsAreFlushedToZeroDuringABlockOnly)
{
    struct CsrPatcher : RecordingPatcher
    {
        unsigned int csrInProcess = 0;
        // Starts at a value the product cannot have, so reading 0.0 later also proves that process
        // ran.
        double tinyTimesHalf = -1.0;
        // Volatile keeps the multiplication from being worked out at compile time, where the
        // processor mode has no influence. Half of 1e-310 is still representable as a denormal, so
        // 0.0 can come only from flushing.
        volatile double tiny = 1e-310; // a denormal
        void process(const SampleValue* const* in, Index ni, SampleValue* const* out, Index no, Index n) override
        {
            csrInProcess = _mm_getcsr();
            tinyTimesHalf = tiny * 0.5;
            RecordingPatcher::process(in, ni, out, no, n);
        }
    };
    constexpr unsigned int flushToZero = 0x8000;
    constexpr unsigned int denormalsAreZero = 0x0040;

    Engine engine;
    auto* patcher = new CsrPatcher();
    engine.setPatcher(own(patcher));
    engine.prepareToProcess(48000.0, 64, false);
    const unsigned int before = _mm_getcsr();
    // If either bit were already set, finding it inside process would prove nothing about the
    // engine.
    ASSERT_EQ(0u, before & (flushToZero | denormalsAreZero)); // the test starts in the default mode

    StereoBlock block(64);
    engine.process(block.inputs, 2, block.outputs, 2, 64, nullptr, nullptr);
    EXPECT_EQ(flushToZero | denormalsAreZero, patcher->csrInProcess & (flushToZero | denormalsAreZero));
    EXPECT_EQ(0.0, patcher->tinyTimesHalf);
    // Compares the entire register, not just the two mode bits.
    EXPECT_EQ(before, _mm_getcsr());
}
#endif

// Below 0xF0 the upper half of the byte decides and the lower half is the channel, so 0xC5 and
// 0xD0 give two bytes whatever their channel. From 0xF0 on, each full byte has its own length.
TEST(EngineMidi, MessageLengthFollowsTheStatusByte)
{
    struct Case
    {
        uint8_t status;
        Index length;
    };
    const Case cases[] = { { 0x90, 3 }, { 0x80, 3 }, { 0xB1, 3 }, { 0xC5, 2 }, { 0xD0, 2 }, { 0xE3, 3 }, { 0xF0, 3 },
                           { 0xF1, 2 }, { 0xF2, 3 }, { 0xF3, 2 }, { 0xF6, 1 }, { 0xF8, 1 }, { 0xFA, 1 }, { 0xFF, 1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.status));
        EXPECT_EQ(c.length, getMidiMessageLength(c.status));
    }
}

TEST_F(EngineFixture, MidiListsAreSplitIntoTriplesAndGoOutInTimeOrder)
{
    MidiEventList out;
    out.reserve(16);
    listbase<double> bytes;
    // Seven bytes make two full triples and a remainder of one, so the last message consists of
    // 0xF8 alone with length 1.
    for (double b : { 0x90, 60, 100, 0x80, 60, 0, 0xF8 })
        listPush(bytes, b);

    // The list is sent first but carries the later time. The output must therefore be ordered by
    // time, while the three messages of the list, which share one time, keep their order.
    patcher->onClock = [&](RecordingPatcher& self, MillisecondTime time, ClockIndex) {
        self.getEngine()->sendMidiEventList(0, bytes, time + 2.0);
        self.getEngine()->sendMidiEvent(0, 0xC5, 3, 0, time + 1.0);
    };
    const MillisecondTime start = engine.getCurrentTime();
    engine.scheduleClockEvent(patcher, 0, start);
    StereoBlock block(480);
    engine.process(block.inputs, 2, block.outputs, 2, 480, nullptr, &out);

    ASSERT_EQ(4u, out.size());
    const Index lengths[] = { 2, 3, 3, 1 };
    const MillisecondTime times[] = { start + 1.0, start + 2.0, start + 2.0, start + 2.0 };
    for (size_t i = 0; i < out.size(); ++i)
    {
        EXPECT_EQ(lengths[i], out[i].length);
        EXPECT_DOUBLE_EQ(times[i], out[i].time);
    }
    EXPECT_EQ(0xC5, out[0].data[0]);
    EXPECT_EQ(0xF8, out[3].data[0]);
    // The registered receiver gets the same four messages in addition to the host's output list.
    EXPECT_EQ(4u, receiver.drainOutgoing().size());
}

TEST(EngineOutputs, FixedBlockSizeAndSurplusOutputs)
{
    struct Case
    {
        bool fixed;
        Index blockSize;
        Index patcherOutputs;
        bool patcherRuns;
    };
    const Case cases[] = {
        { true, 32, 2, false }, // fixed at 64: a 32-sample block is silence
        { true, 64, 2, true },
        { false, 32, 2, true },
        { false, 64, 1, true }, // host gives 4 outputs: 2 to 4 zeroed
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.blockSize);
        Engine engine;
        auto* patcher = new RecordingPatcher();
        patcher->fixedBlockSize = c.fixed;
        patcher->outputChannels = c.patcherOutputs;
        engine.setPatcher(own(patcher));
        engine.prepareToProcess(48000.0, 64, false);
        // Delay zero makes the change due in this block, so its delivery tells whether the engine
        // processed events or skipped them along with the patcher.
        engine.scheduleParameterChange(1, 1.0, 0.0);

        // Filled with 9.0, so a channel the engine failed to clear would show up as neither
        // silence nor signal.
        std::vector<std::vector<double>> out(4, std::vector<double>(static_cast<size_t>(c.blockSize), 9.0));
        std::vector<double> in(static_cast<size_t>(c.blockSize), 0.5);
        const double* inputs[] = { in.data(), in.data() };
        double* outputs[] = { out[0].data(), out[1].data(), out[2].data(), out[3].data() };
        engine.process(inputs, 2, outputs, 4, c.blockSize, nullptr, nullptr);

        // Time moves on even when the block is refused: 32 samples add about 0.667 ms.
        EXPECT_DOUBLE_EQ(c.blockSize * 1000.0 / 48000.0, engine.getCurrentTime());
        EXPECT_EQ(c.patcherRuns ? 1u : 0u, patcher->processedBlockSizes.size());
        EXPECT_EQ(c.patcherRuns, !patcher->deliveries.empty() && patcher->deliveries.back().kind == "param");
        for (Index channel = 0; channel < 4; ++channel)
        {
            const bool written = c.patcherRuns && channel < c.patcherOutputs;
            EXPECT_EQ(written ? 0.5 : 0.0, out[static_cast<size_t>(channel)][0]) << "channel " << channel;
            // The patcher adds a ramp of 1e-6 per sample to its input, so the last of 32 samples
            // is 0.500031. Checking both ends shows that the whole block was written.
            EXPECT_DOUBLE_EQ(written ? 0.5 + 1e-6 * (c.blockSize - 1) : 0.0,
                             out[static_cast<size_t>(channel)][static_cast<size_t>(c.blockSize - 1)]);
        }
    }
}

// Normally a new report may replace one still waiting at the receiver, so a burst leaves just its
// latest value. During a preset each report must stay between the begin and end notices, so
// merging is bypassed.
TEST_F(EngineFixture, ParameterReportsAreCoalescedExceptWhileAPresetIsBeingSet)
{
    receiver.coalesceCalls.clear();
    patcher->onParameter = [&](RecordingPatcher& self, ParameterIndex index, double value, MillisecondTime) {
        if (index == 0)
            self.getEngine()->notifyParameterValueChanged(0, value, false);
    };
    // All ten changes fall on one instant. Each report is offered to the receiver for merging, the
    // third with 0.3, but a single event with 1.0 remains to be drained.
    for (int i = 1; i <= 10; ++i)
        engine.scheduleParameterChange(0, i / 10.0, 1.0);
    runBlocks(1);

    ASSERT_EQ(10u, receiver.coalesceCalls.size());
    EXPECT_DOUBLE_EQ(0.3, receiver.coalesceCalls[2].value);
    auto out = receiver.drainOutgoing();
    ASSERT_EQ(1u, out.size());
    EXPECT_DOUBLE_EQ(1.0, std::get<ParameterEvent>(out[0]).value);

    // A preset: begin, the patcher's report pushed at once, end. Touched is not sent.
    receiver.coalesceCalls.clear();
    PresetEvent preset;
    preset.type = PresetEventType::Set;
    preset.state = std::make_shared<PatcherState>();
    engine.scheduleEvent(preset);
    runBlocks(1);
    EXPECT_TRUE(receiver.coalesceCalls.empty());
    out = receiver.drainOutgoing();
    // Three events and no more: this count is what shows that no touched notice slipped out.
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(PresetEventType::SettingBegin, std::get<PresetEvent>(out[0]).type);
    EXPECT_DOUBLE_EQ(7.0, std::get<ParameterEvent>(out[1]).value);
    EXPECT_EQ(PresetEventType::SettingEnd, std::get<PresetEvent>(out[2]).type);
    EXPECT_FALSE(engine.isSettingPreset());

    // Outside a preset, presetTouched goes out.
    engine.presetTouched();
    out = receiver.drainOutgoing();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(PresetEventType::Touched, std::get<PresetEvent>(out[0]).type);
}

// Listeners must be able to tell values set during startup from later changes. What initialize
// schedules is delivered in the first block, between the begin and end notices, and is reported
// without merging.
TEST(EngineReplacement, StartupEventsBracketWhatInitialisationScheduled)
{
    struct SchedulingPatcher : RecordingPatcher
    {
        // Relies on the engine being attached before initialisation, since it schedules through
        // getEngine.
        void initialize(PatcherStateInterface&) override { getEngine()->scheduleParameterChange(1, 3.0, 0.0); }
    };
    Engine engine;
    RecordingInterface receiver;
    engine.addRegisteredInterface(&receiver);
    engine.prepareToProcess(44100.0, 64, false);
    auto* patcher = new SchedulingPatcher();
    patcher->onParameter = [&](RecordingPatcher& self, ParameterIndex, double, MillisecondTime) {
        self.getEngine()->notifyParameterValueChanged(1, 3.0, false);
    };
    EXPECT_TRUE(engine.setPatcher(own(patcher)));
    EXPECT_EQ(1, receiver.refreshCount);
    EXPECT_EQ(64, patcher->getMaxBlockSize()); // prepared with the engine's values

    StereoBlock block(64);
    engine.process(block.inputs, 2, block.outputs, 2, 64, nullptr, nullptr);
    auto out = receiver.drainOutgoing();
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(StartupEventType::Begin, std::get<StartupEvent>(out[0]).type);
    EXPECT_DOUBLE_EQ(3.0, std::get<ParameterEvent>(out[1]).value); // not coalesced: starting up
    EXPECT_EQ(StartupEventType::End, std::get<StartupEvent>(out[2]).type);
    EXPECT_EQ(0u, receiver.coalesceCalls.size());

    EXPECT_FALSE(engine.setPatcher(nullptr));
    // The block is reused and still holds the previous output, so the zeros below must have been
    // written by the engine with no patcher installed.
    engine.process(block.inputs, 2, block.outputs, 2, 64, nullptr, nullptr);
    EXPECT_EQ(0.0, block.outLeft[10]);
    EXPECT_EQ(0.0, block.outRight[63]);
}

// A clock names its patcher and would otherwise reach an object that no longer exists. A parameter
// change names none, so it survives the replacement and goes to the new patcher.
TEST(EngineReplacement, EventsAimedAtTheOldPatcherAreDroppedUntargetedOnesStay)
{
    Engine engine;
    engine.prepareToProcess(48000.0, 480, false);
    bool firstDestroyed = false;
    auto* first = new RecordingPatcher();
    first->destroyedFlag = &firstDestroyed;
    engine.setPatcher(own(first));
    engine.scheduleClockEvent(first, 1, 5.0);
    engine.scheduleParameterChange(1, 2.0, 5.0);

    // Created while the first patcher is alive, so the two addresses differ and a clock aimed at
    // the old one cannot match the new one by chance.
    auto* second = new RecordingPatcher();
    engine.setPatcher(own(second));
    EXPECT_TRUE(firstDestroyed);

    StereoBlock block(480);
    engine.process(block.inputs, 2, block.outputs, 2, 480, nullptr, nullptr);
    const std::vector<Delivery> expected = { { "initialize", 0.0, 0, 0.0 }, { "param", 5.0, 1, 2.0 } };
    EXPECT_EQ(expected, second->deliveries);
}

// An exception must not reach the host. Each case throws at a different stage of the block and is
// followed by an ordinary block, which shows that no state from the failure lingers.
TEST_F(EngineFixture, APatcherThatThrowsCostsOneSilentBlockAndLeavesTheEngineClean)
{
    struct Case
    {
        const char* where;
        std::function<void()> arm;
        std::vector<PresetEventType> notices;
    };
    bool throwInProcess = false;
    struct ThrowingPatcher : RecordingPatcher
    {
        bool* throwInProcess = nullptr;
        void process(const SampleValue* const* in, Index ni, SampleValue* const* out, Index no, Index n) override
        {
            if (*throwInProcess)
                throw std::runtime_error("process");
            RecordingPatcher::process(in, ni, out, no, n);
        }
        void setPreset(MillisecondTime, PatcherStateInterface&) override { throw std::runtime_error("preset"); }
    };
    auto* thrower = new ThrowingPatcher();
    // Must come before the patcher is installed, because process reads through this pointer
    // without checking it for null.
    thrower->throwInProcess = &throwInProcess;
    engine.setPatcher(own(thrower));
    runBlocks(1);

    const Case cases[] = {
        { "clock handler",
          [&] {
              thrower->onClock = [](RecordingPatcher&, MillisecondTime, ClockIndex) {
                  throw std::logic_error("clock");
              };
              engine.scheduleClockEvent(thrower, 0, engine.getCurrentTime() + 1.0);
              // Both clocks are due in the same block, yet the failure count may rise by just one,
              // because it counts blocks.
              engine.scheduleClockEvent(thrower, 0, engine.getCurrentTime() + 2.0);
          },
          {} },
        { "preset",
          [&] {
              PresetEvent preset;
              preset.state = std::make_shared<PatcherState>();
              engine.scheduleEvent(preset);
          },
          // Whoever saw the begin also sees the end.
          { PresetEventType::SettingBegin, PresetEventType::SettingEnd } },
        { "process", [&] { throwInProcess = true; }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.where);
        c.arm();
        const auto failedBefore = engine.getNumFailedBlocks();
        const MillisecondTime before = engine.getCurrentTime();
        StereoBlock block(480);
        EXPECT_NO_THROW(engine.process(block.inputs, 2, block.outputs, 2, 480, nullptr, nullptr));
        EXPECT_EQ(failedBefore + 1, engine.getNumFailedBlocks());
        // The failed block still takes its 10 ms, so later events keep their place in time.
        EXPECT_DOUBLE_EQ(before + 10.0, engine.getCurrentTime());
        EXPECT_EQ(0.0, block.outLeft[0]);
        // The preset case throws between the begin and end notices, so the flag has to be reset on
        // the failure path too.
        EXPECT_FALSE(engine.isSettingPreset());
        std::vector<PresetEventType> notices;
        for (const auto& event : receiver.drainOutgoing())
            if (const auto* preset = std::get_if<PresetEvent>(&event))
                notices.push_back(preset->type);
        EXPECT_EQ(c.notices, notices);

        // The next block runs normally again.
        thrower->onClock = nullptr;
        throwInProcess = false;
        thrower->takeDeliveries();
        engine.scheduleParameterChange(1, 4.0, 1.0);
        StereoBlock next(480);
        engine.process(next.inputs, 2, next.outputs, 2, 480, nullptr, nullptr);
        EXPECT_EQ(failedBefore + 1, engine.getNumFailedBlocks());
        // The tolerance leaves room for the patcher's small ramp while still telling its signal
        // from silence.
        EXPECT_NEAR(0.5, next.outLeft[0], 0.01);
        ASSERT_FALSE(thrower->deliveries.empty());
        EXPECT_EQ("param", thrower->deliveries.back().kind);
    }
}

} // namespace
