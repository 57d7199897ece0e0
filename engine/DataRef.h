#pragma once

#include "engine/PatcherInterface.h"
#include "engine/RuntimeString.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Runtime
{

enum class DataTypeKind : int32_t
{
    Untyped = 0,
    Float32AudioBuffer = 1,
    Float64AudioBuffer = 2
};

// What a data reference holds; audio kinds are interleaved.
struct DataType
{
    DataTypeKind kind = DataTypeKind::Untyped;
    uint64_t channels = 0;
    double sampleRate = 0.0;
};

// A named block of sample memory, kept by value by the patch object that uses it.
// Memory and texts come from the platform interface. Belongs to the patcher's
// thread (the audio thread, or the thread setting the patcher up while no block runs).
class DataRef
{
public:
    DataRef() = default;
    DataRef(const DataRef&) = delete;
    DataRef& operator=(const DataRef&) = delete;
    DataRef(DataRef&& source) noexcept;
    DataRef& operator=(DataRef&& source) noexcept;
    ~DataRef();

    // Back to the state of a new data reference (owned block and texts freed, index -1).
    void reset() noexcept;

    void setName(const char* text);
    void setFile(const char* text);
    void setTag(const char* text);
    // Null when not set.
    const char* getName() const noexcept { return name; }
    const char* getFile() const noexcept { return file; }
    const char* getTag() const noexcept { return tag; }

    uint64_t getSizeInBytes() const noexcept { return sizeInBytes; }
    uint64_t getRequestedSizeInBytes() const noexcept { return requestedSizeInBytes; }
    void setRequestedSizeInBytes(uint64_t bytes) noexcept { requestedSizeInBytes = bytes; }
    char* getData() const noexcept { return data; }

    bool isTouched() const noexcept { return touched; }
    void setTouched(bool value) noexcept { touched = value; }
    bool isOwned() const noexcept { return owned; }
    bool isFresh() const noexcept { return fresh; }
    bool isInternal() const noexcept { return internal; }
    void setInternal(bool value) noexcept { internal = value; }
    Index getIndex() const noexcept { return index; }
    void setIndex(Index value) noexcept { index = value; }
    const DataType& getType() const noexcept { return type; }
    DataType& getType() noexcept { return type; }
    void setType(const DataType& value) noexcept { type = value; }

    // Makes the block match the requested size: grows into a new zero-filled
    // block (keeping old contents when the old block was owned), or only
    // lowers the size when the owned block is big enough.
    void allocateIfNeeded();

    // Hands the reference a block it does not own (size in bytes); frees an owned one first.
    void setExternalBlock(char* block, uint64_t bytes) noexcept;

    // Frees an owned block and leaves the reference without memory.
    void freeBlock() noexcept;

    void clearBlock() noexcept;

private:
    void takeOver(DataRef& source) noexcept;
    void freeTexts() noexcept;

    char* name = nullptr;
    char* file = nullptr;
    char* tag = nullptr;
    uint64_t sizeInBytes = 0;
    uint64_t requestedSizeInBytes = 0;
    char* data = nullptr;
    bool touched = false;
    bool owned = false;
    bool fresh = false;
    bool internal = false;
    Index index = -1;
    DataType type;
};

// A typed view over a data reference, counted by its DataViewRef holders.
// Views never own memory. Same thread rules as DataRef.
class DataView
{
public:
    explicit DataView(DataRef& dataRef) : dataRef(&dataRef) {}
    DataView(const DataView&) = delete;
    DataView& operator=(const DataView&) = delete;
    virtual ~DataView() = default;

    virtual void updateFromDataRef();
    // Returns the view to use from now on.
    virtual DataView* allocateIfNeeded();
    virtual void requestSize(uint64_t frames);

    uint64_t getFrameCount() const noexcept { return frameCount; }
    DataRef& getDataRef() const noexcept { return *dataRef; }

    void retain() noexcept { ++referenceCount; }
    // True when that was the last reference.
    bool release() noexcept { return --referenceCount == 0; }
    int32_t getReferenceCount() const noexcept { return referenceCount; }

protected:
    int32_t referenceCount = 0;
    uint64_t frameCount = 0;
    DataRef* dataRef;
};

// Interleaved doubles over a data reference.
class InterleavedAudioBuffer : public DataView
{
public:
    using DataView::DataView;

    void updateFromDataRef() override;
    InterleavedAudioBuffer* allocateIfNeeded() override;
    void requestSize(uint64_t frames) override;
    virtual void setChannels(uint64_t channels);

    // Raises the requested size to at least frames x channels samples; allocates nothing.
    void requestSizeAndChannels(uint64_t frames, uint64_t channels);

    uint64_t getChannels() const noexcept { return channelCount; }
    uint64_t getRequestedChannels() const noexcept { return requestedChannelCount; }
    double* getSamples() const noexcept { return samples; }

protected:
    uint64_t requestedChannelCount = 0;
    uint64_t channelCount = 0;
    double* samples = nullptr;
};

class Float64Buffer final : public InterleavedAudioBuffer
{
public:
    // An untyped data reference becomes 64-bit audio, 0 channels, 44100 Hz.
    explicit Float64Buffer(DataRef& dataRef);

    Float64Buffer* allocateIfNeeded() override
    {
        InterleavedAudioBuffer::allocateIfNeeded();
        return this;
    }
};

// Holds one counted reference to a view; destroys the view with its last holder.
class DataViewRef
{
public:
    DataViewRef() noexcept = default;
    DataViewRef(Float64Buffer* view) noexcept : view(view) { retain(); }
    DataViewRef(const DataViewRef& other) noexcept : view(other.view) { retain(); }
    DataViewRef(DataViewRef&& other) noexcept : view(other.view) { other.view = nullptr; }

    DataViewRef& operator=(const DataViewRef& other) noexcept { return *this = other.view; }

    DataViewRef& operator=(DataViewRef&& other) noexcept
    {
        if (this != &other)
        {
            drop();
            view = other.view;
            other.view = nullptr;
        }
        return *this;
    }

    DataViewRef& operator=(Float64Buffer* newView) noexcept
    {
        if (newView != nullptr)
            newView->retain();
        drop();
        view = newView;
        return *this;
    }

    virtual ~DataViewRef() { drop(); }

    Float64Buffer* get() const noexcept { return view; }
    Float64Buffer* operator->() const noexcept { return view; }
    Float64Buffer& operator*() const noexcept { return *view; }
    explicit operator bool() const noexcept { return view != nullptr; }

private:
    void retain() noexcept
    {
        if (view != nullptr)
            view->retain();
    }

    void drop() noexcept;

    Float64Buffer* view = nullptr;
};

using DataReleaseCallback = std::function<void(const char* id, char* data)>;

// The engine's record of one external data slot.
class ExternalDataRef
{
public:
    ExternalDataRef(Index index, DataRef* dataRef);

    // Binds the record to the data reference of a new patcher.
    void bind(Index newIndex, DataRef* newDataRef);
    void unbind() noexcept { dataRef = nullptr; }

    // Hands the data reference a block (or none), giving the previous block back first.
    void updateDataRef(char* newData, uint64_t sizeInBytes);

    Index getIndex() const noexcept { return index; }
    DataRef* getDataRef() const noexcept { return dataRef; }
    const char* getId() const noexcept { return id.c_str(); }
    const char* getFile() const noexcept { return file.c_str(); }
    const char* getTag() const noexcept { return tag.c_str(); }
    char* getLastData() const noexcept { return lastData; }
    const DataReleaseCallback& getReleaseCallback() const noexcept { return releaseCallback; }
    void setReleaseCallback(DataReleaseCallback callback) { releaseCallback = std::move(callback); }

private:
    Index index;
    DataRef* dataRef;
    String id;
    String file;
    String tag;
    char* lastData = nullptr;
    DataReleaseCallback releaseCallback;
};

// A block of external data on its way to the audio thread.
struct ExternalDataEvent
{
    enum Type : int32_t
    {
        SetData = 1,
        ReleaseData = 2
    };

    ExternalDataEvent() = default;
    ExternalDataEvent(const char* idText, char* data, uint64_t sizeInBytes, DataType dataType,
                      DataReleaseCallback callback)
        : id(std::make_shared<String>(idText)), data(data), sizeInBytes(sizeInBytes), dataType(dataType), type(SetData),
          releaseCallback(std::move(callback))
    {
    }

    std::shared_ptr<String> id;
    char* data = nullptr;
    uint64_t sizeInBytes = 0;
    DataType dataType;
    int32_t type = SetData;
    DataReleaseCallback releaseCallback;
};

using DataRefUpdateFunction = std::function<void(Index slot, char* data, uint64_t sizeInBytes, DataType type)>;
using DataRefReleaseFunction = std::function<void(Index slot)>;

// Supplies external data to the slots at block boundaries (none is installed here).
class ExternalDataHandler
{
public:
    virtual ~ExternalDataHandler() = default;
    virtual void processBeginCallback(Index slotCount, ExternalDataRef* const* slots,
                                      const DataRefUpdateFunction& update, const DataRefReleaseFunction& release) = 0;
    virtual void processEndCallback(Index slotCount, ExternalDataRef* const* slots) = 0;
};

} // namespace Runtime
