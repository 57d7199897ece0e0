#include "patch/stages/MidSideFilterStage.h"

#include "patch/core/PatchArithmetic.h"

#include <new>

namespace Runtime
{

MidSideFilterStage::MidSideFilterStage() : GeneratedChildPatcher(2, 2, numScratch, ScratchUse::perBlock) {}

void MidSideFilterStage::initializeObjects(PatcherStateInterface& state)
{
    outputSelectA = outputSelectB = inputSelectA = inputSelectB = 1.0;
    filterA.setToDefaults();
    filterB.setToDefaults();
    createChild<MidSideMatrix>("MS", state);
    createChild<MidSideMatrix>("ST", state);
}

void MidSideFilterStage::startup()
{
    if (EngineInterface* engineNow = getEngine())
        updateTime(engineNow->getCurrentTime());
}

void MidSideFilterStage::prepareObjects(bool firstCall, bool changed, bool force)
{
    if (!(firstCall || changed || force))
        return;
    // Checks run once per patch block, counted across the engine's blocks, so a
    // change lands on the same sample whatever the host's buffer size.
    const auto interval = static_cast<double>(controlBlockSamples(getSampleRate()));
    filterA.reset(getSampleRate(), interval);
    filterB.reset(getSampleRate(), interval);
}

void MidSideFilterStage::setModeFromList(const list& values) noexcept
{
    const double path = values.length > 0 ? values.data[0] : 0.0;
    outputSelectA = outputSelectB = inputSelectA = inputSelectB = path;
}

void MidSideFilterStage::setFiltersFromList(const list& values) noexcept
{
    // Item 0 is the path, taken by the mode inlet.
    if (values.length <= 1)
    {
        setFilterPairFromList(nullptr, 0);
        return;
    }
    setFilterPairFromList(values.data + 1, values.length - 1);
}

void MidSideFilterStage::applyFilterSettings(BiquadFilter& filter, const double* part, uint64_t count) noexcept
{
    if (count > 3)
        filter.setQ(part[3]);
    if (count > 2)
        filter.setGain(powerOrZero(10.0, part[2] * 0.05));
    if (count > 1)
        filter.setFrequency(part[1]);
    if (count > 0)
        filter.setModeValue(part[0]);
}

void MidSideFilterStage::setFilterPairFromList(const double* items, uint64_t count) noexcept
{
    const uint64_t countA = count < pairSplit ? count : pairSplit;
    // Filter B's part goes first, as the split list is taken apart from its tail.
    if (count > pairSplit)
        applyFilterSettings(filterB, items + pairSplit, count - pairSplit);
    applyFilterSettings(filterA, items, countA);
}

void MidSideFilterStage::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    const double* left = inputs[0];
    const double* right = inputs[1];
    double* outA = getScratchSignal(filteredA);
    double* outB = getScratchSignal(filteredB);
    const double* silence = getZeroBuffer();

    const double path = inputSelectA;
    const bool onePath = outputSelectA == path && outputSelectB == path && inputSelectB == path;

    if (onePath && isFirstPath(path) && outputs[0] != right)
    {
        // Left/right: the filters write the outputs themselves.
        BiquadFilter::processPair(filterA, left, outputs[0], filterB, right, outputs[1], n);
        return;
    }

    if (onePath && isSecondPath(path) && outputs[0] != right && outputs[1] != left)
    {
        // Mid/side: "ST", the filters and "MS" sample by sample, with no signal in between.
        const FilterPairRun run = pairRun(inputs, outputs, n);
        BiquadFilter::processPairs(&run, 1);
        return;
    }

    // Any other path: the filters keep running on what their path gives them,
    // and each output takes its own path.
    double* midSignal = getScratchSignal(mid);
    double* sideSignal = getScratchSignal(side);
    double* rebuilt[2] = { getScratchSignal(rebuiltLeft), getScratchSignal(rebuiltRight) };
    splitMidSide(left, right, midSignal, sideSignal, n);
    BiquadFilter::processPair(filterA, selectPath(inputSelectA, left, midSignal, silence), outA, filterB,
                              selectPath(inputSelectB, right, sideSignal, silence), outB, n);
    splitMidSide(outA, outB, rebuilt[0], rebuilt[1], n);

    const double* out1 = selectPath(outputSelectA, outA, rebuilt[0], silence);
    const double* out2 = selectPath(outputSelectB, outB, rebuilt[1], silence);
    for (Index i = 0; i < n; ++i)
        outputs[0][i] = out1[i];
    for (Index i = 0; i < n; ++i)
        outputs[1][i] = out2[i];
}

bool MidSideFilterStage::onOnePath() const noexcept
{
    const double path = inputSelectA;
    return outputSelectA == path && outputSelectB == path && inputSelectB == path
           && (isFirstPath(path) || isSecondPath(path));
}

FilterPairRun MidSideFilterStage::pairRun(const double* const* inputs, double* const* outputs, Index n) noexcept
{
    return { &filterA, &filterB, inputs[0], inputs[1], outputs[0], outputs[1], isSecondPath(inputSelectA), n };
}

void MidSideFilterStage::processTogether(const StageSignals* stages, int count, Index n)
{
    if (count <= 0)
        return;
    const auto fits = [n](const StageSignals& run) {
        const MidSideFilterStage& stage = *run.stage;
        return stage.onOnePath() && n <= static_cast<Index>(stage.getSignalCapacity())
               && run.outputs[0] != run.inputs[1] && run.outputs[1] != run.inputs[0];
    };
    bool together = n > 0 && count <= maxStagesTogether;
    for (int k = 0; together && k < count; ++k)
        together = fits(stages[k]);
    if (!together)
    {
        for (int k = 0; k < count; ++k)
            stages[k].stage->process(stages[k].inputs, 2, const_cast<double* const*>(stages[k].outputs), 2, n);
        return;
    }

    // Only the runs given are formed: clearing all of them costs a small block more than the rest.
    union Runs
    {
        Runs() noexcept {}
        FilterPairRun run[maxStagesTogether];
    } runs;
    for (int k = 0; k < count; ++k)
    {
        stages[k].stage->beginBlock(n);
        ::new (&runs.run[k]) FilterPairRun(stages[k].stage->pairRun(stages[k].inputs, stages[k].outputs, n));
        runs.run[k].followsEarlier = stages[k].followsEarlier;
    }
    BiquadFilter::processPairs(runs.run, count);
    for (int k = 0; k < count; ++k)
        stages[k].stage->endBlock(n);
}

} // namespace Runtime
