#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/PatchDelayLine.h"

namespace Runtime
{

// Eight independent delay lines, long enough for every setting, read through a 250 ms
// crossfade: the input bank "p_obj-59" (each line scaled by a fixed gain that its
// load-time action sets, (9 - k) / 8 on line k) and the loop bank "p_obj-32"
// (unscaled). Delays arrive in samples from the delay length cell.
// Threads: lists and load-time events on the audio thread between blocks; process
// on the audio thread; initialisation, allocation and prepare while no block runs.
class FdnDelayBank final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = 8;
    static constexpr double sizeFactor = 0.5;
    // The longest delay each line is asked for by the CONTOUR settings (all with CONTOUR 2: from
    // 23.8 ms on the input bank's first line to 214.1 ms on the loop bank's last), with a margin;
    // each line holds that and the room of a block, no more.
    static constexpr double inputBankLongestDelayMs[numLines] = { 26.0, 30.0, 36.0, 43.0, 51.0, 60.0, 70.0, 80.0 };
    static constexpr double loopBankLongestDelayMs[numLines] = { 66.0, 76.0, 92.0, 112.0, 135.0, 160.0, 188.0, 220.0 };
    static constexpr double crossfadeTimeMs = 250.0;
    static constexpr ClockIndex loadClock = -871642103;

    enum class Role
    {
        InputBank, // "p_obj-59"
        LoopBank   // "p_obj-32"
    };

    explicit FdnDelayBank(Role role);

    // Object initialisation of the top patcher: sizes each line's request for the current rate.
    void initializeObjects();
    // Gives each line its memory and announces it.
    void allocateDataRefs();

    // Items 0 to 7 become the delays of lines 1 to 8 in samples; missing items keep theirs.
    void setDelaysFromList(const list& delays) noexcept;
    // The same rule for the line gains (input bank only).
    void setGainsFromList(const list& gains) noexcept;
    // The input bank's load-time action.
    void spreadGains() noexcept;

    Index getNumDataRefs() const override { return numLines; }
    DataRef* getDataRef(Index index) override;

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    double getRequestedDelay(int line) const noexcept { return requestedDelays[line]; }
    double getLineGain(int line) const noexcept { return lineGains[line]; }
    const PatchDelayLine& getLine(int line) const noexcept { return lines[line]; }
    Role getRole() const noexcept { return role; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    void handleDataViewUpdate(Index dataRefIndex, MillisecondTime time) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    void assignLineItems(double* target, const list& items) noexcept;

    const Role role;
    double requestedDelays[numLines] = {};
    double lineGains[numLines] = {};
    bool lineInitialised[numLines] = {};
    PatchDelayLine lines[numLines];
};

} // namespace Runtime
