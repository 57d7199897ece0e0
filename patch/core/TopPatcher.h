#pragma once

#include "binaural/BinauralStage.h"
#include "engine/EngineInterface.h"
#include "engine/PatcherInterface.h"
#include "engine/PatcherState.h"
#include "patch/core/BlockPieceEngine.h"
#include "patch/core/InputDelay.h"
#include "patch/core/ModeListTable.h"
#include "patch/fdn/FeedbackDelayNetwork.h"
#include "patch/stages/FeedbackDelayStage.h"
#include "patch/stages/LinearRamp.h"
#include "patch/stages/MidSideExtractStage.h"
#include "patch/stages/MidSideFilterMessageStage.h"
#include "patch/stages/MidSideFilterStage.h"
#include "patch/stages/StereoGate.h"
#include "patch/stages/StereoLimiter.h"
#include "patch/stages/early/EarlyReflections.h"

#include <cstdint>
#include <limits>

namespace Runtime
{

// The top of the patch tree: the three parameters "bypass", "SPHERE" and
// "CONTOUR" with their MIDI controllers, the 49 children in their fixed order,
// the block's signal plan from the input gain through every stage to the
// settings dip and the bypass cross-fade, and the routing of the lists that a
// change of "SPHERE" or "CONTOUR" selects.
//
// "bypass" cross-fades to the input delayed by latencySamples(), the processed
// signal's own delay, so a bypassed track stays where the host's delay
// compensation puts it.
//
// A settings change that starts while no other is under way (or together with
// the ones under way, at the same sample) switches its lists at the sample where
// the dip reaches its bottom: the block is cut there and the children run the
// rest of it as a block of their own. Overlapping changes keep the clock chain.
//
// Threads: initialize on the thread that installs the patcher; prepareToProcess
// while no block runs; process, events and messages on the audio thread (or on
// the restoring thread while the engine keeps blocks away). No locks, no
// atomics; after prepareToProcess nothing here allocates.
class TopPatcher final : public PatcherInterfaceImpl
{
public:
    // Every child has its own class name; children that share their code share a class.
    using Subpatcher_1939 = StereoGate;
    using Subpatcher_DUMMY = BinauralStage;
    using Subpatcher_1941 = MidSideFilterStage;
    using Subpatcher_1942 = MidSideFilterStage;
    using Subpatcher_1943 = MidSideFilterStage;
    using Subpatcher_1944 = MidSideExtractStage;
    using Subpatcher_1945 = MidSideExtractStage;
    using Subpatcher_1946 = MidSideFilterStage;
    using Subpatcher_1947 = MidSideFilterStage;
    using Subpatcher_1948 = MidSideFilterStage;
    using Subpatcher_1949 = MidSideFilterStage;
    using Subpatcher_1950 = MidSideFilterMessageStage;
    using Subpatcher_1951 = StereoLimiter;
    using Subpatcher_1952 = StereoGate;
    using Subpatcher_1953 = EarlyReflections;
    using Subpatcher_1955 = StereoGate;
    using Subpatcher_1956 = FeedbackDelayNetwork;
    using Subpatcher_1969 = StereoGate;
    using Subpatcher_1970 = MidSideFilterStage;
    using Subpatcher_1971 = MidSideFilterStage;
    using Subpatcher_1972 = MidSideFilterStage;
    using Subpatcher_1973 = FeedbackDelayStage;
    using Subpatcher_1982 = MidSideFilterStage;
    using Subpatcher_1983 = FeedbackDelayStage;
    using Subpatcher_1984 = MidSideFilterStage;
    // The 24 list tables, Subpatcher_1954 to Subpatcher_1987 where not named above.
    using ListTable = ModeListTable;

    static constexpr int numChildren = 49;
    static constexpr int numTables = 24;
    static constexpr int numBlockBuffers = 16;
    static constexpr ParameterIndex numOwnParameters = 3;

    static constexpr double inputGain = 0.501187;
    static constexpr double settingsFadeLevel = 0.6;
    static constexpr double midiScale = 0.007874015748;

    static constexpr ClockIndex fadeTimeClock = 29237386;
    static constexpr ClockIndex sphereStartClock = -1697752436;
    static constexpr ClockIndex silenceTimeClock = 892732297;
    static constexpr ClockIndex contourStartClock = -834257525;
    static constexpr ClockIndex sphereFirstStageClock = 1701147806;
    static constexpr ClockIndex contourFirstStageClock = 1329140575;
    static constexpr ClockIndex sphereSecondStageClock = -217479832;
    static constexpr ClockIndex contourSecondStageClock = -1357044121;
    static constexpr ClockIndex fadeDoneClock = -62043057;
    static constexpr ClockIndex bypassDoneClock = -1621164530;

