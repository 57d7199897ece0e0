/*
 * Turns a tree of named values into JSON and back, copies such trees, and keeps a list of named
 * presets built on them. Output has two routes that must agree: one builds the library's value,
 * the other writes compact text directly. Input goes through one template that walks a parsed
 * value and adds each supported member to the target. All of these walks are recursive and carry a
 * depth that starts at 1 for the whole state, checked against the same limit before going further
 * down. Presets are parsed once into shared entries, and a caller asking for one gets its own copy
 * of the state.
 */
#include "engine/PatcherStateJson.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Runtime
{

using Json = nlohmann::json;

namespace
{
// Used when the source is JSON. It raises the library's own parse error, so a caller that already
// handles malformed text handles refused nesting in the same way.
[[noreturn]] void refuseDeepNesting()
{
    throw Json::parse_error::create(
        101, 0, "patcher state nested deeper than " + std::to_string(maxPatcherStateJsonDepth) + " levels", nullptr);
}

// Used when the source is a state: building JSON, writing text or copying. This is a
// std::length_error, which is not one of the JSON library's exception types.
[[noreturn]] void refuseDeepState()
{
    throw std::length_error("patcher state nested deeper than " + std::to_string(maxPatcherStateJsonDepth) + " levels");
}

// Declared ahead because entryToJson and stateToJson call each other. The depth passed in is the
// level of the state itself, not that of its parent.
Json stateToJson(const PatcherState& state, int depth);

// The JSON form of one entry; false for kinds that have none.
bool entryToJson(const ValueHolder& holder, int depth, Json& member)
{
    switch (holder.getType())
    {
        case ValueHolderKind::Float:
            // Widening keeps the float's exact value, so the text shows its rounding: 0.1f comes
            // out as 0.10000000149011612.
            member = static_cast<double>(holder.getFloat());
            return true;

        case ValueHolderKind::Double:
            member = holder.getDouble();
            return true;

        case ValueHolderKind::UInt32:
            // Stored as the library's unsigned integer, so 5 is written as 5, where a double of
            // the same value is written as 5.0.
            member = static_cast<uint64_t>(holder.getUInt32());
            return true;

        case ValueHolderKind::UInt64:
            member = holder.getUInt64();
            return true;

        case ValueHolderKind::String:
            member = holder.getString();
            return true;

        case ValueHolderKind::List:
        {
            const auto& values = holder.getList();
            if (values.length == 0)
                return true; // null
            // The array is one level below the state that holds it. In a state at level 63 a list
            // sits at level 64 and passes; in a state at level 64 it would be level 65 and is
            // refused.
            if (depth + 1 > maxPatcherStateJsonDepth)
                refuseDeepState();
            member = Json::array();
            auto& elements = member.get_ref<Json::array_t&>();
            elements.reserve(static_cast<size_t>(values.length));
            for (uint64_t i = 0; i < values.length; ++i)
                elements.emplace_back(values.data[i]);
            return true;
        }

        case ValueHolderKind::SubState:
            // No check is needed here, because stateToJson tests the depth it is given before
            // doing anything else.
            member = stateToJson(*holder.getSubState(), depth + 1);
            return true;

        case ValueHolderKind::SubStateList:
        {
            const auto count = holder.getSubStateListSize();
            // Unlike an empty list, which stays in the output as null, an empty sub-state list
            // leaves out the whole member.
            if (count == 0)
                return false;
            // Two levels are used up: the array and the state inside it. From level 62 the
            // elements land on 64 and pass; from level 63 they would land on 65. Testing here
            // refuses before the array is allocated.
            if (depth + 2 > maxPatcherStateJsonDepth)
                refuseDeepState();
            auto& subStates = *holder.getSubStateList();
            member = Json::array();
            auto& elements = member.get_ref<Json::array_t&>();
            elements.reserve(static_cast<size_t>(count));
            // An element without members comes back as null and is still pushed, so the positions
            // of its neighbours do not shift.
            for (uint64_t i = 0; i < count; ++i)
                elements.push_back(stateToJson(PatcherState::subStateListElement(subStates, i), depth + 2));
            return true;
        }

        // Signed integers and flags end up here along with the other kinds not listed, so a state
        // holding nothing else becomes null.
        default:
            return false;
    }
}

Json stateToJson(const PatcherState& state, int depth)
{
    if (depth > maxPatcherStateJsonDepth)
        refuseDeepState();

    // Entries taken in ascending byte order, so each member goes in at the end of
    // the library's sorted object without a search.
    using Entry = PatcherState::Entries::value_type;
    // Holds pointers into the state's own entries, so the state must not change until the loop
    // below is done.
    std::vector<const Entry*> sorted;
    sorted.reserve(state.getEntries().size());
    for (const auto& entry : state.getEntries())
        sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry* a, const Entry* b) { return std::strcmp(a->first.c_str(), b->first.c_str()) < 0; });

    Json object; // null until the first member makes it an object
    for (const Entry* entry : sorted)
    {
        // A fresh null for each entry. The empty-list case relies on this, as it reports success
        // without assigning anything.
        Json member;
        if (!entryToJson(entry->second, depth, member))
            continue;
        if (!object.is_object())
            object = Json::object();
        auto& members = object.get_ref<Json::object_t&>();
        members.emplace_hint(members.end(),
                             std::string(entry->first.c_str(), static_cast<size_t>(entry->first.getLength())),
                             std::move(member));
    }
    return object;
}

