#pragma once

#include "patch/core/GeneratedChildPatcher.h"
#include "patch/core/PatchArithmetic.h"

namespace Runtime
{

// Stands in for the binaural stage while the renderer is not part of the build:
// the same inputs, outputs, number boxes and messages, but each virtual
// loudspeaker pair goes to its ear pair unrendered.
// Threads: as every child patcher.
class BinauralStage final : public GeneratedChildPatcher
{
public:
    static constexpr const char* sphereBoxName = "DUMMY/number_obj-27";
    static constexpr const char* contourBoxName = "DUMMY/number_obj-13";

    BinauralStage() : GeneratedChildPatcher(6, 6) {}

    // Both boxes switch to whole numbers and announce it.
    void initializeObjects()
    {
        contourFormat = 0;
        announce(hashString("setup"), hashString(contourBoxName), 1.0);
        sphereFormat = 0;
        announce(hashString("setup"), hashString(sphereBoxName), 1.0);
    }

    void setSphereNumber(double x) { setBox(sphereNumber, sphereFormat, hashString(sphereBoxName), x); }
    void setContourNumber(double x) { setBox(contourNumber, contourFormat, hashString(contourBoxName), x); }

    double getSphereNumber() const noexcept { return sphereNumber; }
    double getContourNumber() const noexcept { return contourNumber; }

protected:
    void initializeObjects(PatcherStateInterface&) override
    {
        sphereNumber = contourNumber = 0.0;
        sphereFormat = contourFormat = 6;
    }

    void processBlock(const double* const* inputs, double* const* outputs, Index n) override
    {
        for (int channel = 0; channel < 6; ++channel)
            for (Index i = 0; i < n; ++i)
                outputs[channel][i] = inputs[channel][i];
    }

    const char* resolveOwnTag(MessageTag tag) const override
    {
        if (tag == hashString(sphereBoxName))
            return sphereBoxName;
        if (tag == hashString(contourBoxName))
            return contourBoxName;
        return nullptr;
    }

private:
    void setBox(double& box, int format, MessageTag id, double x)
    {
        box = format == 6 ? x : static_cast<double>(truncateToInt64(x, 0));
        announce(hashString("valout"), id, box);
    }

    void announce(MessageTag tag, MessageTag id, double number)
    {
        if (EngineInterface* engineNow = getEngine())
            engineNow->sendNumMessage(tag, id, number, getCurrentTime());
    }

    double sphereNumber = 0.0;
    double contourNumber = 0.0;
    int sphereFormat = 6;
    int contourFormat = 6;
};

} // namespace Runtime