    // Changes that start at one sample and switch together at the dip's bottom.
    static constexpr int maxGroupedChanges = 8;

    // Child positions (creation order).
    enum ChildSlot
    {
        slotGate3 = 0,
        slotDummy = 1,
        slotEarly = 14,
        slotFdn = 17,
        slotLimiter = 12,
        slotMessageStage = 11,
        slotDelayA = 34,
        slotDelayB = 44
    };

    // Tables in the order the walks visit them (and the block runs them).
    enum Table
    {
        tableS1,
        tableS10,
        tableS,
        tableS2,
        tableS3,
        tableS4,
        tableS5,
        tableS6,
        tableS7,
        tableS8,
        tableS9,
        tableC6,
        tableC5,
        tableC4,
        tableC2,
        tableC1,
        tableC12,
        tableC11,
        tableC3,
        tableC,
        tableC10,
        tableC8,
        tableC7,
        tableC9,
        firstContourTable = tableC6
    };

    TopPatcher();
    ~TopPatcher() override;

    TopPatcher(const TopPatcher&) = delete;
    TopPatcher& operator=(const TopPatcher&) = delete;

    // Parameter face.
    ParameterIndex getNumParameters() const override;
    const char* getParameterName(ParameterIndex index) const override;
    const char* getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    double getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex index, double value, MillisecondTime time) override;
    double convertToNormalizedParameterValue(ParameterIndex index, double value) const override;
    double convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const override;
    double constrainParameterValue(ParameterIndex index, double value) const override;

    void initialize(PatcherStateInterface& state) override;
    Index getNumMidiInputPorts() const override { return 1; }
    Index getNumMidiOutputPorts() const override { return 0; }
    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index sampleCount) override;

    void getPreset(PatcherStateInterface& state) override;
    void setPreset(MillisecondTime time, PatcherStateInterface& state) override;
    const char* resolveTag(MessageTag tag) const override;
    Index getMaxBlockSize() const override { return maxBlockSize; }
    double getSampleRate() const override { return sampleRate; }
    void sendParameter(ParameterIndex index, bool ignoreValue) override;

    // Event face.
    void processMidiEvent(MillisecondTime time, int port, const uint8_t* data, Index length) override;
    void processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool hasValue, double value) override;
    void processNormalizedParameterEvent(ParameterIndex index, double value, MillisecondTime time) override;
    void processParameterEvent(ParameterIndex index, double value, MillisecondTime time) override;
    void processOutletEvent(EngineLink* sender, Index outletIndex, double value, MillisecondTime time) override;
    void processOutletAtCurrentTime(EngineLink*, Index, double) override {}
    void processDataViewUpdate(Index dataRefIndex, MillisecondTime time) override;
    void processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, double number) override;
    void processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time,
                            listbase<double>* values) override;
    void processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time) override;
    void processParameterBangEvent(ParameterIndex index, MillisecondTime time) override;

    // Setters of the three parameters.
    void setBypass(double value);
    void setSphere(double value);
    void setContour(double value);

    // The bypass toggle "toggle_obj-107": starts a cross-fade toward 0 or 1.
    void setBypassToggle(double value);

    // Changes at the first sample of the next block land there at once: a setting switches
    // without its dip, the bypass jumps. For the first block after a preparation, whose values
    // replace settings nobody has heard. Lasts until the end of that block; call it before the
    // engine runs the block.
    void landNextBlockStartAtOnce() noexcept;

    // The two ramps' list inputs ([target] or [target, ms, target, ms, ...]) and rendering.
    void setFadeRampList(const double* items, int64_t count) noexcept;
    void setBypassRampList(const double* items, int64_t count) noexcept;
    void renderFadeRamp(double* out, Index n) noexcept;
    void renderBypassRamp(double* out, Index n) noexcept;
    void startFade(double value) noexcept;

    // Samples by which the processed output lags the input at the prepared rate: the
    // limiter's look-ahead, plus the binaural renderer's partition and the peak of the
    // front pair's response where the rate has an HRIR set. The start-up lists set the
    // look-ahead: read it after the first block. Neither settings nor blocks change it.
    int64_t latencySamples() const noexcept;

    // out = (1 - x) a + x b with x the position held to 0..1.
    static void crossfade(const double* position, const double* a, const double* b, double* out, Index n) noexcept;
    // The same at one position for the whole block.
    static void crossfadeAt(double position, const double* a, const double* b, double* out, Index n) noexcept;

    // Routing of a selected step.
    void routeSphereValue(double value);
    void routeContourValue(double value);
    void routeSphereList(const list& values);
    void routeContourList(const list& values);

    // Delivery of a table's list to its target (the tables' outlets).
    void deliverTableList(int table, const list& values, MillisecondTime tableTime);

    // Time of the event or block being handled, and its sample offset in the block.
    void updateTime(MillisecondTime time);

    ParameterIndex getChildParameterOffset(const PatcherInterface* child) const;

    // Inspection.
    PatcherInterfaceImpl* getChild(int slot) const noexcept
    {
        return slot >= 0 && slot < numChildren ? children[slot] : nullptr;
    }
    const char* getChildName(int slot) const noexcept;
    ModeListTable& getTable(int table) const noexcept { return *tables[table]; }
    Subpatcher_DUMMY& getBinauralStage() const noexcept { return *binaural; }
    EarlyReflections& getEarly() const noexcept { return *early; }
    FeedbackDelayNetwork& getNetwork() const noexcept { return *network; }
    StereoLimiter& getLimiter() const noexcept { return *limiter; }
    FeedbackDelayStage& getDelayStage(int which) const noexcept { return *delayStages[which & 1]; }
    double getMixGainA() const noexcept { return mixGainA; }
    double getMixGainB() const noexcept { return mixGainB; }
    double getFirstStageDelay(int parameter) const noexcept { return settings[parameter & 1].firstStageDelay; }
    double getSecondStageDelay(int parameter) const noexcept { return settings[parameter & 1].secondStageDelay; }
    double getFadePosition() const noexcept { return fadeRamp.getValue(); }
    double getBypassPosition() const noexcept { return bypassRamp.getValue(); }
    double getFadeRampTime() const noexcept { return fadeRamp.getRampTime(); }
    double getBypassRampTime() const noexcept { return bypassRamp.getRampTime(); }
    double getBypassToggle() const noexcept { return bypassToggle; }
    double getFadeTimeNumber() const noexcept { return fadeTimeNumber; }
    int getFadeTimeFormat() const noexcept { return fadeTimeFormat; }
    double getToggle77() const noexcept { return toggle77; }
    const list& getBypassRampBox() const noexcept { return bypassRampBox; }
    MillisecondTime getPatchTime() const noexcept { return patchTime; }
    SampleIndex getSampleOffset() const noexcept { return sampleOffset; }
    // The absolute sample of the event being handled (not held inside the block).
    double getEventSample() const noexcept { return eventSample; }
    // The sample at which pending lists switch, or -1 when none wait for one.
    double getSwitchSample() const noexcept { return switchGroup.pending ? switchGroup.switchSample : -1.0; }
    int getChangesUnderWay() const noexcept { return changesUnderWay; }
    // The engine as the children see it: the engine's, at the time of the piece being processed.
    EngineInterface* getChildEngine() noexcept { return getEngine() != nullptr ? &pieceEngine : nullptr; }
    uint64_t getSampleCounter() const noexcept { return sampleCounter; }
    Index getBlockSize() const noexcept { return blockSize; }
    uint64_t getSignalCapacity() const noexcept { return signalCapacity; }

