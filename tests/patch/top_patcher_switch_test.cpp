// A settings change that starts while no other is under way switches its lists
// at the sample where the dip reaches its bottom (0.6 of the level): the top
// patcher cuts its block there. Every stage takes its new list at that sample,
// whatever the engine's block length, for changes by host parameter and by MIDI.
#include "EngineTopPatcherRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using qmvtest::Channels;
using qmvtest::EngineTopPatcherRig;
using Runtime::TopPatcher;

constexpr double rate = 48000.0;
// 100 ms of dip at 48 kHz: the ramp is at its bottom 4800 samples after the change.
constexpr int64_t dipLength = 4800;

// Where a table's list arrived: the sample of its receiver's stream at which the
// receiver takes it (samples it has processed plus the list's offset into the next).
struct Arrival
{
    int table;
    int64_t sample;
};

class ArrivalRecorder final : public Runtime::ModeListReceiver
{
public:
    ArrivalRecorder(TopPatcher& owner, int tableIndex, std::vector<Arrival>& arrivals)
        : top(owner), table(tableIndex), log(arrivals)
    {
    }

    void receiveModeList(Runtime::ModeListTable&, const Runtime::list& selected, Runtime::MillisecondTime time) override
    {
        top.deliverTableList(table, selected, time);
        log.push_back({ table, position() });
    }

private:
    int64_t position() const
    {
        if (table == TopPatcher::tableC) // the top patcher's own mix gains
            return static_cast<int64_t>(top.getSampleCounter()) + top.getSampleOffset();
        const auto* stage = dynamic_cast<const Runtime::GeneratedChildPatcher*>(top.getChild(targetSlot()));
        return stage->getProcessedSamples() + stage->getSampleOffset();
    }

    int targetSlot() const
    {
        switch (table)
        {
            case TopPatcher::tableS1:
                return 12; // "lim"
            case TopPatcher::tableS10:
                return 2; // "p_obj-120"
            case TopPatcher::tableS:
                return 3; // "p_obj-90"
            case TopPatcher::tableS2:
                return 5; // "p_obj-86"
            case TopPatcher::tableS3:
                return 6; // "p_obj-68"
            case TopPatcher::tableS4:
                return 7; // "p_obj-42"
            case TopPatcher::tableS5:
                return 8; // "p_obj-41"
            case TopPatcher::tableS6:
                return 9; // "p_obj-40"
            case TopPatcher::tableS7:
                return 10; // "p_obj-39"
            case TopPatcher::tableS8:
                return 4; // "p_obj-46"
            case TopPatcher::tableS9:
                return 11; // "p_obj-57"
            case TopPatcher::tableC2:
                return 17; // "FDN"
            case TopPatcher::tableC1:
                return 31; // "p_obj-8"
            case TopPatcher::tableC12:
                return 32; // "p_obj-1"
            case TopPatcher::tableC11:
                return 33; // "p_obj-4"
            case TopPatcher::tableC10:
                return 34; // "p_obj-9"
            case TopPatcher::tableC8:
                return 43; // "p_obj-23"
            case TopPatcher::tableC7:
                return 45; // "p_obj-16"
            case TopPatcher::tableC9:
                return 44; // "p_obj-49"
            default:
                return 14; // "early": c[6], c[5], c[4], c[3]
        }
    }

    TopPatcher& top;
    const int table;
    std::vector<Arrival>& log;
};

struct Change
{
    int64_t sample;
    int parameter; // 1 "SPHERE", 2 "CONTOUR"
    double step;
};

// Ten changes, at ten offsets inside a block of 512, each after the previous one's
// second stage (150 ms), alternating "SPHERE" and "CONTOUR" between 2 and 0.
std::vector<Change> tenChanges()
{
    const int64_t offsets[] = { 0, 1, 2, 63, 64, 65, 255, 256, 300, 511 };
    std::vector<Change> changes;
    for (int k = 0; k < 10; ++k)
        changes.push_back({ 8192 * (k + 1) + offsets[k], k % 2 == 0 ? 1 : 2, (k / 2) % 2 == 0 ? 2.0 : 0.0 });
    return changes;
}

qmvtest::RenderEvents eventsFor(const std::vector<Change>& changes, bool byMidi)
{
    qmvtest::RenderEvents events;
    for (const Change& c : changes)
    {
        if (byMidi)
            events.midi.push_back(
                { c.sample, static_cast<uint8_t>(c.parameter), c.step == 2.0 ? uint8_t(127) : uint8_t(0) });
        else
            events.parameters.push_back({ c.sample, c.parameter, c.step });
    }
    return events;
}

