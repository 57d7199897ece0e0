// Mid/side filter stage and its message variant: paths, list inlets, the stored
// SPHERE and CONTOUR lists measured at their corner frequencies, and the boxes.
#include "patch/core/PatchRoutines.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/MidSideFilterMessageStage.h"
#include "patch/stages/MidSideFilterStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using qmvtest::BlockPattern;
using qmvtest::Channels;
using qmvtest::StageRunner;
using Runtime::MidSideFilterMessageStage;
using Runtime::MidSideFilterStage;

namespace
{

// The runners are prepared at this rate, and the sines are generated and measured at it too. The
// two uses must agree, or a sine would miss the filter's corner frequency.
constexpr double rate = 48000.0;
// Two passes through the 0.707 matrices.
constexpr double roundTrip = 2.0 * 0.707 * 0.707;

// Gives each caller a new stage with no list sent yet. The 512 is the largest block the stage is
// prepared for, so the block patterns in these tests stop at 512.
template <typename Stage = MidSideFilterStage>
std::unique_ptr<StageRunner> makeRunner()
{
    auto runner = std::make_unique<StageRunner>(std::make_unique<Stage>());
    runner->prepare(rate, 512);
    return runner;
}

// The top patcher's routing: time, mode inlet, time, filter inlet, one list.
template <typename Stage>
void sendStageList(StageRunner& runner, const std::vector<double>& values)
{
    // Both inlets receive this same full list. The mode inlet and the filter inlet each pick their
    // own items from it, so callers write one list with the path value first.
    Runtime::list stageList;
    for (double v : values)
        stageList.push(v);
    // Stage must name the class that makeRunner built for this runner. Callers with a message
    // stage therefore pass the type explicitly in both places.
    auto& stage = runner.stageAs<Stage>();
    stage.updateTime(runner.getEngine().getCurrentTime());
    stage.setModeFromList(stageList);
    stage.updateTime(runner.getEngine().getCurrentTime());
    stage.setFiltersFromList(stageList);
}

// The seeds are fixed, so a failure repeats, and they differ, so swapped or mixed channels change
// the output instead of going unnoticed.
Channels noisePair(size_t length)
{
    return { qmvtest::makeNoise(length, 11), qmvtest::makeNoise(length, 12) };
}

} // namespace

// No list is sent here, so this pins the state a stage has straight after preparation: it passes
// sound. An empty list, by contrast, silences it, as the path test below shows.
TEST(MidSideFilterStage, PassesInputUnchangedAfterInitialize)
{
    auto runner = makeRunner();
    const Channels input = noisePair(3000);
    const Channels output = runner->run(input, 2, BlockPattern::seededRandom(3, 1, 512));
    // The comparison is exact for each sample. A trip through the mid/side matrices would already
    // fail it, since 2 * 0.707 * 0.707 is 0.999698 and not 1.
    EXPECT_EQ(output[0], input[0]);
    EXPECT_EQ(output[1], input[1]);
}

// The first list item is cut to a whole number and selects the path: 1 is left/right, 2 is
// mid/side, and the other values tried here give silence. Both filters are set to mode 15, which
// is expected to leave the signal alone, so what remains is the gain of the path itself.
TEST(MidSideFilterStage, PathValueChoosesGainOrSilence)
{
    struct Case
    {
        std::vector<double> stageList;
        double expectedGain;
    };
    // 2.9 must act as 2 and 0.99 as 0, which rules out rounding. The last two rows leave the
    // filter items out, and the empty list is expected to give silence as well, not to keep the
    // path the stage started with.
    const Case cases[] = {
        { { 1, 15, 1000, 0, 1, 15, 1000, 0, 1 }, 1.0 },
        { { 2, 15, 1000, 0, 1, 15, 1000, 0, 1 }, roundTrip },
        { { 2.9, 15, 1000, 0, 1, 15, 1000, 0, 1 }, roundTrip },
        { { 0, 15, 1000, 0, 1, 15, 1000, 0, 1 }, 0.0 },
        { { 3, 15, 1000, 0, 1, 15, 1000, 0, 1 }, 0.0 },
        { { 0.99 }, 0.0 },
        { {}, 0.0 },
    };
    for (const Case& c : cases)
    {
        // A new runner per case keeps the path and filter memory of one row from reaching the
        // next.
        auto runner = makeRunner();
        sendStageList<MidSideFilterStage>(*runner, c.stageList);
        const Channels input = noisePair(2048);
        const Channels output = runner->run(input, 2, BlockPattern::fixed(512));
        // The tolerance leaves room for rounding, because the stage multiplies by 0.707 in two
        // separate steps while the expected value uses one product. In the failure text -1 stands
        // for the empty list, which has no first item to print.
        for (int channel = 0; channel < 2; ++channel)
            for (size_t i = 0; i < input[0].size(); ++i)
                ASSERT_NEAR(output[channel][i], c.expectedGain * input[channel][i], 1e-15)
                    << "path " << (c.stageList.empty() ? -1.0 : c.stageList[0]) << " sample " << i;
    }
}

