// List tables: three stored lists, one sent per selection, announcements of
// every stored list, and "listin" messages addressed to one of the boxes.
#include "patch/core/ModeListTable.h"
#include "patch/core/PatchRoutines.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/MidSideFilterStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{

using Runtime::ModeListTable;

// One delivery as the receiver saw it: the list contents and the time passed along with them.
struct CallRecord
{
    std::vector<double> values;
    double time;
};

// Logs each delivery. The values are copied because the argument is only a reference, and the
// tests go on to replace lists after a delivery and still compare the earlier record.
struct RecordingReceiver : Runtime::ModeListReceiver
{
    std::vector<CallRecord> calls;
    void receiveModeList(ModeListTable&, const Runtime::list& selected, Runtime::MillisecondTime time) override
    {
        calls.push_back({ std::vector<double>(selected.data, selected.data + selected.length), time });
    }
};

// A path selector comes first, then mode, frequency, gain in decibels and Q for each of two
// filters, as the filter stage test below reads them back. The three lists differ only in their
// gains, so a wrong selection shows up there.
const std::vector<double> list0 = { 2, 4, 150, -0.3, 3, 4, 150, 0, 3 };
const std::vector<double> list1 = { 2, 4, 150, -0.7, 3, 4, 150, -0.3, 3 };
const std::vector<double> list2 = { 2, 4, 150, -1, 3, 4, 150, -1, 3 };

Runtime::list toList(const std::vector<double>& values)
{
    Runtime::list result;
    for (double v : values)
        result.push(v);
    return result;
}

// A table "s[10]" filled with the three lists above. Members are destroyed in reverse order, so
// the receiver outlives the table that was given its address.
struct TableFixture
{
    RecordingReceiver receiver;
    qmvtest::StageRunner runner { std::make_unique<ModeListTable>("s[10]") };

    TableFixture()
    {
        table().setReceiver(&receiver);
        runner.prepare(44100, 64);
        // This leaves three "listout" messages in the engine log. Tests that count messages later
        // clear the log first, and others look only at the last message.
        table().initializeLists(toList(list0), toList(list1), toList(list2));
    }

    ModeListTable& table() { return runner.stageAs<ModeListTable>(); }
    const std::vector<qmvtest::FakeEngine::SentMessage>& messages() { return runner.getEngine().getMessages(); }
};

TEST(ModeListTable, BoxIdsAndTagsAreTheHashesOfTheirNames)
{
    // The expected tags and box id are literals rather than calls to hashString, so a change in
    // the hash itself fails here too.
    EXPECT_EQ(ModeListTable::listInTag, 1455678595u);
    EXPECT_EQ(ModeListTable::listOutTag, 1102289776u);
    // Names and ids come from the constructor argument alone: this table has no runner and is
    // never prepared.
    ModeListTable table("s[1]");
    EXPECT_EQ(table.getBoxId(0), 498548302u);
    EXPECT_STREQ(table.getBoxName(1), "s[1]/message_obj-5");
    EXPECT_STREQ(table.getBoxName(2), "s[1]/message_obj-6");
}

TEST(ModeListTable, InitialisingAnnouncesTheThreeListsInOrder)
{
    TableFixture fixture;
    ASSERT_EQ(fixture.messages().size(), 3u);
    // Index order is 38, 5, 6 and not numeric order. The later tests rely on it: box 5 is selected
    // with 1, and box 6 with 2.
    const char* boxes[] = { "s[10]/message_obj-38", "s[10]/message_obj-5", "s[10]/message_obj-6" };
    const std::vector<double>* lists[] = { &list0, &list1, &list2 };
    for (int box = 0; box < 3; ++box)
    {
        const auto& message = fixture.messages()[static_cast<size_t>(box)];
        EXPECT_EQ(message.kind, qmvtest::FakeEngine::MessageKind::List);
        EXPECT_EQ(message.tagText, "listout");
        EXPECT_EQ(message.objectText, boxes[box]);
        EXPECT_EQ(message.values, *lists[box]);
    }
}

// A selection value paired with the list that should arrive.
struct SelectionCase
{
    double value;
    const std::vector<double>* expected; // null: nothing is sent
};

TEST(ModeListTable, SendsExactlyTheSelectedListOnce)
{
    // Only an exact index selects. 1.5 is not truncated to 1, values just outside 0 to 2 are
    // ignored rather than clamped, and NaN matches no index.
    const SelectionCase cases[] = {
        { 0.0, &list0 },
        { 1.0, &list1 },
        { 2.0, &list2 },
        { 1.5, nullptr },
        { -1.0, nullptr },
        { 3.0, nullptr },
        { std::numeric_limits<double>::quiet_NaN(), nullptr },
    };
    for (const SelectionCase& c : cases)
    {
        // A new fixture for each case starts with an empty call log, so a count of 1 belongs to
        // this selection alone.
        TableFixture fixture;
        fixture.table().selectList(c.value, 12.5);
        if (c.expected == nullptr)
        {
            EXPECT_TRUE(fixture.receiver.calls.empty()) << c.value;
            continue;
        }
        ASSERT_EQ(fixture.receiver.calls.size(), 1u) << c.value;
        EXPECT_EQ(fixture.receiver.calls[0].values, *c.expected);
        // The time given to selectList reaches the receiver unchanged.
        EXPECT_EQ(fixture.receiver.calls[0].time, 12.5);
    }
}

