#pragma once

#include "engine/DataRef.h"
#include "engine/EngineInterface.h"
#include "patch/core/PatchArray.h"
#include "patch/core/VectorKernels.h"

#include <cmath>
#include <cstdint>
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace Runtime
{

// How a line's size follows the sample rate: floor(rate x factor) for the banks
// and feedback delays, floor(rate / divisor) for the limiter (the nominal size).
// An owner whose settings never ask for as much also names the longest delay they
// can ask for, margin included: its ring then holds only that and the room a block
// needs, and reads clamp there. The read position is still formed from the nominal
// capacity, so every read within that reach returns what a ring of the nominal size
// would, to the last bit.
struct DelaySizing
{
    enum class Rule
    {
        Multiply,
        Divide
    };

    Rule rule = Rule::Multiply;
    double amount = 0.5;
    double longestDelayMs = 0.0; // 0: the ring holds the nominal size

    static DelaySizing times(double factor) noexcept { return { Rule::Multiply, factor }; }
    static DelaySizing dividedBy(double divisor) noexcept { return { Rule::Divide, divisor }; }

    DelaySizing reaching(double milliseconds) const noexcept
    {
        DelaySizing sizing = *this;
        sizing.longestDelayMs = milliseconds;
        return sizing;
    }
};

// Smallest power of two at or above size (size itself when it is one).
uint64_t nextPowerOfTwo(uint64_t size) noexcept;

// Nominal {size, capacity} for a rate: size at least 2, capacity the power of two above it.
SizeArray requestDelayBufferSize(double sampleRate, DelaySizing sizing) noexcept;

// What a line holds at a rate: the longest delay a read may return and the ring that holds it
// (the nominal capacity, or for a line that names its reach that reach and the room of a block of
// `blockRoom` samples, when that is less).
struct DelayRing
{
    uint64_t maxDelay = 0;
    uint64_t frames = 0;
};
DelayRing delayRingFor(double sampleRate, DelaySizing sizing, int64_t blockRoom = 0) noexcept;

// One delay line on a data reference: a ring of doubles, a write index that
// moves one sample per sample, linear-interpolated reads and an optional
// crossfade between the old and the new tap when the delay changes. The write
// index counts round the nominal capacity and reads form their position from it;
// the ring has a write slot of its own that moves with the write index, and a read
// finds the sample it wants by how far back from the write index it lies.
// Threads: set up on the thread that initialises the patch, then used only on
// the audio thread (reads, writes, prepare, view refresh). Not movable: the view
// points at the data reference inside.
class PatchDelayLine
{
public:
    PatchDelayLine() = default;
    PatchDelayLine(const PatchDelayLine&) = delete;
    PatchDelayLine& operator=(const PatchDelayLine&) = delete;

    // Owner initialize: names the buffer, sets its local index and builds the view.
    void initialize(const char* bufferName, Index localIndex, DelaySizing sizing, double crossfadeTimeMs);

    // Sizes the request for the rate (no memory yet).
    void initializeObjects(double sampleRate);

    // Makes the memory match the request; fresh memory is cleared and announced.
    void allocateDataRef(EngineInterface* engine);

    // Owner prepare (first call, changed rate or block size, or force): grows the
    // buffer when needed, clears it and cancels any running crossfade. A line that
    // names its reach also keeps room for a block of maxBlockSize samples.
    void prepare(double sampleRate, EngineInterface* engine, int64_t maxBlockSize = 0);

    // A data-view update for this line's index re-reads the view; true when it matched.
    bool handleDataViewUpdate(Index dataRefIndex);

    inline double readDelayLinear(double delay) const noexcept;
    inline void writeDelay(double x) noexcept;
    inline double readCrossfaded(double requestedDelay) noexcept;

    // n samples of a line read through its crossfade: for each sample out = gain x
    // readCrossfaded(delay), then writeDelay(in). While the line is settled on the delay (no fade
    // running, the request unchanged) and the delay plus the block fits the ring, the block is
    // written at once and read back at the fixed delay, with the values the per-sample steps
    // give. in and out must not overlap.
    inline void processBlock(const double* in, double* out, Index n, double delay, double gain = 1.0) noexcept;

    // n samples of plain reads: for each sample out = readDelayLinear(delay), then writeDelay(in),
    // with no crossfade. After the line's first write the block is written at once and read back
    // at the fixed delay (when the delay plus the block fits the ring), with the same values.
    // in and out must not overlap.
    void processBlockLinear(const double* in, double* out, Index n, double delay) noexcept;

    // Asks for the slots the next block of n samples at this delay reads and writes (its start),
    // so that a bank that asks for all its lines before running them finds them nearer.
    inline void prefetchBlock(double delay, Index n) const noexcept;

    // No fade running and the current delay is this request.
    bool isSettledOn(double delay) const noexcept { return !(rampRemaining > 0.0) && currentDelay == delay; }

    SizeArray requestSize(double sampleRate) const noexcept { return requestDelayBufferSize(sampleRate, sizing); }

    DataRef& getDataRef() noexcept { return dataRef; }
    Float64Buffer* getView() const noexcept { return view.get(); }
    Index getLocalIndex() const noexcept { return localIndex; }
    uint64_t getMaxDelay() const noexcept { return maxDelay; }
    // Frames of the ring (the memory held).
    uint64_t getFrameCount() const noexcept { return view ? view->getFrameCount() : 0; }
    // The nominal capacity the write index counts round and reads form their position from.
    uint64_t getPositionFrames() const noexcept { return positionFrames; }
    // The ring's last slot (frames - 1).
    int32_t getWrapMask() const noexcept { return wrapMask; }
    int64_t getWriteSlot() const noexcept { return writeSlot; }
    int64_t getWriteIndex() const noexcept { return writeIndex; }
    int64_t getLastWriteIndex() const noexcept { return lastWriteIndex; }
    double getCurrentDelay() const noexcept { return currentDelay; }
    double getPreviousDelay() const noexcept { return previousDelay; }
    double getRampRemaining() const noexcept { return rampRemaining; }
    int32_t getRampLength() const noexcept { return rampLength; }

private:
    // True when a block of n samples at this delay goes on with the line's run, its reads all older
    // than its writes.
    bool continuesRun(double delay, Index n) const noexcept
    {
        return run.writeIndex == writeIndex && run.delay == delay && n > 0 && n <= run.left && n < run.delayCeiling
               && n <= run.longestBlock;
    }
    // That block (continuesRun holds): one kernel call and the indices moved on.
    inline void continueRun(const double* in, double* out, Index n, double gain) noexcept;
    // Moves the write slot and indices on by a settled block of n samples.
    inline void advanceRun(Index n) noexcept;
    // processBlock for every other block.
    void processOtherBlock(const double* in, double* out, Index n, double delay, double gain) noexcept;
    // prefetchBlock where the line is not in a run for the delay.
    void prefetchOutsideRun(double delay, Index n) const noexcept;
    void prefetchSlots(int64_t readSlot, Index n) const noexcept
    {
        // Eight doubles to a cache line: the lines of the block's first 64 samples (as far as the
        // ring goes before it wraps; the processor's own prefetching follows a run from there).
        const int64_t ring = static_cast<int64_t>(frameCount);
        int64_t ahead = n < 64 ? n : 64;
        ahead = ahead < ring - 1 - readSlot ? ahead : ring - 1 - readSlot;
        ahead = ahead < ring - 1 - writeSlot ? ahead : ring - 1 - writeSlot;
        for (int64_t step = 0; step <= ahead; step += 8)
        {
            prefetchLine(samples + readSlot + step);
            prefetchLine(samples + writeSlot + step);
        }
    }
    // As an instruction the compiler keeps: a function of nothing but __builtin_prefetch counts
    // as one without effect, and its inlined calls are dropped.
    static void prefetchLine(const double* address) noexcept
    {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        asm volatile("prefetcht0 %0" : : "m"(*address));
#elif defined(__GNUC__) && defined(__aarch64__)
        asm volatile("prfm pldl1keep, %0" : : "Q"(*address));
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
        _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T0);
#else
        (void) address;
#endif
    }

    void refreshCache() noexcept;
    // Nominal size and capacity, the longest delay and the ring for a rate.
    void sizeFor(double sampleRate) noexcept;
    // The slot of the sample `back` samples before the next write (back <= frames).
    int64_t slotBack(int64_t back) const noexcept
    {
        const int64_t slot = writeSlot - back;
        return slot >= 0 ? slot : slot + static_cast<int64_t>(frameCount);
    }
    // The settled read and write of a block that is one run of processSettledPiece; false when the
    // block is not (a wrap, a new fraction, a ring too short for the delay and the block). The
    // caller has checked that the line is settled on the delay.
    bool runSettledBlock(const double* in, double* out, Index n, double delay, double gain) noexcept;
    // Forms `run` for the line as it stands and this delay; false where there is no run to form.
    bool startRun(double delay) noexcept;
    // The settled read and write of `count` samples as runs of writes and reads; false when the
    // ring cannot hold the delay.
    bool processSettledBlock(const double* in, double* out, Index count, double delay, double gain) noexcept;
    // One piece of it, whose delay plus length fits the ring.
    void processSettledPiece(const double* in, double* out, Index count, double d, int64_t delayCeiling,
                             double gain) noexcept;

    DataRef dataRef;
    DataViewRef view;
    Index localIndex = 0;
    DelaySizing sizing;
    double crossfadeTimeMs = 0.0;

    // How the sizes relate: nominalSize (floor(rate x factor), at least 2) is the sizing rule's
    // size, which a prepare's index reset compares with; positionFrames, the power of two at or
    // above it, is what the write index counts round and read positions are formed from;
    // ringFrames (positionFrames itself unless the owner names a shorter reach, then that reach
    // and a block's room) is the ring the sizing asks for; frameCount, the frames behind
    // `samples`, is ringFrames once the memory is set up (0 before), and wrapMask is
    // frameCount - 1; maxDelay < ringFrames (nominalSize on a nominal ring, the reach on a
    // smaller one), so a read never reaches back past what the ring holds. writeSlot, the slot the
    // next write goes to, is writeIndex modulo the ring after every reset and moves with it.
    uint64_t maxDelay = 0;
    uint64_t nominalSize = 0;
    uint64_t positionFrames = 0;
    uint64_t ringFrames = 0;
    int64_t blockRoom = 0;
    int32_t wrapMask = 0;
    int64_t writeIndex = 0;
    int64_t lastWriteIndex = 0;
    int64_t writeSlot = 0;

    double currentDelay = -1.0;
    double previousDelay = 0.0;
    double rampRemaining = 0.0;
    int32_t rampLength = 0;

    // Read from the view on every refresh, so the per-sample code touches no pointers chains.
    double* samples = nullptr;
    uint64_t frameCount = 0;

    // The run of settled blocks the line is in, formed once and carried on from block to block:
    // where the next block's reads start, their fraction and how many samples the run has left
    // (to the next wrap or new fraction). Everything in it follows from the write index and the
    // delay (the write slot moves with the write index), so it holds while both are those it was
    // formed for; a refresh or a new sizing drops it.
    struct SettledRun
    {
        int64_t writeIndex = -1; // -1: no run
        double delay = 0.0;
        int64_t readSlot = 0;
        double fraction = 0.0;
        int64_t left = 0;
        // The longest block the ring holds beside the delay, and the delay rounded up: a block no
        // longer than it reads some of its own writes, so they go first.
        int64_t longestBlock = 0;
        int64_t delayCeiling = 0;
    };
    SettledRun run;
};

