/*
 * Runs two filter bands over a stereo pair that is taken either as it comes or as sum and
 * difference. Lists set the path selectors and hand the remaining items to the bands; a block then
 * passes through input choice, detector choice, both bands side by side and output choice. Two
 * stages in a row can be joined so that envelope work left over by the first is finished during
 * the second's block. The bands are created by initializeObjects(state), which has to run before
 * lists, blocks or the envelope reset.
 */
#include "patch/stages/MidSideExtractStage.h"

#include "patch/stages/MidSideFilterStage.h"

namespace Runtime
{

MidSideExtractStage::MidSideExtractStage() : GeneratedChildPatcher(2, 4, numScratch, ScratchUse::perStageBlock) {}

void MidSideExtractStage::initializeObjects(PatcherStateInterface& state)
{
    // Back to path 1 everywhere: plain left/right in and out, each detector on its own band's
    // input.
    inputSelectA = inputSelectB = outputSelect1 = outputSelect2 = 1.0;
    detectorSelect1 = detectorSelect2 = 1.0;
    band1 = &createChild<ExtractFilterCell>("p_obj-49", state);
    createChild<MidSideMatrix>("MS", state);
    createChild<MidSideMatrix>("ST", state);
    band2 = &createChild<ExtractFilterCell>("p_obj-53", state);
}

void MidSideExtractStage::initializeObjects()
{
    band1->resetEnvelope();
    band2->resetEnvelope();
}

void MidSideExtractStage::startup()
{
    if (EngineInterface* engineNow = getEngine())
        updateTime(engineNow->getCurrentTime());
}

void MidSideExtractStage::setModeFromList(const list& values) noexcept
{
    // The 0 of an empty list lies outside both path ranges, so selectPath then gives silence for
    // inputs and outputs.
    const double path = values.length > 0 ? values.data[0] : 0.0;
    inputSelectB = inputSelectA = outputSelect2 = outputSelect1 = path;
}

void MidSideExtractStage::setParamsFromList(const list& values) noexcept
{
    // A list without band items still reaches both bands, as a null pointer with count 0, so the
    // pointer is not moved past the list's end.
    if (values.length > 2)
        setCellsFromList(values.data + 2, values.length - 2);
    else
        setCellsFromList(nullptr, 0);
    // A list shorter than two items leaves the detector selectors as they were.
    if (values.length >= 2)
        detectorSelect2 = detectorSelect1 = values.data[1];
}

void MidSideExtractStage::setCellsFromList(const double* items, uint64_t count) noexcept
{
    // The first band gets at most nine items and the second whatever follows: 18 items split 9 and
    // 9, 12 items split 9 and 3. Each band is brought to the stage's time before it receives its
    // part.
    const uint64_t firstCount = count < cellListLength ? count : cellListLength;
    band2->updateTime(getCurrentTime());
    if (count > cellListLength)
        band2->setParamsFromList(items + cellListLength, count - cellListLength);
    else
        band2->setParamsFromList(nullptr, 0);
    band1->updateTime(getCurrentTime());
    band1->setParamsFromList(items, firstCount);
}

void MidSideExtractStage::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    // A stage on its own works in its scratch signals and neither leaves envelope work behind nor
    // takes any along.
    double* const work[2] = { getScratchSignal(rebuiltLeft), getScratchSignal(rebuiltRight) };
    runBlock(inputs, outputs, n, work, nullptr, nullptr);
}

void MidSideExtractStage::processInSeries(MidSideExtractStage* const* stages, const double* const* const* inputs,
                                          double* const* const* outputs, Index n)
{
    MidSideExtractStage& first = *stages[0];
    MidSideExtractStage& second = *stages[1];
    const double* const* in = inputs[1];
    double* const* out = outputs[1];
    const double* discard = second.getDummyBuffer();
    bool given = true;
    for (int k = 0; k < 2; ++k)
        for (int c = 0; c < 2; ++c)
            given = given && inputs[k][c] != nullptr && outputs[k][c] != nullptr;
    // The second stage will use its two outputs as work space while its bands still read the
    // inputs. The outputs must therefore be distinct, differ from both inputs and not be the
    // shared dummy buffer.
    const bool ownOutputs = given && out[0] != out[1] && out[0] != discard && out[1] != discard && out[0] != in[0]
                            && out[0] != in[1] && out[1] != in[0] && out[1] != in[1];
    // Both output selectors of the second stage must be on path 2, because only then does runBlock
    // write the outputs in one final pass from the band outputs. With one output on another path,
    // the copies at the end would read and write the same work signals.
    if (!first.fitsBlock(n) || !second.fitsBlock(n) || !ownOutputs || !isSecondPath(second.outputSelect1)
        || !isSecondPath(second.outputSelect2))
    {
        // The order matters here, since the second stage reads what the first has just written.
        for (int k = 0; k < 2; ++k)
            stages[k]->process(inputs[k], 2, outputs[k], 4, n);
        return;
    }

    // The first's work signals (its scratch) stay untouched by the second, which works in its
    // outputs: they are written last, from its band outputs.
    ExtractFilterCell::PendingEnvelopes left;
    first.beginBlock(n);
    double* const firstWork[2] = { first.getScratchSignal(rebuiltLeft), first.getScratchSignal(rebuiltRight) };
    // The pending envelopes in left must outlive this call: the first stage's block is closed
    // below, but its followers are finished only inside the second's runBlock.
    first.runBlock(inputs[0], outputs[0], n, firstWork, &left, nullptr);
    first.endBlock(n);
    second.beginBlock(n);
    double* const secondWork[2] = { out[0], out[1] };
    second.runBlock(in, out, n, secondWork, nullptr, &left);
    second.endBlock(n);
}

