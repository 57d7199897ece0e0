#pragma once

#include "engine/ListBase.h"
#include "engine/RuntimeString.h"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace Runtime
{

class PatcherInterface;
class DataRef;
class PatcherState;
class ValueHolder;

// A state can own a patcher or a data reference without knowing their complete
// types: the deleter is bound where the object is handed over, where the type is
// known (see makeOwnedPatcher and makeOwnedDataRef).
struct PatcherDeleter
{
    void (*destroyPatcher)(PatcherInterface*) = nullptr;

    void operator()(PatcherInterface* patcher) const noexcept
    {
        if (patcher != nullptr && destroyPatcher != nullptr)
            destroyPatcher(patcher);
    }
};

using OwnedPatcher = std::unique_ptr<PatcherInterface, PatcherDeleter>;

// P is PatcherInterface or a class derived from it; deletes through the virtual destructor.
template <typename P>
OwnedPatcher makeOwnedPatcher(std::unique_ptr<P> patcher)
{
    return OwnedPatcher(patcher.release(),
                        PatcherDeleter { [](PatcherInterface* owned) { delete static_cast<P*>(owned); } });
}

struct DataRefDeleter
{
    void (*destroyDataRef)(DataRef*) = nullptr;

    void operator()(DataRef* dataRef) const noexcept
    {
        if (dataRef != nullptr && destroyDataRef != nullptr)
            destroyDataRef(dataRef);
    }
};

using OwnedDataRef = std::unique_ptr<DataRef, DataRefDeleter>;

// Moves the data reference into a holder of its own (the source keeps only its
// type and flags, by the data reference's move rule).
template <typename D>
OwnedDataRef makeOwnedDataRef(D&& source)
{
    using Ref = std::decay_t<D>;
    static_assert(std::is_rvalue_reference<D&&>::value, "a data reference is moved in, never copied");
    return OwnedDataRef(new Ref(std::move(source)),
                        DataRefDeleter { [](DataRef* owned) { delete static_cast<Ref*>(owned); } });
}

// Four 64-bit words; the third is a block from the platform allocator that the
// record owns while it is held. Moving leaves the source's block null.
struct BufferRecord
{
    uint64_t word0 = 0;
    uint64_t word1 = 0;
    void* ownedBlock = nullptr;
    uint64_t word3 = 0;

    BufferRecord() noexcept = default;
    BufferRecord(uint64_t first, uint64_t second, void* block, uint64_t fourth) noexcept
        : word0(first), word1(second), ownedBlock(block), word3(fourth)
    {
    }
    BufferRecord(const BufferRecord&) = delete;
    BufferRecord& operator=(const BufferRecord&) = delete;
    BufferRecord(BufferRecord&& source) noexcept
        : word0(source.word0), word1(source.word1), ownedBlock(source.ownedBlock), word3(source.word3)
    {
        source.ownedBlock = nullptr;
    }
    BufferRecord& operator=(BufferRecord&& source) noexcept;
    ~BufferRecord();
};

enum class ValueHolderKind : uint32_t
{
    None = 0,
    Float = 1,
    Double = 2,
    Int64 = 3,
    UInt32 = 4,
    Bool = 5,
    Patcher = 6,
    SubState = 7,
    Pointer = 8,
    SubStateList = 9,
    List = 10,
    DataRef = 11,
    Buffer = 12,
    Handle = 13,
    String = 14,
    UInt64 = 15
};

// Elements of a sub-state list by index; each element holds a sub-state.
using SubStateList = std::unordered_map<uint64_t, std::shared_ptr<ValueHolder>>;

// One tagged value of a patcher state. A typed read of another kind throws
// std::bad_variant_access. Not thread-safe.
class ValueHolder
{
public:
    struct PointerValue
    {
        void* pointer = nullptr;
    };

    struct HandleValue
    {
        uint64_t handle = 0;
    };

    ValueHolder() noexcept = default;
    explicit ValueHolder(float value) : storage(std::in_place_index<1>, value) {}
    explicit ValueHolder(double value) : storage(std::in_place_index<2>, value) {}
    explicit ValueHolder(int64_t value) : storage(std::in_place_index<3>, value) {}
    explicit ValueHolder(uint32_t value) : storage(std::in_place_index<4>, value) {}
    explicit ValueHolder(bool value) : storage(std::in_place_index<5>, value) {}
    // Takes the patcher; the caller's pointer is left null.
    explicit ValueHolder(OwnedPatcher&& patcher) : storage(std::in_place_index<6>, std::move(patcher)) {}
    explicit ValueHolder(std::shared_ptr<PatcherState> subState) : storage(std::in_place_index<7>, std::move(subState))
    {
    }
    explicit ValueHolder(PointerValue pointer) : storage(std::in_place_index<8>, pointer) {}
    explicit ValueHolder(std::shared_ptr<SubStateList> subStates)
        : storage(std::in_place_index<9>, std::move(subStates))
    {
    }
    explicit ValueHolder(const list& values) : storage(std::in_place_index<10>, values) {}
    explicit ValueHolder(OwnedDataRef&& dataRef) : storage(std::in_place_index<11>, std::move(dataRef)) {}
    explicit ValueHolder(BufferRecord&& buffer) : storage(std::in_place_index<12>, std::move(buffer)) {}
    explicit ValueHolder(HandleValue handle) : storage(std::in_place_index<13>, handle) {}
    explicit ValueHolder(const char* text) : storage(std::in_place_index<14>, text) {}
    explicit ValueHolder(uint64_t value) : storage(std::in_place_index<15>, value) {}

    ValueHolder(ValueHolder&&) noexcept = default;
    ValueHolder& operator=(ValueHolder&&) noexcept = default;
    ValueHolder(const ValueHolder&) = delete;
    ValueHolder& operator=(const ValueHolder&) = delete;

    ValueHolderKind getType() const noexcept { return static_cast<ValueHolderKind>(storage.index()); }
    // Number of elements of a sub-state list; 0 for any other kind.
    uint64_t getSubStateListSize() const noexcept;

    float getFloat() const { return std::get<1>(storage); }
    double getDouble() const { return std::get<2>(storage); }
    int64_t getInt64() const { return std::get<3>(storage); }
    uint32_t getUInt32() const { return std::get<4>(storage); }
    bool getBool() const { return std::get<5>(storage); }
    // Moves the patcher out and leaves null behind.
    OwnedPatcher takePatcher() { return std::move(std::get<6>(storage)); }
    const std::shared_ptr<PatcherState>& getSubState() const { return std::get<7>(storage); }
    void* getPointer() const { return std::get<8>(storage).pointer; }
    const std::shared_ptr<SubStateList>& getSubStateList() const { return std::get<9>(storage); }
    const list& getList() const { return std::get<10>(storage); }
    DataRef& getDataRef() const { return *std::get<11>(storage); }
    BufferRecord& getBuffer() { return std::get<12>(storage); }
    uint64_t getHandle() const { return std::get<13>(storage).handle; }
    const char* getString() const { return std::get<14>(storage).c_str(); }
    uint64_t getUInt64() const { return std::get<15>(storage); }

private:
    friend class PatcherState;

    std::variant<std::monostate, float, double, int64_t, uint32_t, bool, OwnedPatcher, std::shared_ptr<PatcherState>,
                 PointerValue, std::shared_ptr<SubStateList>, list, OwnedDataRef, BufferRecord, HandleValue, String,
                 uint64_t>
        storage;
};

// The abstract face of a patcher state: a text-keyed record of tagged values that
// only grows. Adding under a key that holds a value changes nothing (the value
// passed in is discarded); typed reads of a missing key leave a None entry.
// Not thread-safe: filled by one thread and read by one thread at a time.
class PatcherStateInterface
{
public:
    virtual ~PatcherStateInterface() = default;

    virtual const PatcherStateInterface& getSubStateConst(const char* key) const = 0;
    virtual PatcherStateInterface& getSubState(const char* key) = 0;
    virtual const PatcherStateInterface& getSubStateAtConst(const char* key, uint64_t index) const = 0;
    virtual PatcherStateInterface& getSubStateAt(const char* key, uint64_t index) = 0;
    virtual bool isEmpty() const = 0;

    virtual void addString(const char* key, const char* text) = 0;
    virtual void addHandle(const char* key, uint64_t handle) = 0;
    virtual void addBuffer(const char* key, BufferRecord&& buffer) = 0;
    virtual void addDataRef(const char* key, OwnedDataRef&& dataRef) = 0;
    virtual void addList(const char* key, const list& values) = 0;
    virtual void addPointer(const char* key, void* pointer) = 0;
    virtual void addPatcher(const char* key, OwnedPatcher&& patcher) = 0;
    virtual void addBool(const char* key, bool value) = 0;
    virtual void addUInt64(const char* key, uint64_t value) = 0;
    virtual void addUInt32(const char* key, uint32_t value) = 0;
    virtual void addInt64(const char* key, int64_t value) = 0;
    virtual void addDouble(const char* key, double value) = 0;
    virtual void addFloat(const char* key, float value) = 0;

    virtual float getFloat(const char* key) = 0;
    virtual double getDouble(const char* key) = 0;
    virtual int64_t getInt64(const char* key) = 0;
    virtual uint32_t getUInt32(const char* key) = 0;
    virtual uint64_t getUInt64(const char* key) = 0;
    virtual bool getBool(const char* key) = 0;
    virtual OwnedPatcher takePatcher(const char* key) = 0;
    virtual void* getPointer(const char* key) = 0;
    virtual list getList(const char* key) = 0;
    virtual DataRef& getDataRefValue(const char* key) = 0;
    virtual BufferRecord& getBuffer(const char* key) = 0;
    virtual uint64_t getHandle(const char* key) = 0;
    // Valid while the entry lives.
    virtual const char* getString(const char* key) = 0;
    virtual bool containsValue(const char* key) const = 0;
};

// The one implementation: a hash map keyed by text (hashString, stringCompare).
// Sub-states are shared, so a preset event or any other holder may keep one
// alive after its parent is gone (shared_from_this works on every sub-state).
class PatcherState final : public PatcherStateInterface, public std::enable_shared_from_this<PatcherState>
{
public:
    using Entries = std::unordered_map<String, ValueHolder, StringHash, StringEqual>;

    PatcherState() = default;
    PatcherState(const PatcherState&) = delete;
    PatcherState& operator=(const PatcherState&) = delete;
    // Releases nested sub-states without recursion, however deep they go.
    ~PatcherState() override;

    // Throws std::out_of_range "invalid unordered_map<K, T> key" for a missing key.
    const PatcherState& getSubStateConst(const char* key) const override;
    PatcherState& getSubState(const char* key) override;
    const PatcherState& getSubStateAtConst(const char* key, uint64_t index) const override;
    PatcherState& getSubStateAt(const char* key, uint64_t index) override;
    bool isEmpty() const override { return entries.empty(); }

    void addString(const char* key, const char* text) override;
    void addHandle(const char* key, uint64_t handle) override;
    void addBuffer(const char* key, BufferRecord&& buffer) override;
    void addDataRef(const char* key, OwnedDataRef&& dataRef) override;
    void addList(const char* key, const list& values) override;
    void addPointer(const char* key, void* pointer) override;
    void addPatcher(const char* key, OwnedPatcher&& patcher) override;
    void addBool(const char* key, bool value) override;
    void addUInt64(const char* key, uint64_t value) override;
    void addUInt32(const char* key, uint32_t value) override;
    void addInt64(const char* key, int64_t value) override;
    void addDouble(const char* key, double value) override;
    void addFloat(const char* key, float value) override;

    float getFloat(const char* key) override;
    double getDouble(const char* key) override;
    int64_t getInt64(const char* key) override;
    uint32_t getUInt32(const char* key) override;
    uint64_t getUInt64(const char* key) override;
    bool getBool(const char* key) override;
    OwnedPatcher takePatcher(const char* key) override;
    void* getPointer(const char* key) override;
    list getList(const char* key) override;
    DataRef& getDataRefValue(const char* key) override;
    BufferRecord& getBuffer(const char* key) override;
    uint64_t getHandle(const char* key) override;
    const char* getString(const char* key) override;
    bool containsValue(const char* key) const override;

    // The shared sub-state under key, made as getSubState makes it.
    std::shared_ptr<PatcherState> getSharedSubState(const char* key);

    // The entries in the map's own order, for the JSON writer and state copies.
    const Entries& getEntries() const noexcept { return entries; }
    uint64_t getNumEntries() const noexcept { return entries.size(); }
    // Room for `count` more entries without growing the map on the way.
    void reserveEntries(size_t count) { entries.reserve(entries.size() + count); }

    // Element index of a sub-state list value, taken as getSubStateAtConst takes it.
    static const PatcherState& subStateListElement(SubStateList& subStates, uint64_t index);

private:
    ValueHolder& findOrInsertNone(const char* key);
    const ValueHolder* find(const char* key) const;
    void add(const char* key, ValueHolder&& value);

    Entries entries;
};

using UniquePatcherState = std::unique_ptr<PatcherState>;
using SharedPatcherState = std::shared_ptr<PatcherState>;

} // namespace Runtime
