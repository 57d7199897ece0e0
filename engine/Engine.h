#pragma once

#include "engine/DataRef.h"
#include "engine/EngineCore.h"
#include "engine/EventQueue.h"
#include "engine/RuntimeString.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace Runtime
{

// The engine the core object owns: the core plus the external data slots of the
// current patcher.
// Threads: setExternalData on the one loading thread; the slot tables change
// only while a patcher is installed (no block runs); the rest is the core's.
class Engine : public EngineCore
{
public:
    Engine();
    ~Engine() override;

    // Queues a block for the slot of that id when the slot takes data of that
    // kind; otherwise the block stays with the caller and the callback is not called.
    void setExternalData(const char* id, char* data, uint64_t sizeInBytes, DataType type,
                         DataReleaseCallback releaseCallback);
    // "" for an index outside the slots.
    const char* getExternalDataId(int32_t index) const;
    Index getNumExternalDataRefs() const { return static_cast<Index>(externalSlots.size()); }

    // None is installed in this system; the engine does not own it.
    void setExternalDataHandler(ExternalDataHandler* handler) { externalDataHandler = handler; }

    void beginProcessDataRefs() override;
    void endProcessDataRefs() override;

protected:
    void setupDataRefs() override;

private:
    void scheduleDataRefUpdate(Index index);

    std::unordered_map<String, std::shared_ptr<ExternalDataRef>, StringHash, StringEqual> externalDataRefs;
    std::vector<ExternalDataRef*> externalSlots;
    SingleProducerEventQueue<ExternalDataEvent> externalDataQueue;
    SingleProducerEventQueue<ExternalDataEvent> unusedExternalDataQueue;
    ExternalDataHandler* externalDataHandler = nullptr;
    DataRefUpdateFunction updateSlot;
    DataRefReleaseFunction releaseSlot;
};

} // namespace Runtime
