#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/early/LineSpreadGenerator.h"

namespace Runtime
{

// Eight lines in, eight lines out, one value per line, filled by the list of
// eight its LineSpreadGenerator child "p_obj-19" delivers.
// Threads: as every child patcher; the value list arrives on the audio thread
// between blocks, so a block always sees one set of values.
class EarlyLineValueBank : public GeneratedChildPatcher, public LineValueReceiver
{
public:
    static constexpr int numLines = LineSpreadGenerator::numLines;

    // Items from the last present down to item 0; a short list leaves the other
    // lines as they were, items past the eighth are ignored.
    void setLineValues(const list& values) noexcept;

    double getLineValue(int line) const noexcept { return lineValues[line]; }
    LineSpreadGenerator& getGenerator() const noexcept { return *generator; }

    void receiveLineValues(LineSpreadGenerator& from, const list& values) override;

protected:
    EarlyLineValueBank(double defaultValue, const LineSpreadSettings& generatorSettings);

    void initializeObjects(PatcherStateInterface& state) override;
    // Sub-children only keep time; run them after the bank's own block.
    void runGenerator(Index n);

    double lineValues[numLines] = {};

private:
    const double defaultValue;
    const LineSpreadSettings generatorSettings;
    LineSpreadGenerator* generator = nullptr;
};

class EarlyGainBank;

// "early/filters": a one-pole low-pass per line, y = a x + (1 - a) y with
// a = 1 - exp(-2 pi fc / rate) held to 0.00001..0.99999. Cut-offs in Hz.
class EarlyFilterBank final : public EarlyLineValueBank
{
public:
    EarlyFilterBank();

    // The coefficient a for a cut-off at a rate, with the hold above.
    static double onePoleCoefficient(double cutoff, double sampleRate) noexcept;

    double getCoefficient(int line) const noexcept { return lines[line].a; }
    double getCutoffInUse(int line) const noexcept { return lines[line].cutoffInUse; }
    // How often any line has recomputed its coefficient since initialize.
    int64_t getCoefficientUpdates() const noexcept { return coefficientUpdates; }

    // processWired(inputs, filtered, n), then gains.processWired(filtered, outputs, n): where the
    // block fits both banks' signals, in one loop, each filtered sample times its line's gain as it
    // is made, and `filtered` is left alone. No output may be another line's input.
    void processWiredScaled(EarlyGainBank& gains, const double* const* inputs, double* const* filtered,
                            double* const* outputs, Index n);

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    void updateCoefficients() noexcept;
    // The recursions over the block, each output times `gains` of its line when given.
    void runLines(const double* const* inputs, double* const* outputs, const double* gains, Index n) noexcept;

    struct OnePole
    {
        bool needsUpdate = true;
        double y = 0.0;
        double a = 0.0;
        double b = 0.0;
        double cutoffInUse = 0.0;
    };

    OnePole lines[numLines];
    int64_t coefficientUpdates = 0;
};

// "early/gains": each line times its linear gain; a new gain applies from the
// next block on, without smoothing.
class EarlyGainBank final : public EarlyLineValueBank
{
public:
    EarlyGainBank();

protected:
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    friend class EarlyFilterBank;
};

} // namespace Runtime
