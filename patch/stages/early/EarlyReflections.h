#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/early/EarlyDelayBank.h"
#include "patch/stages/early/EarlyLineBanks.h"
#include "patch/stages/early/EarlyMixMatrix.h"

namespace Runtime
{

// "early": spreads the stereo input over eight delayed reflection lines,
// low-passes and weighs each line and folds them back into a stereo pair.
// Outputs 1-2: the mix; outputs 3-10: the eight lines as they leave the delay
// bank (before the filters and gains), for the reverb.
// Children, in this order: "filters", "gains", "matrice", "delay".
// Threads: as every child patcher. The set-up calls (initializeObjects,
// allocateDataRefs, startup) run on the thread that starts the patch while no
// block runs; the range and mix inputs run on the audio thread between blocks.
class EarlyReflections final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = EarlyDelayBank::numLines;
    static constexpr int numOutputs = 2 + numLines;

    EarlyReflections();
    ~EarlyReflections() override;

    // The top patcher's memory set-up, passed to the delay bank.
    void initializeObjects();
    void allocateDataRefs();

    // Brings the tree to the engine's time and schedules the load-time clocks:
    // the three spreads, the cell's corner evaluation, then the delay rate.
    void startup();

    // List inputs of the top patcher's tables, each after bringing the path down
    // to the target up to `time` (the top patcher's time).
    void setDelayRangeFromList(MillisecondTime time, const list& range);       // "c[6]", ms
    void setCutoffRangeFromList(MillisecondTime time, const list& range);      // "c[5]", Hz
    void setGainRangeFromList(MillisecondTime time, const list& range);        // "c[4]", dB
    void setMixLevelAndTiltFromList(MillisecondTime time, const list& values); // "c[3]"

    EarlyFilterBank& getFilterBank() const noexcept { return *filterBank; }
    EarlyGainBank& getGainBank() const noexcept { return *gainBank; }
    EarlyMixMatrix& getMixMatrix() const noexcept { return *mixMatrix; }
    EarlyDelayBank& getDelayBank() const noexcept { return *delayBank; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    // Three groups of eight: delay-bank, filter-bank and gain-bank outputs.
    static constexpr int numLineSignals = 3 * numLines;
    static_assert(numLineSignals <= SharedSignals::maxStageSignals);

    void freeLineSignals() noexcept;
    // Eight line outputs none of which is another's, the discard signal, an input or a mix output.
    bool ownSignals(double* const* lines, const double* const* inputs, double* const* outputs) const noexcept;
    void setRange(GeneratedChildPatcher& bank, LineSpreadGenerator& generator, MillisecondTime time, const list& range);

    EarlyFilterBank* filterBank = nullptr;
    EarlyGainBank* gainBank = nullptr;
    EarlyMixMatrix* mixMatrix = nullptr;
    EarlyDelayBank* delayBank = nullptr;

    // The patch's stage signals stand in for these where there is a patch around the stage.
    double* lineSignals[numLineSignals] = {};
    uint64_t lineSignalCapacity = 0;
};

} // namespace Runtime
