/*
 * Runs the whole patch: it owns the child stages and list tables, maps parameters, MIDI and
 * messages onto them, and renders audio through them block by block. A new SPHERE or CONTOUR value
 * dips the output through fadeRamp, swaps the lists while the level is low, then fades back,
 * driven by two clocks and, where possible, by a switch on the exact sample. Events set patchTime
 * and eventSample through updateTime before they act, since ramps and clocks start from those.
 * initialize must come first and prepareToProcess before process, which otherwise writes silence.
 * Bypass blends in the input, delayed by the latency of the processed path.
 */
#include "patch/core/TopPatcher.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"
#include "patch/core/TopPatcherLists.h"

#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

namespace Runtime
{

namespace
{
// The position is the parameter's index, and the text serves as name, id and preset key. Changing
// a text would keep older presets from being found by setPreset.
constexpr const char* parameterIds[TopPatcher::numOwnParameters] = { "bypass", "SPHERE", "CONTOUR" };
const char* sphereEnumValues[3] = { "0", "1", "2" };
const char* contourEnumValues[3] = { "0", "1", "2" };

// Messages are matched by these hashes rather than by text. Each string hashed here also stands in
// ownTexts, which is how resolveTag gets back from a hash to its text; a new tag needs an entry in
// both places.
constexpr MessageTag tagSetup = hashString("setup");
constexpr MessageTag tagValIn = hashString("valin");
constexpr MessageTag tagValOut = hashString("valout");
constexpr MessageTag tagFormat = hashString("format");
constexpr MessageTag tagListIn = hashString("listin");
constexpr MessageTag tagListOut = hashString("listout");
constexpr MessageTag tagBangIn = hashString("bangin");
constexpr MessageTag tagBangOut = hashString("bangout");
constexpr MessageTag tagStartupBang = hashString("startupbang");
constexpr MessageTag idBypassRampBox = hashString("message_obj-106");
constexpr MessageTag idFadeTimeNumber = hashString("number_obj-164");
constexpr MessageTag idBypassToggle = hashString("toggle_obj-107");
constexpr MessageTag idToggle77 = hashString("toggle_obj-77");
constexpr MessageTag idSphereDone = hashString("button_obj-117");
constexpr MessageTag idContourDone = hashString("button_obj-167");
constexpr MessageTag idFadeTime = hashString("xFadePreset_FadeTime");
constexpr MessageTag idSilenceTime = hashString("xFadePreset_SilenceTime");
constexpr MessageTag idSphereLoad = hashString("loadmess_obj-118");
constexpr MessageTag idContourLoad = hashString("loadmess_obj-119");

const char* const ownTexts[] = { "setup",
                                 "message_obj-106",
                                 "valin",
                                 "format",
                                 "listout",
                                 "xFadePreset_FadeTime",
                                 "listin",
                                 "bangin",
                                 "toggle_obj-107",
                                 "bangout",
                                 "button_obj-117",
                                 "button_obj-167",
                                 "xFadePreset_SilenceTime",
                                 "number_obj-164",
                                 "valout",
                                 "toggle_obj-77",
                                 "loadmess_obj-118",
                                 "loadmess_obj-119",
                                 "startupbang" };

// The MIDI control changes that drive the parameters: controller, channel (-1 any).
struct MidiMapping
{
    // Kept as doubles so that -1 can stand for a wildcard next to real numbers. Channels are
    // compared counting from 1, not from the 0 of the status byte.
    double controller;
    double channel;
    ParameterIndex parameter;
};
// Controller 3 drives bypass, 1 drives SPHERE and 2 drives CONTOUR, on every channel.
constexpr MidiMapping midiMappings[3] = { { 3, -1, 0 }, { 1, -1, 1 }, { 2, -1, 2 } };

// Holds x to lo..hi; a value that is not a number becomes lo.
inline double clampValue(double x, double lo, double hi) noexcept
{
    if (!(x >= lo))
        return lo;
    return x > hi ? hi : x;
}

// Detects at compile time whether a child type has setParameterOffset. The specialisation below is
// chosen only when that call is well formed, so addChild can serve both kinds of child without a
// virtual method.
template <typename T, typename = void>
struct HasParameterOffset : std::false_type
{
};
template <typename T>
struct HasParameterOffset<T, std::void_t<decltype(std::declval<T&>().setParameterOffset(int64_t {}))>> : std::true_type
{
};

// Turns a stored constant list into a list that owns its memory. The values are written straight
// into the reserved storage, and the length is set once they are all there. An empty source gives
// an empty list with no allocation.
list toList(const StoredModeList& stored)
{
    list result;
    listReserve(result, stored.length);
    for (uint64_t i = 0; i < stored.length; ++i)
        result.data[i] = stored.items[i];
    result.length = stored.length;
    return result;
}

// Sends one list to two inlets of the same stage, the mode inlet first. The inlets are passed as
// member pointers, so the order is fixed here for the limiter, filter and extract stages alike.
// The stage's time is set again before the second delivery.
template <typename Stage, typename ModeInlet, typename ParameterInlet>
void deliverToTwoInlets(Stage& stage, ModeInlet modeInlet, ParameterInlet parameterInlet, const list& values,
                        MillisecondTime time)
{
    stage.updateTime(time);
    (stage.*modeInlet)(values);
    stage.updateTime(time);
    (stage.*parameterInlet)(values);
}
} // namespace

// The links store the address of this object and are handed to the tables as receivers by
// addTable. The patcher must therefore stay at its address for as long as its tables live.
TopPatcher::TopPatcher()
{
    for (int t = 0; t < numTables; ++t)
    {
        tableLinks[t].owner = this;
        tableLinks[t].table = t;
    }
}

TopPatcher::~TopPatcher()
{
    // Taken by reference so that each slot is cleared as its child goes. Slots can be empty if
    // creating the children stopped part way.
    for (PatcherInterfaceImpl*& child : children)
    {
        if (child != nullptr)
            child->destroy();
        child = nullptr;
    }
    freeBuffers();
}

// ---------------------------------------------------------------------------
// Initialisation

void TopPatcher::initialize(PatcherStateInterface& state)
{
    // The order matters: the defaults reserve the box that initializeObjects writes into, the
    // children must exist before their objects and data references are set up, and startup comes
    // last because it starts them and schedules clocks.
    assignDefaults();
    createChildren(state);
    initializeObjects();
    allocateDataRefs();
    startup();
}

// Puts the patch's own state back to its starting values. It also frees the signal buffers, so
// prepareToProcess has to run again before sound can pass.
void TopPatcher::assignDefaults()
{
    bypassValue = 0.0;
    bypassLastTouched = 0.0;
    for (SettingsChange& change : settings)
        change = SettingsChange();

    // Emptying before the push keeps a single value in each list even when the defaults are
    // assigned again.
    fadeTimeList.length = 0;
    fadeTimeList.push(100.0);
    silenceTimeList.length = 0;
    silenceTimeList.push(100.0);
    sphereLoadList.length = 0;
    sphereLoadList.push(1.0);
    contourLoadList.length = 0;
    contourLoadList.push(1.0);
    // The box is filled on the audio thread later; it never grows there.
    listReserve(bypassRampBox, ModeListTable::reservedListCapacity);
    bypassRampBox.length = 0;

    fadeTimeNumber = 0.0;
    // Format 6 keeps fractions in setFadeTimeNumber; other formats truncate. initializeObjects
    // replaces this with 0.
    fadeTimeFormat = 6;
    bypassToggle = 0.0;
    toggle77 = 0.0;
    mixGainA = mixGainB = 1.0;
    // Both ramps rest at 0, which means full level for the fade and the processed signal for
    // bypass. Their ramp time stays 0 until applyFadeTime or setBypassToggle sets one.
    fadeRamp = LinearRamp(0.0);
    fadeRamp.setRampTime(0.0);
    bypassRamp = LinearRamp(0.0);
    bypassRamp.setRampTime(0.0);

    changesUnderWay = 0;
    switchGroup = SwitchGroup();
    startupPending = false;
    // A negative value switches off landing at once, as landsAtOnce asks for a sample of 0 or
    // more.
    atOnceSample = -1.0;

    pieceEngine.endPieces();
    patchTime = 0.0;
    sampleOffset = 0;
    eventSample = 0.0;
    blockSize = 0;
    maxBlockSize = 0;
    sampleCounter = 0;
    sampleRate = 44100.0;
    // One over 44100, matching the rate above until prepareToProcess sets both.
    inverseSampleRate = 2.267573696e-05;
    freeBuffers();
}

// Creates a child, wires it up, initialises it and only then records it in its slot. The engine,
// shared signals and piece engine are set first so that they are in place during the child's
// initialize.
template <typename Child, typename... Args>
Child* TopPatcher::addChild(int slot, const char* name, PatcherStateInterface& state, Args&&... args)
{
    // Released by the holder if its initialisation throws.
    auto holder = std::make_unique<Child>(std::forward<Args>(args)...);
    holder->setEngineAndPatcher(getChildEngine(), this);
    holder->setSharedSignals(&sharedSignals);
    holder->setPieceEngine(&pieceEngine);
    holder->setStageOfPatch(true);
    holder->initialize(state);
    // From here the slot owns the child and the destructor ends it through destroy().
    Child* child = holder.release();
    children[slot] = child;
    childNames[slot] = name;
    // The offset is found by walking the slots, so it can be asked for only after the child is
    // stored. It counts just the children already present in lower slots, which is why
    // createChildren fills them in ascending order.
    if constexpr (HasParameterOffset<Child>::value)
        child->setParameterOffset(getChildParameterOffset(child));
    return child;
}

// The name is passed twice: once to label the slot for presets, once to the table's constructor.
// The table is reachable both by slot, for calls made to all children, and by table index, for
// list routing.
ModeListTable* TopPatcher::addTable(int slot, int table, const char* name, PatcherStateInterface& state)
{
    ModeListTable* created = addChild<ModeListTable>(slot, name, state, name);
    created->setReceiver(&tableLinks[table]);
    tables[table] = created;
    return created;
}

// The slot order is part of the patch's outside face: child parameters are numbered by walking the
// slots. Moving a child that has parameters shifts the indices of those after it. The gates are
// stored in the reverse of their bracket numbers, with gate[3] in gates[0] and gate in gates[3].
void TopPatcher::createChildren(PatcherStateInterface& state)
{
    gates[0] = addChild<StereoGate>(0, "gate[3]", state, "gate[3]/loadmess_obj-1");
    binaural = addChild<Subpatcher_DUMMY>(1, "DUMMY", state);
    p120 = addChild<MidSideFilterStage>(2, "p_obj-120", state);
    p90 = addChild<MidSideFilterStage>(3, "p_obj-90", state);
    p46 = addChild<MidSideFilterStage>(4, "p_obj-46", state);
    p86 = addChild<MidSideExtractStage>(5, "p_obj-86", state);
    p68 = addChild<MidSideExtractStage>(6, "p_obj-68", state);
    p42 = addChild<MidSideFilterStage>(7, "p_obj-42", state);
    p41 = addChild<MidSideFilterStage>(8, "p_obj-41", state);
    p40 = addChild<MidSideFilterStage>(9, "p_obj-40", state);
    p39 = addChild<MidSideFilterStage>(10, "p_obj-39", state);
    p57 = addChild<MidSideFilterMessageStage>(11, "p_obj-57", state);
    limiter = addChild<StereoLimiter>(12, "lim", state);
    gates[1] = addChild<StereoGate>(13, "gate[2]", state, "gate[2]/loadmess_obj-1");
    early = addChild<EarlyReflections>(14, "early", state);
    addTable(15, tableS1, "s[1]", state);
    gates[2] = addChild<StereoGate>(16, "gate[1]", state, "gate[1]/loadmess_obj-1");
    network = addChild<FeedbackDelayNetwork>(17, "FDN", state);
    addTable(18, tableS10, "s[10]", state);
    addTable(19, tableS, "s", state);
    addTable(20, tableS2, "s[2]", state);
    addTable(21, tableS3, "s[3]", state);
    addTable(22, tableS4, "s[4]", state);
    addTable(23, tableS5, "s[5]", state);
    addTable(24, tableS6, "s[6]", state);
    addTable(25, tableS7, "s[7]", state);
    addTable(26, tableS8, "s[8]", state);
    addTable(27, tableS9, "s[9]", state);
    addTable(28, tableC6, "c[6]", state);
    addTable(29, tableC5, "c[5]", state);
    gates[3] = addChild<StereoGate>(30, "gate", state, "gate/loadmess_obj-1");
    p8 = addChild<MidSideFilterStage>(31, "p_obj-8", state);
    p1 = addChild<MidSideFilterStage>(32, "p_obj-1", state);
    p4 = addChild<MidSideFilterStage>(33, "p_obj-4", state);
    delayStages[0] = addChild<FeedbackDelayStage>(34, "p_obj-9", state, "p_obj-9", "delaytilde_25_del_bufferobj",
                                                  "delaytilde_26_del_bufferobj");
    addTable(35, tableC4, "c[4]", state);
    addTable(36, tableC2, "c[2]", state);
    addTable(37, tableC1, "c[1]", state);
    addTable(38, tableC12, "c[12]", state);
    addTable(39, tableC11, "c[11]", state);
    addTable(40, tableC3, "c[3]", state);
    addTable(41, tableC, "c", state);
    addTable(42, tableC10, "c[10]", state);
    p23 = addChild<MidSideFilterStage>(43, "p_obj-23", state);
    delayStages[1] = addChild<FeedbackDelayStage>(44, "p_obj-49", state, "p_obj-49", "delaytilde_27_del_bufferobj",
                                                  "delaytilde_28_del_bufferobj");
    p16 = addChild<MidSideFilterStage>(45, "p_obj-16", state);
    addTable(46, tableC8, "c[8]", state);
    addTable(47, tableC7, "c[7]", state);
    addTable(48, tableC9, "c[9]", state);
}

void TopPatcher::initializeObjects()
{
    EngineInterface* engineNow = getEngine();
    // From here the fade time is shown as a whole number until a format message changes it. The
    // ramp itself is not affected, as applyFadeTime gives it the unrounded value.
    fadeTimeFormat = 0;
    if (engineNow != nullptr)
        engineNow->sendNumMessage(tagSetup, idFadeTimeNumber, 1.0, patchTime);

    bypassRampBox.length = 0;
    // Written without a capacity check because assignDefaults has reserved the room. The value is
    // the bypass ramp time in milliseconds.
    bypassRampBox.data[bypassRampBox.length++] = 30.0;
    if (engineNow != nullptr)
        engineNow->sendListMessage(tagListOut, idBypassRampBox, bypassRampBox, patchTime);

    // No step has been routed yet, so the first value to reach setSetting counts as a change even
    // if it equals the default.
    settings[0].lastStep = noStep;
    settings[1].lastStep = noStep;

    // Converts the three stored lists of one table and hands them over. The table index selects
    // both the contents and the table, so both arrays must follow the same enumeration.
    auto initTable = [this](int table) {
        const ModeListContents& contents = topPatcherListContents[table];
        tables[table]->initializeLists(toList(contents.lists[0]), toList(contents.lists[1]), toList(contents.lists[2]));
    };

    binaural->initializeObjects();
    p86->initializeObjects();
    p68->initializeObjects();
    p57->initializeObjects();
    limiter->initializeObjects();
    early->initializeObjects();
    initTable(tableS1);
    network->initializeObjects();
    // This loop and the one over tableC4 to tableC10 rely on the tables between their ends having
    // consecutive indices.
    for (int table = tableS10; table <= tableS9; ++table)
        initTable(table);
    initTable(tableC6);
    initTable(tableC5);
    delayStages[0]->initializeObjects();
    for (int table = tableC4; table <= tableC10; ++table)
        initTable(table);
    delayStages[1]->initializeObjects();
    initTable(tableC8);
    initTable(tableC7);
    initTable(tableC9);
}

void TopPatcher::allocateDataRefs()
{
    limiter->allocateDataRefs();
    early->allocateDataRefs();
    network->allocateDataRefs();
    delayStages[0]->allocateDataRefs();
    delayStages[1]->allocateDataRefs();
}

void TopPatcher::startup()
{
    EngineInterface* engineNow = getEngine();
    // Sets patchTime, on which the clocks scheduled below are based.
    updateTime(engineNow != nullptr ? engineNow->getCurrentTime() : 0.0);

    gates[0]->startup();
    p120->startup();
    p90->startup();
    p46->startup();
    p86->startup();
    p68->startup();
    p42->startup();
    p41->startup();
    p40->startup();
    p39->startup();
    p57->startup();
    gates[1]->startup();
    early->startup();
    gates[2]->startup();
    network->startup();
    gates[3]->startup();
    p8->startup();
    p1->startup();
    p4->startup();
    delayStages[0]->startup();
    p23->startup();
    delayStages[1]->startup();
    p16->startup();

    // Without an engine no clock could come to end the start-up, so startupPending stays false and
    // settings are taken directly.
    if (engineNow == nullptr)
        return;
    // All four clocks are due now. The fade-time clock is the one that clears startupPending.
    engineNow->scheduleClockEvent(this, fadeTimeClock, patchTime + 0.0);
    engineNow->scheduleClockEvent(this, sphereStartClock, patchTime + 0.0);
    engineNow->scheduleClockEvent(this, silenceTimeClock, patchTime + 0.0);
    engineNow->scheduleClockEvent(this, contourStartClock, patchTime + 0.0);
    // Until that clock comes, setSetting stores and reports values but starts no fade.
    startupPending = true;

    // Parameter bangs in the order of the parameters' "order" values.
    IndexList indices;
    IndexList order;
    // One order value for each own parameter: bypass has 0 and goes first, SPHERE and CONTOUR
    // share 3.
    const uint64_t orderValues[numOwnParameters] = { 0, 3, 3 };
    for (uint64_t i = 0; i < static_cast<uint64_t>(numOwnParameters); ++i)
    {
        indexListPush(indices, i);
        indexListPush(order, orderValues[i]);
    }
    // Sorting order carries indices along. With keys {0, 3, 3} the pivot is 3, no key lies above
    // it, and the indices stay {0, 1, 2}.
    sortIndexLists(order, indices, 0, static_cast<int64_t>(order.length) - 1);
    // Each bang comes back through processParameterBangEvent, which sets the parameter to its
    // present value. For the two settings this is what starts their first change.
    for (uint64_t i = 0; i < indices.length; ++i)
        engineNow->scheduleParameterBang(static_cast<ParameterIndex>(indices.data[i]), 0.0);
}

// ---------------------------------------------------------------------------
// Parameters

ParameterIndex TopPatcher::getNumParameters() const
{
    // The own parameters come first, followed by those of the children in slot order.
    // findParameterOwner and getChildParameterOffset use the same layout, so the three have to
    // agree.
    ParameterIndex total = numOwnParameters;
    for (const PatcherInterfaceImpl* child : children)
        if (child != nullptr)
            total += child->getNumParameters();
    return total;
}

PatcherInterfaceImpl* TopPatcher::findParameterOwner(ParameterIndex index, ParameterIndex& local) const
{
    // Counts the index down through the children. With 3 own parameters, index 5 leaves 2; a child
    // with 1 parameter lowers that to 1, and a next child with 4 owns it as local index 1. A
    // negative index becomes a huge unsigned number, which runs past the children and yields null.
    uint64_t remaining = static_cast<uint64_t>(index - numOwnParameters);
    for (PatcherInterfaceImpl* child : children)
    {
        if (child == nullptr)
            continue;
        const uint64_t count = static_cast<uint64_t>(child->getNumParameters());
        if (count > remaining)
        {
            local = static_cast<ParameterIndex>(remaining);
            return child;
        }
        remaining -= count;
    }
    return nullptr;
}

// Gives the index of the child's first parameter in this patch. A child that is found gets at
// least numOwnParameters, so 0 means that it is not among the slots.
ParameterIndex TopPatcher::getChildParameterOffset(const PatcherInterface* child) const
{
    ParameterIndex offset = numOwnParameters;
    for (const PatcherInterfaceImpl* candidate : children)
    {
        if (candidate == nullptr)
            continue;
        if (static_cast<const PatcherInterface*>(candidate) == child)
            return offset;
        offset += candidate->getNumParameters();
    }
    return 0;
}

// Children are asked with their local index. An index that nobody owns gives the text "bogus"
// rather than null, so callers can print the result.
const char* TopPatcher::getParameterName(ParameterIndex index) const
{
    if (index >= 0 && index < numOwnParameters)
        return parameterIds[index];
    ParameterIndex local = 0;
    if (PatcherInterfaceImpl* owner = findParameterOwner(index, local))
        return owner->getParameterName(local);
    return "bogus";
}

const char* TopPatcher::getParameterId(ParameterIndex index) const
{
    if (index >= 0 && index < numOwnParameters)
        return parameterIds[index];
    ParameterIndex local = 0;
    if (PatcherInterfaceImpl* owner = findParameterOwner(index, local))
        return owner->getParameterId(local);
    return "bogus";
}

void TopPatcher::getParameterInfo(ParameterIndex index, ParameterInfo* info) const
{
    // The own parameters are described here and others by the child that owns them. For an index
    // without an owner the structure is left untouched.
    if (info == nullptr)
        return;
    if (index >= 0 && index < numOwnParameters)
    {
        info->type = 0;
        info->ioType = 2;
        info->minimum = 0.0;
        // Bypass is a two-state parameter from 0 to 1; the settings run from 0 to 2 in 3 steps,
        // starting at 1.
        info->maximum = index == 0 ? 1.0 : 2.0;
        info->initialValue = index == 0 ? 0.0 : 1.0;
        info->exponent = 1.0;
        info->steps = index == 0 ? 1 : 3;
        info->debug = false;
        info->saveable = true;
        info->transmittable = true;
        info->initialized = true;
        info->visible = true;
        if (index == 1)
            info->enumValues = sphereEnumValues;
        else if (index == 2)
            info->enumValues = contourEnumValues;
        info->displayName = "";
        info->unit = "";
        info->signalIndex = -1;
        return;
    }
    ParameterIndex local = 0;
    if (PatcherInterfaceImpl* owner = findParameterOwner(index, local))
        owner->getParameterInfo(local, info);
}

double TopPatcher::getParameterValue(ParameterIndex index)
{
    if (index == 0)
        return bypassValue;
    // Parameters 1 and 2 are stored as settings 0 and 1. The same shift by one appears in
    // setSetting's callers.
    if (index == 1 || index == 2)
        return settings[index - 1].value;
    ParameterIndex local = 0;
    if (index >= numOwnParameters)
        if (PatcherInterfaceImpl* owner = findParameterOwner(index, local))
            return owner->getParameterValue(local);
    return 0.0;
}

// The time is taken first because the setters read patchTime for messages and clocks and
// eventSample for ramps.
void TopPatcher::setParameterValue(ParameterIndex index, double value, MillisecondTime time)
{
    updateTime(time);
    switch (index)
    {
        case 0:
            setBypass(value);
            return;
        case 1:
            setSphere(value);
            return;
        case 2:
            setContour(value);
            return;
        default:
            break;
    }
    ParameterIndex local = 0;
    if (index >= numOwnParameters)
        if (PatcherInterfaceImpl* owner = findParameterOwner(index, local))
            owner->setParameterValue(local, value, time);
}

// For bypass, anything above 0 counts as on, so 0.2 gives 1, while constrainParameterValue rounds
// the same 0.2 to 0. Settings are rounded to a step and halved: 1.4 becomes 1 and then 0.5.
double TopPatcher::convertToNormalizedParameterValue(ParameterIndex index, double value) const
{
    if (index == 0)
    {
        const double v = clampValue(value, 0.0, 1.0);
        return v > 0.0 ? 1.0 : v;
    }
    if (index == 1 || index == 2)
        return roundHalfAway(clampValue(value, 0.0, 2.0)) * 0.5;
    ParameterIndex local = 0;
    if (index >= numOwnParameters)
        if (PatcherInterfaceImpl* owner = findParameterOwner(index, local))
            return owner->convertToNormalizedParameterValue(local, value);
    return value;
}

double TopPatcher::convertFromNormalizedParameterValue(ParameterIndex index, double normalizedValue) const
{
    // Held to 0..1 before anything else, so the children receive the clamped value too. For a
    // setting, 0.3 doubles to 0.6 and rounds to step 1.
    const double n = clampValue(normalizedValue, 0.0, 1.0);
    if (index == 0)
        return n > 0.0 ? 1.0 : n;
    if (index == 1 || index == 2)
        return roundHalfAway(2.0 * n);
    ParameterIndex local = 0;
    if (index >= numOwnParameters)
        if (PatcherInterfaceImpl* owner = findParameterOwner(index, local))
            return owner->convertFromNormalizedParameterValue(local, n);
    return n;
}

// Brings a value to the nearest one the parameter can take, without storing it. 1.7 for SPHERE
// gives 2, and 5 is first held to 2. A value that is not a number ends at 0.
double TopPatcher::constrainParameterValue(ParameterIndex index, double value) const
{
    if (index == 0)
        return roundHalfAway(clampValue(value, 0.0, 1.0));
    if (index == 1 || index == 2)
        return roundHalfAway(clampValue(value, 0.0, 2.0));
    ParameterIndex local = 0;
    if (index >= numOwnParameters)
        if (PatcherInterfaceImpl* owner = findParameterOwner(index, local))
            return owner->constrainParameterValue(local, value);
    return value;
}

// Reads the value back through getParameterValue, so a setter has to store its new value before
// calling this. When the value is to be ignored, 0 is sent in its place.
void TopPatcher::sendParameter(ParameterIndex index, bool ignoreValue)
{
    if (EngineInterface* engineNow = getEngine())
        engineNow->notifyParameterValueChanged(index, ignoreValue ? 0.0 : getParameterValue(index), ignoreValue);
}

// Reports a touched preset only when the value differs from the last one reported, so repeated
// sets of the same value stay quiet. Each parameter keeps its own lastTouched.
void TopPatcher::presetTouch(double value, double& lastTouched)
{
    if (value != lastTouched)
    {
        if (EngineInterface* engineNow = getEngine())
            engineNow->presetTouched();
        lastTouched = value;
    }
}

// Rounds to 0 or 1, stores, reports and then starts the ramp through setBypassToggle. The ramp is
// started again even when the value has not changed.
void TopPatcher::setBypass(double value)
{
    const double v = roundHalfAway(clampValue(value, 0.0, 1.0));
    bypassValue = v;
    sendParameter(0, false);
    presetTouch(v, bypassLastTouched);
    setBypassToggle(v);
}

void TopPatcher::setSphere(double value)
{
    setSetting(0, value);
}

void TopPatcher::setContour(double value)
{
    setSetting(1, value);
}

// Shared by SPHERE, as setting 0, and CONTOUR, as setting 1. The value is stored and reported in
// all cases; a dip and a list switch follow only when the step is new and the start-up is over.
void TopPatcher::setSetting(int which, double value)
{
    SettingsChange& change = settings[which];
    const double v = roundHalfAway(clampValue(value, 0.0, 2.0));
    // Stored before sendParameter, which reads it back.
    change.value = v;
    sendParameter(1 + which, false);
    presetTouch(v, change.lastTouched);

    // A value restored or set before the start-up clocks have come is taken by the
    // start-up's parameter bang, which then starts its change like any other.
    if (startupPending)
        return;

    const double step = static_cast<double>(truncateToInt64(v, 0));
    // Setting the same step again must not dip the sound.
    if (step == change.lastStep)
        return;
    // Recorded when the change begins, not when its lists arrive. Going back to the earlier step
    // during the fade is therefore a change of its own.
    change.lastStep = step;
    // With no change under way there is no dip to keep in step with.
    if (landsAtOnce() && changesUnderWay == 0)
    {
        // The lists are routed on the spot and the done bang is sent directly. No clock is
        // scheduled and changesUnderWay stays at 0.
        routeStep(which, step);
        if (which == 0)
            bangSphereDone();
        else
            bangContourDone();
        return;
    }
    // These steps have a fixed order. The fade starts first because joinSwitchGroup asks the ramp
    // where it will land, and the counter goes up last because joinSwitchGroup uses it to tell
    // whether other changes are under way.
    startFade(1.0);
    joinSwitchGroup(which, step);
    ++changesUnderWay;
    // The step travels as the clock's value, so takeFirstStage gets the step of this change even
    // if a later one has since replaced lastStep.
    if (EngineInterface* engineNow = getEngine())
        engineNow->scheduleClockEventWithValue(this, which == 0 ? sphereFirstStageClock : contourFirstStageClock,
                                               patchTime + change.firstStageDelay, step);
}

// Marks the current sample as one where changes take effect without a ramp. It holds for events on
// exactly that sample, until process clears the mark.
void TopPatcher::landNextBlockStartAtOnce() noexcept
{
    atOnceSample = static_cast<double>(sampleCounter);
}

// Exact comparison works because both numbers are made from the same sampleCounter. An event due
// now or earlier adds 0 to it in updateTime.
bool TopPatcher::landsAtOnce() const noexcept
{
    return atOnceSample >= 0.0 && eventSample == atOnceSample;
}

void TopPatcher::routeStep(int which, double step)
{
    if (which == 0)
        routeSphereValue(step);
    else
        routeContourValue(step);
}

// Tries to have a change's lists switched on the sample where the dip reaches its bottom. Returns
// true if process will route them there, false if the first-stage clock has to. Either way that
// clock is still scheduled by the caller.
bool TopPatcher::joinSwitchGroup(int which, double step)
{
    // The sample where the ramp just started will arrive; a negative one marks a jump.
    const double landing = fadeRamp.getLandingSample();
    if (changesUnderWay == 0)
    {
        // With no change under way, leftovers of an earlier group are dropped.
        switchGroup = SwitchGroup();
        // A dip that jumped (no fade time yet) has no bottom to wait for, and one that
        // would reach it only after the first-stage clock must not hold the lists
        // longer: then the clock routes.
        const double clockSample = eventSample + std::ceil(settings[which].firstStageDelay * sampleRate * 0.001);
        // clockSample is the clock's delay in samples, rounded up: 150 ms at 48000 Hz is 7200
        // samples after the event. The negated test also turns away a landing or delay that is not
        // a number.
        if (!(landing >= 0.0 && landing <= clockSample))
            return false;
        switchGroup.pending = true;
        switchGroup.startSample = eventSample;
        switchGroup.switchSample = landing;
        switchGroup.members[switchGroup.count++] = { which, step, false };
        return true;
    }

    // Changes of one sample share one dip, so they share its bottom.
    if (switchGroup.pending && switchGroup.startSample == eventSample && switchGroup.switchSample == landing
        && switchGroup.count == changesUnderWay && switchGroup.count < maxGroupedChanges)
    {
        // The count must equal changesUnderWay, so a change joins only if all earlier ones are in
        // the group. If one of them waited for its clock alone, a shared switch would not cover
        // it.
        switchGroup.members[switchGroup.count++] = { which, step, false };
        return true;
    }

    // An overlapping change moves the dip: every change under way keeps its clock.
    if (switchGroup.pending)
        dissolveSwitchGroup();
    return false;
}

void TopPatcher::dissolveSwitchGroup()
{
    // Members whose clock came already were left to the switch: they go now, in
    // order; the others are routed by their own clocks.
    switchGroup.pending = false;
    // The count is taken aside and cleared before routing. Members whose clock is still to come
    // are then no longer found by takeFirstStage, which routes them itself.
    const int count = switchGroup.count;
    switchGroup.count = 0;
    for (int k = 0; k < count; ++k)
        if (switchGroup.members[k].clockCame)
            routeStep(switchGroup.members[k].which, switchGroup.members[k].step);
}

// Called by process at the start of a piece, so the children take the new lists from its first
// sample. Members whose clock has not come yet stay in the group afterwards; takeFirstStage needs
// them to see that their lists have already gone.
void TopPatcher::routeSwitchGroup()
{
    switchGroup.pending = false;
    for (int k = 0; k < switchGroup.count; ++k)
        routeStep(switchGroup.members[k].which, switchGroup.members[k].step);
    dropSettledMembers();
}

void TopPatcher::takeFirstStage(int which, double step)
{
    // The second stage is timed from this clock whether the lists go by the group or from here.
    if (EngineInterface* engineNow = getEngine())
        engineNow->scheduleClockEvent(this, which == 0 ? sphereSecondStageClock : contourSecondStageClock,
                                      patchTime + settings[which].secondStageDelay);
    for (int k = 0; k < switchGroup.count; ++k)
    {
        SwitchGroup::Member& member = switchGroup.members[k];
        // Which setting, which step and whether the clock came are all compared. Two changes of
        // one setting can be in flight, and each clock must settle only its own member.
        if (member.which == which && member.step == step && !member.clockCame)
        {
            // Its lists go (or went) at the switch sample.
            member.clockCame = true;
            // Does nothing while the switch is still ahead, because routeSwitchGroup needs the
            // member then.
            dropSettledMembers();
            return;
        }
    }
    // No member matches, so this change was never grouped or its group was dissolved, and the
    // clock routes the lists.
    routeStep(which, step);
}

// Removes members that have been both switched and reached by their clock, closing the gaps in
// place. If the first of two has settled, the second moves to position 0 and the count becomes 1.
void TopPatcher::dropSettledMembers() noexcept
{
    if (switchGroup.pending)
        return;
    int kept = 0;
    for (int k = 0; k < switchGroup.count; ++k)
        if (!switchGroup.members[k].clockCame)
            switchGroup.members[kept++] = switchGroup.members[k];
    switchGroup.count = kept;
}

void TopPatcher::processMidiEvent(MillisecondTime time, int, const uint8_t* data, Index length)
{
    updateTime(time);
    // A control change has three bytes; anything shorter is not read.
    if (data == nullptr || length < 3)
        return;
    const int status = data[0];
    // The upper four bits 1011 mark a control change; other messages are ignored. The lower four
    // carry the channel, so 0xB3 is channel 4.
    if ((status & 0xF0) != 0xB0)
        return;
    const double channel = static_cast<double>((status & 0x0F) + 1);
    const double controller = static_cast<double>(data[1]);
    // The loop does not stop at the first match, so one controller may drive several parameters.
    for (const MidiMapping& mapping : midiMappings)
    {
        if ((mapping.channel == -1.0 || channel == mapping.channel)
            && (mapping.controller == -1.0 || controller == mapping.controller))
        {
            // The scaled value takes the same conversion as a normalized parameter. For bypass,
            // any controller value that scales to more than 0 switches it on.
            const double n = static_cast<double>(data[2]) * midiScale;
            const double value = convertFromNormalizedParameterValue(mapping.parameter, n);
            if (mapping.parameter == 0)
                setBypass(value);
            else
                setSetting(static_cast<int>(mapping.parameter) - 1, value);
        }
    }
}

void TopPatcher::processNormalizedParameterEvent(ParameterIndex index, double value, MillisecondTime time)
{
    setParameterNormalized(index, value, time);
}

void TopPatcher::processParameterEvent(ParameterIndex index, double value, MillisecondTime time)
{
    setParameterValue(index, value, time);
}

// Sets the parameter to the value it already has. For a setting this starts a change only if its
// step has not been taken yet, as after start-up.
void TopPatcher::processParameterBangEvent(ParameterIndex index, MillisecondTime time)
{
    setParameterValue(index, getParameterValue(index), time);
}

// ---------------------------------------------------------------------------
// Presets and tags

void TopPatcher::getPreset(PatcherStateInterface& state)
{
    // Own parameters are stored under their ids, each with a "value" entry. The children's states
    // go under "__sps" by their slot names, which therefore have to stay the same for stored
    // presets to match.
    state.addString("__presetid", "patcher");
    for (ParameterIndex index = 0; index < numOwnParameters; ++index)
        state.getSubState(parameterIds[index]).addDouble("value", getParameterValue(index));
    PatcherStateInterface& nested = state.getSubState("__sps");
    for (int slot = 0; slot < numChildren; ++slot)
        if (children[slot] != nullptr)
            children[slot]->getPreset(nested.getSubState(childNames[slot]));
}

void TopPatcher::setPreset(MillisecondTime time, PatcherStateInterface& state)
{
    updateTime(time);
    for (ParameterIndex index = 0; index < numOwnParameters; ++index)
    {
        PatcherStateInterface& entry = state.getSubState(parameterIds[index]);
        // A parameter absent from the preset keeps its present value.
        if (entry.isEmpty() || !entry.containsValue("value"))
            continue;
        double value = 0.0;
        try
        {
            value = entry.getDouble("value");
        }
        catch (...)
        {
            // A value of another kind is skipped like a missing one.
            continue;
        }
        // The values go through the ordinary setters, so a restored preset is rounded, reported
        // and faded like a change made by hand.
        if (index == 0)
            setBypass(value);
        else
            setSetting(static_cast<int>(index) - 1, value);
    }
}

// Hashes each known text and compares, own texts first, then the children in slot order. The first
// child to return a pointer that is not null ends the search; with no answer the result is an
// empty string, not null.
const char* TopPatcher::resolveTag(MessageTag tag) const
{
    for (const char* text : ownTexts)
        if (tag == hashString(text))
            return text;
    for (const PatcherInterfaceImpl* child : children)
        if (child != nullptr)
            if (const char* text = child->resolveTag(tag))
                return text;
    return "";
}

const char* TopPatcher::getChildName(int slot) const noexcept
{
    return slot >= 0 && slot < numChildren ? childNames[slot] : nullptr;
}

// ---------------------------------------------------------------------------
// Events and messages

void TopPatcher::updateTime(MillisecondTime time)
{
    // Nearly every event handler begins here. It derives two positions from the time:
    // sampleOffset, held inside the block, and eventSample, an absolute sample count that may lie
    // beyond it.
    patchTime = time;
    // The engine's time, moved on to the piece of the block under way.
    const double now = pieceEngine.getCurrentTime();
    // Milliseconds to samples: 5 ms after the present piece at 48000 Hz is 240 samples.
    const double rounded = roundHalfAway((time - now) * sampleRate * 0.001);
    SampleIndex offset = rounded >= 9.2e18 ? INT64_MAX : truncateToInt64(rounded, 0);
    // The upper limit is applied before the lower one. With a blockSize of 0 the offset first
    // becomes -1 and is then lifted to 0; the other way round it would stay negative.
    if (offset >= blockSize)
        offset = blockSize - 1;
    if (offset < 0)
        offset = 0;
    sampleOffset = offset;
    // Ramps and switches start on the event's own sample, not held inside the last
    // block: the engine hands over an event due exactly at a block's end with that
    // block, and the block to come may be longer than the last one.
    eventSample = static_cast<double>(sampleCounter) + (rounded > 0.0 ? rounded : 0.0);
}

void TopPatcher::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double value)
{
    updateTime(time);
    switch (clockIndex)
    {
        case fadeTimeClock:
            // The start-up is over once this clock arrives, and setSetting begins real changes
            // from here on.
            startupPending = false;
            applyFadeTime();
            break;
        case silenceTimeClock:
            applySilenceTime();
            break;
        case sphereStartClock:
            sendInitialSphereLists();
            break;
        case contourStartClock:
            sendInitialContourLists();
            break;
        case sphereFirstStageClock:
            // The clock's value is the step given to it by setSetting.
            takeFirstStage(0, value);
            break;
        case contourFirstStageClock:
            takeFirstStage(1, value);
            break;
        case sphereSecondStageClock:
        case contourSecondStageClock:
            // Keeps the counter from falling below 0. When it is back at 0, the next change may
            // open a new switch group or land at once.
            if (changesUnderWay > 0)
                --changesUnderWay;
            if (clockIndex == sphereSecondStageClock)
                bangSphereDone();
            else
                bangContourDone();
            // The lists are in place and the silence has passed, so the level rises again. Clocks
            // that announce a finished ramp have no case here and only update the time.
            startFade(0.0);
            break;
        default:
            break;
    }
}

