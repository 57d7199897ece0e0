#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/stages/PatchDelayLine.h"
#include "patch/stages/ValueSignal.h"

#include <cstdint>
#include <string>

namespace Runtime
{

// The signal work of a feedback delay stage ("p_obj-24"): each channel goes
// through its own line, comes out inverted, low-passed and scaled on the other
// channel's output, and line 1's inverted output also feeds line 2. Line 2's
// inverted output returns into line 1 after a fixed loop delay of
// round(rate x 512 / 48000) samples, so the echo pattern does not depend on how
// the host cuts its blocks.
// Threads: as every child patcher; clock events, messages and the routed list
// arrive on the audio thread between blocks.
class StereoFeedbackDelay final : public GeneratedChildPatcher
{
public:
    static constexpr ClockIndex attenuationClock = -834257525;
    static constexpr ClockIndex feedbackClock = 892732297;
    static constexpr ClockIndex delayClock = 29237386;
    static constexpr double crossfadeTimeMs = 50.0;
    // The delay is the start message's 0.07 ms, which nothing changes; the lines hold 1 ms or more.
    static constexpr double longestDelayMs = 1.0;

    // objectPath is the child's path ("p_obj-9/p_obj-24"); the buffers are named
    // after the top patcher's numbering of all delay lines.
    StereoFeedbackDelay(const char* objectPath, const char* bufferName1, const char* bufferName2);
    ~StereoFeedbackDelay() override;

    // Samples of the cross-feed loop's own delay at a rate.
    static int64_t crossFeedDelayFor(double sampleRate) noexcept;

    // Object initialisation: sizes both lines for the current rate.
    void initializeObjects();
    void allocateDataRefs();

    // Schedules the three start clocks at the child's time: attenuation, feedback, delay.
    void startup();

    void setOutputGain(double gain) noexcept { outputGain = gain; }
    void setLowpassCutoff(double hertz) noexcept { lowpassCutoff = hertz; }
    void setWetMuted(double muted) noexcept { wetMuted = muted; }

    double getWetMuted() const noexcept { return wetMuted; }
    double getAttenuation() const noexcept { return attenuation; }
    double getFeedbackGain() const noexcept { return feedbackGain; }
    double getDelayTimeMs() const noexcept { return delayTimeMs.getValue(); }
    double getOutputGain() const noexcept { return outputGain; }
    double getLowpassCutoff() const noexcept { return lowpassCutoff; }
    double getLowpassCoefficient() const noexcept { return lowpass[0].a0; }
    int64_t getCrossFeedDelay() const noexcept { return crossFeedDelay; }
    const PatchDelayLine& getLine(int index) const noexcept { return lines[index & 1]; }

    // A block in two steps, so that two delays' low-passes can run side by side (see
    // FeedbackDelayStage::processTogether). runsAhead tells whether a block can go so: one delay
    // time throughout, no signal shared between inputs and outputs, a block within the signals.
    // runLinesAhead starts the block and runs its lines, leaving each line's inverted output where
    // its low-pass writes (line 1's in output 2, line 2's in output 1); finishLowpasses runs the
    // low-passes of `count` such delays (one or two) in one loop, output k = wet k + added k (in
    // place), and ends their blocks. The outputs are those of processBlock plus the added signals.
    bool runsAhead(const double* const* inputs, double* const* outputs, Index n) const noexcept;
    void runLinesAhead(const double* const* inputs, double* const* outputs, Index n) noexcept;
    // With two delays and `sums` given, also sums[c] = (first's output c + second's output c) +
    // third[c] as the outputs are made.
    static void finishLowpasses(StereoFeedbackDelay* const* delays, const double* const* const* added,
                                double* const* const* outputs, int count, Index n,
                                const double* const* third = nullptr, double* const* sums = nullptr) noexcept;

    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;