private:
    // No step has been routed by a setter yet: the first value set, whatever it
    // is, starts a change (a restored 0 as well as the start-up's 1).
    static constexpr double noStep = std::numeric_limits<double>::quiet_NaN();

    struct SettingsChange
    {
        double value = 1.0;
        double lastTouched = 0.0;
        double lastStep = noStep;
        double firstStageDelay = 3.0;
        double secondStageDelay = 3.0;
        double halfSilenceTime = 0.0;
        double silenceDivisor = 2.0;
    };

    // Changes waiting to switch at one sample; members keep their place until
    // their first-stage clock has come, so that clock does not route them again.
    struct SwitchGroup
    {
        struct Member
        {
            int which;
            double step;
            bool clockCame;
        };
        bool pending = false; // lists not yet routed
        double startSample = 0.0;
        double switchSample = 0.0;
        int count = 0;
        Member members[maxGroupedChanges] = {};
    };

    struct TableLink final : ModeListReceiver
    {
        TopPatcher* owner = nullptr;
        int table = 0;
        void receiveModeList(ModeListTable&, const list& selected, MillisecondTime tableTime) override
        {
            owner->deliverTableList(table, selected, tableTime);
        }
    };

    void assignDefaults();
    void createChildren(PatcherStateInterface& state);
    void initializeObjects();
    void allocateDataRefs();
    void startup();

    template <typename Child, typename... Args>
    Child* addChild(int slot, const char* name, PatcherStateInterface& state, Args&&... args);
    ModeListTable* addTable(int slot, int table, const char* name, PatcherStateInterface& state);

    // Finds the child owning a global parameter index >= 3; local gets the child's own index.
    PatcherInterfaceImpl* findParameterOwner(ParameterIndex index, ParameterIndex& local) const;

    void setSetting(int which, double value);
    bool landsAtOnce() const noexcept;
    void routeStep(int which, double step);
    bool joinSwitchGroup(int which, double step);
    void dissolveSwitchGroup();
    void routeSwitchGroup();
    void takeFirstStage(int which, double step);
    void dropSettledMembers() noexcept;
    void beginPiece(Index samplesDone) noexcept;
    void applyFadeTime();
    void applySilenceTime();
    void sendInitialSphereLists();
    void sendInitialContourLists();
    void bangSphereDone();
    void bangContourDone();
    void setFadeTimeNumber(double value);
    void setBypassRampTime(const list& values);
    void presetTouch(double value, double& lastTouched);

    void resizeBuffers(uint64_t newCapacity);
    void freeBuffers() noexcept;
    void processPiece(const double* in1, const double* in2, double* out1, double* out2, Index n) noexcept;

    PatcherInterfaceImpl* children[numChildren] = {};
    // The zero, discard and per-block scratch signals of every stage below (outlives them).
    SharedSignals sharedSignals;
    const char* childNames[numChildren] = {};
    ModeListTable* tables[numTables] = {};
    TableLink tableLinks[numTables];

    StereoGate* gates[4] = {}; // "gate[3]", "gate[2]", "gate[1]", "gate"
    Subpatcher_DUMMY* binaural = nullptr;
    MidSideFilterStage* p120 = nullptr;
    MidSideFilterStage* p90 = nullptr;
    MidSideFilterStage* p46 = nullptr;
    MidSideExtractStage* p86 = nullptr;
    MidSideExtractStage* p68 = nullptr;
    MidSideFilterStage* p42 = nullptr;
    MidSideFilterStage* p41 = nullptr;
    MidSideFilterStage* p40 = nullptr;
    MidSideFilterStage* p39 = nullptr;
    MidSideFilterMessageStage* p57 = nullptr;
    StereoLimiter* limiter = nullptr;
    EarlyReflections* early = nullptr;
    FeedbackDelayNetwork* network = nullptr;
    MidSideFilterStage* p8 = nullptr;
    MidSideFilterStage* p1 = nullptr;
    MidSideFilterStage* p4 = nullptr;
    MidSideFilterStage* p23 = nullptr;
    MidSideFilterStage* p16 = nullptr;
    FeedbackDelayStage* delayStages[2] = {}; // "p_obj-9", "p_obj-49"

    // Parameters: "bypass" and the two settings.
    double bypassValue = 0.0;
    double bypassLastTouched = 0.0;
    SettingsChange settings[2]; // "SPHERE", "CONTOUR"

    // Patch objects.
    list fadeTimeList;           // "xFadePreset_FadeTime"
    list silenceTimeList;        // "xFadePreset_SilenceTime"
    list sphereLoadList;         // "loadmess_obj-118"
    list contourLoadList;        // "loadmess_obj-119"
    list bypassRampBox;          // "message_obj-106"
    double fadeTimeNumber = 0.0; // "number_obj-164"
    int fadeTimeFormat = 6;
    double bypassToggle = 0.0; // "toggle_obj-107"
    double toggle77 = 0.0;     // "toggle_obj-77"
    double mixGainA = 1.0;
    double mixGainB = 1.0;
    LinearRamp fadeRamp;
    LinearRamp bypassRamp;

    // What the bypass passes: the input, delayed by latencySamples().
    InputDelay inputDelay;

    // Settings changes: started and not yet at their second stage, and the group
    // that switches at a sample. Until the start-up clocks come, setters only
    // store their values; the start-up's parameter bangs then start the change.
    int changesUnderWay = 0;
    SwitchGroup switchGroup;
    bool startupPending = false;
    // The sample at which changes land at once, or -1.
    double atOnceSample = -1.0;

    // Time and block bookkeeping; the children's engine carries the piece's time.
    BlockPieceEngine pieceEngine { *this };
    MillisecondTime patchTime = 0.0;
    SampleIndex sampleOffset = 0;
    double eventSample = 0.0;
    Index blockSize = 0;
    Index maxBlockSize = 0;
    uint64_t sampleCounter = 0;
    double sampleRate = 44100.0;
    double inverseSampleRate = 2.267573696e-05;

    // Signals: sixteen working buffers, silence for missing inputs, and a sink.
    bool signalsAllocated = false;
    uint64_t signalCapacity = 0;
    double* blockBuffers[numBlockBuffers] = {};
    double* zeroBuffer = nullptr;
    double* scratchBuffer = nullptr;
};

} // namespace Runtime
