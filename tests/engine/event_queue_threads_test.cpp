// Lock-free hand-over of events between threads.

#include "engine/DataRef.h"
#include "engine/Event.h"
#include "engine/EventQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Runtime;

namespace
{

// The sequence number goes into both time and value, so a consumer can check order and
// completeness from value alone. Both pointers stay null because these tests never look at them.
ParameterEvent makeEvent(ParameterIndex producer, double sequence)
{
    return ParameterEvent { producer, sequence, sequence, nullptr, nullptr };
}

TEST(EventQueue, TwoProducersIntoTheMultiProducerQueueLoseNothingAndKeepTheirOwnOrder)
{
    MultiProducerEventQueue<EventVariant> queue;
    constexpr int perProducer = 20000;
    // Holds both producers back until the consumer is about to start popping; otherwise the first
    // thread could be done before the second has begun, and their pushes would hardly overlap.
    std::atomic<bool> go { false };

    auto produce = [&](ParameterIndex producer) {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < perProducer; ++i)
            ASSERT_TRUE(queue.push(makeEvent(producer, i)));
    };
    std::thread first(produce, 0);
    std::thread second(produce, 1);

    // next[p] is the value the next event of producer p must carry: after 0 and 1 from producer 0
    // it is 2. A lost, repeated or swapped event breaks the match, while the interleaving of the
    // two producers is left open.
    std::vector<double> next(2, 0.0);
    int received = 0;
    go.store(true);
    EventVariant event;
    while (received < 2 * perProducer)
    {
        // An empty queue only means that the producers have not caught up yet, so the pop is tried
        // again.
        if (!queue.tryPop(event))
            continue;
        const auto& parameter = std::get<ParameterEvent>(event);
        ASSERT_EQ(next[static_cast<size_t>(parameter.index)], parameter.value);
        next[static_cast<size_t>(parameter.index)] += 1.0;
        ++received;
    }
    first.join();
    second.join();
    EXPECT_EQ(perProducer, next[0]);
    EXPECT_EQ(perProducer, next[1]);
    // Both producers have been joined, so anything still in the queue would be an event too many.
    EXPECT_FALSE(queue.tryPop(event));
}

TEST(EventQueue, TheSingleProducerQueueGrowsPastItsFirstBlockAndKeepsOrder)
{
    SingleProducerEventQueue<EventVariant> queue;
    EXPECT_EQ(255u, queue.getPreallocatedCapacity());

    constexpr int count = 1000; // several blocks beyond the first 255 slots
    std::thread producer([&] {
        for (int i = 0; i < count; ++i)
            queue.push(makeEvent(0, i));
    });
    // Joining before the first pop means no slot is freed meanwhile: the queue has to hold all
    // 1000 events at once and cannot get by on reusing its 255.
    producer.join();

    EventVariant event;
    for (int i = 0; i < count; ++i)
    {
        ASSERT_TRUE(queue.tryPop(event));
        ASSERT_EQ(i, std::get<ParameterEvent>(event).value);
    }
    EXPECT_FALSE(queue.tryPop(event));
}

// Both threads running at once, through growth and slot reuse: under
// ThreadSanitizer this shows that the queue's own order is seen (no report).
TEST(EventQueue, TheSingleProducerQueueHandsOverWhileBothThreadsRun)
{
    SingleProducerEventQueue<EventVariant> queue(15);
    constexpr int count = 50000;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i)
        {
            // Small bursts past the capacity, then room for the consumer: both
            // new blocks and reused slots.
            if (i % 64 == 0)
                std::this_thread::yield();
            // Even numbers may allocate a new block; odd ones wait until the consumer has freed a
            // slot, which is why the consumer has to run at the same time.
            if (i % 2 == 0)
                queue.push(makeEvent(0, i));
            else
                while (!queue.pushWithoutAllocating(makeEvent(0, i)))
                    std::this_thread::yield();
        }
    });
    EventVariant event;
    // i advances only after a successful pop, so it is both the count received and the value
    // expected next.
    for (int i = 0; i < count;)
    {
        if (!queue.tryPop(event))
            continue;
        ASSERT_EQ(i, std::get<ParameterEvent>(event).value);
        ++i;
    }
    producer.join();
    EXPECT_FALSE(queue.tryPop(event));
}

