#pragma once

#include "patch/core/GeneratedChildPatcher.h"

namespace Runtime
{

class FdnFilterControlB;

// "FDN/p_obj-95/p_obj-35": designs the loop filter of each line, a first-order
// shelf with G = (L / a) / -16 dB at 0 Hz and 2G - 6 dB at Nyquist, turning near
// 8000 Hz, where L is the line's loop delay in ms and a the decay value.
// G is held below 0 dB (and above a floor that keeps the arithmetic finite), and
// the corners below 0.45 x rate, so every line's loop gain stays below 1 at any rate.
// Threads: inlets and clocks on the audio thread between blocks; prepare while no block runs.
class FdnLineDecayCell final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = 8;
    static constexpr ClockIndex loadClock = -871642103;
    static constexpr double maxLineGainDb = -0.1;
    static constexpr double minLineGainDb = -300.0;
    static constexpr double maxCornerRatio = 0.45;
    static constexpr uint64_t tableCapacity = 16;

    FdnLineDecayCell();

    void setRoutes(FdnFilterControlB* newRoutes) noexcept { routes = newRoutes; }

    // The decay value a; recomputes all eight lines.
    void setDecayTime(double value);
    // Eight loop lengths in ms; computes nothing.
    void setLookupTable(const list& lengthsMs);
    // The loadbang's action: prewarps for the rate, then recomputes all lines.
    void setSampleRate(double sampleRate);

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    double getDecayValue() const noexcept { return decayValue; }
    double getUpperCornerConstant() const noexcept { return upperCornerConstant; }
    double getLowerCornerConstant() const noexcept { return lowerCornerConstant; }
    const list& getLookupTable() const noexcept { return lookupTable; }
    // The last list sent for line k (1 to 8): [k, c0, c1, c2, c3, c4].
    const double* getLineList(int lineNumber) const noexcept { return lineLists[lineNumber - 1]; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    void runLineLoop();
    void computeLine(int lineNumber);

    FdnFilterControlB* routes = nullptr;
    double decayValue = 0.0;
    list lookupTable;
    double lastLookedUp = 0.0;
    double ratePeriod = 0.0; // P = 1000 / rate
    double upperCornerConstant = 0.0;
    double lowerCornerConstant = 0.0;
    double loadbangLastRate = 0.0;
    list lineList;
    double lineLists[numLines][6] = {};
};

} // namespace Runtime
