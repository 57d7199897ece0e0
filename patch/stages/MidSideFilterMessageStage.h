#pragma once

#include "patch/stages/MidSideFilterStage.h"

namespace Runtime
{

// The first stage of the output chain: a mid/side filter stage that also keeps
// the two four-item filter settings it last received in two message boxes and
// announces every change of a box with "listout".
// Threads: as MidSideFilterStage; the announcements leave from the audio thread.
class MidSideFilterMessageStage final : public MidSideFilterStage
{
public:
    // Boxes are filled without allocating; a longer list keeps its first items.
    static constexpr uint64_t boxCapacity = 64;

    static constexpr const char* filterBoxAName = "p_obj-57/message_obj-5";
    static constexpr const char* filterBoxBName = "p_obj-57/message_obj-8";

    // The top patcher's object initialisation: fills both boxes with their start
    // lists and announces them (box A first). The filters are left alone.
    void initializeObjects();

    // A box set this way only stores and announces; the filters keep their settings.
    void storeFilterListA(const double* items, uint64_t count) noexcept;
    void storeFilterListB(const double* items, uint64_t count) noexcept;

    const list& getFilterBoxA() const noexcept { return filterBoxA; }
    const list& getFilterBoxB() const noexcept { return filterBoxB; }

protected:
    void initializeObjects(PatcherStateInterface& state) override;
    void setFilterPairFromList(const double* items, uint64_t count) noexcept override;
    void handleNumMessage(MessageTag tag, MessageTag objectId, double number) override;
    void handleListMessage(MessageTag tag, MessageTag objectId, listbase<double>* values) override;
    const char* resolveOwnTag(MessageTag tag) const override;

private:
    void storeAndAnnounce(list& box, MessageTag boxId, const double* items, uint64_t count) noexcept;

    list filterBoxA;
    list filterBoxB;
};

} // namespace Runtime