// Mode items lose their fraction first and are then held to the range 0 to 15. So 17.9 becomes 17
// and then 15, -3 becomes 0, and 4.99 becomes 4 and not 5.
TEST(MidSideFilterStage, ModeItemsAreTruncatedAndHeld)
{
    struct Case
    {
        double item;
        int64_t mode;
    };
    const Case cases[] = { { 17.9, 15 }, { -3.0, 0 }, { 4.99, 4 }, { 6.0, 6 }, { 0.5, 0 } };
    for (const Case& c : cases)
    {
        auto runner = makeRunner();
        // The layout is the path, then mode, frequency, decibels and Q for filter A, then the same
        // four for filter B. The tested item sits at positions 1 and 5, so both filters go through
        // the same conversion.
        sendStageList<MidSideFilterStage>(*runner, { 1, c.item, 100, 0, 1, c.item, 100, 0, 1 });
        EXPECT_EQ(runner->stageAs<MidSideFilterStage>().getFilterA().getMode(), c.mode) << c.item;
        EXPECT_EQ(runner->stageAs<MidSideFilterStage>().getFilterB().getMode(), c.mode) << c.item;
    }
}

// A list may stop at any of the lengths tried here, and the items it lacks keep their earlier
// values. They are not reset to defaults.
TEST(MidSideFilterStage, ShortListsChangeOnlyTheirItems)
{
    auto runner = makeRunner();
    auto& stage = runner->stageAs<MidSideFilterStage>();
    // The full list gives the two filters different values throughout, so an item that was wrongly
    // reset or copied from the other filter shows up below.
    sendStageList<MidSideFilterStage>(*runner, { 1, 6, 5000, -6, 0.7, 5, 90, 3, 2 });

    // Four items cover the path and filter A's mode, frequency and gain. Filter A's Q must stay
    // 0.7, and all of filter B must stay as the first list left it.
    sendStageList<MidSideFilterStage>(*runner, { 2, 4, 150, -0.3 });
    EXPECT_EQ(stage.getPathSelector(), 2.0);
    EXPECT_EQ(stage.getFilterA().getMode(), 4);
    EXPECT_EQ(stage.getFilterA().getFrequency(), 150.0);
    // The list carries decibels but the getter returns a linear factor: -0.3 dB is 10^(-0.015),
    // about 0.966.
    EXPECT_NEAR(stage.getFilterA().getGain(), std::pow(10.0, -0.3 / 20.0), 1e-15);
    EXPECT_EQ(stage.getFilterA().getQ(), 0.7);
    EXPECT_EQ(stage.getFilterB().getMode(), 5);
    EXPECT_EQ(stage.getFilterB().getFrequency(), 90.0);
    EXPECT_NEAR(stage.getFilterB().getGain(), std::pow(10.0, 3.0 / 20.0), 1e-15);
    EXPECT_EQ(stage.getFilterB().getQ(), 2.0);

    // Six items reach filter B's mode only.
    sendStageList<MidSideFilterStage>(*runner, { 1, 4, 150, -0.3, 3, 15 });
    // Item 5 changes filter B's mode from 5 to 15, while its frequency stays at the 90 set by the
    // first list, two lists earlier.
    EXPECT_EQ(stage.getFilterB().getMode(), 15);
    EXPECT_EQ(stage.getFilterB().getFrequency(), 90.0);
    EXPECT_EQ(stage.getFilterA().getQ(), 3.0);
}

