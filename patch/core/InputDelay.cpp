#include "patch/core/InputDelay.h"

#include "engine/Platform.h"
#include "patch/core/PatchRoutines.h"

namespace Runtime
{

InputDelay::~InputDelay()
{
    for (double*& line : lines)
    {
        platformInterface->freeMemory(line);
        line = nullptr;
    }
}

void InputDelay::prepare(int64_t maxDelay)
{
    uint64_t needed = 1;
    while (needed < static_cast<uint64_t>(maxDelay > 0 ? maxDelay : 0) + 1)
        needed <<= 1;
    if (needed > size)
    {
        for (double*& line : lines)
            line = resizeSignal(line, 0, needed);
        size = needed;
    }
    clear();
}

void InputDelay::clear() noexcept
{
    for (double* line : lines)
        for (uint64_t i = 0; i < size; ++i)
            line[i] = 0.0;
    writeIndex = 0;
}

void InputDelay::process(const double* in1, const double* in2, double* out1, double* out2, Index n,
                         int64_t delay) noexcept
{
    if (size == 0 || n <= 0)
        return;
    const uint64_t mask = size - 1;
    const uint64_t d = static_cast<uint64_t>(delay < 0 ? 0 : (delay > maxDelay() ? maxDelay() : delay));
    const double* inputs[2] = { in1, in2 };
    double* outputs[2] = { out1, out2 };
    for (int c = 0; c < 2; ++c)
    {
        double* line = lines[c];
        const double* in = inputs[c];
        double* out = outputs[c];
        uint64_t w = writeIndex;
        // Each sample is stored before the delayed one is read, so out may be in.
        for (Index i = 0; i < n; ++i)
        {
            line[w] = in != nullptr ? in[i] : 0.0;
            if (out != nullptr)
                out[i] = line[(w - d) & mask];
            w = (w + 1) & mask;
        }
    }
    writeIndex = (writeIndex + static_cast<uint64_t>(n)) & mask;
}

} // namespace Runtime
