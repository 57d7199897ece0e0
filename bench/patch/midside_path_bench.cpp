// One mid/side filter stage's signal path built from the shared pieces ("ST"
// matrix, filters A and B with their coefficient checks, "MS" matrix) against a
// plain reference: the same matrices and two direct-form-I biquads with fixed
// coefficients. 2 channels, 48 kHz, 512-sample blocks. The "ratio" counters are
// path time / reference time over the same blocks: BM_MidSidePathOverReference
// for the pieces chained by hand, BM_MidSideStageOverReference for the mid/side
// filter stage itself, set by its SPHERE list.
#include "engine/PatcherState.h"
#include "patch/core/MidSideMatrix.h"
#include "patch/core/PatchRoutines.h"
#include "patch/stages/BiquadFilter.h"
#include "patch/stages/MidSideFilterStage.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
// The process methods here take no length: each caller must pass buffers of at least this many
// samples.
constexpr int blockSize = 512;

// The path as the stage runs it in mid/side mode.
class MidSidePath
{
public:
    MidSidePath()
    {
        Runtime::PatcherState state;
        toMidSide.initialize(state);
        toLeftRight.initialize(state);
        toMidSide.prepareToProcess(sampleRate, blockSize, false);
        toLeftRight.prepareToProcess(sampleRate, blockSize, false);

        // The "p_obj-120" list for SPHERE 0: [2, 4, 150, -0.3, 3, 4, 150, 0, 3].
        filterA.setModeValue(4);
        filterA.setFrequency(150.0);
        filterA.setGainDecibels(-0.3);
        filterA.setQ(3.0);
        // After the leading 2, the list holds mode value, frequency, gain and Q for filter A, then
        // the same four for B. The two filters differ only in gain, -0.3 against 0.
        filterB.setModeValue(4);
        filterB.setFrequency(150.0);
        filterB.setGainDecibels(0.0);
        filterB.setQ(3.0);
        filterA.reset(sampleRate, blockSize);
        filterB.reset(sampleRate, blockSize);
    }

    // Left and right become mid and side, A filters the mid, B the side, and the second matrix
    // turns the results back. Each step writes to its own buffer, so no stage here works in place.
    void process(const double* left, const double* right, double* outLeft, double* outRight)
    {
        const double* inputs[2] = { left, right };
        double* midSide[2] = { mid.data(), side.data() };
        toMidSide.process(inputs, 2, midSide, 2, blockSize);
        filterA.process(mid.data(), filteredA.data(), blockSize);
        filterB.process(side.data(), filteredB.data(), blockSize);
        const double* filtered[2] = { filteredA.data(), filteredB.data() };
        double* outputs[2] = { outLeft, outRight };
        toLeftRight.process(filtered, 2, outputs, 2, blockSize);
    }

    // Fixture reads these after a first block has been processed, then hands them to the
    // reference.
    const Runtime::BiquadCoefficients& coefficientsA() const { return filterA.getCoefficients(); }
    const Runtime::BiquadCoefficients& coefficientsB() const { return filterB.getCoefficients(); }

private:
    Runtime::MidSideMatrix toMidSide;
    Runtime::MidSideMatrix toLeftRight;
    Runtime::BiquadFilter filterA;
    Runtime::BiquadFilter filterB;
    std::vector<double> mid = std::vector<double>(blockSize), side = std::vector<double>(blockSize);
    std::vector<double> filteredA = std::vector<double>(blockSize), filteredB = std::vector<double>(blockSize);
};

// A plain biquad with fixed coefficients and its last two inputs and outputs as state. The history
// starts at zero, so a new filter begins from silence.
struct DirectFormOne
{
    // ReferencePath fills these by position from the coefficient array, so their order must stay
    // b0, b1, b2, a1, a2.
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    // The state lives in locals for the block, as any plain biquad keeps it.
    void run(const double* in, double* out, int n)
    {
        double px1 = x1, px2 = x2, py1 = y1, py2 = y2;
        for (int i = 0; i < n; ++i)
        {
            // The input is copied before the output is written, which lets in and out be the same
            // buffer, as ReferencePath uses them.
            const double x = in[i];
            // The a terms are subtracted and there is no division, so the coefficients must
            // already be scaled to a leading a0 of 1. An input of 1 followed by 0 gives b0, then
            // b1 - a1 * b0.
            const double y = b0 * x + b1 * px1 + b2 * px2 - a1 * py1 - a2 * py2;
            // The older value moves first; the other way round, both history slots would hold the
            // newest sample.
            px2 = px1;
            px1 = x;
            py2 = py1;
            py1 = y;
            out[i] = y;
        }
        // Written back so the next block continues the same signal; without this each block would
        // start from the old history.
        x1 = px1;
        x2 = px2;
        y1 = py1;
        y2 = py2;
    }
};

class ReferencePath
{
public:
    // The five values are copied, so the reference keeps them whatever the measured path does to
    // its own coefficients later.
    ReferencePath(const Runtime::BiquadCoefficients& a, const Runtime::BiquadCoefficients& b)
        : filterA { a.values[0], a.values[1], a.values[2], a.values[3], a.values[4] }, filterB {
              b.values[0], b.values[1], b.values[2], b.values[3], b.values[4]
          }
    {
    }

