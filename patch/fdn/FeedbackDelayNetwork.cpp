#include "patch/fdn/FeedbackDelayNetwork.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FdnBiquadBanks.h"
#include "patch/fdn/FdnControlCell.h"
#include "patch/fdn/FdnDelayBank.h"
#include "patch/fdn/FdnDenormalGuard.h"
#include "patch/fdn/FdnFilterControlA.h"
#include "patch/fdn/FdnFilterControlB.h"
#include "patch/fdn/FdnMixingStages.h"

#include <cstring>

namespace Runtime
{

namespace
{
void copySamples(const double* source, double* destination, Index n) noexcept
{
    if (n > 0)
        std::memcpy(destination, source, static_cast<size_t>(n) * sizeof(double));
}
} // namespace

FeedbackDelayNetwork::FeedbackDelayNetwork()
    : GeneratedChildPatcher(numAudioInputs + numLines, numAudioOutputs + numLines)
{
}

FeedbackDelayNetwork::~FeedbackDelayNetwork()
{
    freeBuffers();
}

void FeedbackDelayNetwork::freeBuffers() noexcept
{
    for (auto& group : scratch)
        for (double*& signal : group)
        {
            platformInterface->freeMemory(signal);
            signal = nullptr;
        }
    scratchCapacity = 0;
    for (double*& ring : loopReturn)
    {
        platformInterface->freeMemory(ring);
        ring = nullptr;
    }
    loopReturnCapacity = 0;
}

Index FeedbackDelayNetwork::loopDelayForRate(double sampleRate) noexcept
{
    return controlBlockSamples(sampleRate);
}

void FeedbackDelayNetwork::initializeObjects(PatcherStateInterface& state)
{
    loopDelay = 0;
    loopPosition = 0;
    loopDelayRate = 0.0;

    inputFilter = &createChild<FdnBiquadBank>("p_obj-37", state);
    outputMix = &createChild<FdnOutputMix>("p_obj-29", state);
    directFilter = &createChild<FdnBiquadBank>("p_obj-31", state);
    inputBank = &createChild<FdnDelayBank>("p_obj-59", state, FdnDelayBank::Role::InputBank);
    inputMix = &createChild<FdnSumDifferenceStage>("p_obj-60", state, "FDN/p_obj-60/loadmess_obj-1");
    filterControlA = &createChild<FdnFilterControlA>("p_obj-43", state);
    lineGains = &createChild<FdnLineGains>("p_obj-30", state);
    lineRouter = &createChild<FdnLineRouter>("p_obj-39", state);
    loopFilter = &createChild<FdnListBiquadBank>("p_obj-33", state);
    loopBank = &createChild<FdnDelayBank>("p_obj-32", state, FdnDelayBank::Role::LoopBank);
    loopMix = &createChild<FdnSumDifferenceStage>("p_obj-53", state, "FDN/p_obj-53/loadmess_obj-1");
    tapRouter = &createChild<FdnTapRouter>("p_obj-62", state);
    filterControlB = &createChild<FdnFilterControlB>("p_obj-95", state);

    filterControlA->setNetwork(this);
    filterControlB->setNetwork(this);
}

void FeedbackDelayNetwork::initializeObjects()
{
    inputBank->initializeObjects();
    filterControlA->initializeNumberBoxes();
    loopBank->initializeObjects();
    filterControlB->getControlCell().initializeObjects();
}

void FeedbackDelayNetwork::allocateDataRefs()
{
    inputBank->allocateDataRefs();
    loopBank->allocateDataRefs();
}

void FeedbackDelayNetwork::startup()
{
    EngineInterface* engine = getEngine();
    if (engine == nullptr)
        return;
    const MillisecondTime now = engine->getCurrentTime();
    updateTime(now);

    auto scheduleLoadClock = [&](GeneratedChildPatcher& target, ClockIndex clock) {
        target.updateTime(now);
        engine->scheduleClockEvent(&target, clock, target.getCurrentTime() + 0.0);
    };

    scheduleLoadClock(*inputBank, FdnDelayBank::loadClock);
    scheduleLoadClock(*inputMix, fdnLoadMessageClock);
    filterControlA->updateTime(now);
    scheduleLoadClock(filterControlA->getCell(), CoefficientCell::loadClock);
    scheduleLoadClock(*lineGains, fdnLoadMessageClock);
    scheduleLoadClock(*loopMix, fdnLoadMessageClock);
    filterControlB->startup();
}

void FeedbackDelayNetwork::setFilterControlsFromList(const list& items, MillisecondTime topPatcherTime)
{
    const uint64_t n = items.length;
    FdnControlCell& controlCell = filterControlB->getControlCell();

    auto reachControlCell = [&]() {
        updateTime(topPatcherTime);
        filterControlB->updateTime(getCurrentTime());
        controlCell.updateTime(filterControlB->getCurrentTime());
    };
    auto reachFilterControlA = [&]() {
        updateTime(topPatcherTime);
        filterControlA->updateTime(getCurrentTime());
    };

    if (n >= 4)
    {
        reachControlCell();
        controlCell.setNumberObj31(items.data[3]);
    }
    if (n >= 3)
    {
        reachControlCell();
        controlCell.setNumberObj29(items.data[2]);
    }
    if (n >= 2)
    {
        reachFilterControlA();
        filterControlA->setNumberObj10(items.data[1]);
    }
    if (n >= 1)
    {
        reachFilterControlA();
        filterControlA->setNumberObj8(items.data[0]);
    }
}

void FeedbackDelayNetwork::routeInputFilterCoefficients(const list& coefficients, MillisecondTime controlTime)
{
    updateTime(controlTime);
    inputFilter->updateTime(getCurrentTime());
    inputFilter->setCoefficientsFromList(coefficients);
}

void FeedbackDelayNetwork::routeDirectFilterCoefficients(const list& coefficients, MillisecondTime controlTime)
{
    updateTime(controlTime);
    directFilter->updateTime(getCurrentTime());
    directFilter->setCoefficientsFromList(coefficients);
}

void FeedbackDelayNetwork::routeLineCoefficients(const list& lineList, MillisecondTime controlTime)
{
    updateTime(controlTime);
    loopFilter->updateTime(getCurrentTime());
    loopFilter->setLineCoefficientsFromList(lineList);
}

void FeedbackDelayNetwork::routeInputDelays(const list& delays, MillisecondTime controlTime)
{
    updateTime(controlTime);
    inputBank->updateTime(getCurrentTime());
    inputBank->setDelaysFromList(delays);
}

void FeedbackDelayNetwork::routeLoopDelays(const list& delays, MillisecondTime controlTime)
{
    updateTime(controlTime);
    loopBank->updateTime(getCurrentTime());
    loopBank->setDelaysFromList(delays);
}

void FeedbackDelayNetwork::growSignals(uint64_t capacity)
{
    for (auto& group : scratch)
        for (double*& signal : group)
            signal = resizeSignal(signal, scratchCapacity, capacity);
    scratchCapacity = capacity;
}

void FeedbackDelayNetwork::resetLoopDelay(double sampleRate)
{
    const Index delay = loopDelayForRate(sampleRate);
    const uint64_t needed = static_cast<uint64_t>(delay);
    if (needed > loopReturnCapacity)
    {
        for (double*& ring : loopReturn)
            ring = resizeSignal(ring, loopReturnCapacity, needed);
        loopReturnCapacity = needed;
    }
    // What circulated at the old rate would come back at the wrong pitch and length.
    for (double* ring : loopReturn)
        std::memset(ring, 0, static_cast<size_t>(loopReturnCapacity) * sizeof(double));
    loopDelay = delay;
    loopPosition = 0;
    loopDelayRate = sampleRate;
}

static_assert(FeedbackDelayNetwork::numScratchGroups * FeedbackDelayNetwork::numLines <= SharedSignals::maxStageSignals);

void FeedbackDelayNetwork::prepareObjects(bool, bool, bool)
{
    // The groups hold nothing from one block to the next: in a patch they are its stage signals.
    if (SharedSignals* stageSignals = getStageSignals())
        stageSignals->reserveStageSignals(numScratchGroups * numLines);
    else if (getSignalCapacity() > scratchCapacity)
        growSignals(getSignalCapacity());
    // The first prepare always sizes the loop, whatever the rate (0 included).
    if (loopDelay == 0 || !(getSampleRate() == loopDelayRate))
        resetLoopDelay(getSampleRate());
}

void FeedbackDelayNetwork::process(const SampleValue* const* inputs, Index numInputArrays, SampleValue* const* outputs,
                                   Index numOutputArrays, Index sampleCount)
{
    FdnDenormalGuard flushDenormals;
    GeneratedChildPatcher::process(inputs, numInputArrays, outputs, numOutputArrays, sampleCount);
}

void FeedbackDelayNetwork::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    constexpr int numInputs = numAudioInputs + numLines;
    constexpr int numOutputs = numAudioOutputs + numLines;
    const Index pieceLength = loopDelay > 0 ? loopDelay : n;