// A stage with a mode inlet and a parameter inlet that logs the order of the calls
// and the time it had at each.
class TwoInletStage final : public Runtime::GeneratedChildPatcher
{
public:
    TwoInletStage() : GeneratedChildPatcher(2, 2) {}
    std::vector<std::string> calls;
    void setMode(const Runtime::list& values)
    {
        // std::to_string prints a double with six decimals, so a time of 7.5 appears as
        // "@7.500000" in the expected log.
        calls.push_back("mode " + std::to_string(values.length) + " @" + std::to_string(getCurrentTime()));
    }
    void setParameters(const Runtime::list& values)
    {
        calls.push_back("parameters " + std::to_string(values.length) + " @" + std::to_string(getCurrentTime()));
    }
};

TEST(ModeListTable, AStageGetsTheWholeListAtItsModeInletFirstThenAtItsParameterInlet)
{
    // The stage lives in its own runner with its own engine, whose clock is never advanced here.
    // The 7.5 in the log must therefore come with the selection, and be in place before the first
    // inlet is called.
    qmvtest::StageRunner stageRunner(std::make_unique<TwoInletStage>());
    auto& stage = stageRunner.stageAs<TwoInletStage>();
    Runtime::TwoInletListReceiver<TwoInletStage> receiver(stage, &TwoInletStage::setMode,
                                                          &TwoInletStage::setParameters);
    TableFixture fixture;
    // This replaces the recording receiver set by the fixture. The stage and its receiver are
    // declared before the fixture, so they outlive the table that points to them.
    fixture.table().setReceiver(&receiver);
    fixture.table().selectList(2.0, 7.5);
    // Both calls report 9 items: the mode inlet gets the full list, not just its leading value,
    // and leaves it whole for the parameter inlet.
    EXPECT_EQ(stage.calls, std::vector<std::string>({ "mode 9 @7.500000", "parameters 9 @7.500000" }));
}

TEST(ModeListTable, ASelectedListSetsAMidSideFilterStage)
{
    // "s[10]" list 1 through a real stage: path 2, then peaks of -0.7 dB and -0.3 dB at 150 Hz, Q 3.
    qmvtest::StageRunner stageRunner(std::make_unique<Runtime::MidSideFilterStage>());
    auto& stage = stageRunner.stageAs<Runtime::MidSideFilterStage>();
    Runtime::TwoInletListReceiver<Runtime::MidSideFilterStage> receiver(
        stage, &Runtime::MidSideFilterStage::setModeFromList, &Runtime::MidSideFilterStage::setFiltersFromList);
    TableFixture fixture;
    fixture.table().setReceiver(&receiver);
    fixture.table().selectList(1.0, 0.0);

    EXPECT_EQ(stage.getPathSelector(), 2.0);
    // The two filters share every setting but gain, so the gains show that each group of four
    // values went to its own filter.
    const struct
    {
        const Runtime::BiquadFilter* filter;
        double decibels;
    } expected[] = { { &stage.getFilterA(), -0.7 }, { &stage.getFilterB(), -0.3 } };
    for (const auto& e : expected)
    {
        EXPECT_EQ(e.filter->getMode(), 4);
        EXPECT_EQ(e.filter->getFrequency(), 150.0);
        // The filter holds gain as a linear factor: -0.7 dB becomes 10^(-0.035), about 0.923. The
        // tolerance leaves room for rounding in the conversion.
        EXPECT_NEAR(e.filter->getGain(), std::pow(10.0, e.decibels / 20.0), 1e-12);
        EXPECT_EQ(e.filter->getQ(), 3.0);
    }
}

TEST(ModeListTable, AListinListReplacesAndAnnouncesButSendsOnlyWhenSelected)
{
    TableFixture fixture;
    // Drops the three announcements made during setup, so that the single message counted below is
    // the one for the replacement.
    fixture.runner.getEngine().clearLogs();
    // Five items replace nine, so the comparisons also show that no tail of the old list remains.
    const std::vector<double> replacement = { 1, 5, 75, 1.5, 1 };
    Runtime::list values = toList(replacement);
    fixture.table().processListMessage(ModeListTable::listInTag, hashString("s[10]/message_obj-5"), 3.0, &values);

    ASSERT_EQ(fixture.messages().size(), 1u);
    EXPECT_EQ(fixture.messages()[0].tagText, "listout");
    EXPECT_EQ(fixture.messages()[0].objectText, "s[10]/message_obj-5");
    EXPECT_EQ(fixture.messages()[0].values, replacement);
    // Storing a list announces it to the engine but does not pass it to the receiver; that takes a
    // selection or a bang.
    EXPECT_TRUE(fixture.receiver.calls.empty());

    fixture.table().selectList(1.0, 4.0);
    ASSERT_EQ(fixture.receiver.calls.size(), 1u);
    EXPECT_EQ(fixture.receiver.calls[0].values, replacement);

    // A bang for the box sends it at once.
    fixture.table().processBangMessage(ModeListTable::listInTag, hashString("s[10]/message_obj-5"), 5.0);
    ASSERT_EQ(fixture.receiver.calls.size(), 2u);
    EXPECT_EQ(fixture.receiver.calls[1].values, replacement);
}