// Two stages run side by side give what each gives run on its own, one after the other, bit for
// bit: chained (the second reads the first's outputs) and apart, on either path or a path that runs
// alone, with checks at different samples, lists that change between blocks, and the top patcher's
// wiring where the second writes over the first's inputs.
TEST(MidSideFilterStage, StagesSideBySideGiveWhatTheyGiveOneAfterTheOther)
{
    struct Case
    {
        const char* what;
        // The first two lists are in force from the start. The later two replace them at the first
        // block boundary at or after sample 3000.
        std::vector<double> first, second, firstLater, secondLater;
        // When false, the second stage reads the noise with its channels swapped, so the two
        // stages share input buffers but neither depends on the other's output.
        bool chained;
        int64_t secondAhead; // samples the second stage runs alone first, so its checks fall apart
        // When true, the second stage writes into the buffers the first stage reads. This makes
        // the order of reads and writes inside a joint run matter.
        bool overFirstInputs;
    };
    const std::vector<double> peakMs = { 2, 4, 670, 4, 1.2, 4, 500, 0, 1.3 };
    const std::vector<double> shelfMs = { 2, 6, 9000, 1.5, 1, 6, 3500, 3, 0.9 };
    const std::vector<double> shelfLr = { 1, 5, 100, -16, 1, 5, 120, -11, 1 };
    const std::vector<double> highLr = { 1, 6, 6000, -18, 1, 6, 7000, -7.5, 0.7 };
    // Each row changes path or filter settings midway for at least one stage. In the last row the
    // first stage starts on path 0 and is silent, so the chained second stage hears nothing until
    // the change. The later 1.5 is cut to 1, the left/right path.
    const Case cases[] = {
        { "chained mid/side", peakMs, shelfMs, shelfMs, peakMs, true, 0, false },
        { "chained, second writes the first's inputs", peakMs, shelfMs, highLr, peakMs, true, 0, true },
        { "chained, paths change", shelfMs, peakMs, peakMs, shelfLr, true, 0, true },
        { "chained, checks apart", peakMs, shelfMs, shelfMs, peakMs, true, 77, false },
        { "apart, left/right", shelfLr, highLr, highLr, shelfLr, false, 0, false },
        { "apart, checks apart", shelfLr, peakMs, highLr, shelfMs, false, 301, false },
        { "a path that runs alone",
          { 0, 4, 100, 3, 1, 4, 100, 3, 1 },
          shelfMs,
          shelfLr,
          { 1.5, 4, 80, 2, 1 },
          true,
          0,
          false },
    };
    const int64_t length = 6000;
    const Channels input = noisePair(length);
    // These sizes drive all forms of a case, so lists arrive at the same sample everywhere. The
    // loop below wraps around the vector and trims the last block to the length.
    const std::vector<int64_t> blocks = BlockPattern::seededRandom(9, 1, 512).sizesFor(length);
    for (const Case& c : cases)
    {
        std::unique_ptr<StageRunner> runners[4]; // side by side: 0, 1; one after the other: 2, 3
        for (auto& runner : runners)
            runner = makeRunner();
        auto stage = [&](int k) -> MidSideFilterStage& { return runners[k]->stageAs<MidSideFilterStage>(); };
        // Even runners play the first stage and odd ones the second, so both forms start with
        // identical settings.
        for (int k = 0; k < 4; ++k)
            sendStageList<MidSideFilterStage>(*runners[k], k % 2 == 0 ? c.first : c.second);

        // Per form: first stage's output pair, second stage's output pair.
        Channels sideBySide(4, std::vector<double>(length)), oneAfterOther(4, std::vector<double>(length));
        // A writable copy is needed because the second stage may write over it, while the original
        // noise must survive for later cases.
        Channels spareInput = input;
        for (Channels* out : { &sideBySide, &oneAfterOther })
        {
            // Only the second stage of each form runs ahead, which shifts its sample count against
            // the first stage's by secondAhead. What it writes at the start of its outputs is
            // replaced by the blocks that follow. With 0 this is a process call of no samples,
            // made for both forms alike.
            const int second = out == &sideBySide ? 1 : 3;
            const double* ins[2] = { input[1].data(), input[0].data() };
            double* outs[2] = { (*out)[2].data(), (*out)[3].data() };
            stage(second).process(ins, 2, outs, 2, c.secondAhead);
        }

        bool changed = false;
        int64_t start = 0;
        for (size_t b = 0; start < length; ++b)
        {
            const int64_t n = std::min(blocks[b % blocks.size()], length - start);
            // The flag makes the change happen once, between two blocks and for all four runners
            // before any of them goes on. Otherwise the forms would differ because of timing and
            // not because of how they run.
            if (start >= 3000 && !changed)
            {
                for (int k = 0; k < 4; ++k)
                    sendStageList<MidSideFilterStage>(*runners[k], k % 2 == 0 ? c.firstLater : c.secondLater);
                changed = true;
            }
            for (Channels* out : { &sideBySide, &oneAfterOther })
            {
                const bool together = out == &sideBySide;
                // The first stage's inputs: the noise, or a copy of it the second stage writes over.
                if (c.overFirstInputs)
                    for (int ch = 0; ch < 2; ++ch)
                        std::copy_n(input[ch].data() + start, n, spareInput[ch].data() + start);
                // The copy is refreshed inside the loop over the forms because the previous form's
                // second stage has just written over this stretch. Without that, the second form
                // would start from filtered sound and the comparison would mean nothing.
                const Channels& firstSource = c.overFirstInputs ? spareInput : input;
                const double* firstIns[2] = { firstSource[0].data() + start, firstSource[1].data() + start };
                double* firstOuts[2] = { (*out)[0].data() + start, (*out)[1].data() + start };
                const double* secondIns[2] = { c.chained ? firstOuts[0] : input[1].data() + start,
                                               c.chained ? firstOuts[1] : input[0].data() + start };
                double* secondOuts[2] = { (*out)[2].data() + start, (*out)[3].data() + start };
                // Here the second stage's output lands on the first stage's input. A joint run
                // must have read a first-stage input sample before the second stage writes there,
                // or its result drifts from that of two complete runs in turn.
                if (c.overFirstInputs)
                {
                    secondOuts[0] = spareInput[0].data() + start;
                    secondOuts[1] = spareInput[1].data() + start;
                }
                if (together)
                {
                    // The order of the entries matters: the stage whose output is read comes
                    // first, matching the order of the two separate calls below.
                    const MidSideFilterStage::StageSignals pair[2] = {
                        { &stage(0), { firstIns[0], firstIns[1] }, { firstOuts[0], firstOuts[1] } },
                        { &stage(1), { secondIns[0], secondIns[1] }, { secondOuts[0], secondOuts[1] } },
                    };
                    MidSideFilterStage::processTogether(pair, 2, n);
                }
                else
                {
                    // The first stage finishes the whole block before the second begins. This
                    // plain order is the reference for the joint run.
                    stage(2).process(firstIns, 2, firstOuts, 2, n);
                    stage(3).process(secondIns, 2, secondOuts, 2, n);
                }
                // With redirected outputs the result sits in the spare buffer, so it is copied to
                // signals 2 and 3 before the next refresh wipes it. Left out, those signals would
                // hold no output of the blocks and their comparison would prove nothing.
                if (c.overFirstInputs)
                    for (int ch = 0; ch < 2; ++ch)
                        std::copy_n(spareInput[ch].data() + start, n, (*out)[2 + ch].data() + start);
            }
            start += n;
        }
        // Signals 0 and 1 are the first stage's outputs, 2 and 3 the second's. Exact equality is
        // intended, so even a different order of floating-point operations would fail.
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(sideBySide[static_cast<size_t>(k)], oneAfterOther[static_cast<size_t>(k)])
                << c.what << ", signal " << k;
        // Two silent results would also be equal, so the reference must carry a real signal.
        // Checking one form is enough once both are known to match.
        EXPECT_GT(qmvtest::rms(oneAfterOther[3]), 0.05) << c.what;
        // The counters must agree too. A joint run that gave the right sound but left a stage's
        // count behind would put its next check at another sample.
        EXPECT_EQ(stage(0).getProcessedSamples(), stage(2).getProcessedSamples()) << c.what;
        EXPECT_EQ(stage(1).getProcessedSamples(), stage(3).getProcessedSamples()) << c.what;
    }
}

