#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/BiquadFilter.h"
#include "patch/stages/CoefficientCell.h"

namespace Runtime
{

class EarlyMixMatrix;

// "p_obj-4" of the mix matrix: a pack of four levels in dB [overall, low band,
// middle band, high band], starting at [-12, 0, -3, -6], driven by a level and
// a tilt; every change sends the whole pack to the matrix's coefficient cell.
// Threads: as every child patcher; its inputs run on the audio thread between blocks.
class EarlyMixControl final : public GeneratedChildPatcher
{
public:
    static constexpr int packSize = 4;

    EarlyMixControl();

    // Wired by the matrix when it creates the control.
    void connect(EarlyMixMatrix& matrix, CoefficientCell& cell) noexcept;

    void setPackItem0(double value) noexcept;
    void setPackItem1(double value) noexcept;
    void setPackItem3(double value) noexcept;

    // Level in dB: within -100..0 it sets 20 log10((1 + level / 100)^2) dB
    // (-999 at -100), outside it 0.12 x level; overall = that + tilt trim - 12.
    void setInput0(double level) noexcept;
    // Tilt: high band 0.12 x tilt - 6, low band -0.12 x tilt, tilt trim
    // -0.057 x |tilt| into the overall level; three sends.
    void setInput1(double tilt) noexcept;
    // [level, tilt]: the tilt first (when present), then the level.
    void setLevelAndTiltFromList(const list& values) noexcept;

    double getPackItem(int index) const noexcept { return pack[index]; }
    double getLevelTerm() const noexcept { return levelTerm; }
    double getTiltTrim() const noexcept { return tiltTrim; }
    int64_t getPacksSent() const noexcept { return packsSent; }

    const char* resolveTag(MessageTag) const override { return nullptr; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;

private:
    void sendPack() noexcept;

    EarlyMixMatrix* matrix = nullptr;
    CoefficientCell* cell = nullptr;
    double pack[packSize] = {};
    double levelTerm = 0.0;
    double tiltTrim = 0.0;
    list packList;
    int64_t packsSent = 0;
};

// "early/matrice": folds the eight lines into a stereo pair,
// output 1 = filter(in2 + in3 + in5 + in8 - 0.5 in1) and
// output 2 = filter(in1 + in4 + in6 + in7), both through one three-band shelf
// whose coefficients the cell "p_obj-29" computes. Silent until the first pack.
// Threads: as every child patcher.
class EarlyMixMatrix final : public GeneratedChildPatcher, public CoefficientReceiver
{
public:
    static constexpr double firstLineFactor = -0.5;

    EarlyMixMatrix();

    // Coefficient list [c0..c4]: items from the last present down to item 0.
    void setCoefficients(const list& coefficients) noexcept;

    const BiquadCoefficients& getCoefficients() const noexcept { return coefficients; }
    CoefficientCell& getCell() const noexcept { return *cell; }
    EarlyMixControl& getControl() const noexcept { return *control; }

    void receiveCoefficients(CoefficientCell& from, const list& values) override;

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    BiquadCoefficients coefficients;
    BiquadState firstOutputFilter;
    BiquadState secondOutputFilter;
    CoefficientCell* cell = nullptr;
    EarlyMixControl* control = nullptr;
};

} // namespace Runtime
