// Sample memory held by data references and seen through typed views.

#include "engine/CoreObject.h"
#include "engine/DataRef.h"
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Runtime;

namespace
{

// Compares exactly, without a tolerance. The count is in samples over all channels, so 8 frames of
// 2 channels need 16; a count of 0 gives true.
bool allZero(const double* samples, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        if (samples[i] != 0.0)
            return false;
    return true;
}

TEST(DataRef, AViewOnAnUntypedReferenceIsSizedByItsFirstAllocation)
{
    DataRef ref;
    ref.setName("line");
    // Building the view gives the untyped reference its type: 64-bit audio at a default rate of
    // 44100.
    DataViewRef view = new Float64Buffer(ref);
    EXPECT_EQ(DataTypeKind::Float64AudioBuffer, ref.getType().kind);
    EXPECT_EQ(44100.0, ref.getType().sampleRate);
    EXPECT_EQ(0u, view->getChannels());
    EXPECT_EQ(0u, view->getFrameCount());

    view->requestSizeAndChannels(8192, 1);
    EXPECT_EQ(nullptr, ref.getData());    // a request allocates nothing
    view->requestSizeAndChannels(100, 1); // fewer frames never lower the request
    // 8192 frames x 1 channel x 8 bytes = 65536; the later request for 100 frames has not changed
    // it.
    EXPECT_EQ(65536u, ref.getRequestedSizeInBytes());

    view = view->allocateIfNeeded();
    EXPECT_EQ(1u, view->getChannels());
    EXPECT_EQ(8192u, view->getFrameCount());
    EXPECT_EQ(65536u, ref.getSizeInBytes());
    // Fresh means newly allocated and zeroed, with no earlier samples carried over.
    EXPECT_TRUE(ref.isFresh());
    EXPECT_TRUE(ref.isOwned());
    EXPECT_TRUE(allZero(view->getSamples(), 8192));
}

TEST(DataRef, GrowingKeepsTheSamplesAndShrinkingOnlyLowersTheSize)
{
    DataRef ref;
    DataViewRef view = new Float64Buffer(ref);
    view->requestSizeAndChannels(4, 1);
    view->allocateIfNeeded();
    for (int i = 0; i < 4; ++i)
        view->getSamples()[i] = i + 1.0;

    // The rows build on each other: each starts from the size the row before left, so their order
    // matters.
    struct Case
    {
        uint64_t frames;
        bool newBlock;
        uint64_t expectedFrames;
    };
    // After shrinking to 8, 12 frames exceed the current size again: a new block,
    // which keeps the first 8 frames.
    const Case cases[] = { { 16, true, 16 }, { 8, false, 8 }, { 12, true, 12 }, { 20, true, 20 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.frames);
        // Kept only to compare addresses. It must not be read after requestSize, which may have
        // replaced the block.
        const double* before = view->getSamples();
        view->requestSize(c.frames);
        EXPECT_EQ(c.expectedFrames, view->getFrameCount());
        EXPECT_EQ(c.newBlock, view->getSamples() != before);
        // A grown block carries old samples over, so it does not count as fresh, unlike one from a
        // first allocation.
        EXPECT_FALSE(ref.isFresh());
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(i + 1.0, view->getSamples()[i]);
    }
    // Grown from 12 to 20 frames: the part beyond the old size is 0.
    EXPECT_TRUE(allZero(view->getSamples() + 12, 8));
}

TEST(DataRef, SetChannelsDiscardsTheSamplesUnlessTheCountIsUnchanged)
{
    DataRef ref;
    DataViewRef view = new Float64Buffer(ref);
    view->requestSizeAndChannels(8, 1);
    view->allocateIfNeeded();
    // A value other than 0, so that a discarded block can be told from a kept one.
    view->getSamples()[3] = 5.0;

    view->setChannels(1);
    EXPECT_EQ(5.0, view->getSamples()[3]);

    view->setChannels(2);
    EXPECT_EQ(2u, view->getChannels());
    EXPECT_EQ(8u, view->getFrameCount());
    // 8 frames x 2 channels x 8 bytes = 128. The frame count survives the change of channels; the
    // samples do not.
    EXPECT_EQ(128u, ref.getSizeInBytes());
    EXPECT_TRUE(ref.isFresh());
    EXPECT_TRUE(allZero(view->getSamples(), 16));
}

TEST(DataRef, MovingLeavesTheSourceEmptyAndKeepsTheDestinationsFreshFlag)
{
    DataRef source;
    source.setName("delay");
    source.setTag("buffer~");
    source.setIndex(3);
    source.setInternal(true);
    DataViewRef view = new Float64Buffer(source);
    view->requestSizeAndChannels(16, 1);
    view->allocateIfNeeded();
    // The address shows that a move passes the same block on rather than copying it.
    char* block = source.getData();
    // The view was built on source, so it is dropped before the reference is moved away.
    view = nullptr;

    for (bool assign : { false, true })
    {
        SCOPED_TRACE(assign ? "move assignment" : "move construction");
        DataRef scratch;
        scratch.setName("old"); // released by the assignment, not leaked
        DataRef destination = assign ? DataRef() : std::move(source);
        // Two move assignments in one line: source goes into scratch, replacing the name "old",
        // and scratch then goes into destination.
        if (assign)
            destination = std::move(scratch = std::move(source));

        EXPECT_STREQ("delay", destination.getName());
        EXPECT_STREQ("buffer~", destination.getTag());
        EXPECT_EQ(3, destination.getIndex());
        EXPECT_EQ(block, destination.getData());
        EXPECT_EQ(128u, destination.getSizeInBytes());
        EXPECT_TRUE(destination.isOwned());
        // In the first round the source is fresh from its allocation, yet the destination is not:
        // the flag does not travel with the block.
        EXPECT_FALSE(destination.isFresh());
        EXPECT_TRUE(destination.isInternal());

        // A moved-from reference has null names, not empty ones, and an index of -1, so it no
        // longer points at any block or slot.
        EXPECT_EQ(nullptr, source.getName());
        EXPECT_EQ(nullptr, source.getTag());
        EXPECT_EQ(nullptr, source.getData());
        EXPECT_EQ(0u, source.getSizeInBytes());
        EXPECT_EQ(0u, source.getRequestedSizeInBytes());
        EXPECT_FALSE(source.isOwned());
        EXPECT_EQ(-1, source.getIndex());

        source = std::move(destination); // back for the next round
    }
}

TEST(DataRef, AViewLivesAsLongAsItsLastHolder)
{
    DataRef ref;
    DataViewRef first = new Float64Buffer(ref);
    {
        DataViewRef second = first;
        // Copying the handle adds a holder to the same view; the end of the inner scope takes it
        // away again.
        EXPECT_EQ(2, first->getReferenceCount());
        EXPECT_EQ(first.get(), second.get());
    }
    EXPECT_EQ(1, first->getReferenceCount());
    // The assignment must not let the count fall to 0 on the way, as that would delete the view it
    // is about to hold.
    first = first.get(); // reassigning the same view keeps it
    ASSERT_TRUE(first);
    EXPECT_EQ(1, first->getReferenceCount());
}

// A patcher with one internal and one external data reference.
class DataPatcher final : public PatcherInterfaceImpl
{
public:
    // Both references are public, so that tests can look at the data the engine has put into them.
    DataRef internalRef;
    DataRef externalRef;