void PatchDelayLine::advanceRun(Index n) noexcept
{
    const auto ring = static_cast<int64_t>(frameCount);
    const auto positions = static_cast<int64_t>(positionFrames);
    run.readSlot += n;
    run.left -= n;
    writeSlot = writeSlot + n == ring ? 0 : writeSlot + n;
    const int64_t w = writeIndex + n == positions ? 0 : writeIndex + n;
    lastWriteIndex = w == 0 ? positions - 1 : w - 1;
    writeIndex = w;
    run.writeIndex = w;
}

void PatchDelayLine::continueRun(const double* in, double* out, Index n, double gain) noexcept
{
    vectorkernels::kernels().readDelayRunWriting(samples + run.readSlot, out, in, samples + writeSlot, n, run.fraction,
                                                 gain);
    advanceRun(n);
    // A long block asks for the next one's slots itself (see processSettledPiece).
    if (n >= 128)
        prefetchSlots(run.readSlot, n < 256 ? n : 256);
}

void PatchDelayLine::processBlock(const double* in, double* out, Index n, double delay, double gain) noexcept
{
    if (isSettledOn(delay) && continuesRun(delay, n))
        continueRun(in, out, n, gain);
    else
        processOtherBlock(in, out, n, delay, gain);
}

void PatchDelayLine::prefetchBlock(double delay, Index n) const noexcept
{
    if (run.writeIndex == writeIndex && run.delay == delay)
        prefetchSlots(run.readSlot, n);
    else
        prefetchOutsideRun(delay, n);
}

