/*
 * Keeps copies of the two filter settings in message boxes beside the filters themselves. A
 * settings list from the stage's inlet goes to the box and to the filter, while a "listin" message
 * addressed to a box changes that box alone. Both routes end in storeAndAnnounce, which sends the
 * box out as "listout".
 */
#include "patch/stages/MidSideFilterMessageStage.h"

#include "patch/core/PatchRoutines.h"

namespace Runtime
{

namespace
{
constexpr MessageTag listInTag = hashString("listin");
constexpr MessageTag listOutTag = hashString("listout");
constexpr MessageTag filterBoxAId = hashString(MidSideFilterMessageStage::filterBoxAName);
constexpr MessageTag filterBoxBId = hashString(MidSideFilterMessageStage::filterBoxBName);
} // namespace

void MidSideFilterMessageStage::initializeObjects(PatcherStateInterface& state)
{
    MidSideFilterStage::initializeObjects(state);
    // Storing later clips to the box's capacity instead of growing it, so the space has to be
    // reserved here, before the start lists are stored.
    listReserve(filterBoxA, boxCapacity);
    listReserve(filterBoxB, boxCapacity);
    filterBoxA.length = 0;
    filterBoxB.length = 0;
}

void MidSideFilterMessageStage::initializeObjects()
{
    // Items are mode, Hz, dB and Q, the order applyFilterSettings reads.
    static constexpr double startA[] = { 5.0, 350.0, -3.5, 0.5 };
    static constexpr double startB[] = { 5.0, 90.0, 0.0, 1.0 };
    storeFilterListA(startA, 4);
    storeFilterListB(startB, 4);
}

void MidSideFilterMessageStage::storeAndAnnounce(list& box, MessageTag boxId, const double* items,
                                                 uint64_t count) noexcept
{
    // An empty part, even with a null pointer, copies nothing, empties the box and is still
    // announced. Without an engine the box is stored silently.
    const uint64_t kept = count < box.capacity ? count : box.capacity;
    for (uint64_t i = 0; i < kept; ++i)
        box.data[i] = items[i];
    box.length = kept;
    if (EngineInterface* engineNow = getEngine())
        engineNow->sendListMessage(listOutTag, boxId, box, getCurrentTime());
}

void MidSideFilterMessageStage::storeFilterListA(const double* items, uint64_t count) noexcept
{
    storeAndAnnounce(filterBoxA, filterBoxAId, items, count);
}

void MidSideFilterMessageStage::storeFilterListB(const double* items, uint64_t count) noexcept
{
    storeAndAnnounce(filterBoxB, filterBoxBId, items, count);
}

void MidSideFilterMessageStage::setFilterPairFromList(const double* items, uint64_t count) noexcept
{
    // Eight items split 4 and 4; six leave B only mode and Hz. Box B then holds just those two,
    // while filter B keeps its former gain and Q. Up to four items empty box B and leave filter B
    // alone.
    const uint64_t countA = count < pairSplit ? count : pairSplit;
    const uint64_t countB = count > pairSplit ? count - pairSplit : 0;
    const double* partB = countB > 0 ? items + pairSplit : nullptr;

    storeFilterListB(partB, countB);
    applyFilterSettings(filterB, partB, countB);
    storeFilterListA(items, countA);
    applyFilterSettings(filterA, items, countA);
}

void MidSideFilterMessageStage::handleNumMessage(MessageTag tag, MessageTag objectId, double number)
{
    if (tag != listInTag)
        return;
    // A single number is stored as a list of one item, replacing the box's whole content.
    if (objectId == filterBoxAId)
        storeFilterListA(&number, 1);
    else if (objectId == filterBoxBId)
        storeFilterListB(&number, 1);
}

void MidSideFilterMessageStage::handleListMessage(MessageTag tag, MessageTag objectId, listbase<double>* values)
{
    if (tag != listInTag || values == nullptr)
        return;
    if (objectId == filterBoxAId)
        storeFilterListA(values->data, values->length);
    else if (objectId == filterBoxBId)
        storeFilterListB(values->data, values->length);
}

const char* MidSideFilterMessageStage::resolveOwnTag(MessageTag tag) const
{
    // Turns the hashes used here back into their names; an unknown tag gives null.
    if (tag == listOutTag)
        return "listout";
    if (tag == filterBoxAId)
        return filterBoxAName;
    if (tag == filterBoxBId)
        return filterBoxBName;
    if (tag == listInTag)
        return "listin";
    return nullptr;
}

} // namespace Runtime