// The top patcher's two runs of several stages at once give what the stages give one after the
// other, bit for bit: ear pairs 2 and 3 (two stages each, the pairs apart) and the output chain
// (eight stages in two pairs of signals, each stage writing where the one before it reads), with
// lists that change between blocks and checks that fall apart.
TEST(MidSideFilterStage, TheTopPatchersRunsOfStagesGiveWhatTheStagesGiveOneAfterTheOther)
{
    struct Wiring
    {
        int from[2], to[2]; // signals read and written
        std::vector<double> list, later;
        // False marks a stage that does not depend on the entries before it. In the ear pairs case
        // the second entry reads signals 4 and 5 and writes 6 and 7, none of which the first entry
        // touches. The flag is handed on to processTogether.
        bool followsEarlier = true;
    };
    struct Case
    {
        const char* what;
        std::vector<Wiring> stages;
        int64_t ahead; // samples the last stage runs alone first, so its checks fall apart
    };
    const std::vector<double> peakMs = { 2, 4, 670, 4, 1.2, 4, 500, 0, 1.3 };
    const std::vector<double> shelfMs = { 2, 6, 9000, 1.5, 1, 6, 3500, 3, 0.9 };
    const std::vector<double> lowLr = { 1, 5, 75, 0, 0.5, 5, 75, 0, 0.5 };
    const std::vector<double> highLr = { 1, 6, 7000, -7.5, 0.7, 6, 6000, -18, 1 };
    // In the ear pairs case the stages of the two pairs alternate, so entry 3 continues entry 1
    // and entry 4 continues entry 2. The output chain cycles through signals 0 to 3, with some
    // pairs swapped, for example 2, 3 into 1, 0. A stage that confused left and right would then
    // feed the wrong filter.
    const Case cases[] = {
        { "ear pairs",
          { { { 0, 1 }, { 2, 3 }, lowLr, highLr },
            { { 4, 5 }, { 6, 7 }, highLr, lowLr, false },
            { { 2, 3 }, { 0, 1 }, highLr, peakMs },
            { { 6, 7 }, { 4, 5 }, lowLr, lowLr } },
          0 },
        { "output chain",
          { { { 0, 1 }, { 2, 3 }, peakMs, shelfMs },
            { { 2, 3 }, { 1, 0 }, shelfMs, peakMs },
            { { 1, 0 }, { 3, 2 }, peakMs, peakMs },
            { { 3, 2 }, { 0, 1 }, shelfMs, shelfMs },
            { { 0, 1 }, { 2, 3 }, peakMs, shelfMs },
            { { 2, 3 }, { 1, 0 }, shelfMs, peakMs },
            { { 1, 0 }, { 3, 2 }, peakMs, shelfMs },
            { { 3, 2 }, { 0, 1 }, shelfMs, peakMs } },
          0 },
        { "output chain, checks apart",
          { { { 0, 1 }, { 2, 3 }, peakMs, shelfMs },
            { { 2, 3 }, { 1, 0 }, shelfMs, peakMs },
            { { 1, 0 }, { 3, 2 }, peakMs, peakMs } },
          133 },
    };
    const int64_t length = 6000;
    const Channels noise = noisePair(length);
    const std::vector<int64_t> blocks = BlockPattern::seededRandom(17, 1, 512).sizesFor(length);
    for (const Case& c : cases)
    {
        const std::size_t count = c.stages.size();
        std::vector<std::unique_ptr<StageRunner>> together, alone;
        for (std::size_t k = 0; k < count; ++k)
        {
            together.push_back(makeRunner());
            alone.push_back(makeRunner());
            sendStageList<MidSideFilterStage>(*together.back(), c.stages[k].list);
            sendStageList<MidSideFilterStage>(*alone.back(), c.stages[k].list);
        }
        auto stage = [](std::unique_ptr<StageRunner>& runner) -> MidSideFilterStage& {
            return runner->stageAs<MidSideFilterStage>();
        };
        // Eight signals per form; each block starts from fresh noise on its first stages' inputs.
        Channels signals[2] = { Channels(8, std::vector<double>(length)), Channels(8, std::vector<double>(length)) };
        // Indexed by form, then signal, then sample. Each block's final buffers are gathered here
        // so that the whole length can be compared at the end.
        Channels outputs[2] = { Channels(8, std::vector<double>(length)), Channels(8, std::vector<double>(length)) };
        // The last stage processes plain noise before the run, in both forms, so its count is 133
        // samples ahead of the others in the third case. The output goes to the start of signals 0
        // and 1 and is later replaced by the regular blocks.
        if (c.ahead > 0)
            for (auto* runners : { &together, &alone })
            {
                const double* ins[2] = { noise[0].data(), noise[1].data() };
                double* outs[2] = { outputs[0][0].data(), outputs[0][1].data() };
                stage(runners->back()).process(ins, 2, outs, 2, c.ahead);
            }

        bool changed = false;
        // Eight buffers of 512 samples each, so a block must not be longer than 512 or it would
        // run into the next signal. Both forms can share them because they are refilled before
        // each use.
        std::vector<double> scratch(8 * 512);
        for (int64_t start = 0, b = 0; start < length; ++b)
        {
            const int64_t n = std::min(blocks[static_cast<std::size_t>(b) % blocks.size()], length - start);
            if (start >= 3000 && !changed)
            {
                for (std::size_t k = 0; k < count; ++k)
                {
                    sendStageList<MidSideFilterStage>(*together[k], c.stages[k].later);
                    sendStageList<MidSideFilterStage>(*alone[k], c.stages[k].later);
                }
                changed = true;
            }
            for (int form = 0; form < 2; ++form)
            {
                // Even signals start as left noise and odd ones as right noise. The refill is
                // needed per block and per form, since the stages write over buffers that earlier
                // stages read.
                double* buffer[8];
                for (int k = 0; k < 8; ++k)
                {
                    buffer[k] = scratch.data() + 512 * k;
                    std::copy_n(noise[static_cast<std::size_t>(k % 2)].data() + start, n, buffer[k]);
                }
                // One list of entries serves both forms and only the stage pointers differ, so the
                // wiring cannot drift apart. The pointers lead into scratch and are rebuilt for
                // each block.
                std::vector<MidSideFilterStage::StageSignals> run;
                for (std::size_t k = 0; k < count; ++k)
                {
                    const Wiring& w = c.stages[k];
                    run.push_back({ &stage(form == 0 ? together[k] : alone[k]),
                                    { buffer[w.from[0]], buffer[w.from[1]] },
                                    { buffer[w.to[0]], buffer[w.to[1]] },
                                    w.followsEarlier });
                }
                // The joint run gets all entries in one call, while the other form walks the same
                // entries in order and completes a block per stage. The joint run may interleave
                // its work as it likes, but must end with the same buffers.
                if (form == 0)
                    MidSideFilterStage::processTogether(run.data(), static_cast<int>(count), n);
                else
                    for (const auto& one : run)
                        one.stage->process(one.inputs, 2, const_cast<double* const*>(one.outputs), 2, n);
                // All eight signals are kept, even those a case does not use. In the output chain,
                // signals 4 to 7 must still hold the noise, so a stray write by either form would
                // show. Results that a later stage overwrites are checked only through what that
                // stage makes of them.
                for (int k = 0; k < 8; ++k)
                    std::copy_n(buffer[k], n, outputs[form][static_cast<std::size_t>(k)].data() + start);
            }
            start += n;
        }
        for (std::size_t k = 0; k < 8; ++k)
            EXPECT_EQ(outputs[0][k], outputs[1][k]) << c.what << ", signal " << k;
        // The last stage's first output must be audible, so that equal silence cannot pass as
        // success.
        EXPECT_GT(qmvtest::rms(outputs[1][c.stages.back().to[0]]), 0.05) << c.what;
        for (std::size_t k = 0; k < count; ++k)
            EXPECT_EQ(stage(together[k]).getProcessedSamples(), stage(alone[k]).getProcessedSamples()) << c.what;
    }
}

