#include "patch/stages/BiquadFilter.h"

#include "patch/core/MidSideMatrix.h"
#include "patch/core/PatchArithmetic.h"
#include "patch/core/VectorKernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace Runtime
{

namespace
{
// A piece of a pair run shorter than this goes a step at a time: too short for the kernels that
// run the pairs side by side to pay for setting up.
constexpr int64_t shortPiece = 8;
} // namespace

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

void BiquadFilter::setModeValue(double modeValue) noexcept
{
    if (!std::isfinite(modeValue))
        return;
    settingsMayDiffer = true;
    const double held = modeValue < 0.0 ? 0.0 : (modeValue > 15.0 ? 15.0 : modeValue);
    mode = static_cast<int64_t>(held);
}

void BiquadFilter::setFrequency(double hertz) noexcept
{
    if (std::isfinite(hertz))
    {
        frequency = hertz;
        settingsMayDiffer = true;
    }
}

void BiquadFilter::setGain(double linearGain) noexcept
{
    if (std::isfinite(linearGain))
    {
        gain = linearGain;
        settingsMayDiffer = true;
    }
}

void BiquadFilter::setGainDecibels(double decibels) noexcept
{
    if (std::isfinite(decibels))
    {
        gain = decibelsToGain(decibels);
        settingsMayDiffer = true;
    }
}

void BiquadFilter::setQ(double newQ) noexcept
{
    if (std::isfinite(newQ))
    {
        q = newQ;
        settingsMayDiffer = true;
    }
}

void BiquadFilter::setToDefaults() noexcept
{
    *this = BiquadFilter();
}

void BiquadFilter::reset(double newSampleRate, double checkInterval) noexcept
{
    settingsMayDiffer = true;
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

bool BiquadFilter::checksQuietly(double f, double qClamped, double g) const noexcept
{
    return !(recomputeCoefficients || f != lastFrequency || qClamped != lastQ || g != lastGain || mode != lastMode);
}

bool BiquadFilter::checksQuietly() noexcept
{
    if (!settingsMayDiffer && !recomputeCoefficients)
        return true;
    double f, qClamped, g;
    clampedInputs(f, qClamped, g);
    const bool quiet = checksQuietly(f, qClamped, g);
    // The settings are those of the last computation until a setter or a reset says otherwise.
    settingsMayDiffer = !quiet;
    return quiet;
}

void BiquadFilter::countQuietly(int64_t samples) noexcept
{
    // What stepCoefficients does sample by sample when no check changes anything. No check falls in
    // the samples while the countdown stays above 0.
    if (coefficientCountdown > static_cast<double>(samples))
    {
        coefficientCountdown -= static_cast<double>(samples);
        return;
    }
    while (samples > 0)
    {
        const int64_t before = samplesBeforeNextCheck();
        if (before >= samples)
        {
            coefficientCountdown -= static_cast<double>(samples);
            return;
        }
        coefficientCountdown -= static_cast<double>(before);
        samples -= before;
        coefficientCountdown -= 1.0;
        if (coefficientCountdown <= 0.0)
            coefficientCountdown = coefficientInterval;
        --samples;
    }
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
    const FilterPairRun run { &a, &b, inputA, inputB, outputA, outputB, false, n };
    processPairs(&run, 1);
}

void BiquadFilter::processPairs(const FilterPairRun* pairs, int count) noexcept
{
    const auto& kernels = vectorkernels::kernels();
    // As many pairs at once as the kernels take, short runs too: in whole blocks a register skips
    // the blocks where none of its pairs runs, so a pair that follows the others waits for them in
    // no register's time, and the registers side by side overlap their recursions.
    const int perLoop = kernels.pairsPerLoop;
    for (int first = 0; first < count; first += perLoop)
    {
        const int batch = count - first < perLoop ? count - first : perLoop;
        runPairBatch(pairs + first, batch, kernels);
    }
}

void BiquadFilter::runPairBatch(const FilterPairRun* pairs, int count, const vectorkernels::Kernels& kernels) noexcept
{
    // A pair that follows the earlier ones runs a few steps behind all of them: it finds what they
    // write made, and what they read read. In blocks of a few samples, turned between signals and
    // registers, it runs that many steps behind; steps where not all pairs run go a step at a time,
    // so the blocks pay only when those steps are few against the run (long runs, or pairs that
    // follow none). A short run of whole blocks goes in blocks all through instead, a pair's lanes
    // idle in the blocks where it does not run.
    BiquadFilter* filters[2 * maxPairs];
    double settings[2 * maxPairs][3];
    vectorkernels::FilterPairLanes lanes;
    lanes.matrixGain = MidSideMatrix::matrixGain;
    // One pass over the pairs that run: their filters and signals into the lanes, and how many pairs
    // that follow come up to each (its start is that many lags). Lane 2k and 2k + 1 take pair k's
    // filters side by side.
    const auto sideBySide = [](double* to, double first, double second) noexcept {
        const DoublePair both { first, second };
        std::memcpy(to, &both, sizeof both);
    };
    int64_t depths[maxPairs];
    int64_t depthSum = 0, allSamples = 0, depth = 0;
    bool wholeBlocks = true;
    bool quiet = true;
    int k = 0;
    for (int given = 0; given < count; ++given)
    {
        const FilterPairRun& run = pairs[given];
        if (run.length <= 0)
            continue;
        depth += k > 0 && run.followsEarlier ? 1 : 0;
        depths[k] = depth;
        depthSum += depth;
        allSamples += run.length;
        // blockSteps is a register's doubles, a power of two: no division on the way.
        wholeBlocks = wholeBlocks && (run.length & (kernels.blockSteps - 1)) == 0;
        BiquadFilter& a = *run.a;
        BiquadFilter& b = *run.b;
        quiet = a.checksQuietly() && quiet;
        quiet = b.checksQuietly() && quiet;
        const int lane = 2 * k;
        filters[lane] = &a;
        filters[lane + 1] = &b;
        sideBySide(lanes.x1 + lane, a.state.x1, b.state.x1);
        sideBySide(lanes.x2 + lane, a.state.x2, b.state.x2);
        sideBySide(lanes.y1 + lane, a.state.y1, b.state.y1);
        sideBySide(lanes.y2 + lane, a.state.y2, b.state.y2);
        sideBySide(lanes.a0 + lane, a.current.values[0], b.current.values[0]);
        sideBySide(lanes.a1 + lane, a.current.values[1], b.current.values[1]);
        sideBySide(lanes.a2 + lane, a.current.values[2], b.current.values[2]);
        sideBySide(lanes.b1 + lane, a.current.values[3], b.current.values[3]);
        sideBySide(lanes.b2 + lane, a.current.values[4], b.current.values[4]);
        lanes.inputA[k] = run.inputA;
        lanes.inputB[k] = run.inputB;
        lanes.outputA[k] = run.outputA;
        lanes.outputB[k] = run.outputB;
        lanes.matrixAround[k] = run.matrixAround;
        lanes.end[k] = run.length;
        ++k;
    }
    count = k;
    if (count == 0)
        return;
    // In blocks a pair that follows runs blockSteps behind the ones before it, a step at a time one
    // step behind. blockRamp: twice the steps by which the pairs start late in blocks.
    const int64_t blockRamp = 2 * kernels.blockSteps * depthSum;
    // Whole blocks pay up to a ramp of an eighth of the samples: the registers skip the blocks where
    // none of their pairs runs, where a step at a time each pair waits on its own recursion.
    const bool inWholeBlocks = quiet && wholeBlocks && 8 * blockRamp > allSamples;
    const bool inBlocks = inWholeBlocks || 4 * blockRamp <= allSamples;
    const int64_t lag = inBlocks ? kernels.blockSteps : 1;
    int64_t end = 0;
    bool allAlike = depthSum == 0;
    for (int pair = 0; pair < count; ++pair)
    {
        allAlike = allAlike && lanes.end[pair] == lanes.end[0];
        lanes.start[pair] = lag * depths[pair];
        lanes.end[pair] += lanes.start[pair];
        end = lanes.end[pair] > end ? lanes.end[pair] : end;
    }
    // All pairs run all the steps with no check changing a list (the usual single pair among them):
    // one piece, as the pieces below would make it.
    const bool onePiece = quiet && allAlike;
    const auto runTogether = inBlocks ? kernels.runFilterPairBlocks : kernels.runFilterPairSteps;
    // The steps where a pair starts or ends, in order (a run in whole blocks goes in one piece).
    int64_t boundaries[2 * maxPairs];
    int boundaryCount = 0;
    for (int pair = 0; pair < (inWholeBlocks || onePiece ? 0 : count); ++pair)
        for (const int64_t boundary : { lanes.start[pair], lanes.end[pair] })
        {
            int at = boundaryCount;
            while (at > 0 && boundaries[at - 1] > boundary)
            {
                boundaries[at] = boundaries[at - 1];
                --at;
            }
            boundaries[at] = boundary;
            ++boundaryCount;
        }
    // Steps [from, to) in pieces between those steps: in a piece long enough the pairs that run go
    // together, each range of neighbours after the ranges before it; a short piece goes a step at a
    // time.
    const auto runSteps = [&](int64_t from, int64_t to) noexcept {
        int b = 0;
        while (from < to)
        {
            while (b < boundaryCount && boundaries[b] <= from)
                ++b;
            int64_t next = b < boundaryCount && boundaries[b] < to ? boundaries[b] : to;
            if (next - from < shortPiece)
            {
                // Short pieces one after the other go a step at a time in one call.
                for (int c = b; next < to && c < boundaryCount && boundaries[c] - next < shortPiece; ++c)
                    next = boundaries[c] > next ? (boundaries[c] < to ? boundaries[c] : to) : next;
                kernels.stepFilterPairs(lanes, 0, count, from, next - from);
                from = next;
                continue;
            }
            for (int pair = 0; pair < count;)
            {
                if (from < lanes.start[pair] || from >= lanes.end[pair])
                {
                    ++pair;
                    continue;
                }
                int last = pair;
                while (last + 1 < count && from >= lanes.start[last + 1] && from < lanes.end[last + 1])
                    ++last;
                runTogether(lanes, pair, last - pair + 1, from, next - from);
                pair = last + 1;
            }
            from = next;
        }
    };

    // When no check of the run changes a list (the settings are those of the last check), the checks
    // only count and the run goes in one piece; otherwise a check sample runs on its own, after the
    // checks at it, and no piece passes a check. Splitting a run changes nothing: taking whole
    // samples off a countdown is exact.
    if (onePiece)
    {
        if (end < shortPiece)
            kernels.stepFilterPairs(lanes, 0, count, 0, end);
        else
            runTogether(lanes, 0, count, 0, end);
    }
    else if (inWholeBlocks)
    {
        kernels.runFilterPairWholeBlocks(lanes, 0, count, 0, end);
    }
    else if (quiet)
    {
        runSteps(0, end);
    }
    else
    {
        for (int lane = 0; lane < 2 * count; ++lane)
            filters[lane]->clampedInputs(settings[lane][0], settings[lane][1], settings[lane][2]);
        int64_t step = 0;
        while (step < end)
        {
            int64_t run = end - step;
            int64_t untilCheck[2 * maxPairs] = {};
            for (int lane = 0; lane < 2 * count; ++lane)
            {
                const int pair = lane / 2;
                if (step < lanes.start[pair])
                {
                    run = lanes.start[pair] - step < run ? lanes.start[pair] - step : run;
                    continue;
                }
                if (step >= lanes.end[pair])
                    continue;
                untilCheck[lane] = filters[lane]->samplesBeforeNextCheck();
                run = untilCheck[lane] < run ? untilCheck[lane] : run;
                run = lanes.end[pair] - step < run ? lanes.end[pair] - step : run;
            }
            for (int lane = 0; lane < 2 * count; ++lane)
            {
                const int pair = lane / 2;
                if (step < lanes.start[pair] || step >= lanes.end[pair])
                    continue;
                if (run > 0)
                {
                    filters[lane]->coefficientCountdown -= static_cast<double>(run);
                    continue;
                }
                if (untilCheck[lane] > 0)
                    filters[lane]->coefficientCountdown -= 1.0;
                else
                    filters[lane]->stepCoefficients(settings[lane][0], settings[lane][1], settings[lane][2]);
                const double* c = filters[lane]->current.values;
                lanes.a0[lane] = c[0];
                lanes.a1[lane] = c[1];
                lanes.a2[lane] = c[2];
                lanes.b1[lane] = c[3];
                lanes.b2[lane] = c[4];
            }
            run = run > 0 ? run : 1;
            runSteps(step, step + run);
            step += run;
        }
    }

    for (int lane = 0; lane < 2 * count; ++lane)
    {
        if (quiet)
            filters[lane]->countQuietly(lanes.end[lane / 2] - lanes.start[lane / 2]);
        filters[lane]->state = { lanes.x1[lane], lanes.x2[lane], lanes.y1[lane], lanes.y2[lane] };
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
