// Under ThreadSanitizer: a race between two threads that each use a queue of
// their own must still be reported (this program must fail). The queues' order
// is marked on each queue's own address; were it marked on one address shared
// by every queue, the push on one queue would seem to order the pop on the
// other, and the race on `shared` below would go unseen.

#include "engine/EventQueue.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace
{
int shared = 0;
std::atomic<bool> written { false };
} // namespace

int main()
{
    Runtime::SingleProducerEventQueue<int> first;
    Runtime::SingleProducerEventQueue<int> second;

    std::thread writer([&] {
        shared = 1;
        first.push(1);
        written.store(true, std::memory_order_relaxed); // relaxed: no order for the sanitizer
    });
    std::thread reader([&] {
        while (!written.load(std::memory_order_relaxed))
            std::this_thread::yield();
        int element = 0;
        second.push(2);
        second.tryPop(element);
        std::printf("read %d after element %d\n", shared, element);
    });
    writer.join();
    reader.join();
    return 0;
}