// Every stored list of the mid/side filter stages, measured with a sine at each
// filter's own frequency: a peak gives its full dB there, a shelf half of it.
TEST(MidSideFilterStage, StoredListsGiveTheirGainsAtTheCornerFrequencies)
{
    // Table and value name the list in a failure message. The table name also decides which stage
    // class the list is run through.
    struct StoredList
    {
        const char* table;
        int value;
        std::vector<double> items;
    };
    // The "c" lists use the left/right path with equal settings on both sides, the "s" lists the
    // mid/side path with separate settings for A and B. Entries of 0 dB are measured too and must
    // come out flat.
    const StoredList lists[] = {
        { "c[1]", 0, { 1, 4, 900, 0, 1.5, 4, 900, 0, 1.5 } },
        { "c[1]", 1, { 1, 4, 4582.362305, 0, 1, 4, 4582.362305, 0, 1 } },
        { "c[12]", 0, { 1, 5, 75, -3.5, 1, 5, 75, -3.5, 1 } },
        { "c[12]", 1, { 1, 5, 75, 0, 0.5, 5, 75, 0, 0.5 } },
        { "c[12]", 2, { 1, 5, 75, 1.5, 1, 5, 75, 1.5, 1 } },
        { "c[11]", 0, { 1, 6, 5000, -16.866142, 0.75, 6, 5000, -16.866142, 0.75 } },
        { "c[11]", 1, { 1, 6, 7000, -7.5, 0.7, 6, 7000, -7.5, 0.7 } },
        { "c[11]", 2, { 1, 6, 7500, -9, 0.5, 6, 7500, -9, 0.5 } },
        { "c[8]", 0, { 1, 5, 100, -16, 1, 5, 100, -16, 1 } },
        { "c[8]", 2, { 1, 5, 100, -11.76378, 1, 5, 100, -11.76378, 1 } },
        { "c[7]", 0, { 1, 6, 6000, -18, 1, 6, 6000, -18, 1 } },
        { "s[8]", 0, { 2, 6, 10000, 1.5, 1, 6, 4500, 2.5, 1 } },
        { "s[8]", 1, { 2, 6, 10000, 1, 1, 6, 4500, 2.5, 1 } },
        { "s[8]", 2, { 2, 6, 9000, 1.5, 1, 6, 3500, 3, 0.9 } },
        { "s[7]", 0, { 2, 4, 950, 4.5, 1, 4, 500, 0, 1 } },
        { "s[7]", 1, { 2, 4, 670, 4, 1.2, 4, 500, 0, 1.3 } },
        { "s[7]", 2, { 2, 4, 428, 3.6, 2.2, 4, 428, 1.4, 1.4 } },
        { "s[6]", 0, { 2, 4, 1530, 1.3, 2.701575, 4, 1000, 0, 1 } },
        { "s[6]", 1, { 2, 4, 1170, -1.700787, 1.766142, 4, 1000, 0, 1 } },
        { "s[6]", 2, { 2, 4, 933, -1, 1.701575, 4, 1000, 0, 1 } },
        { "s[5]", 0, { 2, 4, 2530, -1, 1.701575, 4, 2000, 0, 1 } },
        { "s[5]", 1, { 2, 4, 2440, 2.2, 2.688189, 4, 2000, 0, 1 } },
        { "s[5]", 2, { 2, 4, 1436, 2.2, 4, 4, 2000, 0, 1 } },
        { "s[4]", 0, { 2, 4, 3880, 3.2, 2.698819, 6, 12000, 2, 1.25 } },
        { "s[4]", 1, { 2, 4, 4140, 1.2, 4, 6, 10000, 2.984252, 0.9 } },
        { "s[4]", 2, { 2, 4, 3300, 0, 0.75, 6, 14000, 2.4, 0.704331 } },
        { "s", 0, { 2, 4, 5500, 0.283465, 0.7, 4, 7000, 0.3, 0.5 } },
        { "s[10]", 0, { 2, 4, 150, -0.3, 3, 4, 150, 0, 3 } },
        { "s[10]", 1, { 2, 4, 150, -0.7, 3, 4, 150, -0.3, 3 } },
        { "s[10]", 2, { 2, 4, 150, -1, 3, 4, 150, -1, 3 } },
        { "s[9]", 0, { 2, 5, 350, -3.5, 0.5, 5, 90, 0, 1 } },
        { "s[9]", 1, { 2, 5, 195, -3.5, 0.7, 5, 75, 0, 1 } },
        { "s[9]", 2, { 2, 5, 145, -3.3, 1, 5, 50, 0, 1 } },
    };

    const size_t length = 48000;
    // The first quarter second is left out of the measurement, so the filter's response to the
    // sine's sudden start does not colour the reading.
    const size_t settled = 12000;
    for (const StoredList& stored : lists)
    {
        const bool midSide = stored.items[0] == 2.0;
        for (int filter = 0; filter < 2; ++filter)
        {
            // Filter A's items begin at index 1 and filter B's at index 5, hence the step of four.
            const double mode = stored.items[1 + 4 * filter];
            const double frequency = stored.items[2 + 4 * filter];
            const double decibels = stored.items[3 + 4 * filter];
            // For the first "s[8]" list, filter A is a shelf of 1.5 dB. Half of that is 0.75 dB,
            // and the two matrix passes add about -0.0026 dB, so about 0.747 dB is expected.
            const double expectedDb =
                (mode == 4.0 ? decibels : decibels * 0.5) + (midSide ? qmvtest::gainToDecibels(roundTrip) : 0.0);

            // Mid/side: L = R reaches only filter A, L = -R only filter B.
            // Left/right: each filter sees its own channel.
            const std::vector<double> sine = qmvtest::makeSine(frequency, rate, length);
            // On the left/right path this channel stays silent, so the filter not under test adds
            // nothing to the measurement.
            std::vector<double> other(length, 0.0);
            if (midSide)
                for (size_t i = 0; i < length; ++i)
                    other[i] = filter == 0 ? sine[i] : -sine[i];
            // On the mid/side path the sine is in the left channel for either filter and is
            // measured there. On the left/right path, testing filter B moves both the sine and the
            // measurement to the right channel.
            const Channels input = (midSide || filter == 0) ? Channels { sine, other } : Channels { other, sine };
            const int measured = (midSide || filter == 0) ? 0 : 1;

            // The "s[9]" lists go through the message variant. The branch below must make the same
            // choice, because sendStageList needs the class that was built here.
            auto runner = (std::string(stored.table) == "s[9]") ? makeRunner<MidSideFilterMessageStage>()
                                                                : makeRunner<MidSideFilterStage>();
            if (std::string(stored.table) == "s[9]")
                sendStageList<MidSideFilterMessageStage>(*runner, stored.items);
            else
                sendStageList<MidSideFilterStage>(*runner, stored.items);
            const Channels output = runner->run(input, 2, BlockPattern::fixed(512));
            // The output level is used directly as the gain, without dividing by the input level.
            // This relies on the test sine having an amplitude of 1.
            const double gain = qmvtest::magnitudeAtFrequency(output[measured], frequency, rate, settled, length);
            EXPECT_NEAR(qmvtest::gainToDecibels(gain), expectedDb, 0.005)
                << stored.table << " value " << stored.value << " filter " << (filter == 0 ? "A" : "B");
        }
    }
}

