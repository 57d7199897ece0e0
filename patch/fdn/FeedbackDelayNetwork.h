#pragma once

#include "patch/core/GeneratedChildPatcher.h"

namespace Runtime
{

class FdnBiquadBank;
class FdnListBiquadBank;
class FdnDelayBank;
class FdnSumDifferenceStage;
class FdnLineGains;
class FdnLineRouter;
class FdnTapRouter;
class FdnOutputMix;
class FdnFilterControlA;
class FdnFilterControlB;

// The reverb "FDN": eight reflection lines in, four reverb signals out. An input
// filter, an orthogonal input mix and a delay bank feed a direct path and a
// recirculating loop (orthogonal mix, delay bank, per-line decay filters) that
// closes through a fixed extra delay of loopDelayForRate(rate) samples.
// Inputs 9 to 16 add to the loop return of line k, outputs 5 to 12 carry the loop tap.
// Threads: process and the routes on the audio thread; initialisation, object
// set-up, allocation, startup and prepare while no block runs.
class FeedbackDelayNetwork final : public GeneratedChildPatcher
{
public:
    static constexpr int numLines = 8;
    static constexpr int numAudioInputs = 8;
    static constexpr int numAudioOutputs = 4;
    static constexpr int numScratchGroups = 5;

    FeedbackDelayNetwork();
    ~FeedbackDelayNetwork() override;

    Index getNumInputChannels() const override { return numAudioInputs; }
    Index getNumOutputChannels() const override { return numAudioOutputs; }
    ParameterIndex getNumSignalInParameters() const override { return numLines; }
    ParameterIndex getNumSignalOutParameters() const override { return numLines; }

    void process(const SampleValue* const* inputs, Index numInputArrays, SampleValue* const* outputs,
                 Index numOutputArrays, Index sampleCount) override;

    // The loop's extra delay: 512 samples at 48 kHz, scaled with the rate, at least 1.
    // Blocks are run in pieces of at most this length, so the loop delay never
    // depends on the host's block size.
    static Index loopDelayForRate(double sampleRate) noexcept;
    Index getLoopDelay() const noexcept { return loopDelay; }

    // Object initialisation of the top patcher: input bank sizes, the level and
    // tilt box formats, loop bank sizes, then the control cell's boxes.
    void initializeObjects();
    void allocateDataRefs();
    // Schedules the load-time clocks of the children at the current engine time.
    void startup();

    // The "c[2]" list: item 3, 2, 1, 0 to their number boxes, each only when present.
    void setFilterControlsFromList(const list& items, MillisecondTime topPatcherTime);

    // Routes from the controls to the processing children; controlTime is the
    // sending control's current time.
    void routeInputFilterCoefficients(const list& coefficients, MillisecondTime controlTime);
    void routeDirectFilterCoefficients(const list& coefficients, MillisecondTime controlTime);
    void routeLineCoefficients(const list& lineList, MillisecondTime controlTime);
    void routeInputDelays(const list& delays, MillisecondTime controlTime);
    void routeLoopDelays(const list& delays, MillisecondTime controlTime);

    FdnBiquadBank& getInputFilter() const noexcept { return *inputFilter; }
    FdnOutputMix& getOutputMix() const noexcept { return *outputMix; }
    FdnBiquadBank& getDirectFilter() const noexcept { return *directFilter; }
    FdnDelayBank& getInputBank() const noexcept { return *inputBank; }
    FdnSumDifferenceStage& getInputMix() const noexcept { return *inputMix; }
    FdnFilterControlA& getFilterControlA() const noexcept { return *filterControlA; }
    FdnLineGains& getLineGains() const noexcept { return *lineGains; }
    FdnLineRouter& getLineRouter() const noexcept { return *lineRouter; }
    FdnListBiquadBank& getLoopFilter() const noexcept { return *loopFilter; }
    FdnDelayBank& getLoopBank() const noexcept { return *loopBank; }
    FdnSumDifferenceStage& getLoopMix() const noexcept { return *loopMix; }
    FdnTapRouter& getTapRouter() const noexcept { return *tapRouter; }
    FdnFilterControlB& getFilterControlB() const noexcept { return *filterControlB; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    void processPiece(const double* const* inputs, double* const* outputs, const bool* tapsConnected, Index n);
    void growSignals(uint64_t capacity);
    void resetLoopDelay(double sampleRate);
    void freeBuffers() noexcept;

    FdnBiquadBank* inputFilter = nullptr;        // "p_obj-37"
    FdnOutputMix* outputMix = nullptr;           // "p_obj-29"
    FdnBiquadBank* directFilter = nullptr;       // "p_obj-31"
    FdnDelayBank* inputBank = nullptr;           // "p_obj-59"
    FdnSumDifferenceStage* inputMix = nullptr;   // "p_obj-60"
    FdnFilterControlA* filterControlA = nullptr; // "p_obj-43"
    FdnLineGains* lineGains = nullptr;           // "p_obj-30"
    FdnLineRouter* lineRouter = nullptr;         // "p_obj-39"
    FdnListBiquadBank* loopFilter = nullptr;     // "p_obj-33"
    FdnDelayBank* loopBank = nullptr;            // "p_obj-32"
    FdnSumDifferenceStage* loopMix = nullptr;    // "p_obj-53"
    FdnTapRouter* tapRouter = nullptr;           // "p_obj-62"
    FdnFilterControlB* filterControlB = nullptr; // "p_obj-95"

    // Five groups of eight block-length signals, reused along the block (see processPiece): the
    // patch's stage signals, or these where the network has no patch around it.
    double* scratch[numScratchGroups][numLines] = {};
    uint64_t scratchCapacity = 0;

    // The loop's extra delay: one ring of loopDelay samples per line.
    double* loopReturn[numLines] = {};
    uint64_t loopReturnCapacity = 0;
    Index loopDelay = 0;
    Index loopPosition = 0;
    double loopDelayRate = 0.0;
};

} // namespace Runtime
