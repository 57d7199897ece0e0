#pragma once

#include <cstdint>

namespace Runtime
{

// A line generator: a queue of linear segments [target, increment, end sample]
// rendered as a signal. A new target cuts the running segment where it stands
// and ramps from there over rampTime ms. The queue has a fixed size so a list
// never allocates. Audio thread only.
class LinearRamp
{
public:
    static constexpr int maxSegments = 16;

    explicit LinearRamp(double initialValue = 0.0) noexcept : value(initialValue) {}

    // [target, time ms, target, time ms, ...]; a target without a time uses
    // rampTime. now is the absolute sample at which the list takes effect.
    void setFromList(const double* items, int64_t count, double now, double sampleRate) noexcept;

    // One block starting at the absolute sample blockStart.
    void render(double* output, int64_t n, double blockStart) noexcept;

    bool isIdle() const noexcept { return segmentCount == 0; }

    // The first absolute sample at which the ramp holds its last target, as
    // render() lands it (the end of the last segment rounded up); -1 when idle.
    double getLandingSample() const noexcept;
    double getValue() const noexcept { return value; }
    double getRampTime() const noexcept { return rampTime; }

    // Duration for a target that comes without its own time.
    void setRampTime(double milliseconds) noexcept { rampTime = milliseconds; }

private:
    struct Segment
    {
        double target;
        double increment;
        double end;
    };

    void cutAt(double now) noexcept;
    void append(double target, double increment, double end) noexcept;

    Segment segments[maxSegments] {};
    int segmentCount = 0;
    double value = 0.0;
    double rampTime = 10.0;
    double keepRampTime = 1.0;
};

} // namespace Runtime