TEST(ModeListTable, AListinListLongerThanTheReservedRoomKeepsItsFirstItems)
{
    // Lists change on the audio thread without allocating: a box holds at most its
    // reserved room (the longest stored list of the patch has 20 items).
    TableFixture fixture;
    // The limit is the capacity the box really has, which may be above the reserved constant, so
    // the test reads it instead of assuming a size.
    const auto room = static_cast<std::ptrdiff_t>(fixture.table().getStoredList(2).capacity);
    ASSERT_GE(room, static_cast<std::ptrdiff_t>(ModeListTable::reservedListCapacity));
    // Ten items too many, each equal to its own index, so the comparison shows that the first
    // items were kept and in order.
    std::vector<double> tooLong(static_cast<size_t>(room) + 10);
    for (size_t i = 0; i < tooLong.size(); ++i)
        tooLong[i] = static_cast<double>(i);
    Runtime::list values = toList(tooLong);
    fixture.table().processListMessage(ModeListTable::listInTag, hashString("s[10]/message_obj-6"), 0.0, &values);
    const std::vector<double> kept(tooLong.begin(), tooLong.begin() + room);
    // The announcement carries the shortened list, the same one that a later selection sends. The
    // setup messages are still in the log, hence back().
    EXPECT_EQ(fixture.messages().back().values, kept);
    fixture.table().selectList(2.0, 0.0);
    ASSERT_EQ(fixture.receiver.calls.size(), 1u);
    EXPECT_EQ(fixture.receiver.calls[0].values, kept);
}

TEST(ModeListTable, AListinNumberStoresAOneValueList)
{
    TableFixture fixture;
    // Box 38 is index 0. The number takes the place of all nine stored items instead of changing
    // just the first.
    fixture.table().processNumMessage(ModeListTable::listInTag, hashString("s[10]/message_obj-38"), 0.0, 7.0);
    EXPECT_EQ(fixture.messages().back().values, std::vector<double>({ 7.0 }));
    fixture.table().selectList(0.0, 0.0);
    ASSERT_EQ(fixture.receiver.calls.size(), 1u);
    EXPECT_EQ(fixture.receiver.calls[0].values, std::vector<double>({ 7.0 }));
}

TEST(ModeListTable, MessagesForOtherTablesOrTagsChangeNothing)
{
    TableFixture fixture;
    fixture.runner.getEngine().clearLogs();
    Runtime::list values = toList({ 9, 9 });
    // Three near misses: a box of another table under the right tag, the right box under another
    // tag, and a bang for another table. None may store, announce or send.
    fixture.table().processListMessage(ModeListTable::listInTag, hashString("s[1]/message_obj-5"), 0.0, &values);
    fixture.table().processListMessage(hashString("valin"), hashString("s[10]/message_obj-5"), 0.0, &values);
    fixture.table().processBangMessage(ModeListTable::listInTag, hashString("s[1]/message_obj-5"), 0.0);
    EXPECT_TRUE(fixture.messages().empty());
    EXPECT_TRUE(fixture.receiver.calls.empty());
    fixture.table().selectList(1.0, 0.0);
    // Selecting afterwards shows that the stored list is intact. With an empty log, at(0) throws
    // and fails the test instead of reading past the end.
    EXPECT_EQ(fixture.receiver.calls.at(0).values, list1);
}

TEST(ModeListTable, StoredListsStayOutOfPresetsAndTagsResolve)
{
    TableFixture fixture;
    Runtime::PatcherState state;
    fixture.table().getPreset(state);
    // The fixture's lists are loaded at this point, so an empty state means that they were left
    // out, not that there was nothing to save.
    EXPECT_TRUE(state.isEmpty());
    EXPECT_STREQ(fixture.table().resolveTag(ModeListTable::listInTag), "listin");
    EXPECT_STREQ(fixture.table().resolveTag(ModeListTable::listOutTag), "listout");
    EXPECT_STREQ(fixture.table().resolveTag(hashString("s[10]/message_obj-6")), "s[10]/message_obj-6");
    // A table resolves the names of its own boxes only; a box of "s[1]" gives null even though the
    // rest of its name matches.
    EXPECT_EQ(fixture.table().resolveTag(hashString("s[1]/message_obj-6")), nullptr);
    EXPECT_EQ(fixture.table().getNumInputChannels(), 0);
    EXPECT_EQ(fixture.table().getNumOutputChannels(), 0);
}

} // namespace
