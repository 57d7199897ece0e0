#include "patch/core/InputDelay.h"

#include "engine/Platform.h"
#include "patch/core/PatchRoutines.h"

#include <algorithm>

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
    // A piece written whole before it is read must not reach the slots its own reads still need:
    // at most size - d samples (at least 1: the ring is longer than any delay).
    const auto longestPiece = static_cast<Index>(size - d);
    const double* inputs[2] = { in1, in2 };
    double* outputs[2] = { out1, out2 };
    for (int c = 0; c < 2; ++c)
    {
        double* line = lines[c];
        uint64_t w = writeIndex;
        for (Index done = 0; done < n;)
        {
            const Index piece = n - done < longestPiece ? n - done : longestPiece;
            // The piece goes into the ring, then comes out d samples later: the values a sample by
            // sample store and read give, and an output may be its own input.
            const uint64_t firstPart = std::min<uint64_t>(static_cast<uint64_t>(piece), size - w);
            if (inputs[c] != nullptr)
            {
                std::copy_n(inputs[c] + done, firstPart, line + w);
                std::copy_n(inputs[c] + done + firstPart, piece - static_cast<Index>(firstPart), line);
            }
            else
            {
                std::fill_n(line + w, firstPart, 0.0);
                std::fill_n(line, piece - static_cast<Index>(firstPart), 0.0);
            }
            if (outputs[c] != nullptr)
            {
                const uint64_t r = (w - d) & mask;
                const uint64_t readFirst = std::min<uint64_t>(static_cast<uint64_t>(piece), size - r);
                std::copy_n(line + r, readFirst, outputs[c] + done);
                std::copy_n(line, piece - static_cast<Index>(readFirst), outputs[c] + done + readFirst);
            }
            w = (w + static_cast<uint64_t>(piece)) & mask;
            done += piece;
        }
    }
    writeIndex = (writeIndex + static_cast<uint64_t>(n)) & mask;
}

} // namespace Runtime
