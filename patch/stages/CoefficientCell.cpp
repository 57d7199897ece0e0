/*
 * Turns a list of up to four decibel levels into the five coefficients of one biquad, built as two
 * first-order shelving sections in series, and hands them to a receiver. The sample rate fixes two
 * corner constants, and the latest non-empty list is evaluated against them. A new list, a changed
 * rate, the load clock and the startup bang all end in that same evaluation, which keeps
 * intermediate results between calls so that a shorter list can build on earlier levels.
 */
#include "patch/stages/CoefficientCell.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"

#include <cmath>

namespace Runtime
{

namespace
{
constexpr double pi = 3.141592653589793;
constexpr MessageTag startupBangTag = hashString("startupbang");

// tan(ratio x pi) has its pole at ratio 0.5, so a corner too high for the sample rate is capped
// before the tangent is taken.
double heldCornerRatio(double ratio) noexcept
{
    return ratio > CoefficientCell::maxCornerRatio ? CoefficientCell::maxCornerRatio : ratio;
}

// Zero, negative and NaN inputs all give 0, since the comparison fails for each.
double rootOrZero(double x) noexcept
{
    return x > 0.0 ? std::sqrt(x) : 0.0;
}
} // namespace

CoefficientCell::CoefficientCell(const char* path, CoefficientCellCorners cellCorners)
    : GeneratedChildPatcher(0, 0), loadbangPath(path), loadbangId(hashString(path)), corners(cellCorners)
{
}

void CoefficientCell::initializeObjects(PatcherStateInterface&)
{
    listReserve(lastReceived, reservedListCapacity);
    listReserve(lastNonEmpty, reservedListCapacity);
    // send() writes five items without checking the capacity, so this reservation must cover them.
    listReserve(outputList, 5);
    lastReceived.length = 0;
    lastNonEmpty.length = 0;
    for (double& c : coefficients)
        c = 0.0;
    // With 0 here the next prepareObjects sees any real sample rate as a change and computes the
    // corners.
    cornerSampleRate = 0.0;
    upperCornerConstant = lowerCornerConstant = 0.0;
    storedHigh = storedMiddle = highGain = 0.0;
    upperPole = upperZero = upperGain = 0.0;
    lowerProduct = feedForward1 = feedForward2 = 0.0;
}

void CoefficientCell::prepareObjects(bool, bool, bool)
{
    if (!(getSampleRate() == cornerSampleRate))
        evaluateSampleRate(getSampleRate());
}

void CoefficientCell::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    updateTime(time);
    if (clockIndex == loadClock)
        evaluateSampleRate(getSampleRate());
}

void CoefficientCell::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (tag == startupBangTag && objectId == loadbangId)
        evaluateSampleRate(getSampleRate());
}

const char* CoefficientCell::resolveOwnTag(MessageTag tag) const
{
    if (tag == loadbangId)
        return loadbangPath.c_str();
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

// An empty list leaves lastNonEmpty alone, so it evaluates the previous levels again.
void CoefficientCell::setLevelsFromList(const list& levels)
{
    listAssignWithinCapacity(lastReceived, levels);
    if (lastReceived.length > 0)
        listAssignWithinCapacity(lastNonEmpty, lastReceived);
    evaluateStoredList();
}

void CoefficientCell::evaluateSampleRate(double sampleRate)
{
    cornerSampleRate = sampleRate;
    const double ratio = divideOrZero(1000.0, sampleRate);
    // The ratio is 1000 Hz over the sample rate, so the multiplier counts in kHz: at 48000 a
    // multiplier of 4 gives tan(pi / 12), about 0.268.
    upperCornerConstant = std::tan(heldCornerRatio(ratio * corners.upperMultiplier) * pi);
    lowerCornerConstant = corners.lowerEqualsUpper
                              ? upperCornerConstant
                              : std::tan(heldCornerRatio(divideOrZero(ratio, corners.lowerDivisor)) * pi);

    if (lastReceived.length > 0)
        listAssignWithinCapacity(lastNonEmpty, lastReceived);
    evaluateStoredList();
}

// Items go from 3 down to 0 because each band is set relative to the one above. Levels {0, 6, 2,
// -3} give -3 dB at the top, a 5 dB upper shelf and a 4 dB lower one, which add up to 6 dB at the
// lowest frequencies.
void CoefficientCell::evaluateStoredList()
{
    const list& levels = lastNonEmpty;
    const uint64_t n = levels.length;
    if (n == 0)
        return;

    // Items from the highest present down to 0; one that is not a finite number is left out.
    auto present = [&](uint64_t index) { return n > index && std::isfinite(levels.data[index]); };

    if (present(3))
    {
        storedHigh = levels.data[3];
        highGain = decibelsToGain(storedHigh);
    }

    if (present(2))
    {
        const double middle = levels.data[2];
        const double g2 = decibelsToGain(middle - storedHigh);
        // Dividing by the root of the gain centres the shelf's transition on the corner. With
        // equal levels g2 is 1, so zero and pole coincide and the section is flat.
        const double h = divideOrZero(upperCornerConstant, rootOrZero(g2));
        upperPole = divideOrZero(h - 1.0, h + 1.0);
        const double gh = g2 * h;
        upperZero = divideOrZero(gh - 1.0, gh + 1.0);
        upperGain = divideOrZero(gh + 1.0, h + 1.0);
        storedMiddle = middle;
    }

    double candidate[5] = { coefficients[0], coefficients[1], coefficients[2], coefficients[3], coefficients[4] };

    if (present(1))
    {
        const double a = decibelsToGain(levels.data[1] - storedMiddle);
        const double q = divideOrZero(lowerCornerConstant, rootOrZero(a));
        const double r = divideOrZero(q - 1.0, q + 1.0);
        // The product of (1 + r z) and (1 + p z) has p + r and p r as its coefficients: r = -0.5
        // and p = 0.2 give -0.3 and -0.1.
        candidate[4] = r * upperPole;
        candidate[3] = r + upperPole;
        const double aq = a * q;
        const double x = divideOrZero(aq - 1.0, aq + 1.0);
        const double b = divideOrZero(aq + 1.0, q + 1.0);
        lowerProduct = (b * highGain) * upperGain;
        feedForward1 = lowerProduct * (x + upperZero);
        feedForward2 = lowerProduct * (x * upperZero);
    }

    // c3 and c4 are stored now but only leave with the next send.
    coefficients[3] = candidate[3];
    coefficients[4] = candidate[4];

    // Only a finite item 0 leads to a send. It scales the feed-forward side alone, as the poles
    // don't depend on overall gain.
    if (present(0))
    {
        const double overall = decibelsToGain(levels.data[0]);
        candidate[2] = overall * feedForward2;
        candidate[1] = overall * feedForward1;
        candidate[0] = overall * lowerProduct;
        for (double c : candidate)
            if (!std::isfinite(c))
                return; // never hand a filter a coefficient that is not finite
        for (int k = 0; k < 5; ++k)
            coefficients[k] = candidate[k];
        send();
    }
}

void CoefficientCell::send()
{
    outputList.length = 0;
    for (double c : coefficients)
        outputList.data[outputList.length++] = c;
    if (receiver != nullptr)
        receiver->receiveCoefficients(*this, outputList);
}

} // namespace Runtime
