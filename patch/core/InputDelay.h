#pragma once

#include "engine/PatcherInterface.h"

#include <cstdint>

namespace Runtime
{

// The input pair delayed by a whole number of samples: what both bypasses pass, so a
// bypassed track keeps the timing the host compensates for. Each channel is a ring whose
// size is a power of two above the largest delay it was prepared for.
// Threads: prepare while no block runs (it may allocate); process on the audio thread only.
class InputDelay
{
public:
    InputDelay() = default;
    ~InputDelay();
    InputDelay(const InputDelay&) = delete;
    InputDelay& operator=(const InputDelay&) = delete;

    // Room for delays up to maxDelay samples (grows, never shrinks) and silence in the rings.
    void prepare(int64_t maxDelay);
    void clear() noexcept;

    // out[i] = in[i - delay] on each channel, the delay held to the prepared room. An output may
    // be its own input; a null input reads silence.
    void process(const double* in1, const double* in2, double* out1, double* out2, Index n, int64_t delay) noexcept;

    // The largest delay process() honours (-1 before prepare).
    int64_t maxDelay() const noexcept { return static_cast<int64_t>(size) - 1; }

private:
    double* lines[2] = {};
    uint64_t size = 0;
    uint64_t writeIndex = 0;
};

} // namespace Runtime
