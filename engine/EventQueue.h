#pragma once

// ThreadSanitizer and the queues. The single-producer queue publishes a slot
// and gives an emptied one back with standalone fences, which the sanitizer
// does not model; its header marks those fences with two macros (for clang
// only: it asks __has_feature). We define them here, before the header does,
// so that each fence marks the address of the queue being worked on rather
// than one address shared by every queue in the process: the sanitizer then
// sees the order a queue really gives its two threads, and nothing more, so a
// race between threads that merely use different queues is still reported.
#if defined(__SANITIZE_THREAD__)
#if defined(AE_TSAN_ANNOTATE_RELEASE) && !defined(QMV_QUEUE_ANNOTATIONS)
#error "engine/EventQueue.h must be included before the moodycamel headers"
#endif
#define QMV_QUEUE_ANNOTATIONS 1
extern "C" void AnnotateHappensBefore(const char* file, int line, void* address);
extern "C" void AnnotateHappensAfter(const char* file, int line, void* address);
namespace Runtime::QueueAnnotation
{
// The queue the calling thread is pushing into or popping from.
inline thread_local const void* currentQueue = nullptr;
inline void release(const void* address)
{
    if (address != nullptr)
        AnnotateHappensBefore(__FILE__, __LINE__, const_cast<void*>(address));
}
inline void acquire(const void* address)
{
    if (address != nullptr)
        AnnotateHappensAfter(__FILE__, __LINE__, const_cast<void*>(address));
}
} // namespace Runtime::QueueAnnotation
#define AE_TSAN_ANNOTATE_RELEASE() ::Runtime::QueueAnnotation::release(::Runtime::QueueAnnotation::currentQueue)
#define AE_TSAN_ANNOTATE_ACQUIRE() ::Runtime::QueueAnnotation::acquire(::Runtime::QueueAnnotation::currentQueue)
#endif

#include <concurrentqueue/concurrentqueue.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace Runtime
{

namespace QueueAnnotation
{
// Names the queue for the fences inside one push or pop (see above); without
// ThreadSanitizer it compiles to nothing.
class Scope
{
public:
#if defined(__SANITIZE_THREAD__)
    explicit Scope(const void* queue) : previous(currentQueue)
    {
        currentQueue = queue;
    }
    ~Scope()
    {
        currentQueue = previous;
    }

private:
    const void* previous;
#else
    explicit Scope(const void*) {}
#endif
public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};
} // namespace QueueAnnotation

// Hands elements of one type from one thread to another without a lock.
// Threads: see the concrete queues below; push and tryPop never block.
template <typename T>
class EventQueueBase
{
public:
    virtual ~EventQueueBase() = default;

    // Appends a copy; may allocate a new block when the queue is full.
    // False only when that allocation failed.
    virtual bool push(const T& element) = 0;

    // Moves the oldest element into out; leaves out untouched when empty.
    virtual bool tryPop(T& out) = 0;
};

// One producer thread at a time, one consumer thread at a time. Producers
// taking turns (and consumers taking turns) must hand over to each other with
// an order of their own, such as the engine's access word or a mutex.
// blockSlots: slots of the largest block the queue is made of. A queue of more than twice
// that many elements is a ring of blocks, each with a header of its own, all touched when made.
template <typename T, size_t blockSlots = 512>
class SingleProducerEventQueue final : public EventQueueBase<T>
{
public:
    static constexpr size_t maxBlockSize = blockSlots;
    static constexpr size_t defaultCapacity = 255; // one 256-slot block, one slot always free

    explicit SingleProducerEventQueue(size_t capacity = defaultCapacity)
        : queue(capacity), capacity(queue.max_capacity())
    {
    }

    bool push(const T& element) override
    {
        QueueAnnotation::Scope scope(this);
        return queue.enqueue(element);
    }

    bool tryPop(T& out) override
    {
        QueueAnnotation::Scope scope(this);
        T* front = queue.peek();
        if (front == nullptr)
            return false;
        out = std::move(*front);
        queue.pop();
        return true;
    }

    // Push for a producer that must not allocate (the engine's side, which
    // runs on the audio thread). Fails instead of growing the queue.
    bool pushWithoutAllocating(const T& element)
    {
        QueueAnnotation::Scope scope(this);
        return queue.try_enqueue(element);
    }

    // As pushWithoutAllocating, moving the element in: the producer keeps no
    // reference the consumer could outlive. On failure the element is untouched.
    bool moveInWithoutAllocating(T&& element)
    {
        QueueAnnotation::Scope scope(this);
        return queue.try_enqueue(std::move(element));
    }

    // As pushWithoutAllocating, but fails while fewer than keepFree of the
    // preallocated slots would stay free after the push. Lets the engine side
    // drop what may be dropped (coalescible parameter changes) early and keep
    // room for what must never be (preset and startup notices).
    bool pushKeepingFree(const T& element, size_t keepFree)
    {
        if (getApproximateSize() + 1 + keepFree > getPreallocatedCapacity())
            return false;
        return pushWithoutAllocating(element);
    }

    // Elements that pushWithoutAllocating is sure to take while the consumer takes none.
    size_t getPreallocatedCapacity() const { return capacity; }
    // Elements queued right now; exact only when neither side is running. Seen
    // from the producer it never understates: the consumer only takes elements away.
    size_t getApproximateSize() const
    {
        QueueAnnotation::Scope scope(this);
        return queue.size_approx();
    }

private:
    moodycamel::ReaderWriterQueue<T, maxBlockSize> queue;
    size_t capacity;
};

// Any number of producer threads, one consumer thread at a time (consumers
// taking turns hand over to each other with an order of their own). Elements
// of one producer keep their order; there is no order between producers. The
// first push from a thread makes that thread's producer record (an
// allocation), so no thread that must not allocate pushes here.
// ThreadSanitizer needs no help here: each thread pushes through its own
// implicit producer, which publishes an element and takes back an emptied
// block (through the library's free list) with acquire and release atomics
// the sanitizer sees, save one load of the free list's that it reports now
// and then (why that load hands out no block early: tests/tsan_queue_library.supp).
// A pop orders nothing for a later push, so a race on data touched around the
// calls is still reported.
template <typename T>
class MultiProducerEventQueue final : public EventQueueBase<T>
{
public:
    static constexpr size_t defaultCapacity = 128;

    explicit MultiProducerEventQueue(size_t capacity = defaultCapacity) : queue(capacity) {}

    bool push(const T& element) override { return queue.enqueue(element); }

    // try_dequeue assigns into out only when an element was there.
    bool tryPop(T& out) override { return queue.try_dequeue(out); }

private:
    moodycamel::ConcurrentQueue<T> queue;
};

} // namespace Runtime
