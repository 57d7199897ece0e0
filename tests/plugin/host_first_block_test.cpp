// Values a host sets after the preparation and before the first block: set on the message thread
// (which then returns to its loop) they sound as a state restored at that moment; carried by the
// first block of an offline render, the same; carried by the first block in real time they are
// heard from its first sample, with no settings dip from the settings they replace.
#include "HostHarness.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace qmvhost;

namespace
{

struct Settings
{
    float bypass;
    float sphere;
    float contour;
};

std::string describe(const Settings& s)
{
    return "bypass " + std::to_string(static_cast<int>(s.bypass)) + ", SPHERE "
           + std::to_string(static_cast<int>(s.sphere)) + ", CONTOUR " + std::to_string(static_cast<int>(s.contour));
}

std::vector<Settings> everySetting()
{
    std::vector<Settings> all;
    for (const float bypass : { 0.0f, 1.0f })
        for (const float sphere : { 0.0f, 1.0f, 2.0f })
            for (const float contour : { 0.0f, 1.0f, 2.0f })
                all.push_back({ bypass, sphere, contour });
    return all;
}

// How the values reach the plug-in after its preparation.
enum class Way
{
    restored,                // a state restored (the reference)
    messageThread,           // set on the message thread, which then returns to its loop
    justBeforeTheFirstBlock, // set on the message thread, the first block following at once
    withTheFirstBlock        // carried by the first block
};

// A render of half a second, the values given that way after the preparation; offline or not.
Channels renderWith(const Channels& input, const Settings& s, Way way, bool offline, const std::string& blob)
{
    Host host;
    host.instance().setNonRealtime(offline);
    host.prepare(48000.0, 512);
    switch (way)
    {
        case Way::restored:
            host.restore(hostBlobAround(blob));
            break;
        case Way::messageThread:
        case Way::justBeforeTheFirstBlock:
            host.set("bypass", s.bypass);
            host.set("SPHERE", s.sphere);
            host.set("CONTOUR", s.contour);
            if (way == Way::messageThread)
                runPendingMessages();
            break;
        case Way::withTheFirstBlock:
            host.setWithTheNextBlock("bypass", s.bypass);
            host.setWithTheNextBlock("SPHERE", s.sphere);
            host.setWithTheNextBlock("CONTOUR", s.contour);
            break;
    }
    return host.render(input);
}

// The state of an older session with these settings (made once for every test).
const std::string& blobOf(const Settings& s)
{
    static std::map<std::tuple<float, float, float>, std::string> blobs;
    auto& blob = blobs[{ s.bypass, s.sphere, s.contour }];
    if (blob.empty())
    {
        blob = sessionText(s.sphere, s.contour);
        if (s.bypass != 0.0f)
            blob = withPatcherValue(blob, "bypass", "1");
    }
    return blob;
}

// RMS over 10 ms of both channels, centred on this time.
double levelAt(const Channels& x, double seconds)
{
    const auto centre = static_cast<size_t>(seconds * 48000.0);
    double sum = 0.0;
    size_t count = 0;
    for (const auto& channel : x)
        for (size_t i = centre - 240; i < centre + 240; ++i, ++count)
            sum += static_cast<double>(channel[i]) * channel[i];
    return std::sqrt(sum / static_cast<double>(count));
}

} // namespace

// Against a state restored at that moment, for every setting: values set on the message thread,
// which then returns to its loop; and in an offline render, values the first block carries, or set
// on the message thread with no loop run before that block.
TEST(HostValuesBeforeTheFirstBlock, SetOnTheMessageThreadOrBeforeAnOfflineFirstBlockTheySoundAsAStateRestoredThen)
{
    struct Case
    {
        const char* name;
        Way way;
        bool offline;
    };
    const Case cases[] = { { "set on the message thread", Way::messageThread, false },
                           { "carried by an offline render's first block", Way::withTheFirstBlock, true },
                           { "set just before an offline render's first block", Way::justBeforeTheFirstBlock, true } };
    const Channels input = noise(24000, 0.1, 71);
    double largest[std::size(cases)] = {};
    for (const Settings& s : everySetting())
    {
        const std::string& blob = blobOf(s);
        const Channels restored = renderWith(input, s, Way::restored, false, blob);
        for (size_t k = 0; k < std::size(cases); ++k)
        {
            SCOPED_TRACE(std::string(cases[k].name) + ", " + describe(s));
            const Channels output = renderWith(input, s, cases[k].way, cases[k].offline, blob);
            EXPECT_CLEAN(output);
            const double difference = largestDifference(output, restored);
            largest[k] = std::max(largest[k], difference);
            EXPECT_LE(difference, 1e-7);
        }
    }
    for (size_t k = 0; k < std::size(cases); ++k)
        std::printf("%s: largest difference from the restored state %g\n", cases[k].name, largest[k]);
}

// A switch at the block start, not a fade from the settings before: over the quarter second a
// settings dip lasts (down to 0.6 of the level by 100 ms, back up by 250 ms), the level is that of
// the new settings, restored before playback. (The reverb's first tail then still differs a
// little: the stages did not settle with the new settings.)
TEST(HostValuesBeforeTheFirstBlock, CarriedByTheFirstBlockInRealTimeTheyAreHeardWithoutADip)
{
    const Channels input = noise(24000, 0.1, 73);
    double furthest = 0.0;
    for (const Settings& s : everySetting())
    {
        if (s.bypass != 0.0f)
            continue; // the bypass from the first block: host_bypasses_test
        SCOPED_TRACE(describe(s));
        const std::string& blob = blobOf(s);
        const Channels restored = renderWith(input, s, Way::restored, false, blob);
        const Channels carried = renderWith(input, s, Way::withTheFirstBlock, false, blob);
        EXPECT_CLEAN(carried);
        for (const double t : { 0.05, 0.1, 0.15, 0.2 })
        {
            const double ratio = levelAt(carried, t) / levelAt(restored, t);
            EXPECT_NEAR(ratio, 1.0, 0.03) << "level at " << t << " s";
            if (t == 0.1)
                furthest = std::max(furthest, std::fabs(ratio - 1.0));
        }
    }
    std::printf("carried by the first block in real time: level at 100 ms within %g of the restored one\n", furthest);
}