    DataPatcher()
    {
        internalRef.setName("internal");
        internalRef.setInternal(true);
        externalRef.setName("sample");
        // The 48000 differs from the 44100 of the data handed in below: the kind decides whether
        // data is taken, and the rate is then replaced.
        externalRef.setType({ DataTypeKind::Float32AudioBuffer, 1, 48000.0 });
    }

    Index getNumDataRefs() const override { return 2; }
    DataRef* getDataRef(Index index) override
    {
        // The order is part of the tests: the external reference has index 1 here although it gets
        // slot 0 in the engine. Other indices give null.
        return index == 0 ? &internalRef : index == 1 ? &externalRef : nullptr;
    }

    // Each update the engine reports, in order, with the index of the data reference and not of
    // the slot.
    std::vector<std::pair<Index, MillisecondTime>> updates;
    void processDataViewUpdate(Index index, MillisecondTime time) override { updates.emplace_back(index, time); }

    ParameterIndex getNumParameters() const override { return 0; }
    const char* getParameterName(ParameterIndex) const override { return ""; }
    const char* getParameterId(ParameterIndex) const override { return ""; }
    void getParameterInfo(ParameterIndex, ParameterInfo*) const override {}
    double getParameterValue(ParameterIndex) override { return 0.0; }
    void setParameterValue(ParameterIndex, double, MillisecondTime) override {}
    double convertToNormalizedParameterValue(ParameterIndex, double) const override { return 0.0; }
    double convertFromNormalizedParameterValue(ParameterIndex, double) const override { return 0.0; }
    void initialize(PatcherStateInterface&) override {}
    Index getNumMidiInputPorts() const override { return 0; }
    Index getNumMidiOutputPorts() const override { return 0; }
    Index getNumInputChannels() const override { return 0; }
    Index getNumOutputChannels() const override { return 1; }
    void prepareToProcess(double rate, Index max, bool) override
    {
        sampleRate = rate;
        maxBlock = max;
    }
    void process(const SampleValue* const*, Index, SampleValue* const* out, Index n, Index count) override
    {
        // Writes silence to each output; the patcher exists for its data references and has no
        // inputs or parameters.
        for (Index c = 0; c < n; ++c)
            std::fill(out[c], out[c] + count, 0.0);
    }
    const char* resolveTag(MessageTag) const override { return ""; }
    Index getMaxBlockSize() const override { return maxBlock; }
    double getSampleRate() const override { return sampleRate; }
    void sendParameter(ParameterIndex, bool) override {}
    void processMidiEvent(MillisecondTime, int, const uint8_t*, Index) override {}
    void processClockEvent(MillisecondTime, ClockIndex, bool, double) override {}
    void processNormalizedParameterEvent(ParameterIndex, double, MillisecondTime) override {}
    void processParameterEvent(ParameterIndex, double, MillisecondTime) override {}
    void processOutletEvent(EngineLink*, Index, double, MillisecondTime) override {}
    void processOutletAtCurrentTime(EngineLink*, Index, double) override {}
    void processNumMessage(MessageTag, MessageTag, MillisecondTime, double) override {}
    void processListMessage(MessageTag, MessageTag, MillisecondTime, listbase<double>*) override {}
    void processBangMessage(MessageTag, MessageTag, MillisecondTime) override {}
    void processParameterBangEvent(ParameterIndex, MillisecondTime) override {}

private:
    double sampleRate = 0.0;
    Index maxBlock = 0;
};

TEST(ExternalData, OnlyNonInternalReferencesGetSlotsAndTakeDataOfTheirKind)
{
    Engine engine;
    auto* patcher = new DataPatcher();
    engine.setPatcher(UniquePatcher(patcher));
    engine.prepareToProcess(48000.0, 64, false);

    ASSERT_EQ(1, engine.getNumExternalDataRefs());
    EXPECT_STREQ("sample", engine.getExternalDataId(0));
    EXPECT_STREQ("", engine.getExternalDataId(-1));
    EXPECT_STREQ("", engine.getExternalDataId(1));

    // 32 floats are 128 bytes and 16 floats are 64, the sizes passed with them below.
    std::vector<float> first(32, 0.25f), second(16, 0.5f);
    std::vector<char*> released;
    // Only notes the address. The vectors own the memory, so nothing may be freed here.
    auto release = [&](const char*, char* data) { released.push_back(data); };
    const DataType floatMono { DataTypeKind::Float32AudioBuffer, 1, 44100.0 };

    // The id exists in the patcher, but an internal reference has no slot, so the data is refused.
    EXPECT_FALSE(engine.setExternalData("internal", reinterpret_cast<char*>(first.data()), 128, floatMono, release));
    EXPECT_FALSE(engine.setExternalData("sample", reinterpret_cast<char*>(first.data()), 128,
                                        { DataTypeKind::Float64AudioBuffer, 1, 44100.0 }, release)); // wrong kind
    EXPECT_TRUE(engine.setExternalData("sample", reinterpret_cast<char*>(first.data()), 128, floatMono, release));

    std::vector<double> out(64);
    double* outputs[] = { out.data() };
    // Accepted data reaches the patcher's reference in the next block, which also reports the
    // update.
    engine.process(nullptr, 0, outputs, 1, 64, nullptr, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(first.data()), patcher->externalRef.getData());
    EXPECT_FALSE(patcher->externalRef.isOwned());
    EXPECT_EQ(44100.0, patcher->externalRef.getType().sampleRate);
    ASSERT_EQ(1u, patcher->updates.size());
    // The index of the data reference, 1, not the slot number, 0.
    EXPECT_EQ(1, patcher->updates[0].first);
    EXPECT_TRUE(released.empty());

    engine.setExternalData("sample", reinterpret_cast<char*>(second.data()), 64, floatMono, release);
    engine.process(nullptr, 0, outputs, 1, 64, nullptr, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(second.data()), patcher->externalRef.getData());
    // The old block is handed back only once the new one has taken its place in a block.
    ASSERT_EQ(1u, released.size());
    EXPECT_EQ(reinterpret_cast<char*>(first.data()), released[0]);

    // A patcher without that id: the slot gives its last block back.
    engine.setPatcher(nullptr);
    // No further block is needed: removing the patcher gives back the second buffer before the
    // vectors are destroyed.
    ASSERT_EQ(2u, released.size());
    EXPECT_EQ(reinterpret_cast<char*>(second.data()), released[1]);
    EXPECT_EQ(0, engine.getNumExternalDataRefs());
}

// The core object takes a loaded block over only when a slot takes it; a block that no slot
// takes is freed there (under AddressSanitizer a leak fails the run).
TEST(ExternalData, TheCoreObjectFreesABlockNoSlotTakesAndHandsBackOneThatWasTaken)
{
    DataPatcher* patcher = nullptr;
    CoreObject core(nullptr, [&patcher] {
        patcher = new DataPatcher();
        return UniquePatcher(patcher);
    });
    ASSERT_TRUE(core.prepareToProcess(48000.0, 64));
    std::vector<char*> released;
    auto release = [&](const char*, char* data) { released.push_back(data); };
    const DataType floatMono { DataTypeKind::Float32AudioBuffer, 1, 44100.0 };

    struct Case
    {
        const char* id;
        DataType type;
        bool taken;
    };
    // The row that is taken comes last, so the refusals before it are checked while the slot is
    // still empty.
    const Case cases[] = {
        { "nosuchbuffer", floatMono, false },
        { "internal", floatMono, false },
        { "sample", { DataTypeKind::Float64AudioBuffer, 1, 44100.0 }, false },
        { "sample", floatMono, true },
    };
    std::vector<double> out(64);
    double* outputs[] = { out.data() };
    for (const auto& c : cases)
    {
        std::unique_ptr<char[]> block(new char[128]);
        // The address is kept because the pointer is moved into the call. For a refused block it
        // is only compared, never read, as that memory is already freed.
        char* const data = block.get();
        EXPECT_EQ(c.taken, core.setExternalData(c.id, std::move(block), 128, c.type, release)) << c.id;
        // The cast picks the double version of process; a bare nullptr would fit the float version
        // as well.
        core.process(static_cast<const double* const*>(nullptr), 0, outputs, 1, 64, nullptr, nullptr);
        EXPECT_EQ(c.taken, patcher->externalRef.getData() == data) << c.id;
    }
    // Refused blocks are freed by the core without a call to release, and the one that was taken
    // is still in use.
    EXPECT_TRUE(released.empty());
    core.setPatcher(nullptr);
    ASSERT_EQ(1u, released.size());
    // release only noted the address, so the block is the test's to free, with the delete[] that
    // matches new char[128].
    delete[] released[0];
}

} // namespace
