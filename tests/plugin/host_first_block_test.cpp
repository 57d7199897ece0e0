// Values a host sets after the preparation and before the first block land with that block, and
// no block waits for them: the first block of an offline render settles them itself, so the render
// sounds as a state restored before the preparation; the first block in real time carries them
// from its first sample, with no settings dip from the settings they replace.
#include "HostHarness.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <thread>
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
    setOnTheMessageThread, // set on the message thread, no loop run before the first block
    withTheFirstBlock      // carried by the first block
};

void give(Host& host, const Settings& s, Way way)
{
    if (way == Way::setOnTheMessageThread)
    {
        host.set("bypass", s.bypass);
        host.set("SPHERE", s.sphere);
        host.set("CONTOUR", s.contour);
        return;
    }
    host.setWithTheNextBlock("bypass", s.bypass);
    host.setWithTheNextBlock("SPHERE", s.sphere);
    host.setWithTheNextBlock("CONTOUR", s.contour);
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

// The reference: a fresh instance given the session's state before its preparation.
Channels restoredRender(const Channels& input, const Settings& s)
{
    Host host;
    host.restore(hostBlobAround(blobOf(s)));
    host.prepare(48000.0, 512);
    return host.render(input);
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

// The first sample of either channel that is not silent (the output's length if none is).
size_t firstSound(const Channels& x)
{
    size_t first = x[0].size();
    for (const auto& channel : x)
        for (size_t i = 0; i < std::min(first, channel.size()); ++i)
            if (channel[i] != 0.0f)
            {
                first = i;
                break;
            }
    return first;
}

} // namespace

// Offline, for every setting: set on the message thread just before the first block, or carried
// by it, the render equals that of a state restored before the preparation.
TEST(HostValuesBeforeTheFirstBlock, AnOfflineFirstBlockSettlesThemAsARestoreBeforeThePreparation)
{
    const Channels input = noise(24000, 0.1, 71);
    const Way ways[] = { Way::setOnTheMessageThread, Way::withTheFirstBlock };
    double largest[std::size(ways)] = {};
    for (const Settings& s : everySetting())
    {
        const Channels restored = restoredRender(input, s);
        for (size_t k = 0; k < std::size(ways); ++k)
        {
            SCOPED_TRACE((ways[k] == Way::withTheFirstBlock ? "carried by the first block, " : "set just before it, ")
                         + describe(s));
            Host host;
            host.instance().setNonRealtime(true);
            host.prepare(48000.0, 512);
            give(host, s, ways[k]);
            const Channels output = host.render(input);
            EXPECT_CLEAN(output);
            const double difference = largestDifference(output, restored);
            largest[k] = std::max(largest[k], difference);
            EXPECT_LE(difference, 1e-7);
        }
    }
    std::printf("offline, set just before the first block: largest difference from the restored state %g\n",
                largest[0]);
    std::printf("offline, carried by the first block: largest difference from the restored state %g\n", largest[1]);
}

// In real time, a switch at the block start, not a fade from the settings before: over the
// quarter second a settings dip lasts (down to 0.6 of the level by 100 ms, back up by 250 ms), the
// level is that of the new settings restored before playback. (The reverb's first tail then still
// differs a little: the stages did not settle with the new settings.)
TEST(HostValuesBeforeTheFirstBlock, InRealTimeTheFirstBlockCarriesThemWithoutADip)
{
    const Channels input = noise(24000, 0.1, 73);
    double furthest = 0.0;
    for (const Settings& s : everySetting())
    {
        if (s.bypass != 0.0f)
            continue; // the bypass from the first block: host_bypasses_test
        const Channels restored = restoredRender(input, s);
        for (const Way way : { Way::setOnTheMessageThread, Way::withTheFirstBlock })
        {
            SCOPED_TRACE((way == Way::withTheFirstBlock ? "carried by the first block, " : "set just before it, ")
                         + describe(s));
            Host host;
            host.prepare(48000.0, 512);
            give(host, s, way);
            const Channels output = host.render(input);
            EXPECT_CLEAN(output);
            for (const double t : { 0.05, 0.1, 0.15, 0.2 })
            {
                const double ratio = levelAt(output, t) / levelAt(restored, t);
                EXPECT_NEAR(ratio, 1.0, t == 0.1 ? 0.02 : 0.03) << "level at " << t << " s";
                if (t == 0.1)
                    furthest = std::max(furthest, std::fabs(ratio - 1.0));
            }
        }
    }
    std::printf("real time: level at 100 ms within %g of the restored one\n", furthest);
}

// The first block comes on the host's audio thread at any moment from the set on, while the
// message thread runs its loop: no block is refused (the render starts to sound where the
// restored one does, no block later), and the render is that of the values (exact offline, the
// level in real time).
TEST(HostValuesBeforeTheFirstBlock, NoBlockWaitsForThemWheneverTheFirstOneComes)
{
    const Channels input = noise(12000, 0.1, 79);
    const std::vector<Settings> settings = { { 0.0f, 0.0f, 2.0f }, { 0.0f, 2.0f, 0.0f }, { 0.0f, 1.0f, 0.0f } };
    std::vector<Channels> restored;
    for (const Settings& s : settings)
        restored.push_back(restoredRender(input, s));
    // From at once to well past the time a settle of the preparation takes.
    const int delaysMicroseconds[] = { 0, 50, 200, 1000, 3000, 10000, 30000, 60000, 120000, 250000 };
    int refused = 0;
    double largestOffline = 0.0;
    double furthestRealTime = 0.0;
    int repetitions = 0;
    for (const bool offline : { true, false })
        for (size_t d = 0; d < std::size(delaysMicroseconds); ++d)
            for (size_t k = 0; k < settings.size(); ++k)
            {
                const Settings& s = settings[k];
                SCOPED_TRACE(std::string(offline ? "offline" : "real time") + ", first block "
                             + std::to_string(delaysMicroseconds[d]) + " us after the set, " + describe(s));
                Host host;
                host.instance().setNonRealtime(offline);
                host.prepare(48000.0, 512);
                give(host, s, Way::setOnTheMessageThread);
                Channels output;
                std::atomic<bool> rendered { false };
                std::thread audio([&] {
                    std::this_thread::sleep_for(std::chrono::microseconds(delaysMicroseconds[d]));
                    output = host.render(input);
                    rendered = true;
                });
                while (!rendered.load())
                    runMessageLoopFor(std::chrono::milliseconds(1));
                audio.join();
                ++repetitions;

                EXPECT_CLEAN(output);
                const size_t sound = firstSound(output);
                EXPECT_EQ(sound, firstSound(restored[k])) << "a block was refused";
                refused += sound != firstSound(restored[k]) ? 1 : 0;
                if (offline)
                {
                    const double difference = largestDifference(output, restored[k]);
                    largestOffline = std::max(largestOffline, difference);
                    EXPECT_LE(difference, 1e-7);
                }
                else
                {
                    const double ratio = levelAt(output, 0.1) / levelAt(restored[k], 0.1);
                    furthestRealTime = std::max(furthestRealTime, std::fabs(ratio - 1.0));
                    EXPECT_NEAR(ratio, 1.0, 0.02);
                }
            }
    std::printf("%d first blocks from 0 to 250 ms after the set: %d refused; offline largest difference %g, "
                "real time level at 100 ms within %g\n",
                repetitions, refused, largestOffline, furthestRealTime);
}
