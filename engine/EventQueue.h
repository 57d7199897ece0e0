#pragma once

// The single-producer queue orders its slots with standalone fences, which
// ThreadSanitizer does not see. Its header annotates them for clang only (it
// asks __has_feature, which g++ 12 lacks); give g++ the same annotations.
#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
extern "C" void AnnotateHappensBefore(const char* file, int line, void* address);
extern "C" void AnnotateHappensAfter(const char* file, int line, void* address);
namespace moodycamel
{
inline int ae_tsan_global;
}
#define AE_TSAN_ANNOTATE_RELEASE() AnnotateHappensBefore(__FILE__, __LINE__, (void*)(&::moodycamel::ae_tsan_global))
#define AE_TSAN_ANNOTATE_ACQUIRE() AnnotateHappensAfter(__FILE__, __LINE__, (void*)(&::moodycamel::ae_tsan_global))
#endif

#include <concurrentqueue/concurrentqueue.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace Runtime
{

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

    // Push for the one serialised producer that must not allocate (the engine's
    // side, which runs on the audio thread). Fails instead of growing the queue.
    virtual bool pushWithoutAllocating(const T& element) = 0;

    // Elements that pushWithoutAllocating is sure to take while the consumer
    // takes none (the multi-producer queue may take more from its spare pool).
    virtual size_t getPreallocatedCapacity() const = 0;

    // Elements queued right now; exact only when neither side is running. Seen
    // from a producer it never understates: the consumer only takes elements away.
    virtual size_t getApproximateSize() const = 0;

    // As pushWithoutAllocating, but fails while fewer than keepFree preallocated
    // slots would stay free after the push. Lets the engine side drop what may
    // be dropped (coalescible parameter changes) early and keep room for what
    // must never be (preset and startup notices).
    bool pushKeepingFree(const T& element, size_t keepFree)
    {
        if (getApproximateSize() + 1 + keepFree > getPreallocatedCapacity())
            return false;
        return pushWithoutAllocating(element);
    }
};

// One producer thread at a time, one consumer thread.
template <typename T>
class SingleProducerEventQueue final : public EventQueueBase<T>
{
public:
    static constexpr size_t maxBlockSize = 512;
    static constexpr size_t defaultCapacity = 255; // one 256-slot block, one slot always free

    explicit SingleProducerEventQueue(size_t capacity = defaultCapacity)
        : queue(capacity), capacity(queue.max_capacity())
    {
    }

    bool push(const T& element) override { return queue.enqueue(element); }

    bool tryPop(T& out) override
    {
        T* front = queue.peek();
        if (front == nullptr)
            return false;
        out = std::move(*front);
        queue.pop();
        return true;
    }

    bool pushWithoutAllocating(const T& element) override { return queue.try_enqueue(element); }

    // As pushWithoutAllocating, moving the element in: the producer keeps no
    // reference the consumer could outlive. On failure the element is untouched.
    bool moveInWithoutAllocating(T&& element) { return queue.try_enqueue(std::move(element)); }

    size_t getPreallocatedCapacity() const override { return capacity; }
    size_t getApproximateSize() const override { return queue.size_approx(); }

private:
    moodycamel::ReaderWriterQueue<T, maxBlockSize> queue;
    size_t capacity;
};

// Any number of producer threads, one consumer. Elements of one producer keep
// their order; there is no order between producers. Every thread that calls
// push gets its own producer record on its first push (an allocation), so the
// serialised engine side uses pushWithoutAllocating, which goes through one
// producer token made up front and never allocates.
template <typename T>
class MultiProducerEventQueue final : public EventQueueBase<T>
{
public:
    static constexpr size_t defaultCapacity = 128;

    explicit MultiProducerEventQueue(size_t capacity = defaultCapacity)
        // Half the initial pool goes to the engine's producer, half stays for the others.
        : queue(2 * capacity), engineProducer(queue), capacity(roundUpToBlocks(capacity))
    {
        reserveForEngineProducer();
    }

    bool push(const T& element) override { return queue.enqueue(element); }

    bool tryPop(T& out) override
    {
        // try_dequeue assigns into out only when an element was there.
        return queue.try_dequeue(out);
    }

    bool pushWithoutAllocating(const T& element) override { return queue.try_enqueue(engineProducer, element); }

    size_t getPreallocatedCapacity() const override { return capacity; }
    size_t getApproximateSize() const override { return queue.size_approx(); }

private:
    using Queue = moodycamel::ConcurrentQueue<T>;
    static constexpr size_t blockSize = Queue::BLOCK_SIZE;

    static size_t roundUpToBlocks(size_t n) { return ((n + blockSize - 1) / blockSize) * blockSize; }

    // The engine's producer owns a ring of blocks and a block index; both must
    // already be big enough, so fill them once here and drain them again. After
    // that the ring only reuses emptied blocks.
    void reserveForEngineProducer()
    {
        const T filler {};
        size_t queued = 0;
        while (queued < capacity && queue.enqueue(engineProducer, filler))
            ++queued;
        T sink {};
        moodycamel::ConsumerToken consumer(queue);
        while (queued > 0 && queue.try_dequeue(consumer, sink))
            --queued;
    }

    Queue queue;
    moodycamel::ProducerToken engineProducer;
    size_t capacity;
};

} // namespace Runtime
