// The multi-producer event queue under sustained load, without a sanitizer: several producers and
// one consumer, long enough for the queue's blocks to go round many times. Each producer's block
// holds 32 events; once the consumer has taken the last of them the block goes back to the queue
// library's free list, and a producer whose block is full takes its next one from there. A block
// handed to a producer while the consumer still read it would show here as a lost, repeated or
// altered event.
//
// Every event carries its producer, its sequence number and a checksum over all its fields; the
// consumer checks that each producer's events arrive exactly once, in order and unaltered. Each
// producer pushes through a few threads in turn (a host's threads come and go), and keeps only a
// few blocks' worth of events ahead of the consumer, so that blocks are reused rather than made.
//
// QMV_QUEUE_STRESS_EVENTS sets the number of events (all producers together); the default is
// short enough for every test run, and engine_event_queue_stress_long runs it at length.

#include "engine/Event.h"
#include "engine/EventQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

using namespace Runtime;

namespace
{

constexpr int producers = 4;
constexpr int threadsPerProducer = 4;
constexpr uint64_t defaultEvents = uint64_t { 4 } << 20;
// Events a producer keeps ahead of the consumer at most: 64 of the library's 32-event blocks.
constexpr uint64_t mostAhead = 2048;
// Without any event for this long the consumer gives up and reports what is missing.
constexpr auto stallLimit = std::chrono::seconds(20);

uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

template <typename T>
uint64_t bitsOf(T value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    return bits;
}

// Over every field but the checksum itself.
uint64_t checksumOf(const ParameterEvent& event)
{
    uint64_t sum = mix(static_cast<uint64_t>(event.index));
    for (uint64_t field : { bitsOf(event.time), bitsOf(event.value), bitsOf(event.source), bitsOf(event.target) })
        sum = mix(sum ^ field);
    return sum;
}

// The event number `sequence` of producer `producer`: every field is a function of the two.
ParameterEvent makeEvent(int producer, uint64_t sequence)
{
    const uint64_t noise = mix((static_cast<uint64_t>(producer) << 48) ^ sequence);
    ParameterEvent event;
    event.index = producer;
    event.time = static_cast<double>(sequence);
    event.value = static_cast<double>(noise >> 11); // exact in a double
    event.source = reinterpret_cast<const void*>(static_cast<uintptr_t>(noise | 1));
    event.target = nullptr;
    event.order = checksumOf(event);
    return event;
}

uint64_t eventsFromEnvironment()
{
    const char* text = std::getenv("QMV_QUEUE_STRESS_EVENTS");
    if (text == nullptr || *text == '\0')
        return defaultEvents;
    char* end = nullptr;
    const unsigned long long events = std::strtoull(text, &end, 10);
    return (end != nullptr && *end == '\0' && events > 0) ? events : defaultEvents;
}

struct Tally
{
    uint64_t received = 0;
    uint64_t lost = 0;      // sequence numbers passed over
    uint64_t repeated = 0;  // an event at or below one already received
    uint64_t altered = 0;   // a checksum or field that does not match its sequence number
    uint64_t misplaced = 0; // not a parameter event, or of no producer
};

TEST(EventQueueStress, ProducersThroughReusedBlocksLoseRepeatAndAlterNothing)
{
    const uint64_t perProducer = std::max<uint64_t>(1, eventsFromEnvironment() / producers);
    const uint64_t perThread = (perProducer + threadsPerProducer - 1) / threadsPerProducer;
    MultiProducerEventQueue<EventVariant> queue;

    // The consumer's count of each producer's events; read by that producer to stay close behind.
    std::vector<std::atomic<uint64_t>> taken(producers);
    std::atomic<bool> givenUp { false };
    const auto waitUntilTaken = [&](int producer, uint64_t count) {
        while (taken[static_cast<size_t>(producer)].load(std::memory_order_relaxed) < count && !givenUp.load())
            std::this_thread::yield();
    };

    // One driver per producer: its threads one after another, each starting once the consumer has
    // all the events of the one before (a new thread may get another of the library's producers,
    // and the order between two of them is not kept).
    std::vector<std::thread> drivers;
    for (int producer = 0; producer < producers; ++producer)
        drivers.emplace_back([&, producer] {
            for (uint64_t first = 0; first < perProducer && !givenUp.load(); first += perThread)
            {
                const uint64_t end = std::min(perProducer, first + perThread);
                std::thread pusher([&, producer, first, end] {
                    for (uint64_t sequence = first; sequence < end; ++sequence)
                    {
                        if (sequence >= mostAhead)
                            waitUntilTaken(producer, sequence - mostAhead);
                        if (givenUp.load(std::memory_order_relaxed))
                            return;
                        queue.push(makeEvent(producer, sequence));
                    }
                });
                pusher.join();
                waitUntilTaken(producer, end);
            }
        });

    Tally tally;
    std::vector<uint64_t> next(producers, 0);
    const uint64_t expected = perProducer * producers;
    const auto started = std::chrono::steady_clock::now();
    auto lastEvent = started;
    EventVariant event;
    while (tally.received < expected)
    {
        if (!queue.tryPop(event))
        {
            if (std::chrono::steady_clock::now() - lastEvent > stallLimit)
            {
                givenUp.store(true);
                break;
            }
            continue;
        }
        lastEvent = std::chrono::steady_clock::now();
        ++tally.received;
        const auto* parameter = std::get_if<ParameterEvent>(&event);
        if (parameter == nullptr || parameter->index < 0 || parameter->index >= producers)
        {
            ++tally.misplaced;
            continue;
        }
        const auto producer = static_cast<size_t>(parameter->index);
        const auto sequence = static_cast<uint64_t>(parameter->time);
        const ParameterEvent wanted = makeEvent(parameter->index, sequence);
        if (parameter->order != checksumOf(*parameter) || parameter->time != wanted.time
            || parameter->value != wanted.value || parameter->source != wanted.source || parameter->target != nullptr)
        {
            ++tally.altered;
            continue;
        }
        if (sequence < next[producer])
        {
            ++tally.repeated;
            continue;
        }
        tally.lost += sequence - next[producer];
        next[producer] = sequence + 1;
        taken[producer].store(next[producer], std::memory_order_relaxed);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    for (auto& driver : drivers)
        driver.join();
    for (int producer = 0; producer < producers; ++producer)
        tally.lost += perProducer - next[static_cast<size_t>(producer)];
    while (queue.tryPop(event))
        ++tally.misplaced; // nothing may be left once every producer's last event has come

    std::cout << "queue stress: " << tally.received << " of " << expected << " events from " << producers
              << " producers (" << threadsPerProducer << " threads each) in " << took.count() << " s, "
              << static_cast<double>(tally.received) / took.count() / 1.0e6 << " M/s: " << tally.lost << " lost, "
              << tally.repeated << " repeated, " << tally.altered << " altered, " << tally.misplaced << " misplaced"
              << (givenUp.load() ? " (given up: no event for 20 s)" : "") << std::endl;
    EXPECT_FALSE(givenUp.load());
    EXPECT_EQ(expected, tally.received);
    EXPECT_EQ(0u, tally.lost);
    EXPECT_EQ(0u, tally.repeated);
    EXPECT_EQ(0u, tally.altered);
    EXPECT_EQ(0u, tally.misplaced);
}

} // namespace
