// The reverb at 48 kHz in blocks of 512, against a plain loop written beside it
// that does the same arithmetic per sample without the patch structure: sixteen
// delay writes and interpolated reads, 24 biquads, two 8-point Hadamard
// transforms, the line gains, the fixed loop return and the output mix.
// "FdnRatio" times both in one loop and reports network time / reference time.
#include "engine/PatcherState.h"
#include "patch/core/PatchRoutines.h"
#include "patch/fdn/FdnBiquadBanks.h"
#include "patch/fdn/FdnDelayBank.h"
#include "patch/fdn/FdnMixingStages.h"
#include "patch/fdn/FeedbackDelayNetwork.h"
#include "support/ChildPatcher.h"
#include "support/QuietEngine.h"
#include "support/Signals.h"
#include "support/Timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int64_t blockSize = 512;
constexpr double blockSeconds = blockSize / sampleRate;

// Noise on the eight line inputs, silence on the other eight; the network's twelve outputs.
struct Signals : qmvbench::PortSignals
{
    Signals() : PortSignals(16, 12, blockSize)
    {
        for (int k = 0; k < 8; ++k)
            setInput(k, qmvbench::noise(blockSize, 7 + k));
    }
};

// The network with its load-time actions done and the CONTOUR 1 list in force.
struct NetworkUnderTest
{
    qmvbench::QuietEngine engine;
    std::unique_ptr<Runtime::FeedbackDelayNetwork> fdn = std::make_unique<Runtime::FeedbackDelayNetwork>();

    NetworkUnderTest()
    {
        qmvbench::prepareChild(*fdn, engine, sampleRate, blockSize, qmvbench::objectsAndBuffers);
        fdn->getInputBank().spreadGains();
        fdn->getInputMix().runStartupMessage();
        fdn->getLineGains().runStartupMessage();
        fdn->getLoopMix().runStartupMessage();
        fdn->setFilterControlsFromList(Runtime::makeList({ -39, -20, 8, 100 }), 0.0);
    }

    void run(Signals& s)
    {
        s.process(*fdn, blockSize);
        engine.now += blockSeconds * 1000.0;
    }
};

