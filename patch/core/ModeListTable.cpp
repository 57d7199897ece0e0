/*
 * Holds three lists, hands a chosen one to a single receiver and reports stored changes to the
 * engine. A selector value or a bang leads to sendList, which passes on a copy; a number or list
 * message replaces a stored list and leads to announce instead. Messages find their list through
 * ids hashed in the constructor. initializeObjects reserves room beforehand, because the message
 * paths assign only within existing capacity.
 */
#include "patch/core/ModeListTable.h"

#include "patch/core/PatchRoutines.h"

namespace Runtime
{

namespace
{
const char* const boxSuffixes[ModeListTable::numBoxes] = { "/message_obj-38", "/message_obj-5", "/message_obj-6" };
}

ModeListTable::ModeListTable(const char* name) : GeneratedChildPatcher(0, 0), patchName(name)
{
    for (int box = 0; box < numBoxes; ++box)
    {
        boxNames[box] = patchName + boxSuffixes[box];
        // The id hashes the full name, so a table named "a" answers for box 0 to the hash of
        // "a/message_obj-38".
        boxIds[box] = hashString(boxNames[box].c_str());
    }
}

void ModeListTable::initializeObjects(PatcherStateInterface&)
{
    selectorValues[0] = 0.0;
    selectorValues[1] = 1.0;
    selectorValues[2] = 2.0;
    for (list& stored : storedLists)
        listReserve(stored, reservedListCapacity);
    listReserve(sendCopy, reservedListCapacity);
}

void ModeListTable::initializeLists(const list& forValue0, const list& forValue1, const list& forValue2)
{
    const list* sources[numBoxes] = { &forValue0, &forValue1, &forValue2 };
    for (int box = 0; box < numBoxes; ++box)
    {
        // Off the audio thread: room for the longest list this table will send.
        listReserve(sendCopy, sources[box]->length);
        listAssign(storedLists[box], *sources[box]);
        announce(box);
    }
}

void ModeListTable::announce(int box)
{
    if (EngineInterface* engineNow = getEngine())
        engineNow->sendListMessage(listOutTag, boxIds[box], storedLists[box], getCurrentTime());
}

void ModeListTable::selectList(double value, MillisecondTime parentTime)
{
    // Comes before the search because sendList stamps the list with the current time.
    updateTime(parentTime);
    for (int box = 0; box < numBoxes; ++box)
    {
        if (value == selectorValues[box])
        {
            sendList(storedLists[box]);
            return;
        }
    }
}

void ModeListTable::sendList(const list& values)
{
    // The receiver reads this copy, so replacing a stored list during the call leaves its values
    // alone; a nested send would overwrite them.
    listAssignWithinCapacity(sendCopy, values);
    if (receiver != nullptr)
        receiver->receiveModeList(*this, sendCopy, getCurrentTime());
}

void ModeListTable::setStoredList(int box, const list& values)
{
    if (box < 0 || box >= numBoxes)
        return;
    listAssignWithinCapacity(storedLists[box], values);
    announce(box);
}

int ModeListTable::findBox(MessageTag tag, MessageTag objectId) const noexcept
{
    if (tag != listInTag)
        return -1;
    for (int box = 0; box < numBoxes; ++box)
        if (objectId == boxIds[box])
            return box;
    return -1;
}

void ModeListTable::handleNumMessage(MessageTag tag, MessageTag objectId, double number)
{
    const int box = findBox(tag, objectId);
    if (box < 0)
        return;
    list& stored = storedLists[box];
    stored.length = 0;
    // A number becomes a one-element list: 7 gives length 1. Without capacity the list stays
    // empty, and is still announced.
    if (stored.capacity > 0)
        stored.data[stored.length++] = number;
    announce(box);
}

void ModeListTable::handleListMessage(MessageTag tag, MessageTag objectId, listbase<double>* values)
{
    const int box = findBox(tag, objectId);
    if (box < 0)
        return;
    // A null list counts as an empty one.
    if (values != nullptr)
        setStoredList(box, *values);
    else
        setStoredList(box, list());
}

void ModeListTable::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    const int box = findBox(tag, objectId);
    // Resends the box's list whatever the last selector value was; the base has already set the
    // time.
    if (box >= 0)
        sendList(storedLists[box]);
}

const char* ModeListTable::resolveOwnTag(MessageTag tag) const
{
    // The returned name points into boxNames and stays valid as long as the table lives.
    for (int box = 0; box < numBoxes; ++box)
        if (tag == boxIds[box])
            return boxNames[box].c_str();
    if (tag == listOutTag)
        return "listout";
    if (tag == listInTag)
        return "listin";
    return nullptr;
}

} // namespace Runtime
