// What every generated child shares: time keeping, grow-only buffers, missing
// channels, parameter forwarding, nested presets and message broadcast; and the
// "ST"/"MS" matrix built on it.
#include "patch/core/GeneratedChildPatcher.h"
#include "patch/core/MidSideMatrix.h"
#include "patch/core/PatchRoutines.h"
#include "patch/harness/StageRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using Runtime::GeneratedChildPatcher;
using Runtime::MidSideMatrix;

// A container with two matrices and a log of the messages it saw itself.
class Container final : public GeneratedChildPatcher
{
public:
    Container() : GeneratedChildPatcher(2, 2) {}
    std::vector<Runtime::MessageTag> seenTags;
    std::vector<Runtime::Index> seenDataViews;

protected:
    void initializeObjects(Runtime::PatcherStateInterface& state) override
    {
        // The order of creation fixes the child indices: "MS" is child 0 and "ST" is child 1. The
        // tests below rely on this.
        createChild<MidSideMatrix>("MS", state);
        createChild<MidSideMatrix>("ST", state);
    }
    // Logs what the container handles itself. What its children receive is checked separately,
    // through their times.
    void handleNumMessage(Runtime::MessageTag tag, Runtime::MessageTag, double) override { seenTags.push_back(tag); }
    void handleDataViewUpdate(Runtime::Index index, Runtime::MillisecondTime) override
    {
        seenDataViews.push_back(index);
    }
};

// Records what reaches a parent through sendParameter.
class RecordingParent final : public GeneratedChildPatcher
{
public:
    RecordingParent() : GeneratedChildPatcher(0, 0) {}
    std::vector<std::pair<Runtime::ParameterIndex, bool>> sent;
    // Keeps the call here instead of passing it further up, so a test can read the index exactly
    // as the child sent it.
    void sendParameter(Runtime::ParameterIndex index, bool ignoreValue) override
    {
        sent.push_back({ index, ignoreValue });
    }
};

struct OffsetCase
{
    double sampleRate;
    double eventTimeMs;
    double engineTimeMs;
    int64_t blockSize;
    int64_t expectedOffset;
};

TEST(GeneratedChildPatcher, UpdateTimeTurnsEventTimesIntoSampleOffsets)
{
    // An offset is the time difference in samples, held between 0 and the last sample of the
    // block: 100 ms at 48 kHz is 4800 samples and becomes 511. The 32 kHz times are exact in
    // binary, so 0.5 is a true tie; rounding ties to even would give 0 there and not 1.
    const OffsetCase cases[] = {
        { 48000, 1001.0, 1000.0, 512, 48 },  // 1 ms at 48 kHz
        { 48000, 999.0, 1000.0, 512, 0 },    // before the engine time
        { 48000, 1100.0, 1000.0, 512, 511 }, // past the end of the block
        { 48000, 1001.0, 1000.0, 0, 0 },     // no block yet
        { 32000, 0.015625, 0.0, 512, 1 },    // exactly half a sample rounds away from zero
        { 32000, 0.046875, 0.0, 512, 2 },    // one and a half samples
    };
    for (const OffsetCase& c : cases)
    {
        qmvtest::StageRunner runner(std::make_unique<MidSideMatrix>());
        runner.prepare(c.sampleRate, 512);
        runner.getEngine().setCurrentTime(c.engineTimeMs);
        auto& stage = runner.stageAs<MidSideMatrix>();
        // A block of the wanted length sets the block size.
        std::vector<double> buffer(512, 0.0);
        double* outputs[2] = { buffer.data(), buffer.data() };
        // This must come before updateTime, which limits the offset by the length of the last
        // block. The audio does not matter, so there are no inputs and both outputs share one
        // buffer.
        stage.process(nullptr, 0, outputs, 2, c.blockSize);
        stage.updateTime(c.eventTimeMs);
        EXPECT_EQ(stage.getSampleOffset(), c.expectedOffset) << c.eventTimeMs << " ms, block " << c.blockSize;
        // Only the offset is limited. The time keeps the event's value even when it lies before or
        // beyond the block.
        EXPECT_EQ(stage.getCurrentTime(), c.eventTimeMs);
    }
}

TEST(GeneratedChildPatcher, APreparedSmallerBlockKeepsTheLargerBuffers)
{
    qmvtest::StageRunner runner(std::make_unique<MidSideMatrix>());
    auto& stage = runner.stageAs<MidSideMatrix>();
    runner.prepare(44100, 512);
    runner.prepare(44100, 128);
    EXPECT_EQ(stage.getMaxBlockSize(), 128);
    // The maximum block follows the latest prepare, while the buffers keep the 512 samples of the
    // first.
    EXPECT_EQ(stage.getSignalCapacity(), 512u);
    // Missing channels still cover a full 512-sample block.
    std::vector<double> left(512, 1.0), out(512, -1.0);
    const double* inputs[1] = { left.data() };
    double* outputs[1] = { out.data() };
    runner.processBlock(inputs, 1, outputs, 1, 512);
    // The missing right input counts as silence, so the sum is 1 * 0.707. The last sample shows
    // that the silence reaches the end of a block four times the prepared maximum.
    EXPECT_EQ(out[511], 0.707);
}

TEST(GeneratedChildPatcher, ABlockLongerThanTheBuffersIsProcessedInPieces)
{
    qmvtest::StageRunner runner(std::make_unique<MidSideMatrix>());
    runner.prepare(44100, 64);
    std::vector<double> left(200, 1.0), right(200, 0.5), sum(200), difference(200);
    const double* inputs[2] = { left.data(), right.data() };
    // The second output has no buffer and must be skipped in each piece. With buffers of 64, the
    // 200 samples need three full pieces and one of 8.
    double* outputs[2] = { sum.data(), nullptr };
    runner.processBlock(inputs, 2, outputs, 2, 200);
    for (double s : sum)
        ASSERT_EQ(s, 1.5 * 0.707);
}

