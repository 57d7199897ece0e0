// Blocks the patcher cannot take in one piece, and blocks the engine is not
// ready for.

#include "engine/EngineTestSupport.h"

#include "engine/CoreObject.h"
#include "engine/Engine.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace EngineTest;

namespace
{

// Stereo input: two sines, so every sample differs.
std::vector<std::vector<double>> makeInput(size_t frames)
{
    std::vector<std::vector<double>> input(2, std::vector<double>(frames));
    for (size_t i = 0; i < frames; ++i)
    {
        // The two channels run at different frequencies and phases, so swapped channels or a piece
        // read from the wrong offset changes the samples and shows up in the comparison.
        input[0][i] = std::sin(0.01 * static_cast<double>(i));
        input[1][i] = std::cos(0.023 * static_cast<double>(i));
    }
    return input;
}

// Everything two runs are compared by: the sound, the events in the order the patcher recorded
// them, the lengths it was asked to process and the clock at the end.
struct RunResult
{
    std::vector<std::vector<double>> output;
    std::vector<Delivery> deliveries;
    std::vector<Index> blockSizes;
    MillisecondTime endTime = 0.0;
};

// Processes `frames` samples in host blocks of the given sizes (cycled), with
// clocks, parameter changes and MIDI notes at fixed sample positions; in double
// precision through the engine, or in single precision through a core object.
RunResult runWithHostBlocks(size_t frames, const std::vector<Index>& hostBlocks, Index preparedMax,
                            bool singlePrecision = false)
{
    // The core object takes ownership through the factory below; this raw pointer is kept to read
    // the recordings and is valid only while core lives.
    auto* patcher = new RecordingPatcher();
    // Each clock schedules the next one 3 ms later from inside its own delivery, so new events
    // arise in the middle of a block. Starting at 1 ms, clock 28 is due at 85 ms, just inside the
    // 85.33 ms that 4096 frames last at 48000 Hz; the limit of 40 is not reached there.
    patcher->onClock = [](RecordingPatcher& self, MillisecondTime time, ClockIndex index) {
        if (index < 40)
            self.getEngine()->scheduleClockEvent(&self, index + 1, time + 3.0);
    };
    CoreObject core(nullptr, [patcher] { return own(patcher); });
    Engine& engine = core.getEngine();
    core.prepareToProcess(48000.0, preparedMax);

    const double period = 1000.0 / 48000.0;
    // Clocks and parameter changes are all scheduled before the first block, at absolute times, so
    // their positions do not depend on the host blocks. The last change sets 1.0 at 36.5 ms, which
    // is sample 1752.
    engine.scheduleClockEvent(patcher, 0, 1.0);
    for (int i = 0; i < 6; ++i)
        engine.scheduleParameterChange(0, 0.2 * i, 7.3 * i);

    // MIDI notes at these absolute sample positions, handed to whichever host block holds them.
    const Index notePositions[] = { 0, 100, 511, 512, 513, 1023, 1500, 2047 };

    auto input = makeInput(frames);
    RunResult run;
    // The output starts at 9.0, outside the range of the input, so a stretch that one run leaves
    // unwritten differs from the other run.
    run.output.assign(2, std::vector<double>(frames, 9.0));

    size_t position = 0;
    for (size_t b = 0; position < frames; ++b)
    {
        // The last block is cut to what remains. Sizes must be positive: position advances by n,
        // so a list of zeros alone would never end.
        const Index n = std::min<Index>(hostBlocks[b % hostBlocks.size()], static_cast<Index>(frames - position));
        MidiEventList midi;
        // The test is half open, so a note on a boundary belongs to the later block: with blocks
        // of 512, note 511 goes to the first and note 512 to the second.
        for (Index note : notePositions)
            if (note >= static_cast<Index>(position) && note < static_cast<Index>(position) + n)
            {
                MidiEvent event;
                // Event times are absolute milliseconds, not offsets. Note 513 is one period after
                // the start of the second 512 block, or 513 periods after the start of a 4096
                // block, and both must mean the same moment.
                event.time =
                    engine.getCurrentTime() + static_cast<double>(note - static_cast<Index>(position)) * period;
                event.length = 3;
                event.data[0] = 0x90;
                event.data[1] = 60;
                // The third byte tells neighbouring notes apart: 511, 512 and 513 give 21, 22 and
                // 23, so an exchange around the boundary is visible.
                event.data[2] = static_cast<uint8_t>(10 + note % 100);
                midi.push_back(event);
            }
        if (singlePrecision)
        {
            // Single precision needs buffers of its own for each host block. They hold n frames,
            // which may be more than the prepared maximum.
            std::vector<std::vector<float>> in(2), out(2, std::vector<float>(static_cast<size_t>(n), 9.0f));
            for (size_t c = 0; c < 2; ++c)
                for (Index i = 0; i < n; ++i)
                    in[c].push_back(static_cast<float>(input[c][position + static_cast<size_t>(i)]));
            const float* inputs[] = { in[0].data(), in[1].data() };
            float* outputs[] = { out[0].data(), out[1].data() };
            core.process(inputs, 2, outputs, 2, n, &midi, nullptr);
            // Widening float to double is exact, so later comparisons still see each
            // single-precision bit.
            for (size_t c = 0; c < 2; ++c)
                std::copy(out[c].begin(), out[c].end(), run.output[c].begin() + static_cast<std::ptrdiff_t>(position));
        }
        else
        {
            // Here the engine reads and writes the long buffers directly, at the current position.
            const double* inputs[] = { input[0].data() + position, input[1].data() + position };
            double* outputs[] = { run.output[0].data() + position, run.output[1].data() + position };
            engine.process(inputs, 2, outputs, 2, n, &midi, nullptr);
        }
        position += static_cast<size_t>(n);
    }
    // The recordings are copied out before core is destroyed at the end of this function, and the
    // patcher with it.
    run.deliveries = patcher->deliveries;
    run.blockSizes = patcher->processedBlockSizes;
    run.endTime = engine.getCurrentTime();
    return run;
}

void expectLongBlocksEqualShortOnes(size_t frames, bool singlePrecision)
{
    // The reference run hands over blocks of exactly the prepared maximum, so nothing has to be
    // split.
    const RunResult small = runWithHostBlocks(frames, { 512 }, 512, singlePrecision);

    struct Case
    {
        const char* name;
        std::vector<Index> hostBlocks;
    };
    // Each length is a multiple of 512, so pieces of 512 fall on the same boundaries as the
    // reference: 1536 becomes three. A length such as 700 would leave a piece of 188 and the block
    // sizes could not match.
    const Case cases[] = {
        { "one block of everything", { 4096 } },
        { "twice the maximum", { 1024 } },
        { "uneven lengths", { 1536, 512, 2048 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const RunResult split = runWithHostBlocks(frames, c.hostBlocks, 512, singlePrecision);
        for (Index size : split.blockSizes)
            EXPECT_LE(size, 512);
        EXPECT_EQ(small.blockSizes, split.blockSizes);
        EXPECT_EQ(small.deliveries, split.deliveries);
        EXPECT_EQ(small.endTime, split.endTime);
        // Samples must be equal exactly, not nearly. The assertion leaves this function at the
        // first difference instead of reporting up to 8192 of them; it requires a function that
        // returns void.
        for (size_t channel = 0; channel < 2; ++channel)
            for (size_t i = 0; i < frames; ++i)
                ASSERT_EQ(small.output[channel][i], split.output[channel][i])
                    << "channel " << channel << " sample " << i;
    }
    // The run did exercise events and MIDI.
    EXPECT_GT(small.deliveries.size(), 40u);
}

TEST(EngineSplit, ALongBlockEqualsTheSameAudioInBlocksOfThePreparedMaximum)
{
    const size_t frames = 4096;
    // Each precision gets its own reference run, so single-precision rounding is never measured
    // against double-precision results.
    for (bool singlePrecision : { false, true })
    {
        // In single precision a longer block also outgrows the core object's
        // scratch channels, sized for 512 frames: it runs in pieces.
        SCOPED_TRACE(singlePrecision ? "single precision" : "double precision");
        expectLongBlocksEqualShortOnes(frames, singlePrecision);
    }
}

TEST(EngineSplit, AnEngineThatIsNotReadyWritesSilenceAndKeepsItsClock)
{
    // Reports a rate and block size of its own before any preparation, as the
    // top patcher does (44100 Hz): the engine goes by its own preparation.
    struct SelfReportingPatcher : RecordingPatcher
    {
        double getSampleRate() const override { return 44100.0; }
        Index getMaxBlockSize() const override { return 512; }
    };
    // When prepare is false, the rate and maximum of the case are not used at all.
    struct Case
    {
        const char* name;
        double sampleRate;
        Index maxBlockSize;
        bool prepare;
        bool selfReporting;
    };
    // A rate that is not a number needs its own case, because it compares false with everything: a
    // check such as "rate <= 0" would let it through.
    const Case cases[] = {
        { "never prepared", 0.0, 0, false, false },
        { "never prepared, the patcher reports 44100 Hz", 0.0, 0, false, true },
        { "prepared with a maximum of 0", 48000.0, 0, true, false },
        { "prepared with a maximum of 0, the patcher reports 512", 48000.0, 0, true, true },
        { "prepared with a rate of 0", 0.0, 512, true, false },
        { "prepared with a rate that is not a number", std::nan(""), 512, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Engine engine;
        auto* patcher = c.selfReporting ? new SelfReportingPatcher() : new RecordingPatcher();
        engine.setPatcher(own(patcher));
        if (c.prepare)
            engine.prepareToProcess(c.sampleRate, c.maxBlockSize, false);
        // An event due at time 0 is waiting, so the engine has something pending when the block
        // arrives; even then the clock must not move.
        engine.scheduleParameterChange(1, 1.0, 0.0);

        StereoBlock block(256);
        engine.process(block.inputs, 2, block.outputs, 2, 256, nullptr, nullptr);
        for (size_t i = 0; i < 256; ++i)
        {
            ASSERT_EQ(0.0, block.outLeft[i]);
            ASSERT_EQ(0.0, block.outRight[i]);
        }
        // Dividing by a rate of 0 or by one that is not a number would leave the clock infinite or
        // undefined, and this check names that cause before the exact comparison.
        EXPECT_TRUE(std::isfinite(engine.getCurrentTime()));
        EXPECT_EQ(0.0, engine.getCurrentTime());
        // Silence alone could come from a patcher that ran on empty input; no recorded block shows
        // that it was not run.
        EXPECT_TRUE(patcher->processedBlockSizes.empty());
    }
}

} // namespace
