#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/fdn/FdnScaling.h"

namespace Runtime
{

class FdnFilterControlB;

// "FDN/p_obj-95/p_obj-27": takes items 2 and 3 of the "c[2]" list in two number
// boxes and derives the network's decay value, the delay-range ends and, in the
// upper part of its range, the shelf gains of the direct-path filter. Repeats its
// output 100 ms after every firing of its loadbang (startup, rate change).
// Threads: setters, messages and clocks on the audio thread between blocks;
// prepare while no block runs (it may schedule the repeat then).
class FdnControlCell final : public GeneratedChildPatcher
{
public:
    static constexpr ClockIndex loadClock = -871642103;
    static constexpr ClockIndex repeatClock = -1357044121;
    static constexpr MillisecondTime repeatDelayMs = 100.0;

    static constexpr FdnScaling decayScaling { 0.0, 100.0, 0.125, 5.0, 1.378512 };
    static constexpr FdnScaling multiplierScaling { 0.0, 100.0, 0.5, 2.0, 1.584961 };
    static constexpr double clipLow = 0.0625;
    static constexpr double clipHigh = 5.5;
    static constexpr double rangeTestHigh = 2.5;
    static constexpr FdnScaling gainScaling0 { 2.5, 5.5, 0.0, -6.0, 1.0 };
    static constexpr FdnScaling gainScaling2 { 2.5, 5.5, -3.0, -6.0, 1.0 };
    static constexpr FdnScaling gainScaling3 { 2.5, 5.5, -6.0, -9.0, 1.0 };
    static constexpr FdnScaling offsetScaling { 2.5, 5.5, 0.0, 30.0, 1.0 };
    static constexpr FdnScaling rangeScalingE { 0.0625, 5.5, 1.0, 50.0, 0.89 };
    static constexpr FdnScaling rangeScalingF { 0.0625, 5.5, 5.0, 175.0, 1.0 };
    static constexpr FdnScaling rangeScalingG { 0.0625, 5.5, 1.0, 150.0, 1.02 };
    static constexpr FdnScaling rangeScalingH { 0.0625, 5.5, 50.0, 300.0, 0.49 };

    FdnControlCell();

    void setRoutes(FdnFilterControlB* newRoutes) noexcept { routes = newRoutes; }

    // Number boxes "number_obj-29" (c[2] item 2) and "number_obj-31" (item 3).
    void setNumberObj29(double value);
    void setNumberObj31(double value);

    // Object initialisation of the top patcher: box formats and their announcements.
    void initializeObjects();

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    double getBoxValue29() const noexcept { return boxValue29; }
    double getBoxValue31() const noexcept { return boxValue31; }
    int64_t getBoxFormat29() const noexcept { return boxFormat29; }
    int64_t getBoxFormat31() const noexcept { return boxFormat31; }
    double getDecayValue() const noexcept { return decayValue; }
    double getMultiplier() const noexcept { return multiplier; }
    double getClippedProduct() const noexcept { return clippedProduct; }
    double getOffset() const noexcept { return offset; }
    const list& getRangeList() const noexcept { return rangeList; }
    const list& getGainList() const noexcept { return gainList; }
    int getComputationCount() const noexcept { return computationCount; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void handleNumMessage(MessageTag tag, MessageTag objectId, double number) override;
    void handleListMessage(MessageTag tag, MessageTag objectId, listbase<double>* values) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    double applyBoxFormat(double value, int64_t format) const noexcept;
    void announceValue(MessageTag boxId, double value);
    void sendPair();
    void runMainStep();
    void fireLoadbang();
    void fireButton();
    void setOffsetMessage(const double* values, uint64_t count);

    FdnFilterControlB* routes = nullptr;

    double boxValue29 = 0.0;
    int64_t boxFormat29 = 6;
    double boxValue31 = 0.0;
    int64_t boxFormat31 = 6;
    double pairItem0 = 50.0;
    double pairItem1 = 50.0;

    double decayValue = 0.0; // a
    double multiplier = 1.0; // m
    double product = 0.0;
    double clippedProduct = 0.0; // x
    double offset = 0.0;         // o
    double adderRightOperand = 0.0;
    int computationCount = 0;

    list gainList;      // [g0, 0, g2, g3]
    list offsetMessage; // "message_obj-146"
    list rangeList;     // the six join slots
    double loadbangLastRate = 0.0;
};

} // namespace Runtime
