/*
 * Keeps eight per-line values and applies them to eight signals, as one-pole low-pass cut-offs in
 * one bank and as linear gains in the other. A generator child computes the values and delivers
 * them through receiveLineValues into lineValues, which the block code then reads. The filter bank
 * derives its coefficients from the cut-offs at the start of a block, and only for lines whose
 * cut-off moved or that prepareObjects marked. It can also do the gain bank's multiplication
 * inside its own sample loop, and then it opens and closes the block for both banks.
 */
#include "patch/stages/early/EarlyLineBanks.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/VectorKernels.h"

#include <cmath>

namespace Runtime
{

EarlyLineValueBank::EarlyLineValueBank(double newDefaultValue, const LineSpreadSettings& settings)
    : GeneratedChildPatcher(numLines, numLines, 0), defaultValue(newDefaultValue), generatorSettings(settings)
{
}

void EarlyLineValueBank::initializeObjects(PatcherStateInterface& state)
{
    for (double& value : lineValues)
        value = defaultValue;
    generator = &createChild<LineSpreadGenerator>("p_obj-19", state, generatorSettings);
    generator->setReceiver(this);
}

void EarlyLineValueBank::setLineValues(const list& values) noexcept
{
    const uint64_t n = values.length < numLines ? values.length : numLines;
    for (uint64_t k = n; k-- > 0;)
        lineValues[k] = values.data[k];
}

void EarlyLineValueBank::receiveLineValues(LineSpreadGenerator& from, const list& values)
{
    updateTime(from.getCurrentTime());
    setLineValues(values);
}

void EarlyLineValueBank::runGenerator(Index n)
{
    generator->keepTime(n);
}

EarlyFilterBank::EarlyFilterBank() : EarlyLineValueBank(10000.0, LineSpreadSettings::filterCutoffs()) {}

double EarlyFilterBank::onePoleCoefficient(double cutoff, double sampleRate) noexcept
{
    // At 48000 Hz a cut-off of 10000 gives exp(-1.309) = 0.270, so a is about 0.730. A cut-off of
    // 0 gives exp(0) = 1 and a = 0, which the lower hold lifts to 0.00001 so the filter still
    // follows its input; a negative cut-off ends there too.
    const double c = std::exp(divideOrZero(cutoff * -6.283185307179586, sampleRate));
    double a = 1.0 - c;
    // Written so that a cut-off that is not a number ends at the lower hold too.
    if (!(a > 1e-5))
        a = 1e-5;
    if (a > 0.99999)
        a = 0.99999;
    return a;
}

void EarlyFilterBank::initializeObjects(PatcherStateInterface& state)
{
    for (OnePole& line : lines)
        line = OnePole();
    coefficientUpdates = 0;
    EarlyLineValueBank::initializeObjects(state);
}

void EarlyFilterBank::prepareObjects(bool firstCall, bool changed, bool force)
{
    // Without one of the three flags the filter history must survive, otherwise a repeated prepare
    // would cut off the sound that is running.
    if (!(firstCall || changed || force))
        return;
    // Each filter restarts from silence with coefficients for the new rate.
    for (OnePole& line : lines)
    {
        // The mark forces a recomputation even where the cut-off is unchanged, since the same
        // cut-off needs another coefficient at another rate. Until updateCoefficients has run, a
        // and b are 0 and the line would give silence.
        line.needsUpdate = true;
        line.y = line.a = line.b = 0.0;
    }
}

void EarlyFilterBank::updateCoefficients() noexcept
{
    const double rate = getSampleRate();
    for (OnePole& line : lines)
    {
        // Cut-offs only change between blocks, so one look per block sees every change.
        const double cutoff = lineValues[&line - lines];
        // The negated equality also holds for a cut-off that is not a number, so such a line
        // recomputes, and counts an update, in each block.
        if (line.needsUpdate || !(cutoff == line.cutoffInUse))
        {
            line.a = onePoleCoefficient(cutoff, rate);
            line.b = 1.0 - line.a;
            line.cutoffInUse = cutoff;
            line.needsUpdate = false;
            ++coefficientUpdates;
        }
    }
}

void EarlyFilterBank::runLines(const double* const* inputs, double* const* outputs, const double* gains,
                               Index n) noexcept
{
    // The lines two by two in one register, all pairs in one loop: each line's arithmetic is its
    // own, and the eight recursions no longer wait on each other.
    static_assert(numLines % 2 == 0, "lines run in pairs");
    constexpr int pairs = numLines / 2;
    DoublePair a[pairs], b[pairs], y[pairs], g[pairs];
    for (int p = 0; p < pairs; ++p)
    {
        // Coefficients and history are copied into locals for the loop; the history has to be
        // written back afterwards or the next block would start from the old state.
        a[p] = DoublePair { lines[2 * p].a, lines[2 * p + 1].a };
        b[p] = DoublePair { lines[2 * p].b, lines[2 * p + 1].b };
        y[p] = DoublePair { lines[2 * p].y, lines[2 * p + 1].y };
        g[p] = gains != nullptr ? DoublePair { gains[2 * p], gains[2 * p + 1] } : DoublePair {};
    }
    if (gains == nullptr)
    {
        // Samples are the outer loop because each y needs the one before it. Within one sample,
        // pair 0 writes its outputs before pair 1 reads its inputs, which is why an output must
        // not be another line's input. A line may share its own input and output, as the pair is
        // read before it is written.
        for (Index i = 0; i < n; ++i)
            for (int p = 0; p < pairs; ++p)
            {
                y[p] = a[p] * DoublePair { inputs[2 * p][i], inputs[2 * p + 1][i] } + b[p] * y[p];
                outputs[2 * p][i] = y[p][0];
                outputs[2 * p + 1][i] = y[p][1];
            }
    }
    else
    {
        // The gain bank's product in the time the recursions leave.
        for (Index i = 0; i < n; ++i)
            for (int p = 0; p < pairs; ++p)
            {
                y[p] = a[p] * DoublePair { inputs[2 * p][i], inputs[2 * p + 1][i] } + b[p] * y[p];
                // The scaled value goes to the output alone. y stays unscaled, because a gain fed
                // back into the recursion would change the filter itself.
                const DoublePair scaled = g[p] * y[p];
                outputs[2 * p][i] = scaled[0];
                outputs[2 * p + 1][i] = scaled[1];
            }
    }
    for (int p = 0; p < pairs; ++p)
    {
        lines[2 * p].y = y[p][0];
        lines[2 * p + 1].y = y[p][1];
    }
}

void EarlyFilterBank::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    updateCoefficients();
    runLines(inputs, outputs, nullptr, n);
    runGenerator(n);
}

void EarlyFilterBank::processWiredScaled(EarlyGainBank& gains, const double* const* inputs, double* const* filtered,
                                         double* const* outputs, Index n)
{
    // The joint loop needs a block that both banks can take whole. Otherwise the banks run one
    // after the other, and this is the path that writes the filtered signals.
    if (!fitsBlock(n) || !gains.fitsBlock(n))
    {
        processWired(inputs, filtered, n);
        gains.processWired(filtered, outputs, n);
        return;
    }
    // These calls take the place of the two processWired calls, so beginBlock and endBlock must
    // stay paired for both banks, with both generators advanced by n.
    beginBlock(n);
    updateCoefficients();
    gains.beginBlock(n);
    runLines(inputs, outputs, gains.lineValues, n);
    runGenerator(n);
    endBlock(n);
    gains.runGenerator(n);
    gains.endBlock(n);
}

EarlyGainBank::EarlyGainBank() : EarlyLineValueBank(1.0, LineSpreadSettings::lineGains()) {}

void EarlyGainBank::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    vectorkernels::kernels().scaleLines(inputs, outputs, lineValues, numLines, n);
    runGenerator(n);
}

} // namespace Runtime