namespace
{
struct Announcement
{
    std::string box;
    std::vector<double> values;
};

// Turns the engine's log into box and value pairs in the order sent. It does not filter: a message
// with another tag or kind fails the calling test, so tests that want just a part of the log clear
// it first.
std::vector<Announcement> announcements(const qmvtest::FakeEngine& engine)
{
    std::vector<Announcement> result;
    for (const auto& message : engine.getMessages())
    {
        EXPECT_EQ(message.tagText, "listout");
        EXPECT_EQ(message.kind, qmvtest::FakeEngine::MessageKind::List);
        result.push_back({ message.objectText, message.values });
    }
    return result;
}
} // namespace

// Box A is the one ending in obj-5 and box B the one ending in obj-8. At initialization A speaks
// first, the reverse of the order used when a filter list arrives.
TEST(MidSideFilterMessageStage, InitialListsAreAnnouncedBoxAFirstAndLeaveTheFiltersAlone)
{
    auto runner = makeRunner<MidSideFilterMessageStage>();
    auto& stage = runner->stageAs<MidSideFilterMessageStage>();
    stage.initializeObjects();

    const std::vector<Announcement> sent = announcements(runner->getEngine());
    // The size check stops the test on failure, so the indexing below cannot run past the end.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].box, "p_obj-57/message_obj-5");
    EXPECT_EQ(sent[0].values, (std::vector<double> { 5, 350, -3.5, 0.5 }));
    EXPECT_EQ(sent[1].box, "p_obj-57/message_obj-8");
    EXPECT_EQ(sent[1].values, (std::vector<double> { 5, 90, 0, 1 }));

    // The boxes now show shelf settings such as 350 Hz at -3.5 dB, yet the sound must still pass
    // bit for bit. Announcing a stored list does not apply it to a filter.
    const Channels input = noisePair(1500);
    const Channels output = runner->run(input, 2, BlockPattern::fixed(512));
    EXPECT_EQ(output, input);
}

