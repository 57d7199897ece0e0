// The top patcher's chains of mid/side filter stages, as it runs them now: every stage of a chain in
// one run (MidSideFilterStage::processTogether) on the active vector path, each figure its time over
// a previous form's in the same run, the same output (checked before timing). 48 kHz, checks every
// 512 samples; blocks of 512 and 32.
// - "togetherOverPrevious": against each stage on its own, its "ST" matrix, its filter pair and its
//   "MS" matrix one pass after the other, written here;
// - "togetherOverPairs": against two stages at a time on the baseline path, two-double registers
//   (the previous form: each pair of stages side by side, one pair after the other).
// BM_OutputChain: the eight stages of the summed pair ("p_obj-57" .. "p_obj-120", SPHERE 1 lists,
// mid/side), each reading the one before; BM_EarPairChains: ear pairs 2 and 3 through their two
// stages each (CONTOUR 1 lists, left/right), the pairs apart.
#include "engine/PatcherState.h"
#include "patch/core/PatchRoutines.h"
#include "patch/core/VectorPath.h"
#include "patch/stages/MidSideFilterStage.h"
#include "support/ChildPatcher.h"
#include "support/QuietEngine.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;

using StageList = std::vector<double>;

const std::vector<StageList> outputChainLists = {
    { 2, 5, 195, -3.5, 0.7, 5, 75, 0, 1 },
    { 2, 6, 10000, 1, 1, 6, 4500, 2.5, 1 },
    { 2, 4, 670, 4, 1.2, 4, 500, 0, 1.3 },
    { 2, 4, 1170, -1.700787, 1.766142, 4, 1000, 0, 1 },
    { 2, 4, 2440, 2.2, 2.688189, 4, 2000, 0, 1 },
    { 2, 4, 4140, 1.2, 4, 6, 10000, 2.984252, 0.9 },
    { 2, 4, 5500, 0.283465, 0.7, 4, 7000, 0.3, 0.5 },
    { 2, 4, 150, -0.7, 3, 4, 150, -0.3, 3 },
};

// Ear pair 2's two stages, then ear pair 3's.
const std::vector<StageList> earChainLists = {
    { 1, 5, 75, 0, 0.5, 5, 75, 0, 0.5 },
    { 1, 6, 7000, -7.5, 0.7, 6, 7000, -7.5, 0.7 },
    { 1, 5, 100, -16, 1, 5, 100, -16, 1 },
    { 1, 6, 6000, -18, 1, 6, 6000, -18, 1 },
};

// The previous form of one stage on path 1 or 2: matrix pass, filter pair, matrix pass.
struct PreviousStage
{
    Runtime::BiquadFilter a, b;
    bool midSide = false;

    explicit PreviousStage(const StageList& list)
    {
        const std::vector<double>& items = list;
        midSide = items[0] == 2.0;
        for (int k = 0; k < 2; ++k)
        {
            Runtime::BiquadFilter& filter = k == 0 ? a : b;
            filter.setQ(items[static_cast<size_t>(4 * k + 4)]);
            filter.setGainDecibels(items[static_cast<size_t>(4 * k + 3)]);
            filter.setFrequency(items[static_cast<size_t>(4 * k + 2)]);
            filter.setModeValue(items[static_cast<size_t>(4 * k + 1)]);
            filter.reset(sampleRate, static_cast<double>(Runtime::controlBlockSamples(sampleRate)));
        }
    }

    void process(const double* left, const double* right, double* outLeft, double* outRight, double* scratch[4],
                 int64_t n)
    {
        if (!midSide)
        {
            Runtime::BiquadFilter::processPair(a, left, outLeft, b, right, outRight, n);
            return;
        }
        Runtime::splitMidSide(left, right, scratch[0], scratch[1], n);
        Runtime::BiquadFilter::processPair(a, scratch[0], scratch[2], b, scratch[1], scratch[3], n);
        Runtime::splitMidSide(scratch[2], scratch[3], outLeft, outRight, n);
    }
};

struct Buffers
{
    explicit Buffers(int64_t n) : data(8, std::vector<double>(static_cast<size_t>(n))) {}
    double* operator[](int k) { return data[static_cast<size_t>(k)].data(); }
    std::vector<std::vector<double>> data;
};

using Stages = std::vector<std::unique_ptr<Runtime::MidSideFilterStage>>;

