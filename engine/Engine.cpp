#include "engine/Engine.h"

#include "engine/Platform.h"

namespace Runtime
{

Engine::Engine()
{
    // Made once, so the audio thread never builds them.
    updateSlot = [this](Index slot, char* data, uint64_t sizeInBytes, DataType type) {
        auto* record = externalSlots[static_cast<size_t>(slot)];
        DataRef* dataRef = record->getDataRef();
        platformInterface->assertTrue(dataRef != nullptr, "_dataRef must be non null");
        if (dataRef->getType().kind != DataTypeKind::Untyped && dataRef->getType().kind == type.kind)
        {
            record->updateDataRef(data, sizeInBytes);
            dataRef->setType(type);
        }
        else
        {
            record->updateDataRef(nullptr, 0);
        }
        scheduleDataRefUpdate(record->getIndex());
    };
    releaseSlot = [this](Index slot) {
        auto* record = externalSlots[static_cast<size_t>(slot)];
        record->updateDataRef(nullptr, 0);
        scheduleDataRefUpdate(record->getIndex());
    };
}

Engine::~Engine() = default;

void Engine::scheduleDataRefUpdate(Index index)
{
    scheduleEvent(DataRefEvent { index, getCurrentTime(), DataRefEvent::updated, nullptr });
}

void Engine::setupDataRefs()
{
    PatcherInterface* current = getPatcher();
    const Index count = current->getNumDataRefs();

    for (auto& entry : externalDataRefs)
        entry.second->unbind();
    externalSlots.clear();

    for (Index i = 0; i < count; ++i)
    {
        DataRef* dataRef = current->getDataRef(i);
        if (dataRef == nullptr || dataRef->isInternal() || dataRef->getName() == nullptr)
            continue;

        auto found = externalDataRefs.find(String::view(dataRef->getName()));
        if (found != externalDataRefs.end())
        {
            auto& record = found->second;
            platformInterface->assertTrue(record != nullptr, "ref must be non null");
            if (record->getReleaseCallback() && record->getLastData() != nullptr
                && record->getLastData() != dataRef->getData())
                record->getReleaseCallback()(record->getId(), record->getLastData());
            record->bind(i, dataRef);
            externalSlots.push_back(record.get());
        }
        else
        {
            auto record = std::make_shared<ExternalDataRef>(i, dataRef);
            externalSlots.push_back(record.get());
            externalDataRefs.emplace(String(dataRef->getName()), std::move(record));
        }
    }

    for (auto entry = externalDataRefs.begin(); entry != externalDataRefs.end();)
    {
        auto& record = *entry->second;
        if (record.getDataRef() != nullptr)
        {
            ++entry;
            continue;
        }
        if (record.getReleaseCallback() && record.getLastData() != nullptr)
            record.getReleaseCallback()(record.getId(), record.getLastData());
        entry = externalDataRefs.erase(entry);
    }
}

void Engine::setExternalData(const char* id, char* data, uint64_t sizeInBytes, DataType type,
                             DataReleaseCallback releaseCallback)
{
    auto found = externalDataRefs.find(String::view(id));
    if (found == externalDataRefs.end())
        return;
    const DataRef* dataRef = found->second->getDataRef();
    if (dataRef == nullptr || dataRef->getType().kind == DataTypeKind::Untyped || dataRef->getType().kind != type.kind)
        return;
    externalDataQueue.push(ExternalDataEvent(id, data, sizeInBytes, type, std::move(releaseCallback)));
}

const char* Engine::getExternalDataId(int32_t index) const
{
    if (index < 0 || static_cast<size_t>(index) >= externalSlots.size())
        return "";
    return externalSlots[static_cast<size_t>(index)]->getId();
}

void Engine::beginProcessDataRefs()
{
    if (externalDataHandler != nullptr && ! externalSlots.empty())
        externalDataHandler->processBeginCallback(static_cast<Index>(externalSlots.size()), externalSlots.data(),
                                                  updateSlot, releaseSlot);

    ExternalDataEvent event;
    while (externalDataQueue.tryPop(event))
    {
        auto found = externalDataRefs.find(String::view(event.id != nullptr ? event.id->c_str() : ""));
        if (found == externalDataRefs.end())
            continue;
        auto& record = *found->second;
        if (record.getDataRef() == nullptr)
            continue;
        if (event.type == ExternalDataEvent::SetData)
        {
            record.updateDataRef(event.data, event.sizeInBytes);
            record.getDataRef()->setType(event.dataType);
            record.setReleaseCallback(std::move(event.releaseCallback));
        }
        else if (event.type == ExternalDataEvent::ReleaseData)
        {
            record.updateDataRef(nullptr, 0);
            record.setReleaseCallback(nullptr);
        }
        scheduleDataRefUpdate(record.getIndex());
    }
}

void Engine::endProcessDataRefs()
{
    if (externalDataHandler == nullptr || externalSlots.empty())
        return;
    externalDataHandler->processEndCallback(static_cast<Index>(externalSlots.size()), externalSlots.data());
    for (auto* record : externalSlots)
        if (record->getDataRef() != nullptr)
            record->getDataRef()->setTouched(false);
}

} // namespace Runtime
