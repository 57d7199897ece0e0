#pragma once

#include "patch/core/GeneratedChildPatcher.h"

#include <string>

namespace Runtime
{

class ModeListTable;

// Takes the list a table selected: a stage's inlets, a relay of the top patcher
// or its mix gains. Called on the thread that routes settings (the audio thread).
class ModeListReceiver
{
public:
    virtual ~ModeListReceiver() = default;

    // `selected` is a copy owned by the table, valid during the call. The receiver
    // first brings its own time (and that of every patcher on its path) to tableTime.
    virtual void receiveModeList(ModeListTable& table, const list& selected, MillisecondTime tableTime) = 0;
};

// The receiver of a table that feeds a stage with a mode inlet and a parameter
// inlet (every "SPHERE" table): the stage's time, the mode inlet with the whole
// list, the stage's time again, then the parameter inlet with the whole list.
// Stage is a generated child class (it has updateTime).
template <typename Stage>
class TwoInletListReceiver final : public ModeListReceiver
{
public:
    using Inlet = void (Stage::*)(const list&);

    TwoInletListReceiver(Stage& target, Inlet mode, Inlet parameters) noexcept
        : stage(target), modeInlet(mode), parameterInlet(parameters)
    {
    }

    void receiveModeList(ModeListTable&, const list& selected, MillisecondTime tableTime) override
    {
        stage.updateTime(tableTime);
        (stage.*modeInlet)(selected);
        stage.updateTime(tableTime);
        (stage.*parameterInlet)(selected);
    }

private:
    Stage& stage;
    const Inlet modeInlet;
    const Inlet parameterInlet;
};

// A control-only child holding three lists for one receiver; "SPHERE" or
// "CONTOUR" selects which one is sent. Lists are never part of a preset.
// Threads: initializeLists on the thread that initialises the patch; selection
// and messages on the audio thread, where nothing here allocates (the lists keep
// a reserved capacity; a "listin" list longer than that is cut to it).
class ModeListTable final : public GeneratedChildPatcher
{
public:
    // What process does for a table (it has no signals): the block's time and sample count.
    void passBlock(Index sampleCount)
    {
        beginBlock(sampleCount);
        endBlock(sampleCount);
    }

    static constexpr int numBoxes = 3;
    static constexpr uint64_t reservedListCapacity = 64;
    static constexpr MessageTag listInTag = hashString("listin");
    static constexpr MessageTag listOutTag = hashString("listout");

    explicit ModeListTable(const char* patchName);

    void setReceiver(ModeListReceiver* newReceiver) noexcept { receiver = newReceiver; }

    // Fills and announces the three stored lists, box 0 then 1 then 2.
    void initializeLists(const list& forValue0, const list& forValue1, const list& forValue2);

    // Sends the stored list selected by exactly 0, 1 or 2; anything else sends nothing.
    void selectList(double value, MillisecondTime parentTime);

    // The outlet: hands a copy of the list to the receiver.
    void sendList(const list& values);

    // Replaces one stored list and announces it; nothing is sent.
    void setStoredList(int box, const list& values);

    const list& getStoredList(int box) const noexcept { return storedLists[box]; }
    MessageTag getBoxId(int box) const noexcept { return boxIds[box]; }
    const char* getBoxName(int box) const noexcept { return boxNames[box].c_str(); }
    const char* getPatchName() const noexcept { return patchName.c_str(); }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void handleNumMessage(MessageTag tag, MessageTag objectId, double number) override;
    void handleListMessage(MessageTag tag, MessageTag objectId, listbase<double>* values) override;
    void handleBangMessage(MessageTag tag, MessageTag objectId) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    int findBox(MessageTag tag, MessageTag objectId) const noexcept;
    void announce(int box);

    const std::string patchName;
    std::string boxNames[numBoxes];
    MessageTag boxIds[numBoxes];
    double selectorValues[numBoxes] = { 0.0, 1.0, 2.0 };
    list storedLists[numBoxes];
    list sendCopy;
    ModeListReceiver* receiver = nullptr;
};

} // namespace Runtime
