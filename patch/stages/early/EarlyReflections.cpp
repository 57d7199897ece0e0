/*
 * Runs the early reflections stage: the stereo input goes through the delay bank, then the filters
 * and gains, then the mix matrix, while the delayed lines also leave as outputs of their own. The
 * signals between the banks come from the patch's shared stage signals when there are some, and
 * otherwise from buffers allocated in prepareObjects. The children must be created before the
 * other calls, which use their pointers unchecked. Range and mix inputs first bring the path down
 * to their target up to time and then hand over the list.
 */
#include "patch/stages/early/EarlyReflections.h"

#include "patch/core/PatchRoutines.h"

namespace Runtime
{

EarlyReflections::EarlyReflections() : GeneratedChildPatcher(2, numOutputs, 0) {}

EarlyReflections::~EarlyReflections()
{
    freeLineSignals();
}

void EarlyReflections::freeLineSignals() noexcept
{
    for (double*& signal : lineSignals)
    {
        // Clearing the pointers and the capacity together lets a later prepare start from nothing
        // instead of resizing freed memory.
        platformInterface->freeMemory(signal);
        signal = nullptr;
    }
    lineSignalCapacity = 0;
}

void EarlyReflections::initializeObjects(PatcherStateInterface& state)
{
    filterBank = &createChild<EarlyFilterBank>("filters", state);
    gainBank = &createChild<EarlyGainBank>("gains", state);
    mixMatrix = &createChild<EarlyMixMatrix>("matrice", state);
    delayBank = &createChild<EarlyDelayBank>("delay", state);
}

void EarlyReflections::initializeObjects()
{
    // The delay bank is created by the overload that takes the state, so that one has to run
    // before this.
    delayBank->initializeObjects();
}

void EarlyReflections::allocateDataRefs()
{
    delayBank->allocateDataRefs();
}

void EarlyReflections::prepareObjects(bool, bool, bool)
{
    // They hold nothing from one block to the next: in a patch they are its stage signals.
    if (SharedSignals* stageSignals = getStageSignals())
    {
        stageSignals->reserveStageSignals(numLineSignals);
        return;
    }
    // Same capacity as the base's own buffers, so a block piece always fits.
    const uint64_t capacity = getSignalCapacity();
    // The buffers grow but do not shrink. The stored capacity changes after the loop because
    // resizeSignal needs the old size for each of the signals.
    if (capacity > lineSignalCapacity)
    {
        for (double*& signal : lineSignals)
            signal = resizeSignal(signal, lineSignalCapacity, capacity);
        lineSignalCapacity = capacity;
    }
}

void EarlyReflections::startup()
{
    EngineInterface* engineNow = getEngine();
    // Without an engine there is no time to adopt and nowhere to schedule, so the generators keep
    // their values undelivered.
    if (engineNow == nullptr)
        return;
    const MillisecondTime now = engineNow->getCurrentTime();
    updateTime(now);

    LineSpreadGenerator* generators[] = { &filterBank->getGenerator(), &gainBank->getGenerator() };
    GeneratedChildPatcher* banks[] = { filterBank, gainBank };
    for (int k = 0; k < 2; ++k)
    {
        // Bank and generator reach the current time before the event is scheduled, since the event
        // takes its time from the generator.
        banks[k]->updateTime(now);
        generators[k]->updateTime(now);
        engineNow->scheduleClockEvent(generators[k], LineSpreadGenerator::spreadClock, generators[k]->getCurrentTime());
    }

    CoefficientCell& cell = mixMatrix->getCell();
    mixMatrix->updateTime(now);
    cell.updateTime(now);
    engineNow->scheduleClockEvent(&cell, CoefficientCell::loadClock, cell.getCurrentTime());

    LineSpreadGenerator& delayGenerator = delayBank->getGenerator();
    delayBank->updateTime(now);
    delayGenerator.updateTime(now);
    engineNow->scheduleClockEvent(&delayGenerator, LineSpreadGenerator::spreadClock, delayGenerator.getCurrentTime());
    // The delay generator gets a second event because its settings are the ones with a rate
    // loadbang path; the other two generators would ignore this clock.
    engineNow->scheduleClockEvent(&delayGenerator, LineSpreadGenerator::rateClock, delayGenerator.getCurrentTime());
}

void EarlyReflections::setRange(GeneratedChildPatcher& bank, LineSpreadGenerator& generator, MillisecondTime time,
                                const list& range)
{
    // Each level passes on its own current time after updating, parent first. The generator must
    // be up to date before the list arrives, because setting the range spreads at once and the
    // bank then takes its time from the generator.
    updateTime(time);
    bank.updateTime(getCurrentTime());
    generator.updateTime(bank.getCurrentTime());
    generator.setRangeFromList(range);
}

void EarlyReflections::setDelayRangeFromList(MillisecondTime time, const list& range)
{
    setRange(*delayBank, delayBank->getGenerator(), time, range);
}

void EarlyReflections::setCutoffRangeFromList(MillisecondTime time, const list& range)
{
    setRange(*filterBank, filterBank->getGenerator(), time, range);
}

void EarlyReflections::setGainRangeFromList(MillisecondTime time, const list& range)
{
    setRange(*gainBank, gainBank->getGenerator(), time, range);
}

void EarlyReflections::setMixLevelAndTiltFromList(MillisecondTime time, const list& values)
{
    EarlyMixControl& control = mixMatrix->getControl();
    updateTime(time);
    mixMatrix->updateTime(getCurrentTime());
    control.updateTime(mixMatrix->getCurrentTime());
    control.setLevelAndTiltFromList(values);
}

void EarlyReflections::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    double* const* lineOutputs = outputs + 2;
    const SharedSignals* stageSignals = getStageSignals();
    double* const* ownedSignals = stageSignals != nullptr ? stageSignals->stageSignals() : lineSignals;
    // The 24 signals lie in groups of eight: 0 to 7 delayed, 8 to 15 filtered, 16 to 23 weighted.
    double* const* filtered = ownedSignals + numLines;
    double* const* weighted = ownedSignals + 2 * numLines;

