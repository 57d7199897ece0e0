// Nothing on the audio path allocates: blocks, clock and message delivery, list
// routing and coefficient updates, counted on the heap.
#include "patch/core/MidSideMatrix.h"
#include "patch/core/ModeListTable.h"
#include "patch/core/PatchRoutines.h"
#include "patch/harness/SignalAnalysis.h"
#include "patch/harness/StageRunner.h"
#include "patch/stages/BiquadFilter.h"
#include "patch/stages/CoefficientCell.h"
#include "patch/stages/PatchDelayLine.h"
#include "patch/stages/StereoGate.h"
#include "support/HeapCount.h"

#include <gtest/gtest.h>

namespace
{

// Reads every item it is sent without storing the list, so the receiver adds no allocation to the
// count. The sum later shows that lists really arrived.
struct NullListReceiver : Runtime::ModeListReceiver
{
    double sum = 0.0;
    void receiveModeList(Runtime::ModeListTable&, const Runtime::list& selected, Runtime::MillisecondTime) override
    {
        for (uint64_t i = 0; i < selected.length; ++i)
            sum += selected.data[i];
    }
};

// Keeps only the first coefficient, as a sign that an update came through, and allocates nothing
// itself.
struct NullCoefficientReceiver : Runtime::CoefficientReceiver
{
    double last = 0.0;
    void receiveCoefficients(Runtime::CoefficientCell&, const Runtime::list& c) override { last = c.data[0]; }
};

TEST(AudioPath, ProcessingStagesAllocatesNothing)
{
    qmvtest::StageRunner gateRunner(std::make_unique<Runtime::StereoGate>("gate/loadmess_obj-1"));
    qmvtest::StageRunner matrixRunner(std::make_unique<Runtime::MidSideMatrix>());
    gateRunner.prepare(48000, 512);
    matrixRunner.prepare(48000, 512);
    gateRunner.stageAs<Runtime::StereoGate>().startup();
    // The fake engine keeps its messages in a vector that grows on the heap. Logging is off so
    // that the count covers the stages and not the harness.
    gateRunner.getEngine().setLogging(false);
    matrixRunner.getEngine().setLogging(false);

    // Signals and outputs are built before counting starts, at the largest block size the stages
    // were prepared for.
    std::vector<double> a = qmvtest::makeNoise(512, 1), b = qmvtest::makeNoise(512, 2), out1(512), out2(512);
    const double* inputs[2] = { a.data(), b.data() };
    double* outputs[2] = { out1.data(), out2.data() };
    const double* oneInput[1] = { a.data() };

    EXPECT_EQ(qmvtest::heapAllocationsDuring([&] {
                  for (int block = 0; block < 20; ++block)
                  {
                      // Even blocks have 100 samples and odd ones 512, so the gate also meets a
                      // change of size between calls, up to its prepared maximum.
                      gateRunner.processBlock(inputs, 2, outputs, 2, block % 2 ? 512 : 100);
                      matrixRunner.processBlock(inputs, 2, outputs, 2, 512);
                      matrixRunner.processBlock(oneInput, 1, outputs, 1, 256); // missing channels
                  }
              }),
              0);
}

TEST(AudioPath, FiltersAndDelayLinesAllocateNothing)
{
    Runtime::BiquadFilter filter;
    // Setup of the filter and the delay line stays outside the counted section, since only the
    // work repeated for each block has to be free of allocation.
    filter.reset(48000, 512);
    qmvtest::FakeEngine engine;
    engine.setLogging(false);
    Runtime::PatchDelayLine line;
    line.initialize("delaytilde_09_del_bufferobj", 0, Runtime::DelaySizing::times(0.5), 250.0);
    line.initializeObjects(48000);
    line.allocateDataRef(&engine);
    line.prepare(48000, &engine);

    std::vector<double> signal = qmvtest::makeNoise(512, 3), out(512);
    EXPECT_EQ(qmvtest::heapAllocationsDuring([&] {
                  for (int block = 0; block < 10; ++block)
                  {
                      // Mode runs from 0 to 9 and gain falls from 0 to -27 dB over the ten blocks,
                      // which puts changes of setting inside the count along with the filtering.
                      filter.setModeValue(block % 16);
                      filter.setGainDecibels(-3.0 * block);
                      filter.process(signal.data(), out.data(), 512);
                      for (int i = 0; i < 512; ++i)
                      {
                          // Each sample is read before the new one is written. The requested delay
                          // goes from 100 in the first block to 550 in the last, so it moves while
                          // the line is running.
                          out[static_cast<size_t>(i)] = line.readCrossfaded(100.0 + 50.0 * block);
                          line.writeDelay(signal[static_cast<size_t>(i)]);
                      }
                      // The notification for data reference 0 is counted too, arriving between
                      // blocks with the line in use.
                      line.handleDataViewUpdate(0);
                  }
              }),
              0);
}

TEST(AudioPath, ListRoutingAndCoefficientCellsAllocateNothing)
{
    NullListReceiver listReceiver;
    qmvtest::StageRunner tableRunner(std::make_unique<Runtime::ModeListTable>("c[1]"));
    auto& table = tableRunner.stageAs<Runtime::ModeListTable>();
    table.setReceiver(&listReceiver);
    table.initializeLists(Runtime::makeList({ 1, 4, 900, 0, 1.5, 4, 900, 0, 1.5 }),
                          Runtime::makeList({ 1, 4, 4582.362305, 0, 1, 4, 4582.362305, 0, 1 }),
                          Runtime::makeList({ 1, 4, 4582.362305, 0, 1, 4, 4582.362305, 0, 1 }));
    // Switched off only after the lists are initialised; from here the announcements made by the
    // counted messages are not logged.
    tableRunner.getEngine().setLogging(false);

    NullCoefficientReceiver coefficientReceiver;
    qmvtest::StageRunner cellRunner(std::make_unique<Runtime::CoefficientCell>(
        "early/matrice/p_obj-29/loadbang_obj-3", Runtime::CoefficientCellCorners::earlyMatrix()));
    auto& cell = cellRunner.stageAs<Runtime::CoefficientCell>();
    cell.setReceiver(&coefficientReceiver);
    cellRunner.prepare(44100, 64);

    // These lists are made outside the counted section because makeList allocates storage for its
    // items.
    Runtime::list incoming = Runtime::makeList({ 2, 6, 10000, 1.5, 1, 6, 4500, 2.5, 1 });
    Runtime::list levels = Runtime::makeList({ -12, 0, -3, -6 });
    const auto listIn = Runtime::ModeListTable::listInTag;
    EXPECT_EQ(qmvtest::heapAllocationsDuring([&] {
                  for (int i = 0; i < 10; ++i)
                  {
                      // Selection cycles through 0, 1 and 2, so every box is sent, including those
                      // that the messages below have changed in an earlier pass.
                      table.selectList(i % 3, 0.0);
                      // The nine items fit the room reserved in the box, so they can be copied
                      // over the stored list without new storage.
                      table.processListMessage(listIn, hashString("c[1]/message_obj-5"), 0.0, &incoming);
                      table.processNumMessage(listIn, hashString("c[1]/message_obj-6"), 0.0, 2.0);
                      table.processBangMessage(listIn, hashString("c[1]/message_obj-38"), 0.0);
                      cell.setLevelsFromList(levels);
                      // The clock event is handed straight to the cell, so the load path is
                      // counted without waiting for engine time to pass.
                      cell.processClockEvent(0.0, Runtime::CoefficientCell::loadClock, false, 0.0);
                  }
              }),
              0);
    // A count of zero would also result if nothing had been delivered. These two checks show that
    // lists and coefficients did reach their receivers.
    EXPECT_NE(listReceiver.sum, 0.0);
    EXPECT_NE(coefficientReceiver.last, 0.0);
}

} // namespace