// Writes the same text as patcherStateToJson(state).dump() without building the
// library's value first. Leaves that need the library's formatting (numbers,
// texts that need escaping or UTF-8 checks) go through its serializer.
class CompactStateWriter
{
public:
    // The serializer appends to the same string as out, so direct appends and library output land
    // in the order they are made. The string must outlive the writer.
    explicit CompactStateWriter(std::string& output)
        : out(output), serializer(nlohmann::detail::output_adapter<char, std::string>(output), ' ')
    {
    }

    // Appends one state as an object, or null when no entry has a JSON form. Entries are filtered
    // before the brace is written, because the choice between the two has to be made first.
    void writeState(const PatcherState& state, int depth)
    {
        if (depth > maxPatcherStateJsonDepth)
            refuseDeepState();

        // One scratch stack for the whole tree: each level sorts its own range.
        const size_t first = pending.size();
        for (const auto& entry : state.getEntries())
            if (hasMember(entry.second))
                pending.push_back(&entry);
        const size_t end = pending.size();
        if (first == end)
        {
            out += "null";
            return;
        }
        // Sorts from first onward, leaving the ranges of the enclosing states untouched. The order
        // must match the one in stateToJson for both routes to give the same text.
        std::sort(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end(),
                  [](const Entry* a, const Entry* b) { return std::strcmp(a->first.c_str(), b->first.c_str()) < 0; });

        out += '{';
        for (size_t i = first; i < end; ++i)
        {
            if (i != first)
                out += ',';
            // Read again by index in each round: writing a member may push nested entries and
            // reallocate the vector, which would invalidate an iterator or reference into it. The
            // copied entry pointer stays good, since it points into the state.
            const Entry* entry = pending[i];
            writeText(entry->first.c_str(), static_cast<size_t>(entry->first.getLength()));
            out += ':';
            writeMember(entry->second, depth);
        }
        // Drops this level's range, so the caller finds the stack as long as it was before the
        // call and its own indexes still fit.
        pending.resize(first);
        out += '}';
    }

private:
    using Entry = PatcherState::Entries::value_type;

    // Must accept exactly the kinds writeMember can write, and agree with entryToJson. A kind
    // accepted here but not handled there would leave a name and colon with no value after it.
    static bool hasMember(const ValueHolder& holder)
    {
        switch (holder.getType())
        {
            case ValueHolderKind::Float:
            case ValueHolderKind::Double:
            case ValueHolderKind::UInt32:
            case ValueHolderKind::UInt64:
            case ValueHolderKind::String:
            case ValueHolderKind::List:
            case ValueHolderKind::SubState:
                return true;
            case ValueHolderKind::SubStateList:
                return holder.getSubStateListSize() != 0;
            default:
                return false;
        }
    }

    // Appends the value alone; writeState has already put the name and colon in place. The cases
    // and depth checks follow entryToJson, so both routes refuse the same states.
    void writeMember(const ValueHolder& holder, int depth)
    {
        switch (holder.getType())
        {
            case ValueHolderKind::Float:
                writeNumber(static_cast<double>(holder.getFloat()));
                break;
            case ValueHolderKind::Double:
                writeNumber(holder.getDouble());
                break;
            case ValueHolderKind::UInt32:
                // The arguments ask for no pretty printing, no escaping of non-ASCII characters
                // and no indent, which are the settings of a plain dump().
                serializer.dump(Json(static_cast<uint64_t>(holder.getUInt32())), false, false, 0);
                break;
            case ValueHolderKind::UInt64:
                serializer.dump(Json(holder.getUInt64()), false, false, 0);
                break;

            case ValueHolderKind::String:
            {
                const char* text = holder.getString();
                writeText(text, std::strlen(text));
                break;
            }

            case ValueHolderKind::List:
            {
                const auto& values = holder.getList();
                if (values.length == 0)
                {
                    out += "null";
                    break;
                }
                if (depth + 1 > maxPatcherStateJsonDepth)
                    refuseDeepState();
                out += '[';
                for (uint64_t i = 0; i < values.length; ++i)
                {
                    if (i != 0)
                        out += ',';
                    writeNumber(values.data[i]);
                }
                out += ']';
                break;
            }

            case ValueHolderKind::SubState:
                writeState(*holder.getSubState(), depth + 1);
                break;

            case ValueHolderKind::SubStateList:
            {
                // Above zero here, since hasMember has filtered out empty lists; the brackets
                // therefore enclose at least one element.
                const auto count = holder.getSubStateListSize();
                if (depth + 2 > maxPatcherStateJsonDepth)
                    refuseDeepState();
                auto& subStates = *holder.getSubStateList();
                out += '[';
                for (uint64_t i = 0; i < count; ++i)
                {
                    if (i != 0)
                        out += ',';
                    writeState(PatcherState::subStateListElement(subStates, i), depth + 2);
                }
                out += ']';
                break;
            }

            default:
                break;
        }
    }