// A bank's block: runLine(k) runs line k, each line's slots asked for two lines before it runs.
// They arrive while those lines run (the rest of the patch, the binaural stage above all, has pushed
// them out of the near caches since the last block). Asked for all at once, the requests outnumber
// what the processor can have on the way, and the first line waits for them.
template <typename RunLine>
inline void runLinesPrefetched(PatchDelayLine* lines, const double* delays, int count, Index n,
                               RunLine&& runLine) noexcept
{
    constexpr int ahead = 2;
    for (int k = 0; k < ahead && k < count; ++k)
        lines[k].prefetchBlock(delays[k], n);
    for (int k = 0; k < count; ++k)
    {
        if (k + ahead < count)
            lines[k + ahead].prefetchBlock(delays[k + ahead], n);
        runLine(k);
    }
}

double PatchDelayLine::readDelayLinear(double delay) const noexcept
{
    // Until memory exists the line reads silence.
    if (samples == nullptr || frameCount == 0)
        return 0.0;

    const double limit = static_cast<double>(maxDelay);
    const double minimum = writeIndex != lastWriteIndex ? 1.0 : 0.0;
    double d;
    if (delay > limit)
        d = limit;
    else
        d = delay >= minimum ? delay : minimum; // also takes a delay that is not a number to the minimum

    const double end = static_cast<double>(positionFrames) + static_cast<double>(writeIndex);
    const double position = end - d;
    // floor without a library call: truncate, then step down where that rounded a negative value up.
    int32_t i = static_cast<int32_t>(position);
    if (static_cast<double>(i) > position)
        --i;
    const double fraction = position - static_cast<double>(i);
    const int64_t before = slotBack(static_cast<int64_t>(end) - i);
    const int64_t after = before + 1 < static_cast<int64_t>(frameCount) ? before + 1 : 0;
    const double b = samples[before];
    const double a = samples[after];
    return b + (a - b) * fraction;
}