    // The reverb takes the lines as the delay bank left them: where the line outputs are eight
    // signals of their own, the bank writes them there and the filters read them from there.
    const bool ownLineOutputs = ownSignals(lineOutputs, inputs, outputs);
    double* const* delayed = ownLineOutputs ? lineOutputs : ownedSignals;

    delayBank->processWired(inputs, delayed, n);
    // The joint call writes the weighted lines, and fills the filtered group only when the banks
    // have to run separately.
    filterBank->processWiredScaled(*gainBank, delayed, filtered, weighted, n);
    mixMatrix->processWired(weighted, outputs, n);

    if (ownLineOutputs)
        return;
    // The copy waits until the mix is done, so line outputs that share a signal with a stage input
    // are not overwritten while that input is still needed.
    for (int k = 0; k < numLines; ++k)
    {
        const double* from = delayed[k];
        double* to = lineOutputs[k];
        for (Index i = 0; i < n; ++i)
            to[i] = from[i];
    }
}

bool EarlyReflections::ownSignals(double* const* lines, const double* const* inputs,
                                  double* const* outputs) const noexcept
{
    for (int k = 0; k < numLines; ++k)
    {
        const double* line = lines[k];
        // The mix is written after the lines, so a line sharing a mix output would be lost before
        // the reverb reads it. A line on a stage input could overwrite samples the delay bank
        // still needs, and one on the discard signal would not hold its samples for the filters.
        if (line == getDummyBuffer() || line == inputs[0] || line == inputs[1] || line == outputs[0]
            || line == outputs[1])
            return false;
        // Comparing with the earlier lines is enough to cover each pair once. Two line outputs on
        // one signal would feed the same samples to two filters.
        for (int other = 0; other < k; ++other)
            if (lines[other] == line)
                return false;
    }
    return true;
}

} // namespace Runtime