    void writeNumber(double value)
    {
        serializer.dump(Json(value), false, false, 0); // "null" when not finite
    }

    // Most of the saving is here: printable ASCII is copied in one append. The scan stops at the
    // first byte outside that range or needing a backslash, before anything has been written, so
    // the library can take over the whole text. Thus abc is copied as it is, while a text with a
    // line feed goes through the serializer, which raises a type error for invalid UTF-8.
    void writeText(const char* text, size_t length)
    {
        for (size_t i = 0; i < length; ++i)
        {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\')
            {
                // Escapes and UTF-8 checks exactly as the library does them.
                serializer.dump(Json(std::string(text, length)), false, false, 0);
                return;
            }
        }
        out += '"';
        out.append(text, length);
        out += '"';
    }

    std::string& out;
    nlohmann::detail::serializer<Json> serializer;
    std::vector<const Entry*> pending;
};

// Target is PatcherState (the common case: calls bound at compile time and the
// map sized once per object) or any PatcherStateInterface.
template <typename Target>
void jsonToState(const Json& value, Target& target, int depth)
{
    if (depth > maxPatcherStateJsonDepth)
        refuseDeepNesting();
    if (value.is_null() || (value.is_array() && value.empty()))
        return;
    // Calling key() here throws, so the get_ref below is reached with an object and nothing else.
    if (!value.is_object())
        (void)value.cbegin().key(); // the library's own error for a non-object

    const auto& members = value.get_ref<const Json::object_t&>();
    // Reserving is an upper bound, as some members add nothing. For other targets the call is
    // discarded at compile time, so the interface needs no such method.
    if constexpr (std::is_same_v<Target, PatcherState>)
        target.reserveEntries(members.size());

    for (const auto& member : members)
    {
        const char* name = member.first.c_str();
        const Json& memberValue = member.second;

        switch (memberValue.type())
        {
            // Integers lose their kind, and above 2^53 possibly their last digits:
            // 9007199254740993 arrives as 9007199254740992.
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float:
                target.addDouble(name, memberValue.get<double>());
                break;

            case Json::value_t::string:
                target.addString(name, memberValue.get_ref<const std::string&>().c_str());
                break;

            // An empty object still asks the target for the sub-state, though the recursive call
            // then has no members to add.
            case Json::value_t::object:
                jsonToState(memberValue, target.getSubState(name), depth + 1);
                break;

            case Json::value_t::array:
            {
                const auto& elements = memberValue.get_ref<const Json::array_t&>();
                if (elements.empty())
                    break;
                // The first element decides how the whole array is read. Arrays that start with a
                // text, flag, null or another array match neither branch and add nothing.
                if (elements.front().is_number())
                {
                    list values;
                    // A later element that is not a number raises the library's type error. The
                    // list is added after the loop, so the target does not receive a partial one,
                    // but members handled earlier remain.
                    for (const auto& element : elements)
                        listPush(values, element.get<double>());
                    target.addList(name, values);
                }
                else if (elements.front().is_object())
                {
                    // Index i is passed on unchanged, so null elements after the first keep their
                    // place. The depth grows by two for the array and its element, as in the
                    // writing direction.
                    for (size_t i = 0; i < elements.size(); ++i)
                        jsonToState(elements[i], target.getSubStateAt(name, i), depth + 2);
                }
                break;
            }

            default: // booleans, null, binary
                break;
        }
    }
}