TEST(MidSideMatrix, SumsAndDifferencesScaledBy0707)
{
    qmvtest::StageRunner runner(std::make_unique<MidSideMatrix>());
    runner.prepare(44100, 64);
    const auto output = runner.run({ { 1.0, 0.25, -1.0 }, { 1.0, 0.75, 0.5 } }, 2, qmvtest::BlockPattern::fixed(64));
    EXPECT_EQ(output[0], std::vector<double>({ 2.0 * 0.707, 1.0 * 0.707, -0.5 * 0.707 }));
    EXPECT_EQ(output[1], std::vector<double>({ 0.0, -0.5 * 0.707, -1.5 * 0.707 }));
}

TEST(MidSideMatrix, ARoundTripGivesBack0999698TimesTheInput)
{
    qmvtest::StageRunner st(std::make_unique<MidSideMatrix>());
    qmvtest::StageRunner ms(std::make_unique<MidSideMatrix>());
    st.prepare(44100, 64);
    ms.prepare(44100, 64);
    const auto midSide = st.run({ { 1.0 }, { 0.0 } }, 2, qmvtest::BlockPattern::fixed(64));
    const auto back = ms.run(midSide, 2, qmvtest::BlockPattern::fixed(64));
    // The input (1, 0) becomes (0.707, 0.707), whose sum times 0.707 is 1.414 * 0.707 = 0.999698.
    // The difference is 0, so the second channel comes back empty.
    EXPECT_NEAR(back[0][0], 0.999698, 1e-12);
    EXPECT_NEAR(back[1][0], 0.0, 1e-15);
}

TEST(GeneratedChildPatcher, ContainersNestChildPresetsAndPassMessagesOn)
{
    qmvtest::StageRunner runner(std::make_unique<Container>());
    auto& container = runner.stageAs<Container>();
    ASSERT_EQ(container.getNumChildren(), 2);
    EXPECT_STREQ(container.getChildName(0), "MS");

    Runtime::PatcherState state;
    container.getPreset(state);
    // The presets of the children sit in one nested state, keyed by the names they were created
    // with.
    auto& nested = state.getSubState("__sps");
    EXPECT_TRUE(nested.containsValue("MS"));
    EXPECT_TRUE(nested.containsValue("ST"));

    container.processNumMessage(hashString("valin"), 7, 25.0, 1.0);
    EXPECT_EQ(container.seenTags, std::vector<Runtime::MessageTag>({ hashString("valin") }));
    EXPECT_EQ(container.getCurrentTime(), 25.0);
    // The message has moved the child's time as well as the container's, so it was passed down and
    // not just handled at the top.
    EXPECT_EQ(static_cast<MidSideMatrix*>(container.getChild(1))->getCurrentTime(), 25.0);

    // List and bang messages and outlet events move the time of every patcher they reach.
    Runtime::list values = Runtime::makeList({ 1, 2 });
    container.processListMessage(hashString("listin"), 7, 30.0, &values);
    for (Runtime::Index k = 0; k < 2; ++k)
        EXPECT_EQ(static_cast<MidSideMatrix*>(container.getChild(k))->getCurrentTime(), 30.0);
    container.processBangMessage(hashString("bangin"), 7, 35.0);
    for (Runtime::Index k = 0; k < 2; ++k)
        EXPECT_EQ(static_cast<MidSideMatrix*>(container.getChild(k))->getCurrentTime(), 35.0);
    container.processOutletEvent(nullptr, 0, 1.0, 40.0);
    // The event comes without a sender, and the container still takes over its time.
    EXPECT_EQ(container.getCurrentTime(), 40.0);

    container.processDataViewUpdate(3, 0.0);
    EXPECT_EQ(container.seenDataViews, std::vector<Runtime::Index>({ 3 }));
    // An unknown tag resolves to null.
    EXPECT_EQ(container.resolveTag(hashString("anything")), nullptr);

    // Children are prepared with their parent.
    runner.prepare(96000, 256);
    EXPECT_EQ(container.getChild(1)->getSampleRate(), 96000.0);
    EXPECT_EQ(container.getChild(0)->getMaxBlockSize(), 256);
}

TEST(GeneratedChildPatcher, ParametersAreForwardedToTheParentWithTheOffset)
{
    RecordingParent parent;
    MidSideMatrix child;
    // There is no engine in this test: forwarding a parameter needs only the parent. The parent is
    // declared before the child and so outlives it.
    child.setEngineAndPatcher(nullptr, &parent);
    Runtime::PatcherState state;
    child.initialize(state);
    child.setParameterOffset(5);
    child.sendParameter(2, true);
    ASSERT_EQ(parent.sent.size(), 1u);
    // The child's own index 2 plus the offset 5 gives 7, and the flag passes through unchanged.
    EXPECT_EQ(parent.sent[0].first, 7);
    EXPECT_TRUE(parent.sent[0].second);
    EXPECT_EQ(child.getParentPatcher(), &parent);

    EXPECT_EQ(child.getNumParameters(), 0);
    // Without parameters the name is still a real string and not null, so a caller can print it.
    EXPECT_STREQ(child.getParameterName(0), "bogus");
    // The two conversions differ: from normalised, the value is held to 0 to 1, while the opposite
    // direction returns 3.5 as it came.
    EXPECT_EQ(child.convertFromNormalizedParameterValue(0, 1.7), 1.0);
    EXPECT_EQ(child.convertFromNormalizedParameterValue(0, -0.2), 0.0);
    EXPECT_EQ(child.convertToNormalizedParameterValue(0, 3.5), 3.5);
}

} // namespace