void TopPatcher::processOutletEvent(EngineLink*, Index, double, MillisecondTime time)
{
    updateTime(time);
}

void TopPatcher::processDataViewUpdate(Index dataRefIndex, MillisecondTime time)
{
    for (PatcherInterfaceImpl* child : children)
        if (child != nullptr)
            child->processDataViewUpdate(dataRefIndex, time);
}

// Handles the numbers meant for the patch's own boxes and then passes every message on to all
// children, including those it has used itself.
void TopPatcher::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, double number)
{
    updateTime(time);
    EngineInterface* engineNow = getEngine();
    if (tag == tagListIn && objectId == idBypassRampBox)
    {
        // A single number replaces the whole content of the box. The capacity test keeps this from
        // writing where nothing was reserved, and nothing is allocated.
        bypassRampBox.length = 0;
        if (bypassRampBox.capacity > 0)
            bypassRampBox.data[bypassRampBox.length++] = number;
        if (engineNow != nullptr)
            engineNow->sendListMessage(tagListOut, idBypassRampBox, bypassRampBox, patchTime);
    }
    // The number is truncated and then held to 0..6. Only 6 has a meaning of its own in
    // setFadeTimeNumber.
    if (tag == tagFormat && objectId == idFadeTimeNumber)
        fadeTimeFormat = static_cast<int>(clampValue(static_cast<double>(truncateToInt64(number, 0)), 0.0, 6.0));
    if (tag == tagValIn)
    {
        if (objectId == idToggle77)
        {
            // The stored value is echoed, so 0.5 comes back as 1.
            toggle77 = number != 0.0 ? 1.0 : 0.0;
            if (engineNow != nullptr)
                engineNow->sendNumMessage(tagValOut, idToggle77, toggle77, patchTime);
        }
        else if (objectId == idBypassToggle)
            setBypassToggle(number);
        else if (objectId == idFadeTimeNumber)
            setFadeTimeNumber(number);
    }
    for (PatcherInterfaceImpl* child : children)
        if (child != nullptr)
            child->processNumMessage(tag, objectId, time, number);
}