// The chain as the top patcher runs it (together) or two stages at a time (the pairs form), on one
// set of stages each.
class ChainRun
{
public:
    ChainRun(const std::vector<StageList>& lists, int64_t n, bool earPairs) : n(n), earPairs(earPairs), buffers(n)
    {
        for (const StageList& l : lists)
        {
            auto stage = std::make_unique<Runtime::MidSideFilterStage>();
            qmvbench::prepareChild(*stage, engine, sampleRate, n);
            const Runtime::list items = Runtime::makeList({ l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8] });
            stage->setModeFromList(items);
            stage->setFiltersFromList(items);
            stages.push_back(std::move(stage));
        }
    }

    void together(const double* left, const double* right)
    {
        Buffers& b = buffers;
        using Signals = Runtime::MidSideFilterStage::StageSignals;
        if (earPairs)
        {
            // Ear pair 3 reads the same input as pair 2 here; only the work counts.
            const Signals run[4] = { { stage(0), { left, right }, { b[0], b[1] } },
                                     { stage(2), { right, left }, { b[2], b[3] }, false },
                                     { stage(1), { b[0], b[1] }, { b[4], b[5] } },
                                     { stage(3), { b[2], b[3] }, { b[6], b[7] } } };
            Runtime::MidSideFilterStage::processTogether(run, 4, n);
            return;
        }
        Signals run[8] = { { stage(0), { left, right }, { b[0], b[1] } } };
        for (int k = 1; k < 8; ++k)
        {
            const bool fromFirst = k % 2 == 1;
            run[k] = { stage(k),
                       { fromFirst ? b[0] : b[2], fromFirst ? b[1] : b[3] },
                       { fromFirst ? b[2] : b[0], fromFirst ? b[3] : b[1] } };
        }
        Runtime::MidSideFilterStage::processTogether(run, 8, n);
    }

    void twoAtATime(const double* left, const double* right)
    {
        Buffers& b = buffers;
        if (earPairs)
        {
            pair(0, { left, right }, { b[0], b[1] }, 2, { right, left }, { b[2], b[3] }, false);
            pair(1, { b[0], b[1] }, { b[4], b[5] }, 3, { b[2], b[3] }, { b[6], b[7] }, false);
            return;
        }
        pair(0, { left, right }, { b[0], b[1] }, 1, { b[0], b[1] }, { b[2], b[3] }, true);
        for (int k = 2; k < 8; k += 2)
            pair(k, { b[2], b[3] }, { b[0], b[1] }, k + 1, { b[0], b[1] }, { b[2], b[3] }, true);
    }

    std::vector<double>& signal(int k) { return buffers.data[static_cast<size_t>(k)]; }

private:
    Runtime::MidSideFilterStage* stage(int k) { return stages[static_cast<size_t>(k)].get(); }

    void pair(int first, std::initializer_list<const double*> firstIns, std::initializer_list<double*> firstOuts,
              int second, std::initializer_list<const double*> secondIns, std::initializer_list<double*> secondOuts,
              bool chained)
    {
        const Runtime::MidSideFilterStage::StageSignals run[2] = {
            { stage(first),
              { firstIns.begin()[0], firstIns.begin()[1] },
              { firstOuts.begin()[0], firstOuts.begin()[1] } },
            { stage(second),
              { secondIns.begin()[0], secondIns.begin()[1] },
              { secondOuts.begin()[0], secondOuts.begin()[1] },
              chained },
        };
        Runtime::MidSideFilterStage::processTogether(run, 2, n);
    }

    int64_t n;
    bool earPairs;
    qmvbench::QuietEngine engine;
    Stages stages;
    Buffers buffers;
};

// The final signals of two forms.
bool sameFinalSignals(std::vector<double>* const* a, std::vector<double>* const* b, int count)
{
    for (int k = 0; k < count; ++k)
        if (*a[k] != *b[k])
            return false;
    return true;
}

// Together against each stage on its own, one pass per matrix and filter pair.
class Chains
{
public:
    Chains(const std::vector<StageList>& lists, int64_t n, bool earPairs)
        : n(n), earPairs(earPairs), input(n, 5), newRun(lists, n, earPairs), previousBuffers(n)
    {
        for (const StageList& list : lists)
            previous.emplace_back(list);
    }

    void runNew(int64_t block) { newRun.together(input.leftBlock(block), input.rightBlock(block)); }