// A filter list is split into items 1 to 4 for box A and 5 to 8 for box B, without the path value.
// B is announced before A.
TEST(MidSideFilterMessageStage, EachFilterListAnnouncesBoxBThenBoxA)
{
    struct Case
    {
        std::vector<double> stageList;
        std::vector<double> boxB;
        std::vector<double> boxA;
    };
    // A short list gives short or empty boxes, but both are still announced. With { 2, 5, 350 },
    // box B is empty and box A holds { 5, 350 }.
    const Case cases[] = {
        { { 2, 5, 350, -3.5, 0.5, 15, 1000, 0, 1 }, { 15, 1000, 0, 1 }, { 5, 350, -3.5, 0.5 } },
        { { 2, 5, 350 }, {}, { 5, 350 } },
        { { 2 }, {}, {} },
    };
    for (const Case& c : cases)
    {
        auto runner = makeRunner<MidSideFilterMessageStage>();
        sendStageList<MidSideFilterMessageStage>(*runner, c.stageList);
        const std::vector<Announcement> sent = announcements(runner->getEngine());
        // The list went to both inlets, yet exactly two messages are expected, so the mode inlet
        // must not announce anything of its own.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].box, "p_obj-57/message_obj-8");
        EXPECT_EQ(sent[0].values, c.boxB);
        EXPECT_EQ(sent[1].box, "p_obj-57/message_obj-5");
        EXPECT_EQ(sent[1].values, c.boxA);
    }

    // Apart from announcing, the same list must still reach the filters as in the plain stage.
    auto runner = makeRunner<MidSideFilterMessageStage>();
    sendStageList<MidSideFilterMessageStage>(*runner, cases[0].stageList);
    const auto& stage = runner->stageAs<MidSideFilterMessageStage>();
    EXPECT_EQ(stage.getFilterA().getMode(), 5);
    EXPECT_EQ(stage.getFilterA().getFrequency(), 350.0);
    EXPECT_EQ(stage.getFilterB().getMode(), 15);
}