void TopPatcher::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, listbase<double>* values)
{
    updateTime(time);
    if (tag == tagListIn && objectId == idBypassRampBox)
    {
        // A null list is treated as an empty one, which leaves the box empty and makes later
        // bypass ramps jump.
        if (values != nullptr)
            setBypassRampTime(*values);
        else
            setBypassRampTime(list());
    }
    for (PatcherInterfaceImpl* child : children)
        if (child != nullptr)
            child->processListMessage(tag, objectId, time, values);
}

void TopPatcher::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    updateTime(time);
    // These bangs perform the same actions as the four start-up clocks, but they do not clear
    // startupPending.
    if (tag == tagStartupBang)
    {
        if (objectId == idFadeTime)
            applyFadeTime();
        else if (objectId == idSphereLoad)
            sendInitialSphereLists();
        else if (objectId == idSilenceTime)
            applySilenceTime();
        else if (objectId == idContourLoad)
            sendInitialContourLists();
    }
    else if (tag == tagBangIn)
    {
        if (objectId == idSphereDone)
            bangSphereDone();
        else if (objectId == idContourDone)
            bangContourDone();
    }
    else if (tag == tagListIn && objectId == idBypassRampBox)
        bypassRamp.setRampTime(bypassRampBox.length > 0 ? bypassRampBox.data[0] : 0.0);

    for (PatcherInterfaceImpl* child : children)
        if (child != nullptr)
            child->processBangMessage(tag, objectId, time);
}