struct Biquad
{
    double c[5] = {};
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double step(double x)
    {
        const double y = ((c[0] * x + c[1] * x1) + c[2] * x2) - (c[3] * y1 + c[4] * y2);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

void hadamard(const double* x, double* y, double s)
{
    const double p1 = x[0] + x[1], m1 = x[0] - x[1], p2 = x[2] + x[3], m2 = x[2] - x[3];
    const double p3 = x[4] + x[5], m3 = x[4] - x[5], p4 = x[6] + x[7], m4 = x[6] - x[7];
    const double q1 = p1 + p2, q2 = p1 - p2, q3 = m1 + m2, q4 = m1 - m2;
    const double r1 = p3 + p4, r2 = p3 - p4, r3 = m3 + m4, r4 = m3 - m4;
    y[6] = s * (q1 + r1);
    y[1] = s * (q1 - r1);
    y[5] = s * (q2 + r2);
    y[4] = s * (q2 - r2);
    y[2] = s * (q3 + r3);
    y[3] = s * (q3 - r3);
    y[7] = s * (q4 + r4);
    y[0] = s * (q4 - r4);
}

// The same network written plainly, all eight lines per sample.
struct PlainReference
{
    static constexpr int lines = 8;
    static constexpr int capacity = 32768;

    std::vector<double> rings[2 * lines];
    int64_t writeIndex = 0;
    double delays[2 * lines];
    double inputGains[lines];
    double tapGain = 1.0 / std::sqrt(8.0);
    Biquad inputFilters[lines], directFilters[lines], loopFilters[lines];
    std::vector<double> loopReturn[lines];
    int64_t loopPosition = 0;
    int64_t loopDelay;

    explicit PlainReference(const Runtime::FeedbackDelayNetwork& fdn)
        : loopDelay(Runtime::FeedbackDelayNetwork::loopDelayForRate(sampleRate))
    {
        for (int k = 0; k < lines; ++k)
        {
            rings[k].assign(capacity, 0.0);
            rings[lines + k].assign(capacity, 0.0);
            delays[k] = fdn.getInputBank().getRequestedDelay(k);
            delays[lines + k] = fdn.getLoopBank().getRequestedDelay(k);
            inputGains[k] = fdn.getInputBank().getLineGain(k);
            loopReturn[k].assign(static_cast<size_t>(loopDelay), 0.0);
            for (int i = 0; i < 5; ++i)
            {
                inputFilters[k].c[i] = fdn.getInputFilter().getCoefficients().values[i];
                directFilters[k].c[i] = fdn.getDirectFilter().getCoefficients().values[i];
                loopFilters[k].c[i] = fdn.getLoopFilter().getLineCoefficients(k).values[i];
            }
        }
    }

    double readAndWrite(int ring, double x)
    {
        double* samples = rings[ring].data();
        const double position = double(capacity + writeIndex) - delays[ring];
        const int32_t j = int32_t(std::floor(position));
        const double fraction = position - double(j);
        const double before = samples[j & (capacity - 1)];
        const double after = samples[(j + 1) & (capacity - 1)];
        samples[writeIndex] = x;
        return before + (after - before) * fraction;
    }

    void run(Signals& s)
    {
        const double mixScale = 1.0 / std::sqrt(8.0);
        double u[lines], v[lines], a[lines], b[lines], sum[lines], h[lines], q[lines], y[lines];
        for (int64_t i = 0; i < blockSize; ++i)
        {
            for (int k = 0; k < lines; ++k)
                u[k] = inputFilters[k].step(s.inputs[k][i]);
            hadamard(u, v, mixScale);
            for (int k = 0; k < lines; ++k)
            {
                a[k] = inputGains[k] * readAndWrite(k, v[k]);
                b[k] = directFilters[k].step(a[k]);
                sum[k] = a[k] + loopReturn[k][size_t(loopPosition)];
            }
            hadamard(sum, h, mixScale);
            for (int k = 0; k < lines; ++k)
            {
                q[k] = loopFilters[k].step(readAndWrite(lines + k, h[k]));
                loopReturn[k][size_t(loopPosition)] = q[k];
                y[k] = b[k] + tapGain * q[k];
            }
            writeIndex = (writeIndex + 1) & (capacity - 1);
            loopPosition = loopPosition + 1 == loopDelay ? 0 : loopPosition + 1;

            const double m = -0.1 * (((((((y[1] + y[0]) + y[4]) + y[5]) + y[3]) + y[2]) + y[6]) + y[7]);
            s.outputs[0][i] = (y[1] + m) + y[7];
            s.outputs[1][i] = (y[0] + y[4]) + m;
            s.outputs[3][i] = (y[5] + m) + y[2];
            s.outputs[2][i] = y[3] + m;
        }
    }
};

void FdnNetwork(benchmark::State& state)
{
    NetworkUnderTest network;
    Signals signals;
    qmvbench::timeBlocks(state, blockSeconds, [&] { network.run(signals); });
}

void FdnPlainReference(benchmark::State& state)
{
    NetworkUnderTest network;
    PlainReference reference(*network.fdn);
    Signals signals;
    qmvbench::timeBlocks(state, blockSeconds, [&] { reference.run(signals); });
}

// The largest difference between the network's and the reference's audio
// outputs over a few blocks from the same start: the reference must do the same work.
double referenceDeviation()
{
    NetworkUnderTest network;
    PlainReference reference(*network.fdn);
    Signals networkSignals;
    Signals referenceSignals;
    double worst = 0.0;
    double peak = 0.0;
    for (int block = 0; block < 40; ++block)
    {
        network.run(networkSignals);
        reference.run(referenceSignals);
        for (int k = 0; k < 4; ++k)
            for (size_t i = 0; i < size_t(blockSize); ++i)
            {
                peak = std::max(peak, std::fabs(networkSignals.out[k][i]));
                worst = std::max(worst, std::fabs(networkSignals.out[k][i] - referenceSignals.out[k][i]));
            }
    }
    // A silent network would make any reference look equal.
    return peak > 1e-3 ? worst : 1.0;
}

// Both in one loop, alternating, so the ratio does not depend on when each ran.
void FdnRatio(benchmark::State& state)
{
    const double deviation = referenceDeviation();
    if (!(deviation < 1e-9))
    {
        state.SkipWithError("the reference does not compute what the network computes");
        return;
    }
    NetworkUnderTest network;
    PlainReference reference(*network.fdn);
    Signals networkSignals;
    Signals referenceSignals;
    const auto times = qmvbench::timeAlternately(
        state, [&] { network.run(networkSignals); }, [&] { reference.run(referenceSignals); });
    state.counters["reference_deviation"] = deviation;
    state.counters["network_over_reference"] = times.ratio();
    state.counters["network_realtime_fraction"] = times.first / blockSeconds;
}

// A network whose loop holds a tail decaying through the subnormal range, timed
// against one fed with noise in the same loop: the tail must cost no more.
void FdnSubnormalTailOverSteady(benchmark::State& state)
{
    NetworkUnderTest steady;
    NetworkUnderTest tail;
    Signals steadySignals;
    Signals tailSignals;
    for (int k = 0; k < 8; ++k)
        for (double& x : tailSignals.in[k])
            x *= 1e-305;
    for (int block = 0; block < 4; ++block)
        tail.run(tailSignals);
    for (int k = 0; k < 8; ++k)
        std::fill(tailSignals.in[k].begin(), tailSignals.in[k].end(), 0.0);
    // From about half a second on the tail lies below the smallest normal double.
    for (int block = 0; block < 48; ++block)
        tail.run(tailSignals);

    const auto times = qmvbench::timeAlternately(
        state, [&] { tail.run(tailSignals); }, [&] { steady.run(steadySignals); });
    state.counters["tail_over_steady"] = times.ratio();
}

} // namespace

BENCHMARK(FdnNetwork);
BENCHMARK(FdnPlainReference);
BENCHMARK(FdnRatio);
BENCHMARK(FdnSubnormalTailOverSteady);
