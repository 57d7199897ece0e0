#include "patch/stages/BiquadFilter.h"

#include "patch/core/MidSideMatrix.h"
#include "patch/core/PatchArithmetic.h"

#include <cmath>

namespace Runtime
{

BiquadCoefficients computeFilterCoefficients(double frequency, double q, double gain, double mode,
                                             double frequencyFactor) noexcept
{
    const double w = frequency * frequencyFactor;
    const double c = std::cos(w);
    const double s = std::sin(w);
    const double alpha = s * 0.5 * (1.0 / q);
    const double n = 1.0 / (alpha + 1.0);

    // For gain 0 the reciprocal is +inf and g comes out 0: the scaled modes fall silent.
    const double inverseGain = 1.0 / gain;
    const double g = 1.0 / (alpha * inverseGain + inverseGain);

    const double a = gain > 0.0 ? std::sqrt(gain) : 0.0;
    const double ai = a != 0.0 ? 1.0 / a : 0.0;
    const double np = 1.0 / (alpha * ai + 1.0);

    const double r = (a * a + 1.0) * (1.0 / q) - (a - 1.0) * (a - 1.0);
    const double beta = r > 0.0 ? std::sqrt(r) : 0.0;
    const double betaS = beta * s;

    const double b1 = -2.0 * c * n;
    const double b2 = (1.0 - alpha) * n;

    switch (truncateToInt64(mode, -1))
    {
        case 0:
            return makeCoefficientArray((1.0 - c) * 0.5 * n, (1.0 - c) * n, (1.0 - c) * 0.5 * n, b1, b2);
        case 1:
            return makeCoefficientArray((1.0 + c) * 0.5 * n, -(1.0 + c) * n, (1.0 + c) * 0.5 * n, b1, b2);
        case 2:
            return makeCoefficientArray(alpha * n, 0.0, -alpha * n, b1, b2);
        case 3:
            return makeCoefficientArray(n, -2.0 * c * n, n, b1, b2);
        case 4:
            return makeCoefficientArray((1.0 + alpha * a) * np, -2.0 * c * np, (1.0 - alpha * a) * np, -2.0 * c * np,
                                        (1.0 - alpha * ai) * np);
        case 5:
        {
            const double nl = 1.0 / ((a - 1.0) * c + (a + 1.0) + betaS);
            return makeCoefficientArray(
                a * ((a + 1.0) - (a - 1.0) * c + betaS) * nl, 2.0 * a * ((a - 1.0) - (a + 1.0) * c) * nl,
                a * ((a + 1.0) - (a - 1.0) * c - betaS) * nl, -2.0 * ((a + 1.0) * c + (a - 1.0)) * nl,
                ((a - 1.0) * c + (a + 1.0) - betaS) * nl);
        }
        case 6:
        {
            const double nh = 1.0 / ((a + 1.0) - (a - 1.0) * c + betaS);
            return makeCoefficientArray(
                a * ((a - 1.0) * c + (a + 1.0) + betaS) * nh, -2.0 * a * ((a + 1.0) * c + (a - 1.0)) * nh,
                a * ((a - 1.0) * c + (a + 1.0) - betaS) * nh, 2.0 * ((a - 1.0) - (a + 1.0) * c) * nh,
                ((a + 1.0) - (a - 1.0) * c - betaS) * nh);
        }
        case 7:
            return makeCoefficientArray(alpha * q * n, 0.0, -alpha * q * n, b1, b2);
        case 8:
            return makeCoefficientArray((1.0 - alpha) * n, -2.0 * c * n, 1.0, b1, b2);
        case 9:
            return makeCoefficientArray((1.0 - c) * 0.5 * g, (1.0 - c) * g, (1.0 - c) * 0.5 * g, b1, b2);
        case 10:
            return makeCoefficientArray((1.0 + c) * 0.5 * g, -(1.0 + c) * g, (1.0 + c) * 0.5 * g, b1, b2);
        case 11:
            return makeCoefficientArray(alpha * gain * n, 0.0, -alpha * gain * n, b1, b2);
        case 12:
            return makeCoefficientArray(g, -2.0 * c * g, g, b1, b2);
        case 13:
            return makeCoefficientArray(alpha * gain * q * n, 0.0, -alpha * gain * q * n, b1, b2);
        case 14:
            return makeCoefficientArray((1.0 - alpha) * g, -2.0 * c * g, gain, b1, b2);
        case 15:
            return makeCoefficientArray(1.0, 0.0, 0.0, 0.0, 0.0);
        default:
            return makeCoefficientArray(0.0, 0.0, 0.0, 0.0, 0.0);
    }
}

void BiquadState::run(const double* input, double* output, int64_t n, const BiquadCoefficients& c) noexcept
{
    const double a0 = c.values[0], a1 = c.values[1], a2 = c.values[2], b1 = c.values[3], b2 = c.values[4];
    double px1 = x1, px2 = x2, py1 = y1, py2 = y2;
    for (int64_t i = 0; i < n; ++i)
    {
        const double x = input[i];
        const double y = ((a1 * px1 + a0 * x) + a2 * px2) - (b2 * py2 + b1 * py1);
        px2 = px1;
        px1 = x;
        py2 = py1;
        py1 = y;
        output[i] = y;
    }
    x1 = px1;
    x2 = px2;
    y1 = py1;
    y2 = py2;
}

void BiquadState::runPair(BiquadState& a, const double* inputA, double* outputA, const BiquadCoefficients& ca,
                          BiquadState& b, const double* inputB, double* outputB, const BiquadCoefficients& cb,
                          int64_t n) noexcept
{
    // Filter a in the first lane, b in the second.
    const DoublePair c0 { ca.values[0], cb.values[0] }, c1 { ca.values[1], cb.values[1] },
        c2 { ca.values[2], cb.values[2] }, c3 { ca.values[3], cb.values[3] }, c4 { ca.values[4], cb.values[4] };
    DoublePair x1 { a.x1, b.x1 }, x2 { a.x2, b.x2 }, y1 { a.y1, b.y1 }, y2 { a.y2, b.y2 };
    for (int64_t i = 0; i < n; ++i)
    {
        const DoublePair x { inputA[i], inputB[i] };
        const DoublePair y = ((c1 * x1 + c0 * x) + c2 * x2) - (c4 * y2 + c3 * y1);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        outputA[i] = y[0];
        outputB[i] = y[1];
    }
    a = { x1[0], x2[0], y1[0], y2[0] };
    b = { x1[1], x2[1], y1[1], y2[1] };
}

namespace
{
// The mid/side matrix, {(a + b) x 0.707, (a - b) x 0.707} with MidSideMatrix's arithmetic in each
// lane: on two samples going into a register, and on a register's two lanes.
inline DoublePair matrixOf(double a, double b) noexcept
{
    constexpr DoublePair gain = { MidSideMatrix::matrixGain, MidSideMatrix::matrixGain };
    return DoublePair { a + b, a - b } * gain;
}

inline DoublePair matrixOf(DoublePair v) noexcept
{
    constexpr DoublePair gain = { MidSideMatrix::matrixGain, MidSideMatrix::matrixGain };
    const DoublePair second = { v[1], v[1] };
    const DoublePair sum = v + second;
    const DoublePair difference = v - second;
    return DoublePair { sum[0], difference[0] } * gain;
}

// A filter pair's coefficients and history, filter a in the first lane.
struct PairLanes
{
    DoublePair c0, c1, c2, c3, c4;
    DoublePair x1, x2, y1, y2;