// Takes the fade time from its list and derives when each setting's lists are due: the fade down
// plus half the silence. A fade of 100 ms with a half silence of 50 ms puts the first-stage clock
// at 150 ms.
void TopPatcher::applyFadeTime()
{
    const double fadeTime = fadeTimeList.length > 0 ? fadeTimeList.data[0] : 0.0;
    // halfSilenceTime is read as it stands now. applySilenceTime does not touch these delays, so a
    // new silence time reaches them with the next call of this method.
    settings[1].firstStageDelay = fadeTime + settings[1].halfSilenceTime;
    settings[0].firstStageDelay = fadeTime + settings[0].halfSilenceTime;
    setFadeTimeNumber(fadeTime);
    fadeRamp.setRampTime(fadeTime);
}

void TopPatcher::applySilenceTime()
{
    const double silence = silenceTimeList.length > 0 ? silenceTimeList.data[0] : 0.0;
    for (int which : { 1, 0 })
    {
        SettingsChange& change = settings[which];
        // An optional second value in the list replaces the divisor; with one value the present
        // divisor stays.
        if (silenceTimeList.length >= 2)
            change.silenceDivisor = silenceTimeList.data[1];
        // With a silence of 100 ms and a divisor of 2 this is 50 ms.
        const double half = divideOrZero(silence, change.silenceDivisor);
        change.halfSilenceTime = half;
        // The clock delay is held at 0 or more so that the second stage is never scheduled before
        // the first. halfSilenceTime itself keeps its sign.
        change.secondStageDelay = half < 0.0 ? 0.0 : half;
    }
}