// Texts, flags and signed integers go along only when everyKind is set.
void copyState(const PatcherState& source, PatcherStateInterface& target, int depth, bool everyKind)
{
    if (depth > maxPatcherStateJsonDepth)
        refuseDeepState();

    for (const auto& entry : source.getEntries())
    {
        const char* name = entry.first.c_str();
        const ValueHolder& holder = entry.second;
        switch (holder.getType())
        {
            // Values go over in their own kind, with no detour through double, so 64-bit integers
            // stay exact.
            case ValueHolderKind::Float:
                target.addFloat(name, holder.getFloat());
                break;
            case ValueHolderKind::Double:
                target.addDouble(name, holder.getDouble());
                break;
            case ValueHolderKind::UInt32:
                target.addUInt32(name, holder.getUInt32());
                break;
            case ValueHolderKind::UInt64:
                target.addUInt64(name, holder.getUInt64());
                break;
            case ValueHolderKind::Int64:
                if (everyKind)
                    target.addInt64(name, holder.getInt64());
                break;
            case ValueHolderKind::Bool:
                if (everyKind)
                    target.addBool(name, holder.getBool());
                break;
            case ValueHolderKind::String:
                if (everyKind)
                    target.addString(name, holder.getString());
                break;

            case ValueHolderKind::List:
            {
                // Builds a separate list from the source values. An empty one is also handed to
                // addList, whereas reading JSON skips empty arrays.
                const auto& sourceValues = holder.getList();
                list values;
                for (uint64_t i = 0; i < sourceValues.length; ++i)
                    listPush(values, sourceValues.data[i]);
                target.addList(name, values);
                break;
            }

            case ValueHolderKind::SubState:
                copyState(*holder.getSubState(), target.getSubState(name), depth + 1, everyKind);
                break;

            case ValueHolderKind::SubStateList:
            {
                const auto count = holder.getSubStateListSize();
                auto& subStates = *holder.getSubStateList();
                for (uint64_t i = 0; i < count; ++i)
                    copyState(PatcherState::subStateListElement(subStates, i), target.getSubStateAt(name, i), depth + 2,
                              everyKind);
                break;
            }

            default:
                break;
        }
    }
}

// Adds one entry for an object and ignores anything else. The push comes last, so an error in the
// name or the state leaves the list without a half-built entry.
void readPreset(const Json& element, PresetList& presets)
{
    if (!element.is_object())
        return;

    auto entry = std::make_shared<NamedPresetEntry>();
    const auto name = element.find("name");
    // A missing name reads as null, which is not text: the library's type error.
    entry->name = name != element.end() ? name->get<std::string>() : Json().get<std::string>();
    entry->state = std::make_shared<PatcherState>();
    const auto preset = element.find("preset");
    // Without this member the entry keeps an empty state, so later code can dereference state
    // without a null check.
    if (preset != element.end())
        patcherStateFromJson(*preset, *entry->state);
    presets.push_back(std::move(entry));
}
} // namespace

Json patcherStateToJson(const PatcherState& state)
{
    return stateToJson(state, 1);
}

std::string patcherStateToJsonText(const PatcherState& state)
{
    // Text and writer are local to the call: if the depth limit or a bad text raises an exception,
    // the partial output is dropped with them.
    std::string text;
    CompactStateWriter(text).writeState(state, 1);
    return text;
}

void patcherStateFromJson(const Json& value, PatcherStateInterface& target)
{
    // The pointer form of the cast gives null for other implementations instead of throwing, and
    // those take the route through the interface.
    if (auto* state = dynamic_cast<PatcherState*>(&target))
        jsonToState(value, *state, 1);
    else
        jsonToState(value, target, 1);
}

UniquePatcherState patcherStateFromJsonText(const std::string& text)
{
    // No callback, exceptions on, comments not accepted. Text holding just null or an empty array
    // is valid and gives an empty state, not a null pointer.
    const auto parsed = Json::parse(text, nullptr, true, false);
    auto state = std::make_unique<PatcherState>();
    patcherStateFromJson(parsed, *state);
    return state;
}

void copyStateInto(const PatcherState& source, PatcherStateInterface& target)
{
    copyState(source, target, 1, false);
}

void copyWholeStateInto(const PatcherState& source, PatcherStateInterface& target)
{
    copyState(source, target, 1, true);
}

void parsePresetList(const std::string& text, PresetList& presets)
{
    const auto parsed = Json::parse(text, nullptr, true, false);
    if (parsed.is_array())
    {
        for (const auto& element : parsed)
            readPreset(element, presets);
    }
    else if (parsed.is_object())
    {
        // The names of the outer object's members are ignored; each entry takes its name from
        // inside the value. Entries are appended in the sorted order of those outer names.
        for (const auto& member : parsed.items())
            readPreset(member.value(), presets);
    }
    else if (!parsed.is_null())
    {
        readPreset(parsed, presets);
    }
}

size_t getPresetCount(const PresetList& presets) noexcept
{
    return presets.size();
}

std::string getPresetName(const PresetList& presets, size_t index)
{
    return index < presets.size() ? presets[index]->name : std::string();
}

UniquePatcherState getPresetState(const PresetList& presets, size_t index)
{
    if (index >= presets.size())
        return nullptr;
    auto state = std::make_unique<PatcherState>();
    // Going through copyStateInto means numbers, lists and sub-states reach the caller, while
    // texts in the stored preset do not. Changes to the copy leave the shared entry as it was.
    copyStateInto(*presets[index]->state, *state);
    return state;
}

} // namespace Runtime