    template <bool matrixAround>
    DoublePair step(double a, double b) noexcept
    {
        const DoublePair x = matrixAround ? matrixOf(a, b) : DoublePair { a, b };
        const DoublePair y = ((c1 * x1 + c0 * x) + c2 * x2) - (c4 * y2 + c3 * y1);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return matrixAround ? matrixOf(y) : y;
    }
};

// One pair's signals from a sample on, copied out of its FilterPairRun so that the loop keeps the
// pointers, like the lanes, in registers (the outputs could otherwise alias them).
struct PairSignals
{
    const double* inputA;
    const double* inputB;
    double* outputA;
    double* outputB;

    PairSignals(const FilterPairRun& run, int64_t from) noexcept
        : inputA(run.inputA + from), inputB(run.inputB + from), outputA(run.outputA + from),
          outputB(run.outputB + from)
    {
    }

    template <bool matrixAround>
    void step(PairLanes& lanes, int64_t i) const noexcept
    {
        const DoublePair y = lanes.step<matrixAround>(inputA[i], inputB[i]);
        outputA[i] = y[0];
        outputB[i] = y[1];
    }
};

template <bool matrixAround>
void runOnePair(PairLanes& lanes, const FilterPairRun& run, int64_t from, int64_t n) noexcept
{
    PairLanes local = lanes;
    const PairSignals signals(run, from);
    for (int64_t i = 0; i < n; ++i)
        signals.step<matrixAround>(local, i);
    lanes = local;
}

template <bool firstMatrix, bool secondMatrix>
void runTwoPairs(PairLanes& first, const PairSignals& firstSignals, PairLanes& second,
                 const PairSignals& secondSignals, int64_t n) noexcept
{
    PairLanes firstLocal = first;
    PairLanes secondLocal = second;
    const PairSignals a = firstSignals;
    const PairSignals b = secondSignals;
    for (int64_t i = 0; i < n; ++i)
    {
        a.step<firstMatrix>(firstLocal, i);
        b.step<secondMatrix>(secondLocal, i);
    }
    first = firstLocal;
    second = secondLocal;
}

// Steps [start, start + n) of the active pairs, each pair at its sample step - its lag.
void runLanes(PairLanes* lanes, const FilterPairRun* runs, const bool* active, int64_t start, int64_t n) noexcept
{
    if (active[0] != active[1])
    {
        const int k = active[0] ? 0 : 1;
        if (runs[k].matrixAround)
            runOnePair<true>(lanes[k], runs[k], start - runs[k].lag, n);
        else
            runOnePair<false>(lanes[k], runs[k], start - runs[k].lag, n);
        return;
    }
    const PairSignals first(runs[0], start - runs[0].lag);
    const PairSignals second(runs[1], start - runs[1].lag);
    switch ((runs[0].matrixAround ? 2 : 0) + (runs[1].matrixAround ? 1 : 0))
    {
        case 3:
            runTwoPairs<true, true>(lanes[0], first, lanes[1], second, n);
            break;
        case 2:
            runTwoPairs<true, false>(lanes[0], first, lanes[1], second, n);
            break;
        case 1:
            runTwoPairs<false, true>(lanes[0], first, lanes[1], second, n);
            break;
        default:
            runTwoPairs<false, false>(lanes[0], first, lanes[1], second, n);
            break;
    }
}
} // namespace

void BiquadFilter::setModeValue(double modeValue) noexcept
{
    if (!std::isfinite(modeValue))
        return;
    const double held = modeValue < 0.0 ? 0.0 : (modeValue > 15.0 ? 15.0 : modeValue);
    mode = static_cast<int64_t>(held);
}

void BiquadFilter::setFrequency(double hertz) noexcept
{
    if (std::isfinite(hertz))
        frequency = hertz;
}

void BiquadFilter::setGain(double linearGain) noexcept
{
    if (std::isfinite(linearGain))
        gain = linearGain;
}

void BiquadFilter::setGainDecibels(double decibels) noexcept
{
    if (std::isfinite(decibels))
        gain = decibelsToGain(decibels);
}

void BiquadFilter::setQ(double newQ) noexcept
{
    if (std::isfinite(newQ))
        q = newQ;
}

void BiquadFilter::setToDefaults() noexcept
{
    *this = BiquadFilter();
}

void BiquadFilter::reset(double newSampleRate, double checkInterval) noexcept
{
    sampleRate = newSampleRate;
    frequencyFactor = 6.283185307179586 / newSampleRate;
    coefficientInterval = checkInterval;
    coefficientCountdown = 0.0;
    current = makeCoefficientArray(0.0, 0.0, 0.0, 0.0, 0.0);
    lastFrequency = -1.0;
    lastQ = -1.0;
    lastGain = -1.0;
    lastMode = mode;
    recomputeCoefficients = true;
    state.clear();
}

void BiquadFilter::clampedInputs(double& f, double& qClamped, double& g) const noexcept
{
    const double limit = sampleRate * 0.5;
    f = frequency > limit ? limit : (frequency > 1.0 ? frequency : 1.0);
    qClamped = q > qFloor ? q : qFloor;
    g = gain > 0.0 ? gain : 0.0;
}

void BiquadFilter::checkAt(double f, double qClamped, double g) noexcept
{
    coefficientCountdown = coefficientInterval;
    if (!(recomputeCoefficients || f != lastFrequency || qClamped != lastQ || g != lastGain || mode != lastMode))
        return;

    const BiquadCoefficients fresh =
        computeFilterCoefficients(f, qClamped, g, static_cast<double>(mode), frequencyFactor);
    for (double value : fresh)
        if (!std::isfinite(value))
            return; // keep the list in force; the state must never see a non-finite coefficient

    current = fresh;
    lastFrequency = f;
    lastQ = qClamped;
    lastGain = g;
    lastMode = mode;
    recomputeCoefficients = false;
}

int64_t BiquadFilter::samplesBeforeNextCheck() const noexcept
{
    // The countdown drops by one per sample and a check runs once it is <= 0: ceil(countdown) - 1
    // samples pass before it (truncation is floor here; no library call on the way).
    if (!(coefficientCountdown > 1.0))
        return 0;
    if (!(coefficientCountdown < 9.0e18))
        return INT64_MAX;
    const auto whole = static_cast<int64_t>(coefficientCountdown);
    return static_cast<double>(whole) < coefficientCountdown ? whole : whole - 1;
}

const BiquadCoefficients& BiquadFilter::stepCoefficients(double f, double qClamped, double g) noexcept
{
    coefficientCountdown -= 1.0;
    if (coefficientCountdown <= 0.0)
        checkAt(f, qClamped, g);
    return current;
}

void BiquadFilter::process(const double* input, double* output, int64_t n) noexcept
{
    double f, qClamped, g;
    clampedInputs(f, qClamped, g);

    int64_t i = 0;
    while (i < n)
    {
        int64_t run = samplesBeforeNextCheck();
        if (run > n - i)
            run = n - i;
        if (run > 0)
        {
            state.run(input + i, output + i, run, current);
            coefficientCountdown -= static_cast<double>(run);
            i += run;
            continue;
        }

        // Sample i is a check point; the samples up to the next one share its list.
        stepCoefficients(f, qClamped, g);
        state.run(input + i, output + i, 1, current);
        ++i;
    }
}

void BiquadFilter::processPair(BiquadFilter& a, const double* inputA, double* outputA, BiquadFilter& b,
                               const double* inputB, double* outputB, int64_t n) noexcept
{
    if (outputA == inputB || outputB == inputA || &a == &b)
    {
        a.process(inputA, outputA, n);
        b.process(inputB, outputB, n);
        return;
    }
    const FilterPairRun run { &a, &b, inputA, inputB, outputA, outputB, false, n, 0 };
    processPairs(&run, 1);
}

void BiquadFilter::processPairs(const FilterPairRun* pairs, int count) noexcept
{
    if (count <= 0)
        return;
    count = count < maxPairs ? count : maxPairs;
    // A missing second pair is one that never runs.
    FilterPairRun runs[maxPairs] = { pairs[0], {} };
    if (count == 2)
        runs[1] = pairs[1];
    BiquadFilter* filters[2 * maxPairs] = {};
    double settings[2 * maxPairs][3] = {};
    PairLanes lanes[maxPairs];
    int64_t end = 0;
    for (int k = 0; k < count; ++k)
    {
        runs[k].length = runs[k].length > 0 ? runs[k].length : 0;
        runs[k].lag = runs[k].lag > 0 ? runs[k].lag : 0;
        const int64_t pairEnd = runs[k].lag + runs[k].length;
        end = pairEnd > end ? pairEnd : end;
        for (int side = 0; side < 2; ++side)
        {
            BiquadFilter* filter = side == 0 ? runs[k].a : runs[k].b;
            filters[2 * k + side] = filter;
            filter->clampedInputs(settings[2 * k + side][0], settings[2 * k + side][1], settings[2 * k + side][2]);
        }
        const BiquadFilter& a = *runs[k].a;
        const BiquadFilter& b = *runs[k].b;
        PairLanes& l = lanes[k];
        l.x1 = DoublePair { a.state.x1, b.state.x1 };
        l.x2 = DoublePair { a.state.x2, b.state.x2 };
        l.y1 = DoublePair { a.state.y1, b.state.y1 };
        l.y2 = DoublePair { a.state.y2, b.state.y2 };
    }
    const auto loadCoefficients = [&](int k) {
        const double* ca = runs[k].a->current.values;
        const double* cb = runs[k].b->current.values;
        PairLanes& l = lanes[k];
        l.c0 = DoublePair { ca[0], cb[0] };
        l.c1 = DoublePair { ca[1], cb[1] };
        l.c2 = DoublePair { ca[2], cb[2] };
        l.c3 = DoublePair { ca[3], cb[3] };
        l.c4 = DoublePair { ca[4], cb[4] };
    };
    for (int k = 0; k < count; ++k)
        loadCoefficients(k);

    // Runs between checks go side by side; at a sample where an active filter checks, each active
    // filter checks or counts that one sample, then the sample runs. Splitting a run changes
    // nothing: taking whole samples off a countdown is exact.
    int64_t step = 0;
    while (step < end)
    {
        bool active[maxPairs] = { false, false };
        int64_t run = end - step;
        for (int k = 0; k < count; ++k)
        {
            const int64_t from = runs[k].lag;
            const int64_t to = from + runs[k].length;
            active[k] = step >= from && step < to;
            // The active set holds until the next start or end of a pair.
            const int64_t boundary = step < from ? from : to;
            if (boundary > step && boundary - step < run)
                run = boundary - step;
        }
        int64_t untilCheck[2 * maxPairs] = {};
        for (int f = 0; f < 2 * count; ++f)
        {
            if (!active[f / 2])
                continue;
            untilCheck[f] = filters[f]->samplesBeforeNextCheck();
            run = untilCheck[f] < run ? untilCheck[f] : run;
        }
        if (!active[0] && !active[1])
        {
            step += run;
            continue;
        }

        if (run == 0)
        {
            // A check sample for some active filter.
            for (int f = 0; f < 2 * count; ++f)
            {
                if (!active[f / 2])
                    continue;
                if (untilCheck[f] > 0)
                    filters[f]->coefficientCountdown -= 1.0;
                else
                    filters[f]->stepCoefficients(settings[f][0], settings[f][1], settings[f][2]);
            }
            for (int k = 0; k < count; ++k)
                if (active[k])
                    loadCoefficients(k);
            run = 1;
        }
        else
        {
            for (int f = 0; f < 2 * count; ++f)
                if (active[f / 2])
                    filters[f]->coefficientCountdown -= static_cast<double>(run);
        }
        runLanes(lanes, runs, active, step, run);
        step += run;
    }

    for (int k = 0; k < count; ++k)
    {
        const PairLanes& l = lanes[k];
        runs[k].a->state = { l.x1[0], l.x2[0], l.y1[0], l.y2[0] };
        runs[k].b->state = { l.x1[1], l.x2[1], l.y1[1], l.y2[1] };
    }
}

void BiquadFilter::updateCoefficientSignals(double* const coefficientSignals[5], int64_t n) noexcept
{
    double f, qClamped, g;
    clampedInputs(f, qClamped, g);
    for (int64_t i = 0; i < n; ++i)
    {
        const BiquadCoefficients& c = stepCoefficients(f, qClamped, g);
        for (int k = 0; k < 5; ++k)
            coefficientSignals[k][i] = c.values[k];
    }
}

void BiquadFilter::processBiquad(const double* input, const double* const coefficientSignals[5], double* output,
                                 int64_t n) noexcept
{
    double px1 = state.x1, px2 = state.x2, py1 = state.y1, py2 = state.y2;
    for (int64_t i = 0; i < n; ++i)
    {
        const double x = input[i];
        const double y =
            ((coefficientSignals[1][i] * px1 + coefficientSignals[0][i] * x) + coefficientSignals[2][i] * px2)
            - (coefficientSignals[4][i] * py2 + coefficientSignals[3][i] * py1);
        px2 = px1;
        px1 = x;
        py2 = py1;
        py1 = y;
        output[i] = y;
    }
    state.x1 = px1;
    state.x2 = px2;
    state.y1 = py1;
    state.y2 = py2;
}

} // namespace Runtime
