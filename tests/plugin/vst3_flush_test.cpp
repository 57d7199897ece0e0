// The built VST3 driven through its own interfaces, as a VST3 host (and Steinberg's validator)
// drives it, with the SDK's module loader and memory stream: values handed over in a parameter
// flush (a process call with no samples and no buses) are in the state saved next, and a state
// loaded back brings them back to the controller.
#include "Vst3SdkHost.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace qmvvst3;

struct Persistence
{
    const char* parameter;
    ParamValue saved;
    ParamValue changedAfterwards;
};

} // namespace

// The sequence of the validator's bypass persistence check, and the same for the settings: a value
// set in a flush, the preset saved, another value set in a flush, the preset loaded: the controller
// reads the saved value.
TEST(Vst3Flush, AValueSetInAFlushIsSavedAndComesBackWithThePreset)
{
    const Persistence cases[] = { { "bypass", 1.0, 0.0 },
                                  { "SPHERE", 1.0, 0.0 },
                                  { "SPHERE", 0.0, 1.0 },
                                  { "CONTOUR", 0.0, 1.0 },
                                  { "CONTOUR", 1.0, 0.5 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.parameter) + " saved at " + std::to_string(c.saved));
        Vst3Host host;
        const ParamID id = host.parameterId(c.parameter);
        ASSERT_EQ(host.flush({ { id, c.saved } }), Steinberg::kResultTrue);
        auto preset = host.save();
        ASSERT_EQ(host.flush({ { id, c.changedAfterwards } }), Steinberg::kResultTrue);
        host.load(preset);
        EXPECT_EQ(host.controller->getParamNormalized(id), c.saved);
    }
}
