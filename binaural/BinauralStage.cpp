/*
 * Keeps two number boxes and, on each block, turns them into the layout index the renderer runs
 * with. Values arrive as "valin" messages or through the setters, and both routes end in setBox,
 * which rounds by the box's format, stores, then announces the result. Tags and object ids are
 * compared as hashes of the same texts throughout.
 */
#include "binaural/BinauralStage.h"

#include "engine/Platform.h"

#include <algorithm>
#include <cmath>

namespace Runtime
{

namespace
{
constexpr const char* sphereBox = "DUMMY/number_obj-27";
constexpr const char* contourBox = "DUMMY/number_obj-13";
constexpr int floatFormat = 6;
} // namespace

BinauralStage::BinauralStage() : GeneratedChildPatcher(numChannels, numChannels) {}

BinauralStage::~BinauralStage() = default;

void BinauralStage::initializeObjects(PatcherStateInterface&)
{
    contourValue = 0.0;
    sphereValue = 0.0;
    contourFormat = floatFormat;
    sphereFormat = floatFormat;
}

// Changes the formats only: a fraction stored earlier stays until its box is next set.
void BinauralStage::initializeObjects()
{
    contourFormat = 0;
    sphereFormat = 0;
    if (EngineInterface* engine = getEngine())
    {
        engine->sendNumMessage(hashString("setup"), hashString(contourBox), 1.0, getCurrentTime());
        engine->sendNumMessage(hashString("setup"), hashString(sphereBox), 1.0, getCurrentTime());
    }
}

void BinauralStage::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    GeneratedChildPatcher::prepareToProcess(sampleRate, maxBlockSize, force);
    // Bounded before the cast, so a huge block size cannot overflow int.
    const Index clamped = std::clamp<Index>(maxBlockSize, 0, 1 << 24);
    renderer.prepare(sampleRate, static_cast<int>(clamped));
}

void BinauralStage::setBox(double& value, int format, const char* boxName, double number)
{
    // Any format but 6 drops the fraction towards zero: 2.7 gives 2, -2.7 gives -2.
    value = format == floatFormat ? number : std::trunc(number);
    if (EngineInterface* engine = getEngine())
        engine->sendNumMessage(hashString("valout"), hashString(boxName), value, getCurrentTime());
}

void BinauralStage::setSphereNumber(double value)
{
    setBox(sphereValue, sphereFormat, sphereBox, value);
}

void BinauralStage::setContourNumber(double value)
{
    setBox(contourValue, contourFormat, contourBox, value);
}

int BinauralStage::layoutIndex() const noexcept
{
    const double sum = 3.0 * sphereValue + contourValue;
    // Far outside the table (or not a number) names no layout at all.
    if (!(sum > -1.0e6 && sum < 1.0e6))
        return 0;
    // SPHERE 1 and CONTOUR -1 give 3 - 1 + 4 = 6. The cast truncates before 4 is added, so a sum
    // of -0.5 gives 4, not 3.
    return static_cast<int>(sum) + 4;
}

void BinauralStage::handleNumMessage(MessageTag tag, MessageTag objectId, double number)
{
    if (tag == hashString("valin"))
    {
        if (objectId == hashString(contourBox))
            setContourNumber(number);
        if (objectId == hashString(sphereBox))
            setSphereNumber(number);
    }
    else if (tag == hashString("format"))
    {
        // Capped before the cast: 9 becomes 6, 2.9 becomes 2, and negatives or NaN become 0.
        const int format = number >= 0.0 ? static_cast<int>(std::min(number, 6.0)) : 0;
        if (objectId == hashString(contourBox))
            contourFormat = format;
        else if (objectId == hashString(sphereBox))
            sphereFormat = format;
    }
}

const char* BinauralStage::resolveOwnTag(MessageTag tag) const
{
    for (const char* text : { "setup", "valin", "format", contourBox, sphereBox, "valout" })
        if (tag == hashString(text))
            return text;
    return nullptr;
}

void BinauralStage::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    // Read afresh each block, so a box change needs no other call to reach the renderer.
    renderer.setlayout(layoutIndex());
    // A negative count would turn into an enormous size_t, hence the floor of 0.
    renderer.process(inputs, numChannels, outputs, numChannels, static_cast<std::size_t>(std::max<Index>(n, 0)));
}

} // namespace Runtime
