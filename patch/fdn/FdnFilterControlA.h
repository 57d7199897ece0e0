#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/CoefficientCell.h"

namespace Runtime
{

class FeedbackDelayNetwork;

// "FDN/p_obj-43": turns a level and a tilt (items 0 and 1 of the "c[2]" list)
// into the band list [L + T, -0.12 w, 0, 0.12 w] dB of its coefficient cell, a
// two-shelf design with both corners at 1000 Hz, whose coefficients go to the
// network's input filter "p_obj-37".
// Threads: setters, messages and the cell's clock on the audio thread between
// blocks; prepare (which may redesign for a new rate) while no block runs.
class FdnFilterControlA final : public GeneratedChildPatcher, public CoefficientReceiver
{
public:
    static constexpr const char* levelBoxPath = "FDN/p_obj-43/number_obj-8";
    static constexpr const char* tiltBoxPath = "FDN/p_obj-43/number_obj-10";
    static constexpr const char* cellLoadbangPath = "FDN/p_obj-43/p_obj-29/loadbang_obj-3";

    FdnFilterControlA();

    void setNetwork(FeedbackDelayNetwork* newNetwork) noexcept { network = newNetwork; }

    // Level box "number_obj-8" (item 0) and tilt box "number_obj-10" (item 1).
    void setNumberObj8(double value);
    void setNumberObj10(double value);

    // Object initialisation of the top patcher: both formats 6, each announced with "setup".
    void initializeNumberBoxes();

    void receiveCoefficients(CoefficientCell& cell, const list& coefficients) override;

    CoefficientCell& getCell() const noexcept { return *cell; }
    double getLevelBoxValue() const noexcept { return levelValue; }
    double getTiltBoxValue() const noexcept { return tiltValue; }
    int64_t getLevelBoxFormat() const noexcept { return levelFormat; }
    int64_t getTiltBoxFormat() const noexcept { return tiltFormat; }
    double getLevelResult() const noexcept { return levelResult; }
    double getTiltCompensation() const noexcept { return tiltCompensation; }
    const list& getBandList() const noexcept { return bandList; }

    // Runs its cell with each block, so the cell's time follows the blocks.
    void process(const SampleValue* const* inputs, Index numInputArrays, SampleValue* const* outputs,
                 Index numOutputArrays, Index sampleCount) override;

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void handleNumMessage(MessageTag tag, MessageTag objectId, double number) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    void announceValue(MessageTag boxId, double value);
    void sendBandList();

    FeedbackDelayNetwork* network = nullptr;
    CoefficientCell* cell = nullptr;

    double levelValue = 0.0;
    int64_t levelFormat = 6;
    double tiltValue = 0.0;
    int64_t tiltFormat = 6;
    double levelResult = 0.0;      // L
    double tiltCompensation = 0.0; // T
    list bandList;                 // [P0, P1, P2, P3]
};

} // namespace Runtime
