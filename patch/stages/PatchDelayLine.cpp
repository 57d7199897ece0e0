#include "patch/stages/PatchDelayLine.h"

#include "patch/core/PatchRoutines.h"

namespace Runtime
{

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

void PatchDelayLine::initialize(const char* bufferName, Index index, DelaySizing newSizing, double crossfadeMs)
{
    initDataRef(dataRef, bufferName);
    dataRef.setIndex(index);
    localIndex = index;
    sizing = newSizing;
    crossfadeTimeMs = crossfadeMs;
    view = new Float64Buffer(dataRef);

    maxDelay = 0;
    wrapMask = 0;
    writeIndex = 0;
    lastWriteIndex = 0;
    currentDelay = -1.0;
    previousDelay = 0.0;
    rampRemaining = 0.0;
    rampLength = 0;
    refreshCache();
}

void PatchDelayLine::refreshCache() noexcept
{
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

void PatchDelayLine::initializeObjects(double sampleRate)
{
    const SizeArray request = requestSize(sampleRate);
    maxDelay = request.values[0];
    if (view)
        view->requestSizeAndChannels(request.values[1], 1);
    wrapMask = static_cast<int32_t>(request.values[1] - 1);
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

void PatchDelayLine::prepare(double sampleRate, EngineInterface* engine)
{
    currentDelay = -1.0;
    // A prepare clears the line, so a running fade has nothing left to fade from.
    rampRemaining = 0.0;
    const double rampSamples = std::trunc(sampleRate * crossfadeTimeMs * 0.001);
    rampLength = (rampSamples > 0.0 && rampSamples < 2147483647.0) ? static_cast<int32_t>(rampSamples) : 0;

    const SizeArray request = requestSize(sampleRate);
    maxDelay = request.values[0];
    if (view)
    {
        if (view->getChannels() == 0)
        {
            // Prepared before its memory was set up: set it up now, one channel.
            view->requestSizeAndChannels(request.values[1], 1);
            view = view->allocateIfNeeded();
        }
        else
        {
            view->requestSize(request.values[1]);
        }
    }
    if (engine != nullptr)
        engine->sendDataRefUpdated(localIndex);

    refreshCache();
    // After a rate drop the block keeps its old memory but reports the smaller
    // size, so the mask follows the size in force, not the memory behind it.
    wrapMask = frameCount > 0 ? static_cast<int32_t>(frameCount - 1) : 0;
    dataRef.clearBlock();

    if (writeIndex >= static_cast<int64_t>(maxDelay) || lastWriteIndex >= static_cast<int64_t>(maxDelay))
    {
        writeIndex = 0;
        lastWriteIndex = 0;
    }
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
        wrapMask = static_cast<int32_t>(frameCount - 1);
    return true;
}

} // namespace Runtime