TEST(EventQueue, PushWithoutAllocatingStopsAtThePreallocatedRoomAndReusesIt)
{
    SingleProducerEventQueue<EventVariant> queue(1000);
    // The 1000 slots asked for are rounded up: the queue offers 1023, one less than 1024.
    const size_t room = 1023;
    EXPECT_EQ(room, queue.getPreallocatedCapacity());
    // The second and third rounds can only succeed in slots that the round before has emptied,
    // since these pushes may not allocate.
    for (int round = 0; round < 3; ++round)
    {
        std::thread engineSide([&] {
            for (size_t i = 0; i < room; ++i)
                ASSERT_TRUE(queue.pushWithoutAllocating(makeEvent(0, static_cast<double>(i))));
            EXPECT_FALSE(queue.pushWithoutAllocating(makeEvent(0, -1.0)));
        });
        // With the pushing thread finished, the approximate size can be compared exactly.
        engineSide.join();
        EXPECT_EQ(room, queue.getApproximateSize());

        EventVariant event;
        for (size_t i = 0; i < room; ++i)
        {
            ASSERT_TRUE(queue.tryPop(event));
            ASSERT_EQ(static_cast<double>(i), std::get<ParameterEvent>(event).value);
        }
        EXPECT_FALSE(queue.tryPop(event));
    }
}

TEST(EventQueue, PushKeepingFreeLeavesRoomForEventsThatMustNotBeDropped)
{
    SingleProducerEventQueue<EventVariant> queue(63);
    constexpr size_t keepFree = 8;
    const size_t room = queue.getPreallocatedCapacity();
    ASSERT_EQ(63u, room);

    std::thread engineSide([&] {
        // Counts accepted events only. With 63 slots and 8 kept free the loop ends at 55, so the
        // notices below carry 55 to 62 and the values run on without a gap.
        size_t sequence = 0;
        // Coalescible changes stop while keepFree slots are left ...
        while (queue.pushKeepingFree(makeEvent(0, static_cast<double>(sequence)), keepFree))
            ++sequence;
        EXPECT_EQ(room - keepFree, sequence);
        // ... which the notices then still get.
        for (size_t i = 0; i < keepFree; ++i)
            EXPECT_TRUE(queue.pushWithoutAllocating(makeEvent(1, static_cast<double>(sequence++))));
    });
    engineSide.join();

    EventVariant event;
    for (size_t i = 0; i < room; ++i)
    {
        ASSERT_TRUE(queue.tryPop(event));
        const auto& parameter = std::get<ParameterEvent>(event);
        EXPECT_EQ(static_cast<double>(i), parameter.value);
        // Positions 0 to 54 hold the coalescible changes (index 0), positions 55 to 62 the notices
        // (index 1).
        EXPECT_EQ(i < room - keepFree ? 0 : 1, parameter.index);
    }
    // Emptied, the room is there again.
    EXPECT_TRUE(queue.pushKeepingFree(makeEvent(0, 0.0), keepFree));
}

TEST(EventQueue, PoppingAnEmptyQueueLeavesTheDestinationAsItWas)
{
    SingleProducerEventQueue<EventVariant> single;
    MultiProducerEventQueue<EventVariant> multi;
    for (EventQueueBase<EventVariant>* queue :
         { static_cast<EventQueueBase<EventVariant>*>(&single), static_cast<EventQueueBase<EventVariant>*>(&multi) })
    {
        // Filled with recognisable values beforehand, so that a failed pop which reset or
        // overwrote the destination would show in its type or its numbers.
        EventVariant destination = TempoEvent { 12.5, 140.0 };
        EXPECT_FALSE(queue->tryPop(destination));
        ASSERT_TRUE(std::holds_alternative<TempoEvent>(destination));
        EXPECT_EQ(12.5, std::get<TempoEvent>(destination).time);
        EXPECT_EQ(140.0, std::get<TempoEvent>(destination).tempo);
    }
}

TEST(EventQueue, DestroyingAQueueWithExternalDataDestroysTheCallbackWithoutCallingIt)
{
    int calls = 0;
    auto alive = std::make_shared<int>(0);
    // Watches the object captured by the callback without keeping it alive, so its expiry tells
    // when the last copy of the callback is gone.
    std::weak_ptr<int> watch = alive;
    {
        SingleProducerEventQueue<ExternalDataEvent> queue;
        queue.push(
            ExternalDataEvent("drums", nullptr, 0, DataType {}, [&calls, alive](const char*, char*) { ++calls; }));
        // Drops the test's own reference; from here on only the callback inside the queue keeps
        // the object alive.
        alive.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(0, calls);
}

} // namespace