    void runPrevious(int64_t block)
    {
        Buffers& b = previousBuffers;
        double* scratch[4] = { b[4], b[5], b[6], b[7] };
        const double* left = input.leftBlock(block);
        const double* right = input.rightBlock(block);
        if (earPairs)
        {
            double* earScratch[4] = { b[4], b[5], b[6], b[7] };
            previous[0].process(left, right, b[0], b[1], earScratch, n);
            previous[1].process(b[0], b[1], b[4], b[5], earScratch, n);
            previous[2].process(right, left, b[2], b[3], earScratch, n);
            previous[3].process(b[2], b[3], b[6], b[7], earScratch, n);
            return;
        }
        previous[0].process(left, right, b[0], b[1], scratch, n);
        for (int k = 1; k < 8; ++k)
        {
            const bool fromFirst = k % 2 == 1;
            previous[static_cast<size_t>(k)].process(fromFirst ? b[0] : b[2], fromFirst ? b[1] : b[3],
                                                     fromFirst ? b[2] : b[0], fromFirst ? b[3] : b[1], scratch, n);
        }
    }

    // The final signals of both forms (the output chain ends in signals 2 and 3).
    bool sameOutput()
    {
        std::vector<double>* now[4] = { &newRun.signal(earPairs ? 4 : 2), &newRun.signal(earPairs ? 5 : 3),
                                        &newRun.signal(6), &newRun.signal(7) };
        std::vector<double>* before[4] = { &previousBuffers.data[earPairs ? 4 : 2],
                                           &previousBuffers.data[earPairs ? 5 : 3], &previousBuffers.data[6],
                                           &previousBuffers.data[7] };
        return sameFinalSignals(now, before, earPairs ? 4 : 2);
    }

private:
    int64_t n;
    bool earPairs;
    qmvbench::StereoNoiseBlocks input;
    ChainRun newRun;
    std::vector<PreviousStage> previous;
    Buffers previousBuffers;
};

// Together on the active path against two at a time on the baseline path.
class TogetherAndPairs
{
public:
    TogetherAndPairs(const std::vector<StageList>& lists, int64_t n, bool earPairs)
        : earPairs(earPairs), input(n, 5), newRun(lists, n, earPairs), pairsRun(lists, n, earPairs)
    {
    }

    void runNew(int64_t block)
    {
        Runtime::vectorpath::choose(widest);
        newRun.together(input.leftBlock(block), input.rightBlock(block));
    }

    void runPrevious(int64_t block)
    {
        Runtime::vectorpath::choose(Runtime::vectorpath::Path::baseline);
        pairsRun.twoAtATime(input.leftBlock(block), input.rightBlock(block));
        Runtime::vectorpath::choose(widest);
    }

    bool sameOutput()
    {
        const int last[4] = { earPairs ? 4 : 2, earPairs ? 5 : 3, 6, 7 };
        const int pairsLast[4] = { earPairs ? 4 : 2, earPairs ? 5 : 3, 6, 7 };
        for (int k = 0; k < (earPairs ? 4 : 2); ++k)
            if (newRun.signal(last[k]) != pairsRun.signal(pairsLast[k]))
                return false;
        return true;
    }

    const Runtime::vectorpath::Path widest = Runtime::vectorpath::active();

private:
    bool earPairs;
    qmvbench::StereoNoiseBlocks input;
    ChainRun newRun, pairsRun;
};

void timeChains(benchmark::State& state, const std::vector<StageList>& lists, bool earPairs)
{
    const auto n = static_cast<int64_t>(state.range(0));
    if (state.range(1) == 0)
    {
        Chains chains(lists, n, earPairs);
        qmvbench::timeNewOverPrevious(state, chains, "togetherOverPrevious");
        return;
    }
    TogetherAndPairs forms(lists, n, earPairs);
    qmvbench::timeNewOverPrevious(state, forms, "togetherOverPairs");
    state.SetLabel(Runtime::vectorpath::nameOf(forms.widest));
}

void BM_OutputChain(benchmark::State& state)
{
    timeChains(state, outputChainLists, false);
}
BENCHMARK(BM_OutputChain)->Args({ 512, 0 })->Args({ 32, 0 })->Args({ 512, 1 })->Args({ 32, 1 });

void BM_EarPairChains(benchmark::State& state)
{
    timeChains(state, earChainLists, true);
}
BENCHMARK(BM_EarPairChains)->Args({ 512, 0 })->Args({ 32, 0 })->Args({ 512, 1 })->Args({ 32, 1 });

} // namespace