    // Tap outputs nobody connected are not written.
    bool tapsConnected[numLines];
    for (int k = 0; k < numLines; ++k)
        tapsConnected[k] = outputs[numAudioOutputs + k] != getDummyBuffer();

    const double* pieceInputs[numInputs];
    double* pieceOutputs[numOutputs];
    for (Index done = 0; done < n;)
    {
        const Index length = n - done < pieceLength ? n - done : pieceLength;
        for (int k = 0; k < numInputs; ++k)
            pieceInputs[k] = inputs[k] + done;
        for (int k = 0; k < numOutputs; ++k)
            pieceOutputs[k] = outputs[k] + done;
        processPiece(pieceInputs, pieceOutputs, tapsConnected, length);
        done += length;
    }
}

void FeedbackDelayNetwork::processPiece(const double* const* inputs, double* const* outputs,
                                        const bool* tapsConnected, Index n)
{
    // Signal groups along the piece (no child works in place):
    //   group 0: u (filtered input), then s = a + (c + loop input) (mixed loop input), then q
    //            (loop filter output) where the ring cannot take it
    //   group 1: v (mixed input), then m (loop delay output)
    //   group 2: a (delayed input)
    //   group 3: b (direct path), then y = b + g
    //   group 4: c (loop return) where the ring wraps inside the piece, then h (mixed loop input)
    const SharedSignals* stageSignals = getStageSignals();
    double* const* groups = stageSignals != nullptr ? stageSignals->stageSignals() : scratch[0];
    double* const* group0 = groups;
    double* const* group1 = groups + numLines;
    double* const* group2 = groups + 2 * numLines;
    double* const* group3 = groups + 3 * numLines;
    double* const* group4 = groups + 4 * numLines;
    const double* const* audioIn = inputs;
    const double* const* loopIn = inputs + numAudioInputs;
    double* const* audioOut = outputs;
    double* const* tapOut = outputs + numAudioOutputs;

    filterControlA->process(nullptr, 0, nullptr, 0, n);
    // The input mix takes each sample's filtered lines as they are made.
    inputFilter->processWiredMixed(*inputMix, audioIn, group0, group1, n);
    inputBank->processWired(group1, group2, n);
    directFilter->processWired(group2, group3, n);
    filterControlB->process(nullptr, 0, nullptr, 0, n);

    // Sample i of this piece left the loop filter exactly loopDelay samples ago: the loop return c
    // is read in the ring itself, or from a copy where the piece wraps round it. The tap and the
    // line router pass it on as it is.
    const Index firstPart = loopDelay - loopPosition < n ? loopDelay - loopPosition : n;
    const bool inOnePart = firstPart == n;
    const double* loopReturned[numLines];
    for (int k = 0; k < numLines; ++k)
    {
        if (inOnePart)
        {
            loopReturned[k] = loopReturn[k] + loopPosition;
            continue;
        }
        copySamples(loopReturn[k] + loopPosition, group4[k], firstPart);
        copySamples(loopReturn[k], group4[k] + firstPart, n - firstPart);
        loopReturned[k] = group4[k];
    }
    tapRouter->passBlock(n);
    for (int k = 0; k < numLines; ++k)
        if (tapsConnected[k])
            copySamples(loopReturned[k], tapOut[k], n);
    lineRouter->passBlock(n);

    // The loop return has been read: the loop filter writes the new loop output straight into
    // the ring where the piece does not wrap it.
    double* loopOutput[numLines];
    for (int k = 0; k < numLines; ++k)
        loopOutput[k] = inOnePart ? loopReturn[k] + loopPosition : group0[k];
    // The mixed loop input, delayed + (added + returned), is formed as the loop mix reads it.
    loopMix->processWiredSums(group2, loopIn, loopReturned, group0, group4, n);
    loopBank->processWired(group4, group1, n);
    loopFilter->processWired(group1, loopOutput, n);
    // The direct path plus the scaled loop output, y = b + g, is formed as the output mix reads it.
    outputMix->processWiredScaledSums(*lineGains, loopOutput, group3, audioOut, n);

    if (!inOnePart)
    {
        for (int k = 0; k < numLines; ++k)
        {
            copySamples(group0[k], loopReturn[k] + loopPosition, firstPart);
            copySamples(group0[k] + firstPart, loopReturn[k], n - firstPart);
        }
    }
    loopPosition = (loopPosition + n) % loopDelay;
}

} // namespace Runtime
