#pragma once

#include "patch/core/GeneratedChildPatcher.h"

#include <string>

namespace Runtime
{

// Where the two shelf corners of a cell sit, from the base frequency of 1000 Hz:
// upper = 1000 x upperMultiplier, lower = 1000 / lowerDivisor, or the upper one.
struct CoefficientCellCorners
{
    double upperMultiplier = 1.0;
    double lowerDivisor = 4.0;
    bool lowerEqualsUpper = false;

    // "early/matrice/p_obj-29": 1000 Hz and 250 Hz.
    static CoefficientCellCorners earlyMatrix() noexcept { return { 1.0, 4.0, false }; }
    // "FDN/p_obj-95/p_obj-29": 4000 Hz and 250 Hz.
    static CoefficientCellCorners fdnDelayDecay() noexcept { return { 4.0, 4.0, false }; }
    // "FDN/p_obj-43/p_obj-29": 1000 Hz for both sections.
    static CoefficientCellCorners fdnFilterA() noexcept { return { 1.0, 4.0, true }; }
};

class CoefficientCell;

// Takes the five coefficients a cell sends, [c0, c1, c2, c3, c4]. Called on the
// thread that drives the patch.
class CoefficientReceiver
{
public:
    virtual ~CoefficientReceiver() = default;
    virtual void receiveCoefficients(CoefficientCell& cell, const list& coefficients) = 0;
};

// Turns four levels in dB [P0, P1, P2, P3] into one biquad: two first-order
// shelves whose corners follow the sample rate, with P0 + P1 dB at 0 Hz, P0 + P2
// between the corners and P0 + P3 at Nyquist. Keeps the last list and evaluates it
// again when the rate changes. Message-only: no signals, no parameters.
// Same threads as every child patcher; nothing here allocates after initialize.
class CoefficientCell final : public GeneratedChildPatcher
{
public:
    static constexpr ClockIndex loadClock = -871642103;
    static constexpr uint64_t reservedListCapacity = 16;
    // Corners are held to this fraction of the rate before prewarping, so low
    // rates still give poles inside the unit circle.
    static constexpr double maxCornerRatio = 0.45;

    CoefficientCell(const char* loadbangPath, CoefficientCellCorners corners);

    void setReceiver(CoefficientReceiver* newReceiver) noexcept { receiver = newReceiver; }

    // List input: stores the list; an empty one re-evaluates the previous non-empty list.
    void setLevelsFromList(const list& levels);

    // Recomputes the corner constants for the rate and re-sends the stored list.
    void evaluateSampleRate(double sampleRate);

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    const double* getCoefficients() const noexcept { return coefficients; }
    double getUpperCornerConstant() const noexcept { return upperCornerConstant; }
    double getLowerCornerConstant() const noexcept { return lowerCornerConstant; }
    double getCornerSampleRate() const noexcept { return cornerSampleRate; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    void evaluateStoredList();
    void send();

    const std::string loadbangPath;
    const MessageTag loadbangId;
    const CoefficientCellCorners corners;
    CoefficientReceiver* receiver = nullptr;

    list lastReceived;
    list lastNonEmpty;
    list outputList;
    double coefficients[5] = {};

    double cornerSampleRate = 0.0;
    double upperCornerConstant = 0.0;
    double lowerCornerConstant = 0.0;

    double storedHigh = 0.0;   // S3
    double storedMiddle = 0.0; // S2
    double highGain = 0.0;     // Hg
    double upperPole = 0.0;    // I
    double upperZero = 0.0;    // K
    double upperGain = 0.0;    // Lq
    double lowerProduct = 0.0; // D
    double feedForward1 = 0.0; // E1
    double feedForward2 = 0.0; // E2
};

} // namespace Runtime
