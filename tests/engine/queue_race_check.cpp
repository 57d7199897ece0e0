// Under ThreadSanitizer: races that the queues' annotations must not hide. Each
// run makes one and must be reported on its variable.
// - Default: two threads that each use a queue of their own. The single-producer
//   queue's order is marked on each queue's own address; were it marked on one
//   address shared by every queue, the push on one queue would seem to order
//   the pop on the other, and the race on `shared` would go unseen.
// - --beside-a-push: the consumer of the multi-producer queue writes a
//   variable, then pops; a producer then pushes and reads it. A pop gives no
//   order to a later push, so the race on `besideThePush` must be seen.
// Both run with the suppressions every test runs with; the sanitizer names the
// file it read first (verbosity 1), so the check shows they were in force.

#include "engine/EventQueue.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace
{
int shared = 0;
int besideThePush = 0;
std::atomic<bool> done { false };

void raceAcrossTwoQueues()
{
    Runtime::SingleProducerEventQueue<int> first;
    Runtime::SingleProducerEventQueue<int> second;

    std::thread writer([&] {
        shared = 1;
        first.push(1);
        done.store(true, std::memory_order_relaxed); // relaxed: no order for the sanitizer
    });
    std::thread reader([&] {
        while (!done.load(std::memory_order_relaxed))
            std::this_thread::yield();
        int element = 0;
        second.push(2);
        second.tryPop(element);
        std::printf("read %d after element %d\n", shared, element);
    });
    writer.join();
    reader.join();
}

void raceBesideAPush()
{
    Runtime::MultiProducerEventQueue<int> queue;
    queue.push(1);

    std::thread consumer([&] {
        int element = 0;
        besideThePush = 1;
        queue.tryPop(element);
        done.store(true, std::memory_order_relaxed); // relaxed: no order for the sanitizer
    });
    std::thread producer([&] {
        while (!done.load(std::memory_order_relaxed))
            std::this_thread::yield();
        queue.push(2);
        std::printf("read %d after a push\n", besideThePush);
    });
    consumer.join();
    producer.join();
}
} // namespace

// The sanitizer's defaults for this program; TSAN_OPTIONS adds to them.
extern "C" const char* __tsan_default_options()
{
    return "verbosity=1";
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--beside-a-push") == 0)
        raceBesideAPush();
    else
        raceAcrossTwoQueues();
    return 0;
}
