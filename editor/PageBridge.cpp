/*
 * Turns the page's native calls into checked calls on Target and builds the JSON texts that go
 * back to the page. A call enters by invoke, or by invokeWithJson, which parses the argument array
 * first, and is dispatched by name to one handler. The handlers that take values read them through
 * argumentAt, numberOf and wholeNumberOf and refuse before they change anything, so an Outcome
 * with accepted false leaves the target as it was. The bridge keeps no state beyond its reference
 * to the target, which must outlive it. The static helpers format numbers and messages and depend
 * on their arguments alone.
 */
#include "editor/PageBridge.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace
{
// A missing argument reads as a void var, which fails the later type checks, so handlers need no
// separate check of the argument count. The index must not be negative. The reference is valid
// only while the array is unchanged.
const juce::var& argumentAt(const juce::Array<juce::var>& arguments, int index)
{
    static const juce::var missing;
    return index < arguments.size() ? arguments.getReference(index) : missing;
}

// A number the page sent, or nothing for any other type (text, object, array, missing) and
// for values that are not finite.
std::optional<double> numberOf(const juce::var& value)
{
    if (!(value.isInt() || value.isInt64() || value.isDouble()) || value.isBool())
        return std::nullopt;
    const auto number = static_cast<double>(value);
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

// Equal when each pair of code points is equal or has equal upper-case forms.
bool equalsIgnoringCase(const juce::String& a, const juce::String& b)
{
    auto p = a.getCharPointer();
    auto q = b.getCharPointer();
    for (;;)
    {
        const auto c = p.getAndAdvance();
        const auto d = q.getAndAdvance();
        if (c != d && juce::CharacterFunctions::toUpperCase(c) != juce::CharacterFunctions::toUpperCase(d))
            return false;
        // Reached only when both characters match, so a zero here means both texts ended together.
        // If one text is shorter, its terminator meets a real character and the comparison above
        // returns false.
        if (c == 0)
            return true;
    }
}

PageBridge::Outcome taken(const juce::String& completion)
{
    return { true, completion };
}

// Completes the promise with the text "false", so the page gets an answer to a refused call too.
PageBridge::Outcome refused()
{
    return { false, "false" };
}
} // namespace

std::optional<int> PageBridge::wholeNumberOf(const juce::var& value)
{
    const auto number = numberOf(value);
    // The range is checked before the cast because converting a double outside int's range is
    // undefined behaviour. 3.0 gives 3, while 2.5 and 2147483648.0 give nothing.
    if (!number || *number != std::floor(*number) || *number < std::numeric_limits<int>::min()
        || *number > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*number);
}

// These are the same constants that invoke compares against. A new native function needs an entry
// here and a branch there.
const juce::StringArray& PageBridge::nativeFunctionNames()
{
    static const juce::StringArray names { setParamValueName, setSettingValueName, getPluginStateName,
                                           checkForUpdateName, openProductURLName };
    return names;
}

PageBridge::PageBridge(Target& targetToUse) : target(targetToUse) {}

// Names are matched exactly, including case. Arguments beyond those a handler reads are ignored.
PageBridge::Outcome PageBridge::invoke(const juce::String& function, const juce::Array<juce::var>& arguments)
{
    if (function == setParamValueName)
        return setParamValue(arguments);
    if (function == setSettingValueName)
        return setSettingValue(arguments);
    if (function == getPluginStateName)
        return getPluginState(arguments);
    if (function == checkForUpdateName)
        return checkForUpdate(arguments);
    if (function == openProductURLName)
        return openProductURL(arguments);
    return refused();
}

// Text that does not parse, or whose top level is not an array, is refused before dispatch. "[]"
// is accepted here and reaches the handler as a call with every argument missing.
PageBridge::Outcome PageBridge::invokeWithJson(const juce::String& function, const juce::String& argumentsJson)
{
    juce::var parsed;
    if (juce::JSON::parse(argumentsJson, parsed).failed() || !parsed.isArray())
        return refused();
    return invoke(function, *parsed.getArray());
}

PageBridge::Outcome PageBridge::setParamValue(const juce::Array<juce::var>& arguments)
{
    const auto index = wholeNumberOf(argumentAt(arguments, 0));
    const auto value = numberOf(argumentAt(arguments, 1));

    // A normalised value outside 0..1, or a parameter the processor does not have, is refused
    // rather than handed to the host.
    if (!index || !value || *index < 0 || *index >= target.getNumHostParameters() || *value < 0.0 || *value > 1.0)
        return refused();

    target.setHostParameter(*index, static_cast<float>(*value));
    target.logLine("Changed param #" + juce::String(*index), 4, target.getTrackName());
    return taken("true");
}

// The key is matched without regard to case, the value must be a whole number, and an unknown key
// is refused. Only the type is checked here, since keeping the number within limits is the
// target's part.
PageBridge::Outcome PageBridge::setSettingValue(const juce::Array<juce::var>& arguments)
{
    const auto& keyArgument = argumentAt(arguments, 0);
    if (!keyArgument.isString())
        return refused();

    const auto key = keyArgument.toString();
    const auto value = wholeNumberOf(argumentAt(arguments, 1));

    if (key.equalsIgnoreCase("ui_h"))
    {
        if (!value)
            return refused();
        target.setEditorHeight(*value);
        return taken("true");
    }
    if (key.equalsIgnoreCase("ui_skin"))
    {
        if (!value)
            return refused();
        target.setSkin(*value);
        return taken("true");
    }
    return refused();
}

// Answers with one entry per argument, in the order asked, so the page can match replies by
// position. With parameter 0 named "Gain" at 0.5, the arguments ["gain", 5] give an entry with
// name "gain", id 0 and value 0.500000, then {"id":null}.
PageBridge::Outcome PageBridge::getPluginState(const juce::Array<juce::var>& arguments)
{
    target.prepareForStateReply();

    juce::String text;
    text << "{\"isBypassed\":" << (target.isAudioStoppedForPage() ? "1" : "0")
         << ",\"settings\":{    \"ui_skin\":" << target.getSkin() << "},\"params\":[";

    const auto count = target.getNumBridgeParameters();
    for (int i = 0; i < arguments.size(); ++i)
    {
        if (i > 0)
            text << ",";

        const auto& argument = arguments.getReference(i);
        int found = -1;
        // Only texts name parameters; anything else matches none.
        if (argument.isString())
        {
            const auto name = argument.toString();
            // The search stops at the first match, so when several parameters share a name the
            // lowest index is reported.
            for (int index = 0; index < count && found < 0; ++index)
                if (equalsIgnoringCase(target.getBridgeParameterName(index), name))
                    found = index;

            if (found >= 0)
            {
                text << "{    \"name\":\"" << name << "\",    \"id\": " << found
                     << ",    \"value\": " << fixed(target.getBridgeParameterValue(found)) << "}";
                continue;
            }
        }
        text << "{\"id\":null}";
    }

    text << "]}";
    return taken(text);
}

// Completes with an empty text as soon as the target has been told; the result of the check is not
// part of this reply.
PageBridge::Outcome PageBridge::checkForUpdate(const juce::Array<juce::var>&)
{
    target.checkForUpdate();
    return taken({});
}

PageBridge::Outcome PageBridge::openProductURL(const juce::Array<juce::var>&)
{
    target.openProductURL();
    return taken({});
}

// Both peaks come from a single take, because taking resets them: a second call for the other
// channel would read the reset value.
juce::String PageBridge::takeLevelText()
{
    const auto peaks = target.takeLevelPeaks();
    return levelText(peaks[0], peaks[1]);
}

juce::String PageBridge::parameterEventText(juce::int64 index, double value)
{
    if (index == -1)
        return {};
    return "{\"id\":" + juce::String(index) + ", \"value\":" + fixed(value) + "}";
}

juce::String PageBridge::levelText(float left, float right)
{
    return "{\"peak\":[" + fixed(left) + "," + fixed(right) + "]}";
}

juce::String PageBridge::fixed(double value)
{
    // Large enough for any double: the longest "%f" text has a sign, 309 digits, the point and 6
    // decimals, 317 characters before the terminator.
    char buffer[512];
    std::snprintf(buffer, sizeof(buffer), "%f", value);
    return buffer;
}

juce::String PageBridge::formatHundredths(float x)
{
    const float whole = std::floor(x);
    const float hundredths = std::floor((x - whole) * 100.0f);
    return juce::String(static_cast<int>(whole)) + "." + juce::String(static_cast<int>(hundredths));
}

juce::String PageBridge::statisticsLine(const Statistics& s)
{
    juce::String line;
    line << "Processed " << s.processedBuffers << " buffers:\t {" << s.minBlockSize << ", " << s.maxBlockSize
         << "} samples in {" << s.minNumChannels << ", " << s.maxNumChannels << "} channels"
         << ", average playback speed of " << formatHundredths(s.averagePlaybackSpeed) << ", peaks from ["
         << formatHundredths(s.levelPeaks[0]) << ", " << formatHundredths(s.levelPeaks[1]) << "] to ["
         << formatHundredths(s.statsPeaks[0]) << ", " << formatHundredths(s.statsPeaks[1]) << "]";
    return line;
}

bool PageBridge::isAudioStopped(juce::int64 nowMs, juce::int64 lastProcessTimeMs, float blockDurationMs)
{
    const double fiveBlocks = 5.0 * static_cast<double>(blockDurationMs);
    // Five blocks of 1.5 ms are 7.5 ms, so the 10 ms floor applies; blocks of 10 ms give 50 ms.
    // The comparison below is strict: with a last block at 1000 and a threshold of 50, 1050 still
    // counts as running and 1051 as stopped.
    const double threshold = fiveBlocks >= 10.0 ? fiveBlocks : 10.0;
    return static_cast<long double>(nowMs) > static_cast<long double>(lastProcessTimeMs) + threshold;
}