void MidSideExtractStage::runBlock(const double* const* inputs, double* const* outputs, Index n, double* const* work,
                                   ExtractFilterCell::PendingEnvelopes* leftOver,
                                   const ExtractFilterCell::PendingEnvelopes* alongside)
{
    const double* left = inputs[0];
    const double* right = inputs[1];
    const double* silence = getZeroBuffer();
    double* midSignal = getScratchSignal(mid);
    double* sideSignal = getScratchSignal(side);
    double* linkedSignal = getScratchSignal(linked);
    double* y1 = getScratchSignal(band1Output);
    double* y2 = getScratchSignal(band2Output);
    double* const* rebuilt = work;

    // The matrices' arithmetic runs inline; only what a path uses is computed.
    if (isSecondPath(inputSelectA) || isSecondPath(inputSelectB))
        splitMidSide(left, right, midSignal, sideSignal, n);

    // From here on the bands see only a and b, so the same code serves left/right and mid/side.
    const double* a = selectPath(inputSelectA, left, midSignal, silence);
    const double* b = selectPath(inputSelectB, right, sideSignal, silence);

    // The linked sum is formed after the input choice, from what the bands receive: a = 1 and b =
    // 0.5 give 1.5 x 0.707, about 1.06.
    if (isSecondPath(detectorSelect1) || isSecondPath(detectorSelect2))
        for (Index i = 0; i < n; ++i)
            linkedSignal[i] = (a[i] + b[i]) * MidSideMatrix::matrixGain;

    // A gain output that nobody connected stays unconnected for the band too, which
    // then computes its gain only where its filter reads it. The bands run side by side, each
    // working in one of the rebuilt signals (written only after them).
    double* const discard = getDummyBuffer();
    const ExtractFilterCell::BandSignals band1Signals { a, selectPath(detectorSelect1, a, linkedSignal, silence), y1,
                                                        outputs[2] != discard ? outputs[2] : nullptr, rebuilt[0] };
    const ExtractFilterCell::BandSignals band2Signals { b, selectPath(detectorSelect2, b, linkedSignal, silence), y2,
                                                        outputs[3] != discard ? outputs[3] : nullptr, rebuilt[1] };
    // One output rebuilt and the other not: the matrix writes the work signals after the bands, so
    // nothing of them is left over.
    const bool rebuildsInWork = isSecondPath(outputSelect1) != isSecondPath(outputSelect2);
    // A count of 0 tells the next stage that nothing is pending, and the null pointer makes the
    // bands finish their envelopes in this call, before the matrix overwrites the work signals.
    if (leftOver != nullptr && rebuildsInWork)
    {
        leftOver->count = 0;
        leftOver = nullptr;
    }
    ExtractFilterCell::processSideBySide(*band1, band1Signals, *band2, band2Signals, n, leftOver, alongside);

    if (isSecondPath(outputSelect1) && isSecondPath(outputSelect2))
    {
        // Both outputs rebuilt: the matrix writes them itself (the inputs are no longer read).
        splitMidSide(y1, y2, outputs[0], outputs[1], n);
        return;
    }
    // The matrix needs both band outputs even if just one rebuilt signal is used; the other output
    // takes its band directly or is silent.
    if (isSecondPath(outputSelect1) || isSecondPath(outputSelect2))
        splitMidSide(y1, y2, rebuilt[0], rebuilt[1], n);

    const double* out1 = selectPath(outputSelect1, y1, rebuilt[0], silence);
    const double* out2 = selectPath(outputSelect2, y2, rebuilt[1], silence);
    for (Index i = 0; i < n; ++i)
        outputs[0][i] = out1[i];
    for (Index i = 0; i < n; ++i)
        outputs[1][i] = out2[i];
}

} // namespace Runtime
