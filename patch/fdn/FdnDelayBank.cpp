/*
 * Runs eight delay lines as either the input bank or the loop bank, with the role deciding buffer
 * names, longest delays and whether gains apply. Lists store requested delays and gains in plain
 * arrays, which processBlock() hands to the lines at the next block. Each line owns a data
 * reference addressed by its line index, used alike for allocation, lookup and view updates. The
 * input bank also resets its gains to a falling ramp on its load clock or startup bang.
 */
#include "patch/fdn/FdnDelayBank.h"

#include "engine/Platform.h"

namespace Runtime
{

namespace
{
constexpr MessageTag startupBangTag = hashString("startupbang");
constexpr const char* gainLoadbangPath = "FDN/p_obj-59/loadbang_obj-14";

// Entry k belongs to line k, so the order here decides which buffer each line uses.
const char* const inputBankBufferNames[FdnDelayBank::numLines] = {
    "delaytilde_09_del_bufferobj", "delaytilde_10_del_bufferobj", "delaytilde_11_del_bufferobj",
    "delaytilde_12_del_bufferobj", "delaytilde_13_del_bufferobj", "delaytilde_14_del_bufferobj",
    "delaytilde_15_del_bufferobj", "delaytilde_16_del_bufferobj"
};

const char* const loopBankBufferNames[FdnDelayBank::numLines] = {
    "delaytilde_17_del_bufferobj", "delaytilde_18_del_bufferobj", "delaytilde_19_del_bufferobj",
    "delaytilde_20_del_bufferobj", "delaytilde_21_del_bufferobj", "delaytilde_22_del_bufferobj",
    "delaytilde_23_del_bufferobj", "delaytilde_24_del_bufferobj"
};
} // namespace

FdnDelayBank::FdnDelayBank(Role bankRole) : GeneratedChildPatcher(numLines, numLines), role(bankRole) {}

void FdnDelayBank::initializeObjects(PatcherStateInterface&)
{
    const char* const* names = role == Role::InputBank ? inputBankBufferNames : loopBankBufferNames;
    const double* longestDelayMs = role == Role::InputBank ? inputBankLongestDelayMs : loopBankLongestDelayMs;
    for (int k = 0; k < numLines; ++k)
    {
        requestedDelays[k] = 0.0;
        lineGains[k] = 0.0;
        // Makes the next prepare set the line up even if it reports no change.
        lineInitialised[k] = false;
        // The index k passed here is the one by which getDataRef() and handleDataViewUpdate() find
        // the same line.
        lines[k].initialize(names[k], k, DelaySizing::times(sizeFactor).reaching(longestDelayMs[k]), crossfadeTimeMs);
    }
}

void FdnDelayBank::initializeObjects()
{
    for (PatchDelayLine& line : lines)
        line.initializeObjects(getSampleRate());
}

void FdnDelayBank::allocateDataRefs()
{
    for (PatchDelayLine& line : lines)
        line.allocateDataRef(getEngine());
}

DataRef* FdnDelayBank::getDataRef(Index index)
{
    // An index outside 0 to 7 gives null, so callers can probe past the last line.
    return (index >= 0 && index < numLines) ? &lines[index].getDataRef() : nullptr;
}

void FdnDelayBank::assignLineItems(double* target, const list& items) noexcept
{
    for (uint64_t item = numLines; item-- > 0;)
        if (items.length > item)
            target[item] = items.data[item];
}

void FdnDelayBank::setDelaysFromList(const list& delays) noexcept
{
    assignLineItems(requestedDelays, delays);
}

void FdnDelayBank::setGainsFromList(const list& gains) noexcept
{
    // The loop bank stores gains as well, but its blocks run at 1.0 regardless.
    assignLineItems(lineGains, gains);
}

void FdnDelayBank::spreadGains() noexcept
{
    // (minuend 8 - i) * 0.125 for i = 0..7, taken over as one group of eight.
    constexpr double minuend = 8.0;
    constexpr double factor = 0.125;
    for (int i = 0; i < numLines; ++i)
        lineGains[i] = (minuend - (static_cast<double>(i) + 0.0)) * factor;
}

void FdnDelayBank::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    updateTime(time);
    // The loop bank ignores the load clock and only takes over the time.
    if (role == Role::InputBank && clockIndex == loadClock)
        spreadGains();
}

void FdnDelayBank::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (role == Role::InputBank && tag == startupBangTag && objectId == hashString(gainLoadbangPath))
        spreadGains();
}

const char* FdnDelayBank::resolveOwnTag(MessageTag tag) const
{
    if (role != Role::InputBank)
        return nullptr;
    // Just the input bank answers for these tags, matching the messages it acts on.
    if (tag == hashString(gainLoadbangPath))
        return gainLoadbangPath;
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

void FdnDelayBank::handleDataViewUpdate(Index dataRefIndex, MillisecondTime time)
{
    // The time advances even when the index belongs to no line.
    updateTime(time);
    if (dataRefIndex >= 0 && dataRefIndex < numLines)
        lines[dataRefIndex].handleDataViewUpdate(dataRefIndex);
}

void FdnDelayBank::prepareObjects(bool, bool changed, bool force)
{
    for (int k = 0; k < numLines; ++k)
    {
        // A line is prepared once after initialisation and again only on a change or a forced
        // call, so repeated prepares leave running lines untouched.
        if (changed || force || !lineInitialised[k])
        {
            lineInitialised[k] = true;
            lines[k].prepare(getSampleRate(), getEngine(), getMaxBlockSize());
        }
    }
}

void FdnDelayBank::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    // The input bank scales each line by its gain (a new gain applies from the next block); a
    // settled line runs its block as one write and one read.
    const bool scaled = role == Role::InputBank;
    // The lambda runs the block of one line, chosen by k. The delays are passed twice: to the
    // helper as a whole array and to each line as its own value.
    runLinesPrefetched(lines, requestedDelays, numLines, n, [&](int k) {
        lines[k].processBlock(inputs[k], outputs[k], n, requestedDelays[k], scaled ? lineGains[k] : 1.0);
    });
}

} // namespace Runtime