void TopPatcher::setFadeTimeNumber(double value)
{
    // Affects just the number shown and sent out: 12.7 becomes 12 unless the format is 6.
    fadeTimeNumber = fadeTimeFormat == 6 ? value : static_cast<double>(truncateToInt64(value, 0));
    if (EngineInterface* engineNow = getEngine())
        engineNow->sendNumMessage(tagValOut, idFadeTimeNumber, fadeTimeNumber, patchTime);
}

void TopPatcher::setBypassRampTime(const list& values)
{
    // Runs without allocating; values beyond the reserved room are dropped. The new time is read
    // from the box when setBypassToggle next runs, and a ramp under way is left alone.
    listAssignWithinCapacity(bypassRampBox, values);
    if (EngineInterface* engineNow = getEngine())
        engineNow->sendListMessage(tagListOut, idBypassRampBox, bypassRampBox, patchTime);
}

void TopPatcher::bangSphereDone()
{
    if (EngineInterface* engineNow = getEngine())
        engineNow->sendBangMessage(tagBangOut, idSphereDone, patchTime);
}

void TopPatcher::bangContourDone()
{
    if (EngineInterface* engineNow = getEngine())
        engineNow->sendBangMessage(tagBangOut, idContourDone, patchTime);
}

void TopPatcher::sendInitialSphereLists()
{
    routeSphereList(sphereLoadList);
}

