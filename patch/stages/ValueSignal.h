#pragma once

#include "engine/Platform.h"

#include <cstdint>

namespace Runtime
{

// A control value turned into a sample-accurate signal: a change that arrives
// with a sample offset inside the coming block keeps the old value up to that
// sample. The event array is sized by prepare, so setting and rendering never
// allocate. Audio thread only.
class ValueSignal
{
public:
    ValueSignal() = default;
    ValueSignal(const ValueSignal&) = delete;
    ValueSignal& operator=(const ValueSignal&) = delete;
    ~ValueSignal() { platformInterface->freeMemory(events); }

    // Grows the event array to hold one block; never shrinks it.
    void prepare(int64_t maxBlockSize)
    {
        if (maxBlockSize <= capacity)
            return;
        auto* grown = static_cast<double*>(
            platformInterface->reallocateMemory(events, static_cast<size_t>(maxBlockSize) * sizeof(double)));
        if (grown == nullptr)
            return;
        for (int64_t i = capacity; i < maxBlockSize; ++i)
            grown[i] = 0.0;
        events = grown;
        capacity = maxBlockSize;
    }

    // The old value holds up to sampleOffset; from there on the new one.
    void set(double newValue, int64_t sampleOffset) noexcept
    {
        const int64_t until = sampleOffset < capacity ? sampleOffset : capacity;
        while (renderPosition < until)
            events[renderPosition++] = value;
        value = newValue;
    }

    // Sets the value for the whole coming block, dropping pending changes.
    void reset(double newValue) noexcept
    {
        value = newValue;
        renderPosition = 0;
    }

    void rewind() noexcept { renderPosition = 0; }

    void render(double* output, int64_t n) noexcept
    {
        const int64_t held = renderPosition < n ? renderPosition : n;
        for (int64_t i = 0; i < held; ++i)
            output[i] = events[i];
        for (int64_t i = held; i < n; ++i)
            output[i] = value;
        renderPosition = 0;
    }

    // True when the coming block holds one value throughout.
    bool isSteady() const noexcept { return renderPosition == 0; }
    double getValue() const noexcept { return value; }

private:
    double value = 0.0;
    double* events = nullptr;
    int64_t capacity = 0;
    int64_t renderPosition = 0;
};

} // namespace Runtime