// A message to a box replaces the box's contents and announces them, but the filters keep the
// settings of the last stage list.
TEST(MidSideFilterMessageStage, ListInOnlyStoresAndAnnounces)
{
    auto runner = makeRunner<MidSideFilterMessageStage>();
    auto& stage = runner->stageAs<MidSideFilterMessageStage>();
    sendStageList<MidSideFilterMessageStage>(*runner, { 1, 4, 700, 6, 2, 6, 3000, -4, 0.8 });
    // The list above has already caused two announcements. They are cleared so that the count
    // below covers just the messages sent from here on.
    runner->getEngine().clearLogs();

    const Runtime::MessageTag listIn = Runtime::hashString("listin");
    // A single number is stored as a list of one item, so the announcement must read { 7 }.
    stage.processNumMessage(listIn, Runtime::hashString("p_obj-57/message_obj-8"), 0.0, 7.0);
    Runtime::list values = Runtime::makeList({ 8, 9, 10 });
    stage.processListMessage(listIn, Runtime::hashString("p_obj-57/message_obj-5"), 0.0, &values);
    // Another tag or another box is not for the stage.
    stage.processNumMessage(Runtime::hashString("valin"), Runtime::hashString("p_obj-57/message_obj-8"), 0.0, 1.0);
    stage.processNumMessage(listIn, Runtime::hashString("p_obj-57/message_obj-9"), 0.0, 1.0);
    // A bang is ignored even with the right tag and box. The count of two below covers this along
    // with the two messages before it.
    stage.processBangMessage(listIn, Runtime::hashString("p_obj-57/message_obj-8"), 0.0);

    const std::vector<Announcement> sent = announcements(runner->getEngine());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].box, "p_obj-57/message_obj-8");
    EXPECT_EQ(sent[0].values, (std::vector<double> { 7 }));
    EXPECT_EQ(sent[1].box, "p_obj-57/message_obj-5");
    EXPECT_EQ(sent[1].values, (std::vector<double> { 8, 9, 10 }));

    // Had box A's { 8, 9, 10 } been applied, filter A would show mode 8 and 9 Hz. Mode 4 and 700
    // Hz show that it was not.
    EXPECT_EQ(stage.getFilterA().getMode(), 4);
    EXPECT_EQ(stage.getFilterA().getFrequency(), 700.0);
    EXPECT_EQ(stage.getFilterB().getMode(), 6);
    EXPECT_EQ(stage.getFilterB().getFrequency(), 3000.0);
    // Known tags resolve to their text, compared by content and not by address. A tag the stage
    // does not use resolves to a null pointer.
    EXPECT_STREQ(stage.resolveTag(listIn), "listin");
    EXPECT_STREQ(stage.resolveTag(Runtime::hashString("p_obj-57/message_obj-8")), "p_obj-57/message_obj-8");
    EXPECT_EQ(stage.resolveTag(Runtime::hashString("valin")), nullptr);
}