void TopPatcher::sendInitialContourLists()
{
    routeContourList(contourLoadList);
}

// ---------------------------------------------------------------------------
// Settings routing

void TopPatcher::routeSphereValue(double value)
{
    // Relies on tableS1 to tableS9 being consecutive. All these tables and the binaural stage get
    // the same patchTime, so they change on one sample.
    for (int table = tableS1; table <= tableS9; ++table)
        tables[table]->selectList(value, patchTime);
    binaural->updateTime(patchTime);
    binaural->setSphereNumber(value);
}

// The remaining tables follow in one run from tableC4 to tableC9, which includes tableC8 and
// tableC7. The two tables before the binaural stage are handled on their own because other
// children lie between them.
void TopPatcher::routeContourValue(double value)
{
    tables[tableC6]->selectList(value, patchTime);
    tables[tableC5]->selectList(value, patchTime);
    binaural->updateTime(patchTime);
    binaural->setContourNumber(value);
    for (int table = tableC4; table <= tableC9; ++table)
        tables[table]->selectList(value, patchTime);
}

void TopPatcher::routeSphereList(const list& values)
{
    // An empty list counts as step 0.
    routeSphereValue(values.length > 0 ? values.data[0] : 0.0);
}

void TopPatcher::routeContourList(const list& values)
{
    routeContourValue(values.length > 0 ? values.data[0] : 0.0);
}

