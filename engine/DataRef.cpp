/*
 * Keeps named blocks of sample memory and the typed views that read them as frames. A reference
 * either owns its block, allocated and freed through the platform interface, or points at one
 * handed in from outside, which it does not free; the owned flag tells the two apart. A size is
 * first requested in bytes, then allocateIfNeeded makes it real. Audio views cache the frame count
 * and sample pointer, so they must be refreshed once the block has changed.
 */
#include "engine/DataRef.h"

#include "engine/Platform.h"

#include <new>

namespace Runtime
{

namespace
{
// Null stays null, so a text that was not set remains distinct from an empty one. The extra byte
// holds the terminator.
char* copyText(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const auto length = static_cast<size_t>(platformInterface->stringLength(text));
    auto* copy = static_cast<char*>(platformInterface->allocateMemory(length + 1));
    if (copy == nullptr)
        throw std::bad_alloc();
    platformInterface->stringCopy(copy, text);
    return copy;
}

// Copies before freeing: text may be the field's own current string, and a failed allocation
// throws with the old text still in place.
void replaceText(char*& field, const char* text)
{
    char* copy = copyText(text);
    if (field != nullptr)
        platformInterface->freeMemory(field);
    field = copy;
}

constexpr uint64_t bytesPerSample = sizeof(double);
} // namespace

DataRef::DataRef(DataRef&& source) noexcept
{
    takeOver(source);
}

DataRef& DataRef::operator=(DataRef&& source) noexcept
{
    if (this != &source)
    {
        // Whatever the destination still held is released, not leaked.
        freeBlock();
        freeTexts();
        takeOver(source);
    }
    return *this;
}

DataRef::~DataRef()
{
    freeBlock();
    freeTexts();
}

// Clearing the source's pointers and owned flag keeps its destructor from freeing what this object
// now holds. Nothing is freed here, so the destination must have released its own memory first.
void DataRef::takeOver(DataRef& source) noexcept
{
    name = source.name;
    file = source.file;
    tag = source.tag;
    sizeInBytes = source.sizeInBytes;
    requestedSizeInBytes = source.requestedSizeInBytes;
    data = source.data;
    touched = source.touched;
    owned = source.owned;
    internal = source.internal;
    index = source.index;
    type = source.type;

    source.name = source.file = source.tag = nullptr;
    source.data = nullptr;
    source.sizeInBytes = 0;
    source.requestedSizeInBytes = 0;
    source.owned = false;
    source.index = -1;
}

void DataRef::reset() noexcept
{
    freeBlock();
    freeTexts();
    sizeInBytes = requestedSizeInBytes = 0;
    touched = owned = fresh = internal = false;
    index = -1;
    type = DataType {};
}

void DataRef::freeTexts() noexcept
{
    for (char** text : { &name, &file, &tag })
    {
        if (*text != nullptr)
            platformInterface->freeMemory(*text);
        *text = nullptr;
    }
}

void DataRef::setName(const char* text)
{
    replaceText(name, text);
}

void DataRef::setFile(const char* text)
{
    replaceText(file, text);
}

void DataRef::setTag(const char* text)
{
    replaceText(tag, text);
}

void DataRef::allocateIfNeeded()
{
    if (requestedSizeInBytes == 0)
        return;

    // Shrinking keeps the memory and lowers the recorded size. An owned block of 1600 bytes asked
    // for 800 records 800; asking for 1200 afterwards allocates anew and copies 800.
    if (requestedSizeInBytes <= sizeInBytes && owned)
    {
        sizeInBytes = requestedSizeInBytes;
        return;
    }

    auto* block =
        static_cast<char*>(platformInterface->allocateZeroedMemory(static_cast<size_t>(requestedSizeInBytes), 1));
    if (block == nullptr)
        throw std::bad_alloc();

    // sizeInBytes is still the old, smaller size, so the copy fits and the rest of the new block
    // stays zero.
    if (owned && data != nullptr)
    {
        platformInterface->copyMemory(block, data, static_cast<size_t>(sizeInBytes));
        platformInterface->freeMemory(data);
        fresh = false;
    }
    else
    {
        fresh = true;
    }

    data = block;
    sizeInBytes = requestedSizeInBytes;
    owned = true;
}

void DataRef::setExternalBlock(char* block, uint64_t bytes) noexcept
{
    freeBlock();
    data = block;
    sizeInBytes = bytes;
    owned = false;
}

// A block that is not owned keeps its pointer and size here; setExternalBlock overwrites both
// right after.
void DataRef::freeBlock() noexcept
{
    if (owned && data != nullptr)
        platformInterface->freeMemory(data);
    if (owned)
    {
        data = nullptr;
        sizeInBytes = 0;
    }
    owned = false;
}

void DataRef::clearBlock() noexcept
{
    if (data != nullptr && sizeInBytes > 0)
        platformInterface->setMemory(data, 0, static_cast<size_t>(sizeInBytes));
}

void DataView::updateFromDataRef()
{
    frameCount = dataRef->getSizeInBytes() / bytesPerSample;
}

DataView* DataView::allocateIfNeeded()
{
    dataRef->allocateIfNeeded();
    updateFromDataRef();
    return this;
}

void DataView::requestSize(uint64_t frames)
{
    dataRef->setRequestedSizeInBytes(frames * bytesPerSample);
    dataRef->allocateIfNeeded();
    updateFromDataRef();
}

void InterleavedAudioBuffer::updateFromDataRef()
{
    channelCount = dataRef->getType().channels;
    samples = reinterpret_cast<double*>(dataRef->getData());
    // Guards the division: a buffer without channels counts no frames. 7680 bytes in two channels
    // give 7680 / 8 / 2 = 480 frames.
    frameCount = channelCount == 0 ? 0 : dataRef->getSizeInBytes() / bytesPerSample / channelCount;
}

void InterleavedAudioBuffer::requestSizeAndChannels(uint64_t frames, uint64_t channels)
{
    // The byte request can only grow here, while the channel count is replaced outright. If 1600
    // bytes were requested for 100 frames of two channels, asking for 100 frames of one channel
    // leaves 1600, which then read as 200 frames.
    const uint64_t bytes = frames * channels * bytesPerSample;
    if (bytes > dataRef->getRequestedSizeInBytes())
        dataRef->setRequestedSizeInBytes(bytes);
    requestedChannelCount = channels;
}

InterleavedAudioBuffer* InterleavedAudioBuffer::allocateIfNeeded()
{
    if (requestedChannelCount == 0)
        return this;

    // Samples laid out for another channel count mean nothing any more.
    if (channelCount != 0 && channelCount != requestedChannelCount)
        dataRef->clearBlock();

    dataRef->getType().channels = requestedChannelCount;
    updateFromDataRef();
    dataRef->allocateIfNeeded();
    // Allocation may have moved the block, so the sample pointer and frame count are fetched
    // again.
    updateFromDataRef();
    return this;
}

void InterleavedAudioBuffer::requestSize(uint64_t frames)
{
    dataRef->setRequestedSizeInBytes(frames * channelCount * bytesPerSample);
    dataRef->allocateIfNeeded();
    updateFromDataRef();
}

void InterleavedAudioBuffer::setChannels(uint64_t channels)
{
    if (channels == channelCount)
        return;

    // Read before the block goes, because the frame count is what survives the change: 480 frames
    // going from one channel to two request 480 * 2 * 8 = 7680 zero-filled bytes.
    const uint64_t frames = frameCount;
    dataRef->getType().channels = channels;
    dataRef->freeBlock();
    // Drops an outside block as well, which freeBlock leaves in place.
    dataRef->setExternalBlock(nullptr, 0);
    dataRef->setRequestedSizeInBytes(frames * channels * bytesPerSample);
    dataRef->allocateIfNeeded();
    updateFromDataRef();
}

Float64Buffer::Float64Buffer(DataRef& dataRef) : InterleavedAudioBuffer(dataRef)
{
    if (dataRef.getType().kind == DataTypeKind::Untyped)
        dataRef.setType({ DataTypeKind::Float64AudioBuffer, 0, 44100.0 });
    updateFromDataRef();
}

void DataViewRef::drop() noexcept
{
    // A view starts with a count of zero and relies on its holders to retain it. The pointer is
    // emptied before the delete, so this holder does not refer to a dying view.
    Float64Buffer* old = view;
    view = nullptr;
    if (old != nullptr && old->release())
        delete old;
}

ExternalDataRef::ExternalDataRef(Index index, DataRef* dataRef)
    : index(index), dataRef(dataRef), id(dataRef->getName() != nullptr ? dataRef->getName() : ""),
      file(dataRef->getFile() != nullptr ? dataRef->getFile() : ""),
      tag(dataRef->getTag() != nullptr ? dataRef->getTag() : ""), lastData(dataRef->getData())
{
}

// The id stays as it is, since the engine matches records to a new patcher's references by name.
void ExternalDataRef::bind(Index newIndex, DataRef* newDataRef)
{
    index = newIndex;
    dataRef = newDataRef;
    file = String(newDataRef->getFile() != nullptr ? newDataRef->getFile() : "");
    tag = String(newDataRef->getTag() != nullptr ? newDataRef->getTag() : "");
}

void ExternalDataRef::updateDataRef(char* newData, uint64_t sizeInBytes)
{
    platformInterface->assertTrue(dataRef != nullptr, "_dataRef must be non null");

    // The previous block goes to the callback stored at this moment, so a caller with a new
    // callback installs it after this call. Handing in the same pointer again releases nothing.
    char* current = dataRef->getData();
    if (releaseCallback && current != nullptr && current != newData)
        releaseCallback(id.c_str(), current);

    dataRef->setExternalBlock(newData, sizeInBytes);
    lastData = newData;
}

} // namespace Runtime
