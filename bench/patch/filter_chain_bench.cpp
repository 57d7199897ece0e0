// The top patcher's chains of mid/side filter stages, as it runs them now: two stages at a time
// side by side (MidSideFilterStage::processSideBySide), against the previous form written beside
// it: each stage on its own, its "ST" matrix, its filter pair and its "MS" matrix one pass after
// the other. Both give the same output (checked before timing). 48 kHz, checks every 512
// samples; blocks of 512 and 32. "sideBySideOverPrevious" is the time of the new form over the
// previous one in the same run:
// - BM_OutputChain: the eight stages of the summed pair ("p_obj-57" .. "p_obj-120", SPHERE 1
//   lists, mid/side), each pair of stages the second a few samples behind the first;
// - BM_EarPairChains: ear pairs 2 and 3 through their two stages each (CONTOUR 1 lists,
//   left/right), the two pairs side by side.
#include "engine/PatcherState.h"
#include "patch/core/PatchRoutines.h"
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
constexpr Runtime::Index chainLag = 4;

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

// The chain both ways: chains[0] runs its stages one after the other, chains[1] ...
class Chains
{
public:
    Chains(const std::vector<StageList>& lists, int64_t n, bool earPairs)
        : n(n), earPairs(earPairs), input(n, 5), newBuffers(n), previousBuffers(n)
    {
        for (const StageList& list : lists)
        {
            auto stage = std::make_unique<Runtime::MidSideFilterStage>();
            qmvbench::prepareChild(*stage, engine, sampleRate, n);
            const StageList& l = list;
            const Runtime::list items = Runtime::makeList({ l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8] });
            stage->setModeFromList(items);
            stage->setFiltersFromList(items);
            stages.push_back(std::move(stage));
            previous.emplace_back(list);
        }
    }

    void runNew(int64_t block)
    {
        Buffers& b = newBuffers;
        const double* left = input.leftBlock(block);
        const double* right = input.rightBlock(block);
        if (earPairs)
        {
            // Ear pair 3 reads the same input as pair 2 here; only the work counts.
            sideBySide(0, { left, right }, { b[0], b[1] }, 2, { right, left }, { b[2], b[3] }, 0);
            sideBySide(1, { b[0], b[1] }, { b[4], b[5] }, 3, { b[2], b[3] }, { b[6], b[7] }, 0);
            return;
        }
        sideBySide(0, { left, right }, { b[0], b[1] }, 1, { b[0], b[1] }, { b[2], b[3] }, chainLag);
        for (int k = 2; k < 8; k += 2)
            sideBySide(k, { b[2], b[3] }, { b[0], b[1] }, k + 1, { b[0], b[1] }, { b[2], b[3] }, chainLag);
    }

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

    // The final signals of both forms.
    bool sameOutput()
    {
        const int last[2] = { earPairs ? 6 : 2, earPairs ? 7 : 3 };
        for (int k : last)
            if (newBuffers.data[static_cast<size_t>(k)] != previousBuffers.data[static_cast<size_t>(k)])
                return false;
        return !earPairs || (newBuffers.data[4] == previousBuffers.data[4] && newBuffers.data[5] == previousBuffers.data[5]);
    }

private:
    void sideBySide(int first, std::initializer_list<const double*> firstIns, std::initializer_list<double*> firstOuts,
                    int second, std::initializer_list<const double*> secondIns,
                    std::initializer_list<double*> secondOuts, Runtime::Index lag)
    {
        Runtime::MidSideFilterStage::processSideBySide(
            *stages[static_cast<size_t>(first)], firstIns.begin(), const_cast<double* const*>(firstOuts.begin()),
            *stages[static_cast<size_t>(second)], secondIns.begin(), const_cast<double* const*>(secondOuts.begin()),
            n, lag);
    }

    int64_t n;
    bool earPairs;
    qmvbench::QuietEngine engine;
    qmvbench::StereoNoiseBlocks input;
    std::vector<std::unique_ptr<Runtime::MidSideFilterStage>> stages;
    std::vector<PreviousStage> previous;
    Buffers newBuffers, previousBuffers;
};

void timeChains(benchmark::State& state, const std::vector<StageList>& lists, bool earPairs)
{
    Chains chains(lists, static_cast<int64_t>(state.range(0)), earPairs);
    qmvbench::timeNewOverPrevious(state, chains, "sideBySideOverPrevious");
}

void BM_OutputChain(benchmark::State& state)
{
    timeChains(state, outputChainLists, false);
}
BENCHMARK(BM_OutputChain)->Arg(512)->Arg(32);

void BM_EarPairChains(benchmark::State& state)
{
    timeChains(state, earChainLists, true);
}
BENCHMARK(BM_EarPairChains)->Arg(512)->Arg(32);

} // namespace