    Index getNumDataRefs() const override { return 2; }
    DataRef* getDataRef(Index index) override;

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void prepareObjects(bool firstCall, bool changed, bool force) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    void handleDataViewUpdate(Index dataRefIndex, MillisecondTime time) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    struct OnePole
    {
        double y = 0.0;
        double a0 = 0.0;
        double b1 = 0.0;
        double cutoff = 0.0;
        bool recompute = true;
    };

    enum Scratch
    {
        delayScratch,
        lineInput1,
        lineOutput1,
        lineInput2,
        lineOutput2,
        numScratch
    };

    enum LoadMessage
    {
        attenuationMessage,
        feedbackMessage,
        delayMessage,
        numLoadMessages
    };

    void sendLoadMessage(int message) noexcept;
    void updateLowpass(OnePole& filter) noexcept;
    void resizeCrossFeed(int64_t length);
    template <bool settled>
    void runLines(const double* const* inputs, double* const* outputs, const double* delayMs, Index n) noexcept;
    // The lines of runLinesBlockwise without the low-passes: line 1's inverted output in outputs[1],
    // line 2's in outputs[0].
    void runLinesOnly(const double* const* inputs, double* const* outputs, double delaySamples, Index n) noexcept;
    void runLinesBlockwise(const double* const* inputs, double* const* outputs, double delaySamples, Index n) noexcept;
    // The delay of a block that renders its "del" signal, with the cutoffs checked.
    double startBlock(Index n) noexcept;

    const std::string loadMessageNames[numLoadMessages];
    const MessageTag loadMessageIds[numLoadMessages];
    const std::string bufferNames[2];
    double loadMessageValues[numLoadMessages] = { 0.5, 1.0, 0.07 };

    double attenuation = 0.0;
    double feedbackGain = 0.0;
    double lowpassCutoff = 10000.0;
    double outputGain = 0.5;
    double wetMuted = 1.0;
    double lastDelayMessage = 0.0;
    ValueSignal delayTimeMs;

    PatchDelayLine lines[2];
    OnePole lowpass[2];

    // Line 2's inverted output, kept for crossFeedDelay samples before it
    // re-enters line 1.
    double* crossFeed = nullptr;
    int64_t crossFeedCapacity = 0;
    int64_t crossFeedDelay = 0;
    int64_t crossFeedPosition = 0;
};

// A feedback delay stage ("p_obj-9", "p_obj-49"): adds the output of its
// StereoFeedbackDelay to its input, or passes the input unchanged while the
// delay is muted. Routed list: [muted, low-pass cutoff Hz, output gain].
// Threads: as every child patcher.
class FeedbackDelayStage final : public GeneratedChildPatcher
{
public:
    FeedbackDelayStage(const char* patchName, const char* bufferName1, const char* bufferName2);

    void initializeObjects();
    void allocateDataRefs();
    void startup();

    // The routed list of the CONTOUR tables; the caller has run this stage's updateTime.
    // A cutoff or gain that is not a finite number keeps the previous one.
    void setParamsFromList(const list& values) noexcept;

    StereoFeedbackDelay& getDelay() const noexcept { return *delay; }

    // Two stages' blocks, what processing them one after the other gives, with their delays'
    // low-passes side by side where both go in two steps (StereoFeedbackDelay::runsAhead) and no
    // signal of one stage is a signal of the other; then sums[c] = (first's output c + second's
    // output c) + third[c], formed as the outputs are made where the sums are no stage's signal.
    static void processTogether(FeedbackDelayStage* const* stages, const double* const* const* inputs,
                                double* const* const* outputs, Index n, const double* const* third,
                                double* const* sums);

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void processBlock(const double* const* inputs, double* const* outputs, Index n) override;

private:
    enum Scratch
    {
        wet1,
        wet2,
        numScratch
    };

    const std::string childPath;
    const std::string bufferNames[2];
    StereoFeedbackDelay* delay = nullptr;
};

} // namespace Runtime