void PatchDelayLine::writeDelay(double x) noexcept
{
    if (samples == nullptr || frameCount == 0)
        return;
    lastWriteIndex = writeIndex;
    samples[writeSlot] = x;
    if (++writeSlot == static_cast<int64_t>(frameCount))
        writeSlot = 0;
    ++writeIndex;
    if (static_cast<int32_t>(writeIndex) == static_cast<int32_t>(positionFrames))
        writeIndex = 0;
}

double PatchDelayLine::readCrossfaded(double requested) noexcept
{
    if (!std::isfinite(requested))
    {
        // A request that is not a finite number is ignored: the line stays where it is.
        if (currentDelay == -1.0)
            return readDelayLinear(0.0);
        requested = currentDelay;
    }

    if (currentDelay == -1.0)
        currentDelay = requested;

    if (rampRemaining > 0.0)
    {
        const double f = rampRemaining / static_cast<double>(rampLength);
        const double output = readDelayLinear(currentDelay) * (1.0 - f) + readDelayLinear(previousDelay) * f;
        rampRemaining -= 1.0;
        return output;
    }

    if (requested != currentDelay)
    {
        previousDelay = currentDelay;
        currentDelay = requested;
        rampRemaining = static_cast<double>(rampLength) - 1.0;
        return readDelayLinear(previousDelay);
    }

    return readDelayLinear(requested);
}

} // namespace Runtime
