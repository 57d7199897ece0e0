#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/core/MidSideMatrix.h"
#include "patch/stages/ExtractFilterCell.h"

#include <cstdint>

namespace Runtime
{

// A pair of dynamic equaliser bands ("p_obj-49" on the first path, "p_obj-53"
// on the second) working on left/right (mode 1) or mid/side (mode 2); their
// detectors follow their own path (1) or the linked sum (2). Outputs 1-2 are
// the processed pair, outputs 3-4 the two bands' linear gains.
// Stage list (20 items): [mode, detector link, 9 items of band 1, 9 of band 2].
// The matrices' arithmetic runs inline (it has no state); "MS" and "ST" stay as
// children for the preset and tag structure.
// Threads: as every child patcher; the list inlets run on the audio thread
// between blocks, after the caller has run updateTime.
class MidSideExtractStage final : public GeneratedChildPatcher
{
public:
    static constexpr uint64_t cellListLength = 9;

    MidSideExtractStage();

    // Start-up only brings the stage's time up to the engine's.
    void startup();

    // Item 0 (0 for an empty list) sets the input and output paths.
    void setModeFromList(const list& values) noexcept;

    // Items 2 onward go to the bands, then item 1 sets both detector paths.
    void setParamsFromList(const list& values) noexcept;

    // The bands' part: the second band's items (9 onward) first, then the first band's.
    void setCellsFromList(const double* items, uint64_t count) noexcept;

    // The top patcher's object initialisation: both bands' envelopes start from 0.
    void initializeObjects();

    ExtractFilterCell& getBand1() const noexcept { return *band1; }
    ExtractFilterCell& getBand2() const noexcept { return *band2; }
    double getPathSelector() const noexcept { return inputSelectA; }
    double getDetectorSelector() const noexcept { return detectorSelect1; }

    // Two stages' blocks, the second reading what the first writes (the output chain's "p_obj-68"
    // then "p_obj-86"): what processing them one after the other gives, with the first's envelope
    // followers finishing side by side with the second's where the second can work in its outputs
    // (two signals of their own, no input, both rebuilt from mid/side). inputs[k] holds two signals,
    // outputs[k] four (the gain outputs may be null: unconnected).
    static void processInSeries(MidSideExtractStage* const* stages, const double* const* const* inputs,
                                double* const* const* outputs, Index n);

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    enum Scratch
    {
        mid,
        side,
        linked,
        band1Output,
        band2Output,
        rebuiltLeft,
        rebuiltRight,
        numScratch
    };

    // processBlock working in `work` (two signals of the block's length), with the envelopes' rest
    // left over or taken along as ExtractFilterCell::processSideBySide does.
    void runBlock(const double* const* inputs, double* const* outputs, Index n, double* const* work,
                  ExtractFilterCell::PendingEnvelopes* leftOver, const ExtractFilterCell::PendingEnvelopes* alongside);

    double inputSelectA = 1.0;
    double inputSelectB = 1.0;
    double outputSelect1 = 1.0;
    double outputSelect2 = 1.0;
    double detectorSelect1 = 1.0;
    double detectorSelect2 = 1.0;

    ExtractFilterCell* band1 = nullptr;
    ExtractFilterCell* band2 = nullptr;
};

} // namespace Runtime
