/*
 * Compares patcher states by content and keeps one shared copy of equal ones for the process. The
 * comparison works through a list of state pairs: entries are matched by name, plain values are
 * compared at once, and nested states are queued as further pairs. Sharing runs this comparison
 * under one mutex against the states still alive in a static list of weak pointers, and returns
 * the first match or registers the new state.
 */
#include "engine/SharedPatcherState.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace Runtime
{

namespace
{

// Comparing bits tells 0.0 from -0.0, which == calls equal, and lets a NaN match an identical NaN,
// which == never does.
template <typename T>
bool sameBits(T a, T b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

using Pending = std::vector<std::pair<const PatcherState*, const PatcherState*>>;

// Two null pointers match; a null and a state do not. True is provisional for two states: the pair
// is only queued, and the loop in sameStateContents decides later.
bool sameSubState(const std::shared_ptr<PatcherState>& a, const std::shared_ptr<PatcherState>& b, Pending& pending)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    pending.emplace_back(a.get(), b.get());
    return true;
}

// Equal contents of one value; sub-states are compared later, from `pending`.
bool sameValue(const ValueHolder& a, const ValueHolder& b, Pending& pending)
{
    if (a.getType() != b.getType())
        return false;
    switch (a.getType())
    {
        case ValueHolderKind::None:
            return true;
        case ValueHolderKind::Float:
            return sameBits(a.getFloat(), b.getFloat());
        case ValueHolderKind::Double:
            return sameBits(a.getDouble(), b.getDouble());
        case ValueHolderKind::Int64:
            return a.getInt64() == b.getInt64();
        case ValueHolderKind::UInt32:
            return a.getUInt32() == b.getUInt32();
        case ValueHolderKind::UInt64:
            return a.getUInt64() == b.getUInt64();
        case ValueHolderKind::Bool:
            return a.getBool() == b.getBool();
        case ValueHolderKind::String:
            return std::strcmp(a.getString(), b.getString()) == 0;
        case ValueHolderKind::List:
        {
            const list& x = a.getList();
            const list& y = b.getList();
            if (x.length != y.length)
                return false;
            for (uint64_t i = 0; i < x.length; ++i)
                if (!sameBits(x.data[i], y.data[i]))
                    return false;
            return true;
        }
        case ValueHolderKind::SubState:
            return sameSubState(a.getSubState(), b.getSubState(), pending);
        case ValueHolderKind::SubStateList:
        {
            const auto& x = a.getSubStateList();
            const auto& y = b.getSubStateList();
            if (x == nullptr || y == nullptr)
                return x == y;
            if (x->size() != y->size())
                return false;
            // Only elements that hold a sub-state: a reader that meets anything else there writes
            // a sub-state in (see PatcherState::subStateListElement), which a shared state must
            // never see.
            for (const auto& [index, element] : *x)
            {
                const auto other = y->find(index);
                if (other == y->end() || element == nullptr || other->second == nullptr
                    || element->getType() != ValueHolderKind::SubState || !sameValue(*element, *other->second, pending))
                    return false;
            }
            return true;
        }
        default:
            return false; // held by reference: never shared
    }
}

} // namespace

bool sameStateContents(const PatcherState& a, const PatcherState& b)
{
    // Level by level rather than by recursion, however deep the states go.
    Pending pending { { &a, &b } };
    while (!pending.empty())
    {
        const auto [x, y] = pending.back();
        pending.pop_back();
        // The same object on both sides needs no look inside, which also covers a sub-state that
        // both trees share.
        if (x == y)
            continue;
        const auto& xs = x->getEntries();
        const auto& ys = y->getEntries();
        // With equal sizes, finding every name of xs in ys rules out extra names in ys, so looking
        // up in one direction is enough.
        if (xs.size() != ys.size())
            return false;
        for (const auto& [name, value] : xs)
        {
            const auto other = ys.find(name);
            if (other == ys.end() || !sameValue(value, other->second, pending))
                return false;
        }
    }
    return true;
}

std::shared_ptr<const PatcherState> shareAmongInstances(std::shared_ptr<const PatcherState> state)
{
    if (state == nullptr)
        return state;
    static std::mutex mutex;
    static std::vector<std::weak_ptr<const PatcherState>> offered;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = offered.begin(); it != offered.end();)
    {
        // Locking makes this an owner, so the candidate cannot die during the comparison and can
        // be returned directly.
        auto kept = it->lock();
        if (kept == nullptr)
        {
            // Expired entries are dropped in passing; those behind a match stay until a later
            // search reaches them.
            it = offered.erase(it);
            continue;
        }
        if (sameStateContents(*kept, *state))
            return kept;
        ++it;
    }
    // The list holds a weak pointer, so registering does not keep the state alive: it lasts as
    // long as its users hold it.
    offered.push_back(state);
    return state;
}

} // namespace Runtime