bool isSphereTable(int table)
{
    return table < TopPatcher::firstContourTable;
}

TEST(TopPatcherSettingsSwitch, EveryStageTakesItsListWhereTheDipReachesItsBottom)
{
    const std::vector<Change> changes = tenChanges();
    const auto length = static_cast<size_t>(changes.back().sample + dipLength + 64);
    const Channels input = qmvtest::noiseAtRms(length, 0.1, 3);
    const Runtime::MessageTag sphereBox = hashString("DUMMY/number_obj-27");
    const Runtime::MessageTag contourBox = hashString("DUMMY/number_obj-13");

    for (const bool byMidi : { false, true })
        for (const int64_t block : { 1, 64, 512 })
        {
            SCOPED_TRACE(std::string(byMidi ? "MIDI" : "parameter") + ", blocks of " + std::to_string(block));
            EngineTopPatcherRig rig;
            rig.prepare(rate, block);
            std::vector<Arrival> arrivals;
            std::vector<ArrivalRecorder> recorders;
            recorders.reserve(TopPatcher::numTables);
            for (int t = 0; t < TopPatcher::numTables; ++t)
            {
                recorders.emplace_back(rig.top(), t, arrivals);
                rig.top().getTable(t).setReceiver(&recorders.back());
            }
            rig.afterBlock = [&] { rig.drain(); };
            rig.render(input, { block }, eventsFor(changes, byMidi));

            for (const Change& c : changes)
            {
                const int64_t bottom = c.sample + dipLength;
                const bool sphere = c.parameter == 1;
                int seen = 0;
                for (const Arrival& a : arrivals)
                    if (a.sample > c.sample && a.sample < c.sample + 7200)
                    {
                        ++seen;
                        EXPECT_EQ(a.sample, bottom) << "table " << rig.top().getTable(a.table).getPatchName();
                        EXPECT_EQ(isSphereTable(a.table), sphere) << rig.top().getTable(a.table).getPatchName();
                    }
                EXPECT_EQ(seen, sphere ? 11 : 13) << "change at " << c.sample;

                // The binaural stage's number box is set at the same sample, to the new step.
                int boxes = 0;
                for (const Runtime::MessageEvent& m : rig.messages)
                {
                    const auto sample = static_cast<int64_t>(std::llround(m.time * rate / 1000.0));
                    if (m.objectId == (sphere ? sphereBox : contourBox) && sample > c.sample
                        && sample < c.sample + 7200)
                    {
                        ++boxes;
                        EXPECT_EQ(sample, bottom);
                        EXPECT_EQ(m.number, c.step);
                    }
                }
                EXPECT_EQ(boxes, 1) << "change at " << c.sample;
            }
        }
}

// Until the switch the output is the old settings' output under the dip:
// (1 - x) + 0.6 x of it, with x rising linearly from the change to its bottom.
TEST(TopPatcherSettingsSwitch, BeforeTheSwitchTheOutputIsTheOldSoundUnderTheDip)
{
    const int64_t change = 14400 + 37; // after the start-up's change has faded out
    const auto length = static_cast<size_t>(change + dipLength + 600);
    const Channels input = qmvtest::noiseAtRms(length, 0.3, 9);
    qmvtest::RenderEvents events;
    events.midi = { { change, 1, 127 } };

    for (const int64_t block : { 1, 64, 512 })
    {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        EngineTopPatcherRig withChange;
        withChange.prepare(rate, block);
        const Channels changed = withChange.render(input, { block }, events);
        EngineTopPatcherRig without;
        without.prepare(rate, block);
        const Channels old = without.render(input, { block });

        double largestError = 0.0;
        for (int c = 0; c < 2; ++c)
            for (int64_t i = 0; i < change + dipLength; ++i)
            {
                const double x = i < change ? 0.0 : static_cast<double>(i - change) / static_cast<double>(dipLength);
                const auto at = static_cast<size_t>(i);
                largestError = std::max(largestError, std::fabs(changed[c][at] - old[c][at] * (1.0 - 0.4 * x)));
            }
        EXPECT_LE(largestError, 1e-6);

        // From the switch on the new settings are heard.
        double difference = 0.0;
        for (size_t i = static_cast<size_t>(change + dipLength); i < length; ++i)
            difference = std::max(difference, std::fabs(changed[0][i] - 0.6 * old[0][i]));
        EXPECT_GT(difference, 1e-3);
    }
}

} // namespace
