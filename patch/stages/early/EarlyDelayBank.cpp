/*
 * Feeds two inputs through a bank of delay lines whose times are held both in milliseconds and in
 * samples. New times come from the child generator through receiveLineValues or directly through
 * setDelayTimesMs, and processBlock reads only the sample values. The initialisation that takes
 * the patcher state creates the generator, so it must precede the first block.
 */
#include "patch/stages/early/EarlyDelayBank.h"

namespace Runtime
{

namespace
{
const char* const bufferNames[EarlyDelayBank::numLines] = {
    "delaytilde_01_del_bufferobj", "delaytilde_02_del_bufferobj", "delaytilde_03_del_bufferobj",
    "delaytilde_04_del_bufferobj", "delaytilde_05_del_bufferobj", "delaytilde_06_del_bufferobj",
    "delaytilde_07_del_bufferobj", "delaytilde_08_del_bufferobj",
};
} // namespace

EarlyDelayBank::EarlyDelayBank() : GeneratedChildPatcher(2, numLines, 0) {}

void EarlyDelayBank::initializeObjects(PatcherStateInterface& state)
{
    for (int k = 0; k < numLines; ++k)
    {
        // The position k doubles as the line's data reference index, which getDataRef and
        // handleDataViewUpdate rely on.
        lines[k].initialize(bufferNames[k], k, DelaySizing::times(sizingFactor).reaching(longestDelayMs[k]),
                            crossfadeTimeMs);
        delayTimesMs[k] = 0.0;
        requestedDelays[k] = 0.0;
    }
    generator = &createChild<LineSpreadGenerator>("p_obj-27", state, LineSpreadSettings::delayTimes());
    generator->setReceiver(this);
}

void EarlyDelayBank::initializeObjects()
{
    for (PatchDelayLine& line : lines)
        line.initializeObjects(getSampleRate());
}

void EarlyDelayBank::allocateDataRefs()
{
    for (PatchDelayLine& line : lines)
        line.allocateDataRef(getEngine());
}

DataRef* EarlyDelayBank::getDataRef(Index index)
{
    return (index >= 0 && index < numLines) ? &lines[index].getDataRef() : nullptr;
}

void EarlyDelayBank::convertDelayTimes() noexcept
{
    const double rate = getSampleRate();
    // For example, 25 ms at 48000 Hz becomes 0.025 * 48000 = 1200 samples.
    for (int k = 0; k < numLines; ++k)
        requestedDelays[k] = (delayTimesMs[k] * 0.001) * rate;
}

void EarlyDelayBank::setDelayTimesMs(const list& milliseconds) noexcept
{
    const uint64_t n = milliseconds.length < numLines ? milliseconds.length : numLines;
    const double rate = getSampleRate();
    // The test comes before the decrement, so the unsigned index stops at 0 without wrapping, and
    // an empty list changes nothing.
    for (uint64_t k = n; k-- > 0;)
    {
        delayTimesMs[k] = milliseconds.data[k];
        requestedDelays[k] = (delayTimesMs[k] * 0.001) * rate;
    }
}

void EarlyDelayBank::receiveLineValues(LineSpreadGenerator& from, const list& values)
{
    // The bank takes over the generator's time before applying the values.
    updateTime(from.getCurrentTime());
    setDelayTimesMs(values);
}

void EarlyDelayBank::prepareObjects(bool firstCall, bool changed, bool force)
{
    if (!(firstCall || changed || force))
        return;
    for (PatchDelayLine& line : lines)
        line.prepare(getSampleRate(), getEngine(), getMaxBlockSize());
    // The lines are empty and take their next delay at once, so the times for the
    // new rate apply without a crossfade.
    convertDelayTimes();
}

void EarlyDelayBank::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    // Odd lines delay input 1, even lines input 2; a settled line runs its block as one write and one read.
    runLinesPrefetched(lines, requestedDelays, numLines, n,
                       [&](int k) { lines[k].processBlock(inputs[k & 1], outputs[k], n, requestedDelays[k]); });
    // This follows the lines, so any delay times delivered during the call apply from the next
    // block.
    generator->keepTime(n);
}

void EarlyDelayBank::handleDataViewUpdate(Index dataRefIndex, MillisecondTime time)
{
    updateTime(time);
    // An index outside the bank still advances the time but reaches no line.
    if (dataRefIndex >= 0 && dataRefIndex < numLines)
        lines[dataRefIndex].handleDataViewUpdate(dataRefIndex);
}

} // namespace Runtime
