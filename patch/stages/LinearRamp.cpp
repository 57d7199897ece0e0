/*
 * Renders a line signal from a queue of segments whose ends are absolute sample positions. A new
 * list cuts the queue where it takes effect and appends its targets from the value reached there.
 * Rendering consumes the queue from the front and carries the current value into the next block,
 * so blocks must follow each other without gaps.
 */
#include "patch/stages/LinearRamp.h"

#include <cmath>

namespace Runtime
{

void LinearRamp::append(double target, double increment, double end) noexcept
{
    // A full queue ignores further segments, so a long list loses its tail.
    if (segmentCount < maxSegments)
        segments[segmentCount++] = { target, increment, end };
}

void LinearRamp::cutAt(double now) noexcept
{
    // Segments follow each other: the first one still running at now is cut
    // there at the value it has reached, everything behind it goes.
    for (int k = 0; k < segmentCount; ++k)
    {
        Segment& running = segments[k];
        if (running.end > now)
        {
            // Steps back from the target: target 10, increment 0.5 and end 100 cut at 90 give 10 -
            // 0.5 x 10 = 5.
            running.target = running.target - running.increment * (running.end - now);
            running.end = now;
            segmentCount = k + 1;
            return;
        }
    }

    const double lastValue = segmentCount > 0 ? segments[segmentCount - 1].target : value;
    append(lastValue, 0.0, now);
}

void LinearRamp::setFromList(const double* items, int64_t count, double now, double sampleRate) noexcept
{
    if (count <= 0)
        return;

    if (count == 1 && rampTime == 0.0)
    {
        segmentCount = 0;
        value = items[0];
        return;
    }

    cutAt(now);

    // cutAt leaves at least one segment, so this index is valid.
    double start = segments[segmentCount - 1].target;
    double end = now;
    for (int64_t k = 0; k < count; k += 2)
    {
        const double target = items[k];
        double time = rampTime;
        if (k + 1 < count)
        {
            time = items[k + 1];
            if (keepRampTime != 0.0)
                rampTime = time;
        }

        double length = time * sampleRate * 0.001;
        // Zero, negative and NaN lengths become one sample, which keeps the division below
        // defined.
        if (!(length > 0.0))
            length = 1.0;

        append(target, (target - start) / length, end + length);
        start = target;
        end += length;
    }
}

double LinearRamp::getLandingSample() const noexcept
{
    return segmentCount > 0 ? std::ceil(segments[segmentCount - 1].end) : -1.0;
}

void LinearRamp::render(double* output, int64_t n, double blockStart) noexcept
{
    double v = value;
    int64_t i = 0;
    int consumed = 0;
    while (consumed < segmentCount)
    {
        const Segment& segment = segments[consumed];
        // With end 10.5 and block start 0, samples 0 to 10 are ramped and the target lands on 11.
        double remaining = segment.end - blockStart - static_cast<double>(i);
        while (remaining > 0.0 && i < n)
        {
            output[i++] = v;
            v += segment.increment;
            remaining -= 1.0;
        }
        if (remaining > 0.0)
            break;

        // Landing on the stored target removes the rounding error of the repeated additions.
        v = segment.target;
        ++consumed;
        if (consumed == segmentCount && keepRampTime == 0.0)
            rampTime = 0.0;
    }

    if (consumed > 0)
    {
        for (int k = consumed; k < segmentCount; ++k)
            segments[k - consumed] = segments[k];
        segmentCount -= consumed;
    }

    for (; i < n; ++i)
        output[i] = v;
    value = v;
}

} // namespace Runtime
