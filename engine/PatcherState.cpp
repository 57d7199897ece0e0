/*
 * Implements a keyed store of tagged values that can nest: an entry may hold another state or an
 * indexed list of states. Writes go through add, which keeps the first real value under a key,
 * while typed reads go through findOrInsertNone and can leave an empty entry behind. Non-const
 * sub-state access creates what is missing and replaces a value of another kind; the const
 * versions throw for a missing key. Teardown walks the nesting with a work list instead of nested
 * destructor calls.
 */
#include "engine/PatcherState.h"

#include <stdexcept>
#include <vector>

namespace Runtime
{

namespace
{
// Reports a missing list index with the same text as a missing key, so the message alone does not
// tell which lookup failed.
[[noreturn]] void throwInvalidKey()
{
    throw std::out_of_range("invalid unordered_map<K, T> key");
}

// Moves the sub-states that `state` alone owns into `pending`, so they can be
// released one at a time instead of by nested destructors.
void detachOwnedSubStates(PatcherState::Entries& entries, std::vector<std::shared_ptr<PatcherState>>& pending);
} // namespace

BufferRecord& BufferRecord::operator=(BufferRecord&& source) noexcept
{
    // Without this test a self-move would free the block and then null the only pointer to it.
    if (this != &source)
    {
        // The old block has to go before its pointer is overwritten, or it would leak. The
        // platform allocator must therefore outlive every record that still holds a block.
        if (ownedBlock != nullptr)
            platformInterface->freeMemory(ownedBlock);
        word0 = source.word0;
        word1 = source.word1;
        ownedBlock = source.ownedBlock;
        word3 = source.word3;
        source.ownedBlock = nullptr;
    }
    return *this;
}

BufferRecord::~BufferRecord()
{
    if (ownedBlock != nullptr)
        platformInterface->freeMemory(ownedBlock);
}

uint64_t ValueHolder::getSubStateListSize() const noexcept
{
    // The kind is tested first because std::get throws on a mismatch, and an exception leaving a
    // noexcept function ends the program.
    if (storage.index() != static_cast<size_t>(ValueHolderKind::SubStateList))
        return 0;
    const auto& subStates = std::get<9>(storage);
    return subStates != nullptr ? subStates->size() : 0;
}

PatcherState::~PatcherState()
{
    // For a chain A, B, C, destroying A puts B in the list; taking B out adds C before B is
    // released, and C follows on the next pass. Stack depth stays the same however long the chain
    // is.
    std::vector<std::shared_ptr<PatcherState>> pending;
    detachOwnedSubStates(entries, pending);
    while (!pending.empty())
    {
        auto subState = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means the local pointer is the last owner. A sub-state someone else still
        // holds keeps its contents, and a null pointer counts 0, so it is never dereferenced.
        if (subState.use_count() == 1)
            detachOwnedSubStates(subState->entries, pending);
        // Released here with no owned sub-states left, so its destructor does not nest.
    }
}

namespace
{
void detachOwnedSubStates(PatcherState::Entries& entries, std::vector<std::shared_ptr<PatcherState>>& pending)
{
    for (auto& entry : entries)
    {
        auto& holder = entry.second;
        switch (holder.getType())
        {
            case ValueHolderKind::SubState:
                pending.push_back(holder.getSubState());
                // Clearing the entry drops its share, leaving the work list's pointer as the only
                // one unless there is an outside holder. Otherwise the count test in the
                // destructor would see 2 and skip the sub-state.
                holder = ValueHolder();
                break;

            case ValueHolderKind::SubStateList:
            {
                auto subStates = holder.getSubStateList();
                // Cleared before the count is read, so that 1 means no one outside this state
                // holds the list. A list shared elsewhere is left intact.
                holder = ValueHolder();
                if (subStates != nullptr && subStates.use_count() == 1)
                {
                    for (auto& element : *subStates)
                    {
                        // Elements are shared pointers as well, so each is emptied only when the
                        // list is its sole owner.
                        if (element.second != nullptr && element.second.use_count() == 1
                            && element.second->getType() == ValueHolderKind::SubState)
                        {
                            pending.push_back(element.second->getSubState());
                            *element.second = ValueHolder();
                        }
                    }
                }
                break;
            }

            default:
                break;
        }
    }
}
} // namespace

const ValueHolder* PatcherState::find(const char* key) const
{
    // The returned pointer survives later insertions, since growing an unordered_map does not move
    // its elements.
    auto found = entries.find(String::view(key));
    return found != entries.end() ? &found->second : nullptr;
}

ValueHolder& PatcherState::findOrInsertNone(const char* key)
{
    // The new entry stays even if the typed read that asked for it then throws. Reading a missing
    // "gain" leaves a None entry, after which containsValue is true and isEmpty is false.
    auto found = entries.find(String::view(key));
    if (found == entries.end())
        found = entries.emplace(String(key), ValueHolder()).first;
    return found->second;
}

void PatcherState::add(const char* key, ValueHolder&& value)
{
    auto found = entries.find(String::view(key));
    if (found == entries.end())
    {
        entries.emplace(String(key), std::move(value));
        return;
    }
    // A None entry left by a failed read takes the value; any other keeps its own
    // and the value passed in is destroyed with `value`'s owner.
    if (found->second.getType() == ValueHolderKind::None)
        found->second = std::move(value);
}

const PatcherState& PatcherState::getSubStateConst(const char* key) const
{
    // Inserts nothing. A missing key throws std::out_of_range, while a value of another kind
    // throws std::bad_variant_access from getSubState.
    const auto* holder = find(key);
    if (holder == nullptr)
        throwInvalidKey();
    return *holder->getSubState();
}

PatcherState& PatcherState::getSubState(const char* key)
{
    // The temporary shared pointer ends here, but the entry keeps the sub-state alive, so the
    // reference holds until that entry is replaced or the state is destroyed.
    return *getSharedSubState(key);
}

std::shared_ptr<PatcherState> PatcherState::getSharedSubState(const char* key)
{
    auto& holder = findOrInsertNone(key);
    // Unlike add, this discards an existing value of another kind: a float under the key is lost
    // and an empty sub-state takes its place.
    if (holder.getType() != ValueHolderKind::SubState)
        holder = ValueHolder(std::make_shared<PatcherState>());
    return holder.getSubState();
}

const PatcherState& PatcherState::subStateListElement(SubStateList& subStates, uint64_t index)
{
    auto element = subStates.find(index);
    if (element == subStates.end())
        throwInvalidKey();
    // A missing index throws, but an existing element that is null or of another kind is turned
    // into an empty sub-state in the list itself.
    if (element->second == nullptr)
        element->second = std::make_shared<ValueHolder>();
    if (element->second->getType() != ValueHolderKind::SubState)
        *element->second = ValueHolder(std::make_shared<PatcherState>());
    return *element->second->getSubState();
}

const PatcherState& PatcherState::getSubStateAtConst(const char* key, uint64_t index) const
{
    const auto* holder = find(key);
    if (holder == nullptr)
        throwInvalidKey();
    // The list is reached through a shared pointer, so this const call can still change its
    // elements as subStateListElement does. It is not a pure read.
    return subStateListElement(*holder->getSubStateList(), index);
}

PatcherState& PatcherState::getSubStateAt(const char* key, uint64_t index)
{
    auto& holder = findOrInsertNone(key);
    if (holder.getType() != ValueHolderKind::SubStateList)
        holder = ValueHolder(std::make_shared<SubStateList>());

    // Indexes may be sparse: asking for index 5 of a new list creates one element, so the list
    // size is 1, not 6.
    auto& element = (*holder.getSubStateList())[index];
    if (element == nullptr)
        element = std::make_shared<ValueHolder>();
    if (element->getType() != ValueHolderKind::SubState)
        *element = ValueHolder(std::make_shared<PatcherState>());
    return *element->getSubState();
}

void PatcherState::addString(const char* key, const char* text)
{
    // A null text is stored as an empty string, so the entry still has the String kind.
    add(key, ValueHolder(text != nullptr ? text : ""));
}
void PatcherState::addHandle(const char* key, uint64_t handle)
{
    // The wrapper selects the Handle kind; a bare uint64_t would be stored as UInt64, and
    // getHandle would then throw.
    add(key, ValueHolder(ValueHolder::HandleValue { handle }));
}
void PatcherState::addBuffer(const char* key, BufferRecord&& buffer)
{
    add(key, ValueHolder(std::move(buffer)));
}
void PatcherState::addDataRef(const char* key, OwnedDataRef&& dataRef)
{
    add(key, ValueHolder(std::move(dataRef)));
}
void PatcherState::addList(const char* key, const list& values)
{
    add(key, ValueHolder(values));
}
void PatcherState::addPointer(const char* key, void* pointer)
{
    // Wrapped because a bare void* would convert to bool and be stored as that. The state does not
    // own the object pointed to.
    add(key, ValueHolder(ValueHolder::PointerValue { pointer }));
}
void PatcherState::addPatcher(const char* key, OwnedPatcher&& patcher)
{
    // Ownership leaves the caller even when the key is already taken; the patcher is then
    // destroyed along with the temporary holder.
    add(key, ValueHolder(std::move(patcher)));
}
void PatcherState::addBool(const char* key, bool value)
{
    add(key, ValueHolder(value));
}
void PatcherState::addUInt64(const char* key, uint64_t value)
{
    add(key, ValueHolder(value));
}
void PatcherState::addUInt32(const char* key, uint32_t value)
{
    add(key, ValueHolder(value));
}
void PatcherState::addInt64(const char* key, int64_t value)
{
    add(key, ValueHolder(value));
}
void PatcherState::addDouble(const char* key, double value)
{
    add(key, ValueHolder(value));
}
void PatcherState::addFloat(const char* key, float value)
{
    add(key, ValueHolder(value));
}

float PatcherState::getFloat(const char* key)
{
    // No number is converted between kinds: a value added with addDouble cannot be read with
    // getFloat, which throws.
    return findOrInsertNone(key).getFloat();
}
double PatcherState::getDouble(const char* key)
{
    return findOrInsertNone(key).getDouble();
}
int64_t PatcherState::getInt64(const char* key)
{
    return findOrInsertNone(key).getInt64();
}
uint32_t PatcherState::getUInt32(const char* key)
{
    return findOrInsertNone(key).getUInt32();
}
uint64_t PatcherState::getUInt64(const char* key)
{
    return findOrInsertNone(key).getUInt64();
}
bool PatcherState::getBool(const char* key)
{
    return findOrInsertNone(key).getBool();
}
OwnedPatcher PatcherState::takePatcher(const char* key)
{
    // The entry keeps its Patcher kind with a null pointer, so a second take returns null instead
    // of throwing, and a later addPatcher under this key is discarded.
    return findOrInsertNone(key).takePatcher();
}
void* PatcherState::getPointer(const char* key)
{
    return findOrInsertNone(key).getPointer();
}
list PatcherState::getList(const char* key)
{
    // Returned by value, so changing the result does not change the entry.
    return findOrInsertNone(key).getList();
}
DataRef& PatcherState::getDataRefValue(const char* key)
{
    return findOrInsertNone(key).getDataRef();
}
BufferRecord& PatcherState::getBuffer(const char* key)
{
    // The reference leads into the entry itself. Moving from it takes the block away, and the
    // state then no longer frees it.
    return findOrInsertNone(key).getBuffer();
}
uint64_t PatcherState::getHandle(const char* key)
{
    return findOrInsertNone(key).getHandle();
}
const char* PatcherState::getString(const char* key)
{
    return findOrInsertNone(key).getString();
}

bool PatcherState::containsValue(const char* key) const
{
    // Tells only that the key exists; an entry of kind None counts too.
    return find(key) != nullptr;
}

} // namespace Runtime