void TopPatcher::deliverTableList(int table, const list& values, MillisecondTime tableTime)
{
    // The time comes with the list and is made the patch's own first, then the stages receive that
    // same time.
    updateTime(tableTime);
    const MillisecondTime time = patchTime;
    auto filterStage = [&](MidSideFilterStage& stage) {
        deliverToTwoInlets(stage, &MidSideFilterStage::setModeFromList, &MidSideFilterStage::setFiltersFromList, values,
                           time);
    };
    auto extractStage = [&](MidSideExtractStage& stage) {
        deliverToTwoInlets(stage, &MidSideExtractStage::setModeFromList, &MidSideExtractStage::setParamsFromList,
                           values, time);
    };
    auto delayStage = [&](FeedbackDelayStage& stage) {
        stage.updateTime(time);
        stage.setParamsFromList(values);
    };

    // This is the wiring from tables to stages: one table drives one target. A new table needs a
    // case here, or its lists have no effect.
    switch (table)
    {
        case tableS1:
            deliverToTwoInlets(*limiter, &StereoLimiter::setControlsFromList, &StereoLimiter::setParamsFromList, values,
                               time);
            break;
        case tableS10:
            filterStage(*p120);
            break;
        case tableS:
            filterStage(*p90);
            break;
        case tableS2:
            extractStage(*p86);
            break;
        case tableS3:
            extractStage(*p68);
            break;
        case tableS4:
            filterStage(*p42);
            break;
        case tableS5:
            filterStage(*p41);
            break;
        case tableS6:
            filterStage(*p40);
            break;
        case tableS7:
            filterStage(*p39);
            break;
        case tableS8:
            filterStage(*p46);
            break;
        case tableS9:
            filterStage(*p57);
            break;
        case tableC6:
            early->setDelayRangeFromList(time, values);
            break;
        case tableC5:
            early->setCutoffRangeFromList(time, values);
            break;
        case tableC4:
            early->setGainRangeFromList(time, values);
            break;
        case tableC2:
            network->setFilterControlsFromList(values, time);
            break;
        case tableC1:
            filterStage(*p8);
            break;
        case tableC12:
            filterStage(*p1);
            break;
        case tableC11:
            filterStage(*p4);
            break;
        case tableC3:
            // The mix matrix's control: tilt first, then level.
            early->setMixLevelAndTiltFromList(time, values);
            break;
        case tableC:
            // Both gains take the same decibel value; an empty list counts as 0 dB. processPiece
            // applies them to the output of p8 when it is mixed with the early reflections.
            mixGainA = mixGainB = decibelsToGain(values.length > 0 ? values.data[0] : 0.0);
            break;
        case tableC10:
            delayStage(*delayStages[0]);
            break;
        case tableC8:
            filterStage(*p23);
            break;
        case tableC7:
            filterStage(*p16);
            break;
        case tableC9:
            delayStage(*delayStages[1]);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------
// Fades

void TopPatcher::setBypassToggle(double value)
{
    // Anything other than 0 is on.
    const double t = value != 0.0 ? 1.0 : 0.0;
    bypassToggle = t;
    if (EngineInterface* engineNow = getEngine())
        engineNow->sendNumMessage(tagValOut, idBypassToggle, t, patchTime);
    const double rampTime = bypassRampBox.length > 0 ? bypassRampBox.data[0] : 0.0;
    // A ramp time of 0 jumps.
    bypassRamp.setRampTime(landsAtOnce() ? 0.0 : rampTime);
    setBypassRampList(&t, 1);
    // Puts the box's time back after the ramp has been started, so a change that landed at once
    // does not leave 0 behind as the ramp time.
    bypassRamp.setRampTime(rampTime);
}

// A value of 1 moves towards the dipped level and 0 back to full level. The move takes the ramp
// time last set by applyFadeTime.
void TopPatcher::startFade(double value) noexcept
{
    setFadeRampList(&value, 1);
}

void TopPatcher::setFadeRampList(const double* items, int64_t count) noexcept
{
    // Starts on eventSample rather than the clamped sampleOffset, so a ramp may begin in a block
    // that has not been rendered yet.
    fadeRamp.setFromList(items, count, eventSample, sampleRate);
}

void TopPatcher::setBypassRampList(const double* items, int64_t count) noexcept
{
    bypassRamp.setFromList(items, count, eventSample, sampleRate);
}

void TopPatcher::renderFadeRamp(double* out, Index n) noexcept
{
    // Comparing the state before and after rendering finds the piece in which the ramp ends, so
    // one clock is scheduled for each finish. It is set to the end of the piece: 64 samples at
    // 48000 Hz are about 1.33 ms on.
    const bool running = !fadeRamp.isIdle();
    fadeRamp.render(out, n, static_cast<double>(sampleCounter));
    if (running && fadeRamp.isIdle())
        if (EngineInterface* engineNow = getEngine())
            engineNow->scheduleClockEventWithValue(
                this, fadeDoneClock, patchTime + static_cast<double>(n) * inverseSampleRate * 1000.0, 0.0);
}

void TopPatcher::renderBypassRamp(double* out, Index n) noexcept
{
    const bool running = !bypassRamp.isIdle();
    bypassRamp.render(out, n, static_cast<double>(sampleCounter));
    if (running && bypassRamp.isIdle())
        if (EngineInterface* engineNow = getEngine())
            engineNow->scheduleClockEventWithValue(
                this, bypassDoneClock, patchTime + static_cast<double>(n) * inverseSampleRate * 1000.0, 0.0);
}

// Gives the delay of the processed path, used to hold back the bypassed input by the same amount.
// The binaural part counts only once it has its set, so the result can change while the patch
// runs.
int64_t TopPatcher::latencySamples() const noexcept
{
    int64_t samples = limiter != nullptr ? limiter->signalDelaySamples() : 0;
    if (binaural != nullptr && binaural->hasHrirSet())
        samples += binaural->latencySamples() + binaural->frontPairPeakOffset();
    return samples;
}

namespace
{
// The weights of a and b at position x, held to 0..1 (the triangular windows of the fade).
inline void crossfadeWeights(double x, double& weightA, double& weightB) noexcept
{
    // At 0.25 the weights are 0.75 and 0.25; at 0 only a is heard and at 1 only b. A position that
    // is not a number fails each comparison, so both weights are 0.
    if (x > 1.0)
        x = 1.0;
    if (x < 0.0)
        x = 0.0;
    weightA = (x > -1.0 && x < 1.0) ? 1.0 - (x < 0.0 ? -x : x) : 0.0;
    const double y = x - 1.0;
    weightB = (y > -1.0 && y < 1.0) ? 1.0 - (y < 0.0 ? -y : y) : 0.0;
}
} // namespace

// Works out the weights anew for each sample, for a ramp that is moving. crossfadeAt does the same
// for a resting ramp with one pair of weights, which saves that work.
void TopPatcher::crossfade(const double* position, const double* a, const double* b, double* out, Index n) noexcept
{
    for (Index i = 0; i < n; ++i)
    {
        double weightA, weightB;
        crossfadeWeights(position[i], weightA, weightB);
        out[i] = weightA * a[i] + weightB * b[i];
    }
}

void TopPatcher::crossfadeAt(double position, const double* a, const double* b, double* out, Index n) noexcept
{
    double weightA, weightB;
    crossfadeWeights(position, weightA, weightB);
    for (Index i = 0; i < n; ++i)
        out[i] = weightA * a[i] + weightB * b[i];
}

// ---------------------------------------------------------------------------
// Signals

void TopPatcher::resizeBuffers(uint64_t newCapacity)
{
    // Only samples below the old block size are kept and everything above is zeroed. This has to
    // run before prepareToProcess overwrites maxBlockSize.
    const uint64_t kept = static_cast<uint64_t>(maxBlockSize > 0 ? maxBlockSize : 0);
    const uint64_t oldSize = kept < signalCapacity ? kept : signalCapacity;
    for (double*& buffer : blockBuffers)
        buffer = resizeSignal(buffer, oldSize, newCapacity);
    zeroBuffer = resizeSignal(zeroBuffer, oldSize, newCapacity);
    scratchBuffer = resizeSignal(scratchBuffer, oldSize, newCapacity);
    // Set after all buffers have grown. If one allocation throws, the old capacity still fits
    // those resized before it.
    signalCapacity = newCapacity;
}

void TopPatcher::freeBuffers() noexcept
{
    for (double*& buffer : blockBuffers)
    {
        platformInterface->freeMemory(buffer);
        buffer = nullptr;
    }
    platformInterface->freeMemory(zeroBuffer);
    platformInterface->freeMemory(scratchBuffer);
    zeroBuffer = scratchBuffer = nullptr;
    // A capacity of 0 makes process write silence instead of touching the freed buffers.
    signalCapacity = 0;
    signalsAllocated = false;
}

void TopPatcher::prepareToProcess(double newSampleRate, Index newMaxBlockSize, bool force)
{
    // A negative block size counts as 0. The restart test that follows has to read the old rate
    // and block size, so it stands before they are replaced.
    const uint64_t requested = newMaxBlockSize > 0 ? static_cast<uint64_t>(newMaxBlockSize) : 0;
    // The children start afresh on the same terms, and the input delay with them.
    const bool restart =
        !signalsAllocated || !(newSampleRate == sampleRate) || newMaxBlockSize != maxBlockSize || force;
    // The buffers grow but never shrink here; a smaller block size keeps the larger ones.
    if (!signalsAllocated || maxBlockSize < newMaxBlockSize)
    {
        resizeBuffers(requested);
        signalsAllocated = true;
    }
    if (!(newSampleRate == sampleRate) || newMaxBlockSize != maxBlockSize)
    {
        blockSize = newMaxBlockSize;
        maxBlockSize = newMaxBlockSize;
        sampleRate = newSampleRate;
        inverseSampleRate = newSampleRate > 0.0 ? 1.0 / newSampleRate : 0.0;
    }
    // The children are prepared before the input delay is sized, because its length is asked from
    // the limiter and the binaural stage.
    for (PatcherInterfaceImpl* child : children)
        if (child != nullptr)
            child->prepareToProcess(newSampleRate, newMaxBlockSize, force);

    // Room for the longest look-ahead the limiter can have at this rate.
    if (restart && limiter != nullptr && binaural != nullptr)
        inputDelay.prepare(limiter->maxSignalDelaySamples() + binaural->latencySamples()
                           + binaural->frontPairPeakOffset());
}

// Moves the time seen by the children to the start of the piece: 480 samples into a block at 48000
// Hz is 10 ms. Lists routed at this point thereby get an eventSample equal to sampleCounter.
void TopPatcher::beginPiece(Index samplesDone) noexcept
{
    const double offset =
        samplesDone > 0 && sampleRate > 0.0 ? static_cast<double>(samplesDone) * 1000.0 / sampleRate : 0.0;
    pieceEngine.setPieceOffset(offset);
    updateTime(pieceEngine.getCurrentTime());
}

void TopPatcher::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                         Index numOutputs, Index sampleCount)
{
    // The block's events came before it: later ones take their usual way.
    atOnceSample = -1.0;
    blockSize = sampleCount;
    beginPiece(0);

    // A missing channel is left null here. The loop below replaces it by zeros to read or a
    // scratch buffer to write.
    const double* in1 = (inputs != nullptr && numInputs >= 1) ? inputs[0] : nullptr;
    const double* in2 = (inputs != nullptr && numInputs >= 2) ? inputs[1] : nullptr;
    double* out1 = (outputs != nullptr && numOutputs >= 1) ? outputs[0] : nullptr;
    double* out2 = (outputs != nullptr && numOutputs >= 2) ? outputs[1] : nullptr;

    // Outside a block the children see the engine's own time again, however the block ends.
    struct PieceReset
    {
        // A destructor does this so that it also happens on the early return and if a stage
        // throws.
        BlockPieceEngine& engine;
        ~PieceReset() { engine.endPieces(); }
    } pieceReset { pieceEngine };

    if (signalCapacity == 0)
    {
        // Never prepared: no buffers to work in, so only silence is safe.
        for (double* out : { out1, out2 })
            if (out != nullptr)
                for (Index i = 0; i < sampleCount; ++i)
                    out[i] = 0.0;
        // The counter moves on even in silence, so sample positions stay in step with the engine.
        if (sampleCount > 0)
            sampleCounter += static_cast<uint64_t>(sampleCount);
        return;
    }

    // The block runs in pieces: where the buffers end (a block longer than them
    // never overruns them) and at a settings switch, whose lists the children
    // take at the first sample of a piece.
    Index done = 0;
    // The body runs once even for an empty block, so a switch that is already due is still routed.
    do
    {
        // The first piece was begun before the loop.
        if (done > 0)
            beginPiece(done);
        if (switchGroup.pending && switchGroup.switchSample <= static_cast<double>(sampleCounter))
            routeSwitchGroup();

        Index n = sampleCount - done;
        if (static_cast<uint64_t>(n) > signalCapacity)
            n = static_cast<Index>(signalCapacity);
        if (switchGroup.pending)
        {
            // More than 0, since a switch already due was routed just above. With the counter at
            // 900, a switch at 1000 and 256 samples to go, this piece gets 100 samples; the next
            // begins at 1000, routes the lists and takes the other 156.
            const double ahead = switchGroup.switchSample - static_cast<double>(sampleCounter);
            if (ahead < static_cast<double>(n))
                n = static_cast<Index>(ahead);
        }
        if (n < 0)
            n = 0;
        // The host's pointers move on with done, while the zero and scratch buffers are used from
        // their start. That fits because a piece is no longer than signalCapacity.
        processPiece(in1 != nullptr ? in1 + done : zeroBuffer, in2 != nullptr ? in2 + done : zeroBuffer,
                     out1 != nullptr ? out1 + done : scratchBuffer, out2 != nullptr ? out2 + done : scratchBuffer, n);
        // Advanced only after the piece is rendered, as the ramps take sampleCounter as the
        // position of its first sample.
        sampleCounter += static_cast<uint64_t>(n);
        done += n;
    } while (done < sampleCount);
}

void TopPatcher::processPiece(const double* in1, const double* in2, double* out1, double* out2, Index n) noexcept
{
    // Sixteen shared buffers serve the whole chain, and each is reused once its content has been
    // read. A changed order of stages, or a new stage, has to respect which buffers are still
    // needed.
    double* const* b = blockBuffers;
    const double* zero = zeroBuffer;

    // The gain applies to the processed path only. The bypassed signal is taken from in1 and in2
    // directly.
    for (Index i = 0; i < n; ++i)
        b[0][i] = in1[i] * inputGain;
    for (Index i = 0; i < n; ++i)
        b[1][i] = in2[i] * inputGain;

    auto run = [n](PatcherInterfaceImpl* stage, std::initializer_list<const double*> ins,
                   std::initializer_list<double*> outs) {
        // The list holds constant pointers to writable buffers; the cast restores the type that
        // process expects.
        stage->process(ins.begin(), static_cast<Index>(ins.size()), const_cast<double* const*>(outs.begin()),
                       static_cast<Index>(outs.size()), n);
    };
    // Filter stages side by side: what running them one after the other gives.
    using Together = MidSideFilterStage::StageSignals;
    auto together = [n](std::initializer_list<Together> stages) {
        MidSideFilterStage::processTogether(stages.begin(), static_cast<int>(stages.size()), n);
    };
    // A gate's outputs are read where they come from: its input, or silence.
    auto gate = [n, zero](StereoGate* stage, std::initializer_list<const double*> ins, const double** passed) {
        // No samples are copied, so the pointers in passed may refer to the gate's input buffers.
        // Those must not be overwritten until the passed signal has been read.
        stage->passBlock(ins.begin(), zero, passed, n);
    };

    // The buffers along the block (what each holds, in this order):
    //   0, 1: the gained input (dry pair); later the summed ear pairs and the output chain
    //   2, 3: reverb outputs 1-2; later the output chain
    //   4, 5: the early mix; ear pair 1
    //   6..13: the early lines; from 6: the filtered reverb pair 3-4, the mixed pair, ear pairs
    //   14, 15: reverb outputs 3-4; ear pair 3 along its chain
    const double* dry[2];
    const double* earlyMix[2];
    const double* reverb[2];
    const double* reverbMid[2];
    // dry may point at b[0] and b[1], so these two stay untouched until the binaural stage has
    // read them.
    gate(gates[0], { b[0], b[1] }, dry);
    // The first two outputs are the early mix, the other eight feed the network.
    run(early, { b[0], b[1] }, { b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13] });
    gate(gates[1], { b[4], b[5] }, earlyMix);
    // Its signal-parameter inputs read silence and its loop taps go nowhere.
    run(network, { b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13] }, { b[2], b[3], b[14], b[15] });
    gate(gates[2], { b[2], b[3] }, reverb);
    gate(gates[3], { b[14], b[15] }, reverbMid);
    // b[6] and b[7] are free again because the network has consumed the early lines.
    run(p8, { reverbMid[0], reverbMid[1] }, { b[6], b[7] });
    // b[8] and b[9] likewise held early lines and now take the early mix plus the filtered reverb
    // pair.
    for (Index i = 0; i < n; ++i)
        b[8][i] = earlyMix[0][i] + mixGainA * b[6][i];
    for (Index i = 0; i < n; ++i)
        b[9][i] = earlyMix[1][i] + mixGainB * b[7][i];
    // Three stereo pairs go in: dry, early with middle reverb, and reverb. Three ear pairs come
    // out, in b[4] and b[5], b[10] and b[11], and b[12] and b[13].
    run(binaural, { dry[0], dry[1], b[8], b[9], reverb[0], reverb[1] },
        { b[4], b[5], b[10], b[11], b[12], b[13] });
    // Ear pairs 2 and 3 pass their filter stages side by side, then their feedback delays.
    together({ { p1, { b[10], b[11] }, { b[6], b[7] } },
               { p23, { b[12], b[13] }, { b[14], b[15] }, false },
               { p4, { b[6], b[7] }, { b[10], b[11] } },
               { p16, { b[14], b[15] }, { b[12], b[13] } } });
    {
        // These inputs are what p4 and p16 wrote last, and the outputs go to the buffers those two
        // stages have finished reading.
        const double* const pair2In[2] = { b[10], b[11] };
        const double* const pair3In[2] = { b[12], b[13] };
        double* const pair2Out[2] = { b[6], b[7] };
        double* const pair3Out[2] = { b[14], b[15] };
        const double* const* const ins[2] = { pair2In, pair3In };
        double* const* const outs[2] = { pair2Out, pair3Out };
        // The three ear pairs summed: (pair 2 + pair 3) + pair 1.
        const double* const pair1[2] = { b[4], b[5] };
        // The dry pair has been used by now, so the sum may take its place.
        double* const summed[2] = { b[0], b[1] };
        FeedbackDelayStage::processTogether(delayStages, ins, outs, n, pair1, summed);
    }
    // The output chain in one run.
    together({ { p57, { b[0], b[1] }, { b[2], b[3] } },
               { p46, { b[2], b[3] }, { b[1], b[0] } },
               { p39, { b[1], b[0] }, { b[3], b[2] } },
               { p40, { b[3], b[2] }, { b[0], b[1] } },
               { p41, { b[0], b[1] }, { b[2], b[3] } },
               { p42, { b[2], b[3] }, { b[1], b[0] } },
               { p90, { b[1], b[0] }, { b[3], b[2] } },
               { p120, { b[3], b[2] }, { b[0], b[1] } } });
    // Nothing reads the extract stages' and the limiter's gain outputs: left unconnected.
    {
        // p68 runs first and p86 takes what it wrote to b[2] and b[3], so the order in this array
        // has to match that of the inputs and outputs below.
        MidSideExtractStage* const extract[2] = { p68, p86 };
        const double* const firstIn[2] = { b[0], b[1] };
        const double* const secondIn[2] = { b[2], b[3] };
        double* const firstOut[4] = { b[2], b[3], nullptr, nullptr };
        // The first channel goes to b[1] and the second to b[0]. The limiter therefore gets its
        // inputs as b[1], b[0], and its outputs are crossed in the same way.
        double* const secondOut[4] = { b[1], b[0], nullptr, nullptr };
        const double* const* const ins[2] = { firstIn, secondIn };
        double* const* const outs[2] = { firstOut, secondOut };
        MidSideExtractStage::processInSeries(extract, ins, outs, n);
    }
    run(limiter, { b[1], b[0] }, { b[3], b[2], nullptr, nullptr });
    // Named here because the crossed order puts left in b[3] and right in b[2].
    const double* limitedLeft = b[3];
    const double* limitedRight = b[2];

    // The settings fade: (1 - x) limited + x 0.6 limited.
    for (int table = tableS1; table < tableC9; ++table)
        tables[table]->passBlock(n);
    // From here b[6] to b[9] are free, as the ear pairs have been summed.
    double* const fadedLeft = b[6];
    double* const fadedRight = b[7];
    if (fadeRamp.isIdle())
    {
        // One position for the block: the dipped signal is formed inside the fade.
        double weightA, weightB;
        // With the ramp at rest one pair of weights serves the whole piece. Halfway, at 0.5, the
        // result would be 0.5 + 0.5 x 0.6 = 0.8 of the limited signal.
        crossfadeWeights(fadeRamp.getValue(), weightA, weightB);
        for (Index i = 0; i < n; ++i)
            fadedRight[i] = weightA * limitedRight[i] + weightB * (limitedRight[i] * settingsFadeLevel);
        for (Index i = 0; i < n; ++i)
            fadedLeft[i] = weightA * limitedLeft[i] + weightB * (limitedLeft[i] * settingsFadeLevel);
    }
    else
    {
        double* const dippedLeft = b[8];
        double* const dippedRight = b[9];
        for (Index i = 0; i < n; ++i)
            dippedLeft[i] = limitedLeft[i] * settingsFadeLevel;
        for (Index i = 0; i < n; ++i)
            dippedRight[i] = limitedRight[i] * settingsFadeLevel;
        // b[13] carries the ramp's position for each sample. Both channels read the same
        // positions, so left and right dip together.
        renderFadeRamp(b[13], n);
        crossfade(b[13], limitedRight, dippedRight, fadedRight, n);
        crossfade(b[13], limitedLeft, dippedLeft, fadedLeft, n);
    }
    tables[tableC9]->passBlock(n);

    // Bypassed, the input comes out as late as the processed signal would.
    double* const dryLeft = b[15];
    // b[14] and b[15] are free by now, since the ear pairs have been summed into the output chain.
    double* const dryRight = b[14];
    // Runs in every piece, bypassed or not, so the delayed input is already there when bypass
    // begins. It also reads both inputs before an output is written, which matters when the host
    // uses the same buffers for both.
    inputDelay.process(in1, in2, dryLeft, dryRight, n, latencySamples());
    if (bypassRamp.isIdle())
    {
        // At position 0 the processed signal passes and at 1 the delayed input.
        crossfadeAt(bypassRamp.getValue(), fadedRight, dryRight, out2, n);
        crossfadeAt(bypassRamp.getValue(), fadedLeft, dryLeft, out1, n);
        return;
    }
    // Reuses b[13], whose fade positions have been consumed by the crossfades above.
    renderBypassRamp(b[13], n);
    crossfade(b[13], fadedRight, dryRight, out2, n);
    crossfade(b[13], fadedLeft, dryLeft, out1, n);
}

} // namespace Runtime
