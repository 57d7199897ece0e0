#include "patch/stages/PatchDelayLine.h"

#include "patch/core/PatchRoutines.h"
#include "patch/core/VectorKernels.h"

#include <algorithm>
#include <cstring>

namespace Runtime
{

namespace
{
// Below this many samples the block path's set-up costs more than reading sample by sample.
constexpr Index shortestBlockRun = 6;

// Samples until a position that grows by one per sample reaches the next power of two (position
// finite and >= 0): up to there its rounding, and so its fraction, stays the same. Bit arithmetic
// in place of frexp and ldexp, which cost more than a short block's reads.
inline int64_t samplesLeftInBinade(double position) noexcept
{
    uint64_t bits = 0;
    std::memcpy(&bits, &position, sizeof bits);
    const uint64_t upperBits = (bits & 0x7ff0000000000000ull) + 0x0010000000000000ull;
    double upper = 0.0;
    std::memcpy(&upper, &upperBits, sizeof upper);
    const double left = upper - position; // exact: position lies in [upper / 2, upper)
    const auto whole = static_cast<int64_t>(left);
    return static_cast<double>(whole) < left ? whole + 1 : whole;
}
} // namespace

uint64_t nextPowerOfTwo(uint64_t size) noexcept
{
    uint64_t n = size - 1;
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    n |= n >> 32;
    return n + 1;
}

SizeArray requestDelayBufferSize(double sampleRate, DelaySizing sizing) noexcept
{
    const double raw = sizing.rule == DelaySizing::Rule::Multiply ? std::floor(sampleRate * sizing.amount)
                                                                  : std::floor(divideOrZero(sampleRate, sizing.amount));
    // A rate that is not a usable number gives the smallest line rather than reaching a cast.
    const double size = (raw >= 2.0 && raw < 1.0e12) ? raw : 2.0;
    const uint64_t whole = static_cast<uint64_t>(size);
    return makeSizeArray(size, nextPowerOfTwo(whole));
}

DelayRing delayRingFor(double sampleRate, DelaySizing sizing, int64_t blockRoom) noexcept
{
    // Below this a block's room costs less than the pieces a tight ring cuts blocks into.
    constexpr int64_t leastRoom = 64;
    const SizeArray nominal = requestDelayBufferSize(sampleRate, sizing);
    const double reach = std::ceil(sampleRate * sizing.longestDelayMs * 0.001);
    const double room = static_cast<double>(blockRoom > leastRoom ? blockRoom : leastRoom);
    // The reach, the slot being written and a block written ahead of its reads (see
    // processSettledBlock); never more than the nominal ring.
    if (!(reach >= 1.0) || reach + room + 1.0 >= static_cast<double>(nominal.values[1]))
        return { nominal.values[0], nominal.values[1] };
    return { static_cast<uint64_t>(reach), static_cast<uint64_t>(reach + room) + 1 };
}

void PatchDelayLine::initialize(const char* bufferName, Index index, DelaySizing newSizing, double crossfadeMs)
{
    initDataRef(dataRef, bufferName);
    dataRef.setIndex(index);
    localIndex = index;
    sizing = newSizing;
    crossfadeTimeMs = crossfadeMs;
    view = new Float64Buffer(dataRef);

    maxDelay = 0;
    nominalSize = 0;
    positionFrames = 0;
    ringFrames = 0;
    blockRoom = 0;
    wrapMask = 0;
    writeIndex = 0;
    lastWriteIndex = 0;
    writeSlot = 0;
    currentDelay = -1.0;
    previousDelay = 0.0;
    rampRemaining = 0.0;
    rampLength = 0;
    refreshCache();
}

void PatchDelayLine::refreshCache() noexcept
{
    run.writeIndex = -1;
    if (view)
    {
        samples = view->getSamples();
        frameCount = view->getFrameCount();
    }
    else
    {
        samples = nullptr;
        frameCount = 0;
    }
}

void PatchDelayLine::sizeFor(double sampleRate) noexcept
{
    run.writeIndex = -1;
    const SizeArray nominal = requestSize(sampleRate);
    const DelayRing ring = delayRingFor(sampleRate, sizing, blockRoom);
    nominalSize = nominal.values[0];
    positionFrames = nominal.values[1];
    maxDelay = ring.maxDelay;
    ringFrames = ring.frames;
}

void PatchDelayLine::initializeObjects(double sampleRate)
{
    sizeFor(sampleRate);
    if (view)
        view->requestSizeAndChannels(ringFrames, 1);
    wrapMask = static_cast<int32_t>(ringFrames - 1);
}

void PatchDelayLine::allocateDataRef(EngineInterface* engine)
{
    if (!view)
        return;
    view = view->allocateIfNeeded();
    if (dataRef.getRequestedSizeInBytes() > 0)
    {
        if (dataRef.isFresh())
            dataRef.clearBlock();
        refreshCache();
        if (engine != nullptr)
            engine->sendDataRefUpdated(localIndex);
    }
    refreshCache();
}

void PatchDelayLine::prepare(double sampleRate, EngineInterface* engine, int64_t maxBlockSize)
{
    blockRoom = maxBlockSize > 0 ? maxBlockSize : 0;
    currentDelay = -1.0;
    // A prepare clears the line, so a running fade has nothing left to fade from.
    rampRemaining = 0.0;
    const double rampSamples = std::trunc(sampleRate * crossfadeTimeMs * 0.001);
    rampLength = (rampSamples > 0.0 && rampSamples < 2147483647.0) ? static_cast<int32_t>(rampSamples) : 0;

    sizeFor(sampleRate);
    if (view)
    {
        if (view->getChannels() == 0)
        {
            // Prepared before its memory was set up: set it up now, one channel.
            view->requestSizeAndChannels(ringFrames, 1);
            view = view->allocateIfNeeded();
        }
        else
        {
            view->requestSize(ringFrames);
        }
    }
    if (engine != nullptr)
        engine->sendDataRefUpdated(localIndex);

    refreshCache();
    // After a rate drop the block keeps its old memory but reports the smaller
    // size, so the mask follows the size in force, not the memory behind it.
    wrapMask = frameCount > 0 ? static_cast<int32_t>(frameCount - 1) : 0;
    dataRef.clearBlock();

    // Checked against the nominal size, so the indices, and with them every read position, are
    // those a ring of the nominal size would have.
    if (writeIndex >= static_cast<int64_t>(nominalSize) || lastWriteIndex >= static_cast<int64_t>(nominalSize))
    {
        writeIndex = 0;
        lastWriteIndex = 0;
    }
    writeSlot = frameCount > 0 ? writeIndex % static_cast<int64_t>(frameCount) : 0;
}

void PatchDelayLine::processOtherBlock(const double* in, double* out, Index n, double delay, double gain) noexcept
{
    if (isSettledOn(delay) && runSettledBlock(in, out, n, delay, gain))
        return;
    Index i = 0;
    // Moving delays, and the first read of a fresh line (which may still reach the slot about to
    // be written), go sample by sample; a fade that ends inside the block hands over to the block.
    while (i < n && (!isSettledOn(delay) || writeIndex == lastWriteIndex))
    {
        out[i] = gain * readCrossfaded(delay);
        writeDelay(in[i]);
        ++i;
    }
    if (i == n || (n - i >= shortestBlockRun && processSettledBlock(in + i, out + i, n - i, delay, gain)))
        return;
    for (; i < n; ++i)
    {
        out[i] = gain * readDelayLinear(delay);
        writeDelay(in[i]);
    }
}

void PatchDelayLine::processBlockLinear(const double* in, double* out, Index n, double delay) noexcept
{
    if (runSettledBlock(in, out, n, delay, 1.0))
        return;
    Index i = 0;
    // The first read of a fresh line may still reach the slot about to be written.
    for (; i < n && writeIndex == lastWriteIndex; ++i)
    {
        out[i] = readDelayLinear(delay);
        writeDelay(in[i]);
    }
    if (i == n || (n - i >= shortestBlockRun && processSettledBlock(in + i, out + i, n - i, delay, 1.0)))
        return;
    for (; i < n; ++i)
    {
        out[i] = readDelayLinear(delay);
        writeDelay(in[i]);
    }
}

bool PatchDelayLine::startRun(double delay) noexcept
{
    run.writeIndex = -1;
    const auto ring = static_cast<int64_t>(frameCount);
    if (samples == nullptr || ring < 2 || writeIndex == lastWriteIndex)
        return false;
    // The read clamps as readDelayLinear does after the first write (see processSettledBlock).
    const double limit = static_cast<double>(maxDelay);
    const double d = delay > limit ? limit : (delay >= 1.0 ? delay : 1.0);
    const auto wholeDelay = static_cast<int64_t>(d);
    const int64_t delayCeiling = static_cast<double>(wholeDelay) < d ? wholeDelay + 1 : wholeDelay;
    const double end = static_cast<double>(positionFrames) + static_cast<double>(writeIndex);
    const double position = end - d;
    const auto k = static_cast<int32_t>(position);
    const int64_t base = slotBack(static_cast<int64_t>(end) - k);
    run.delay = delay;
    run.readSlot = base;
    run.fraction = position - static_cast<double>(k);
    run.left = std::min({ ring - writeSlot, static_cast<int64_t>(positionFrames) - writeIndex, ring - 1 - base,
                          samplesLeftInBinade(position) });
    run.longestBlock = ring - delayCeiling;
    run.delayCeiling = delayCeiling;
    run.writeIndex = writeIndex;
    return true;
}

bool PatchDelayLine::runSettledBlock(const double* in, double* out, Index n, double delay, double gain) noexcept
{
    // processSettledPiece's block when it is one run: the usual block of a settled line.
    if (!(run.writeIndex == writeIndex && run.delay == delay) && !(n >= shortestBlockRun && startRun(delay)))
        return false;
    if (n < 1 || n > run.left || n > run.longestBlock)
        return false;
    const auto& kernels = vectorkernels::kernels();
    if (run.delayCeiling > n)
    {
        kernels.readDelayRunWriting(samples + run.readSlot, out, in, samples + writeSlot, n, run.fraction, gain);
    }
    else
    {
        std::copy_n(in, n, samples + writeSlot);
        kernels.readDelayRun(samples + run.readSlot, out, n, run.fraction, gain);
    }
    advanceRun(n);
    if (n >= 128)
        prefetchSlots(run.readSlot, n < 256 ? n : 256);
    return true;
}

bool PatchDelayLine::processSettledBlock(const double* in, double* out, Index count, double delay, double gain) noexcept
{
    const auto ring = static_cast<int64_t>(frameCount);
    if (samples == nullptr || ring < 2)
        return false;
    // The read clamps as readDelayLinear does; after the first write the minimum is one sample.
    const double limit = static_cast<double>(maxDelay);
    const double d = delay > limit ? limit : (delay >= 1.0 ? delay : 1.0);
    // Writing a piece first must not overwrite the oldest sample its reads still need: a block
    // longer than the ring leaves for the delay goes in pieces that fit.
    const auto wholeDelay = static_cast<int64_t>(d);
    const int64_t delayCeiling = static_cast<double>(wholeDelay) < d ? wholeDelay + 1 : wholeDelay;
    const int64_t piece = ring - delayCeiling;
    if (piece < 1)
        return false;
    for (Index done = 0; done < count;)
    {
        const Index length = std::min<Index>(count - done, piece);
        processSettledPiece(in + done, out + done, length, d, delayCeiling, gain);
        done += length;
    }
    return true;
}

void PatchDelayLine::processSettledPiece(const double* in, double* out, Index count, double d, int64_t delayCeiling,
                                         double gain) noexcept
{
    const auto ring = static_cast<int64_t>(frameCount);
    const auto positions = static_cast<int64_t>(positionFrames);

    // A delay longer than the piece reads only slots written before it: the writes then go along
    // with the reads. A shorter one reads some of its own writes, so they go first.
    const bool readsBeforeBlock = delayCeiling > count;
    if (!readsBeforeBlock)
    {
        const int64_t firstPart = std::min<int64_t>(count, ring - writeSlot);
        std::copy_n(in, firstPart, samples + writeSlot);
        std::copy_n(in + firstPart, count - firstPart, samples);
    }

    // The reads at the positions readDelayLinear forms, (nominal frames + write index) - d, in runs
    // over consecutive slots: within one binade of the position its rounding, and so the fraction,
    // stays the same while the slot moves by one per sample. A run ends where the write slot or the
    // write index wraps, the slot after the read would wrap, or the position leaves its binade.
    double* const ringSamples = samples;
    const double frames = static_cast<double>(positionFrames);
    const auto& kernels = vectorkernels::kernels();
    int64_t w = writeIndex;
    int64_t slot = writeSlot;
    for (Index j = 0; j < count;)
    {
        const double end = frames + static_cast<double>(w);
        const double position = end - d;
        const auto k = static_cast<int32_t>(position); // position > 0: truncation is floor
        const double fraction = position - static_cast<double>(k);
        int64_t base = slot - (static_cast<int64_t>(end) - k);
        base = base >= 0 ? base : base + ring;
        const int64_t run =
            std::min({ count - j, ring - slot, positions - w, ring - 1 - base, samplesLeftInBinade(position) });
        if (run < 1)
        {
            const double before = ringSamples[base];
            const double after = ringSamples[base + 1 < ring ? base + 1 : 0];
            out[j] = gain * (before + (after - before) * fraction);
            if (readsBeforeBlock)
                ringSamples[slot] = in[j];
            ++j;
            if (++slot == ring)
                slot = 0;
            if (++w == positions)
                w = 0;
            continue;
        }
        if (readsBeforeBlock)
            kernels.readDelayRunWriting(ringSamples + base, out + j, in + j, ringSamples + slot, run, fraction, gain);
        else
            kernels.readDelayRun(ringSamples + base, out + j, run, fraction, gain);
        j += run;
        slot += run;
        if (slot == ring)
            slot = 0;
        w += run;
        if (w == positions)
            w = 0;
    }
    lastWriteIndex = w == 0 ? positions - 1 : w - 1;
    writeIndex = w;
    writeSlot = slot;

    // The next block (of this length, or the first few hundred samples of it) writes after this
    // one and reads after this block's reads. The lines are long and many, so those slots are
    // rarely still in a near cache: asked for now, they arrive while the rest of the patch runs.
    // A short block's owner asks for them itself at the next block's start (prefetchBlock).
    if (count < 128)
        return;
    prefetchBlock(d, count < 256 ? count : 256);
}

void PatchDelayLine::prefetchOutsideRun(double delay, Index n) const noexcept
{
    if (samples == nullptr || frameCount == 0 || !(delay >= 0.0))
        return;
    const double limit = static_cast<double>(maxDelay);
    const double d = delay > limit ? limit : delay;
    const double end = static_cast<double>(positionFrames) + static_cast<double>(writeIndex);
    prefetchSlots(slotBack(static_cast<int64_t>(end) - static_cast<int64_t>(end - d)), n);
}

bool PatchDelayLine::handleDataViewUpdate(Index dataRefIndex)
{
    if (dataRefIndex != localIndex || !view)
        return false;
    // Re-reading the view in place is what a rebuilt view would see, without
    // allocating on the audio thread.
    view->updateFromDataRef();
    refreshCache();
    if (frameCount > 0)
    {
        wrapMask = static_cast<int32_t>(frameCount - 1);
        writeSlot %= static_cast<int64_t>(frameCount);
    }
    return true;
}

} // namespace Runtime
