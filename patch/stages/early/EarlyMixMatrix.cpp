/*
 * Turns a level and a tilt into a pack of four band levels, and folds eight lines into two
 * filtered outputs. A change in EarlyMixControl goes through sendPack to the coefficient cell, and
 * the matrix takes the resulting coefficients in receiveCoefficients. Both output filters share
 * those coefficients but keep separate histories. The cell must exist before the control is
 * connected, since the control sends straight to it.
 */
#include "patch/stages/early/EarlyMixMatrix.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"

#include <cmath>

namespace Runtime
{

EarlyMixControl::EarlyMixControl() : GeneratedChildPatcher(0, 0, 0) {}

void EarlyMixControl::initializeObjects(PatcherStateInterface&)
{
    // These values are stored without being sent. Item 2 has no setter, so it stays at -3 in the
    // packs that follow.
    pack[0] = -12.0;
    pack[1] = 0.0;
    pack[2] = -3.0;
    pack[3] = -6.0;
    levelTerm = 0.0;
    tiltTrim = 0.0;
    packsSent = 0;
    // sendPack writes through packList.data without growing the list, so the room must be reserved
    // here first.
    listReserve(packList, packSize);
    packList.length = 0;
}

void EarlyMixControl::connect(EarlyMixMatrix& newMatrix, CoefficientCell& newCell) noexcept
{
    matrix = &newMatrix;
    cell = &newCell;
}

void EarlyMixControl::sendPack() noexcept
{
    packList.length = 0;
    for (double item : pack)
        packList.data[packList.length++] = item;
    // Counted before the connection is checked, so a pack built without a matrix or cell counts
    // too.
    ++packsSent;
    if (matrix == nullptr || cell == nullptr)
        return;
    // Time moves down from control to matrix to cell before the levels arrive, so the cell handles
    // them at the time of the change.
    matrix->updateTime(getCurrentTime());
    cell->updateTime(matrix->getCurrentTime());
    cell->setLevelsFromList(packList);
}

void EarlyMixControl::setPackItem0(double value) noexcept
{
    pack[0] = value;
    sendPack();
}

void EarlyMixControl::setPackItem1(double value) noexcept
{
    pack[1] = value;
    sendPack();
}

void EarlyMixControl::setPackItem3(double value) noexcept
{
    pack[3] = value;
    sendPack();
}

void EarlyMixControl::setInput0(double level) noexcept
{
    if (level >= -100.0 && level <= 0.0)
    {
        // A level of -50 gives u = 0.5 and g = 0.25, a term of about -12.04 dB and, with no tilt
        // trim, an overall level of -24.04.
        const double u = 1.0 - (level * 0.01) * -1.0;
        const double g = powerOrZero(u, 2.0);
        // At -100 the factor is 0, which has no logarithm, so -999 stands in. The 1e-10 floor
        // keeps tiny factors from going below -200 dB.
        levelTerm = g <= 0.0 ? -999.0 : 20.0 * std::log10(g > 1e-10 ? g : 1e-10);
    }
    else
    {
        levelTerm = level * 0.12;
    }
    setPackItem0((levelTerm + tiltTrim) - 12.0);
}

void EarlyMixControl::setInput1(double tilt) noexcept
{
    // A tilt of 50 sends a high band of 0, then a low band of -6, then the overall level with a
    // trim of -2.85. The first two packs still carry the old overall level.
    setPackItem3(0.12 * tilt - 6.0);
    setPackItem1((0.12 * tilt) * -1.0);
    tiltTrim = std::fabs(tilt) * -0.057;
    setPackItem0((levelTerm + tiltTrim) - 12.0);
}

void EarlyMixControl::setLevelAndTiltFromList(const list& values) noexcept
{
    // With the tilt first, the level's send already includes the new tilt trim. A full list makes
    // four sends, and the last pack holds the final values.
    if (values.length >= 2)
        setInput1(values.data[1]);
    if (values.length >= 1)
        setInput0(values.data[0]);
}

EarlyMixMatrix::EarlyMixMatrix() : GeneratedChildPatcher(8, 2, 2, ScratchUse::perBlock) {}

void EarlyMixMatrix::initializeObjects(PatcherStateInterface& state)
{
    coefficients = makeCoefficientArray(0.0, 0.0, 0.0, 0.0, 0.0);
    firstOutputFilter.clear();
    secondOutputFilter.clear();
    cell = &createChild<CoefficientCell>("p_obj-29", state, "early/matrice/p_obj-29/loadbang_obj-3",
                                         CoefficientCellCorners::earlyMatrix());
    cell->setReceiver(this);
    control = &createChild<EarlyMixControl>("p_obj-4", state);
    control->connect(*this, *cell);
}

void EarlyMixMatrix::setCoefficients(const list& values) noexcept
{
    const uint64_t n = values.length < 5 ? values.length : 5;
    for (uint64_t k = n; k-- > 0;)
        coefficients.values[k] = values.data[k];
}

void EarlyMixMatrix::receiveCoefficients(CoefficientCell& from, const list& values)
{
    updateTime(from.getCurrentTime());
    setCoefficients(values);
}

void EarlyMixMatrix::prepareObjects(bool firstCall, bool changed, bool force)
{
    // The coefficients stay: only the filter history starts again.
    if (firstCall || changed || force)
    {
        firstOutputFilter.clear();
        secondOutputFilter.clear();
    }
}

void EarlyMixMatrix::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    // Both sums go to scratch signals, so no output is written until the input lines have been
    // read.
    double* sumA = getScratchSignal(0);
    double* sumB = getScratchSignal(1);
    const double* in1 = inputs[0];
    const double* in2 = inputs[1];
    const double* in3 = inputs[2];
    const double* in4 = inputs[3];
    const double* in5 = inputs[4];
    const double* in6 = inputs[5];
    const double* in7 = inputs[6];
    const double* in8 = inputs[7];

    // Two samples at a time (each with its own arithmetic), then the last one alone.
    Index i = 0;
    for (; i + 1 < n; i += 2)
    {
        const DoublePair x1 = loadPair(in1 + i);
        storePair(sumB + i, ((loadPair(in7 + i) + loadPair(in6 + i)) + loadPair(in4 + i)) + x1);
        storePair(sumA + i, (((loadPair(in8 + i) + firstLineFactor * x1) + loadPair(in5 + i)) + loadPair(in3 + i))
                                + loadPair(in2 + i));
    }
    for (; i < n; ++i)
    {
        // The additions run in the same order as in the paired loop, so an odd last sample rounds
        // like the others. With n = 5 the pairs cover samples 0 to 3 and this loop takes sample 4.
        sumB[i] = ((in7[i] + in6[i]) + in4[i]) + in1[i];
        sumA[i] = (((in8[i] + firstLineFactor * in1[i]) + in5[i]) + in3[i]) + in2[i];
    }
    // sumB belongs to the second output and sumA to the first; swapping a state without its signal
    // would mix the two histories.
    BiquadState::runPair(secondOutputFilter, sumB, outputs[1], coefficients, firstOutputFilter, sumA, outputs[0],
                         coefficients, n);

    cell->keepTime(n);
    control->keepTime(n);
}

} // namespace Runtime