    void process(const double* left, const double* right, double* outLeft, double* outRight)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            // The factor is applied again on the way back, and 2 * 0.707 * 0.707 = 0.999698, so
            // with neutral filters the level is almost unchanged. Left 1 and right 0 give mid and
            // side 0.707 each, then left 0.999698 and right 0.
            mid[static_cast<size_t>(i)] = (left[i] + right[i]) * 0.707;
            side[static_cast<size_t>(i)] = (left[i] - right[i]) * 0.707;
        }
        filterA.run(mid.data(), mid.data(), blockSize);
        filterB.run(side.data(), side.data(), blockSize);
        for (int i = 0; i < blockSize; ++i)
        {
            outLeft[i] = (mid[static_cast<size_t>(i)] + side[static_cast<size_t>(i)]) * 0.707;
            outRight[i] = (mid[static_cast<size_t>(i)] - side[static_cast<size_t>(i)]) * 0.707;
        }
    }

private:
    DirectFormOne filterA, filterB;
    std::vector<double> mid = std::vector<double>(blockSize), side = std::vector<double>(blockSize);
};

// The stage as the top patcher runs it, in mid/side mode with the same list.
class MidSideStagePath
{
public:
    // The whole list goes to both setters, first for the mode and then for the filters, after the
    // stage has been initialized and prepared.
    MidSideStagePath()
    {
        Runtime::PatcherState state;
        stage.initialize(state);
        stage.prepareToProcess(sampleRate, blockSize, false);
        const Runtime::list sphereList = Runtime::makeList({ 2, 4, 150, -0.3, 3, 4, 150, 0, 3 });
        stage.setModeFromList(sphereList);
        stage.setFiltersFromList(sphereList);
    }

    void process(const double* left, const double* right, double* outLeft, double* outRight)
    {
        const double* inputs[2] = { left, right };
        double* outputs[2] = { outLeft, outRight };
        stage.process(inputs, 2, outputs, 2, blockSize);
    }

    // Taken from the filters inside the stage, so the reference is matched to what the stage runs.
    const Runtime::BiquadCoefficients& coefficientsA() const { return stage.getFilterA().getCoefficients(); }
    const Runtime::BiquadCoefficients& coefficientsB() const { return stage.getFilterB().getCoefficients(); }

private:
    Runtime::MidSideFilterStage stage;
};

// Path can be any default-constructible class with process, coefficientsA and coefficientsB of the
// shapes used here; that is all the benchmarks ask of it.
template <typename Path>
struct Fixture
{
    // Different seeds for the two channels: equal channels would make the side signal zero and
    // leave filter B with nothing but silence.
    std::vector<double> left = qmvbench::noise(blockSize, 1), right = qmvbench::noise(blockSize, 2);
    std::vector<double> outLeft = std::vector<double>(blockSize), outRight = std::vector<double>(blockSize);
    // Must stay below the buffers and above reference: members are built in declaration order, and
    // building reference runs the path on those buffers.
    Path path;
    ReferencePath reference;

    Fixture() : reference(primedCoefficients(path, left, right, outLeft, outRight)) {}

    // One block through the path so the reference runs the same coefficients.
    static ReferencePath primedCoefficients(Path& p, std::vector<double>& l, std::vector<double>& r,
                                            std::vector<double>& ol, std::vector<double>& orr)
    {
        // This leaves the path's filters one block ahead while the reference starts from zero
        // history, so the two outputs are not comparable sample for sample.
        p.process(l.data(), r.data(), ol.data(), orr.data());
        return ReferencePath(p.coefficientsA(), p.coefficientsB());
    }
};

template <typename Path>
void BM_Path(benchmark::State& state)
{
    Fixture<Path> f;
    for (auto _ : state)
    {
        f.path.process(f.left.data(), f.right.data(), f.outLeft.data(), f.outRight.data());
        // Together with the clobber below, this makes the compiler treat the output as read, so
        // the block's work cannot be dropped.
        benchmark::DoNotOptimize(f.outLeft.data());
        benchmark::ClobberMemory();
    }
    // Counts stereo frames, not single channel samples: one iteration adds 512.
    state.SetItemsProcessed(state.iterations() * blockSize);
}

void BM_Reference(benchmark::State& state)
{
    // The hand-chained path is used only to obtain coefficients; the timed loop runs the reference
    // alone.
    Fixture<MidSidePath> f;
    for (auto _ : state)
    {
        f.reference.process(f.left.data(), f.right.data(), f.outLeft.data(), f.outRight.data());
        benchmark::DoNotOptimize(f.outLeft.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * blockSize);
}

// Both paths over the same blocks, interleaved in batches, timed separately.
template <typename Path>
void BM_PathOverReference(benchmark::State& state)
{
    Fixture<Path> f;
    // One timed call covers 32 * 512 = 16384 frames, which keeps the cost of reading the clock
    // small beside the work. Both sides use the same count, so it cancels in the ratio.
    constexpr int batch = 32;
    const auto times = qmvbench::timeAlternately(
        state,
        [&] {
            for (int i = 0; i < batch; ++i)
                f.path.process(f.left.data(), f.right.data(), f.outLeft.data(), f.outRight.data());
        },
        [&] {
            for (int i = 0; i < batch; ++i)
                f.reference.process(f.left.data(), f.right.data(), f.outLeft.data(), f.outRight.data());
        });
    state.counters["ratio"] = times.ratio();
}

} // namespace

BENCHMARK_TEMPLATE(BM_Path, MidSidePath)->Name("BM_MidSidePath");
BENCHMARK_TEMPLATE(BM_Path, MidSideStagePath)->Name("BM_MidSideStage");
BENCHMARK(BM_Reference);
// The ratio runs last at least one second each, giving the alternating batches time to average
// out.
BENCHMARK_TEMPLATE(BM_PathOverReference, MidSidePath)->Name("BM_MidSidePathOverReference")->MinTime(1.0);
BENCHMARK_TEMPLATE(BM_PathOverReference, MidSideStagePath)->Name("BM_MidSideStageOverReference")->MinTime(1.0);
