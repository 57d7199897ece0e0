/*
 * Copies or mutes each channel of a block according to two gate values, which stay at 0 until a
 * load message fires. Startup schedules a clock event at the current time, and its arrival fires
 * that message; a startup bang carrying this object's id does the same. Both block paths take the
 * gates once per block, so a channel is either passed or silent for the whole block.
 */
#include "patch/stages/StereoGate.h"

#include "patch/core/PatchRoutines.h"

namespace Runtime
{

namespace
{
constexpr MessageTag startupBangTag = hashString("startupbang");
}

StereoGate::StereoGate(const char* name)
    : GeneratedChildPatcher(2, 2), loadMessageName(name), loadMessageId(hashString(name))
{
}

void StereoGate::initializeObjects(PatcherStateInterface&)
{
    gateA = 0.0;
    gateB = 0.0;
    listAssign(loadTimeList, makeList({ 1.0 }));
}

void StereoGate::startup()
{
    EngineInterface* engineNow = getEngine();
    // Without an engine no event is scheduled, and the gates keep their values until a matching
    // bang arrives.
    if (engineNow == nullptr)
        return;
    updateTime(engineNow->getCurrentTime());
    engineNow->scheduleClockEvent(this, startClock, getCurrentTime());
}

void StereoGate::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    updateTime(time);
    if (clockIndex == startClock)
        fireLoadMessage();
}

void StereoGate::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (tag == startupBangTag && objectId == loadMessageId)
        fireLoadMessage();
}

const char* StereoGate::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadMessageId)
        return loadMessageName.c_str();
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

void StereoGate::fireLoadMessage() noexcept
{
    // An empty list yields 0, which closes both gates.
    const double value = loadTimeList.length > 0 ? loadTimeList.data[0] : 0.0;
    gateB = value;
    gateA = value;
}

void StereoGate::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    if (n <= 0)
        return;
    const double gates[2] = { gateA, gateB };
    for (int channel = 0; channel < 2; ++channel)
    {
        const double* in = inputs[channel];
        double* out = outputs[channel];
        // Only exactly 1.0 opens a gate; 0.5 would mute the channel, not halve it.
        if (gates[channel] == 1.0)
            for (Index i = 0; i < n; ++i)
                out[i] = in[i];
        else
            for (Index i = 0; i < n; ++i)
                out[i] = 0.0;
    }
}

void StereoGate::passBlock(const double* const* inputs, const double* silence, const double** passed, Index n)
{
    beginBlock(n);
    // Only pointers are handed out, so the input and silence buffers must outlive the reading of
    // the passed channels.
    passed[0] = gateA == 1.0 ? inputs[0] : silence;
    passed[1] = gateB == 1.0 ? inputs[1] : silence;
    endBlock(n);
}

} // namespace Runtime
