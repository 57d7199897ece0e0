/*
 * Runs two delay lines that feed each other, low-passes their inverted outputs, and either adds
 * the result to the dry input or copies the input through while muted. Start clocks and startup
 * bangs set attenuation, feedback and delay time through sendLoadMessage, while the routed list
 * sets mute, cutoff and output gain. A block goes through one of three routes: the per-sample
 * runLines, the piecewise runLinesBlockwise, or runLinesAhead followed by finishLowpasses. All
 * three advance the same line, cross-feed and low-pass state, so one block must take exactly one
 * route. startBlock comes first in each, because it renders the delay signal and refreshes the
 * filter coefficients.
 */
#include "patch/stages/FeedbackDelayStage.h"

#include "patch/core/PatchArithmetic.h"
#include "patch/core/PatchRoutines.h"

#include <cmath>

namespace Runtime
{

namespace
{
// Hashed at compile time, so the tag tests below compare numbers instead of text.
constexpr MessageTag startupBangTag = hashString("startupbang");
constexpr double twoPi = 6.283185307179586;

std::string joinPath(const std::string& path, const char* name)
{
    return path + "/" + name;
}
} // namespace

// The ids are hashed from loadMessageNames, so the header must keep the names declared before the
// ids: members initialise in declaration order. The three names must also stay in the order of the
// LoadMessage enum, which indexes both arrays. With objectPath "p_obj-9/p_obj-24", entry 2 is
// "p_obj-9/p_obj-24/del".
StereoFeedbackDelay::StereoFeedbackDelay(const char* objectPath, const char* bufferName1, const char* bufferName2)
    : GeneratedChildPatcher(2, 2, numScratch, ScratchUse::perBlock),
      loadMessageNames { joinPath(objectPath, "atten"), joinPath(objectPath, "feedback"), joinPath(objectPath, "del") },
      loadMessageIds { hashString(loadMessageNames[0].c_str()), hashString(loadMessageNames[1].c_str()),
                       hashString(loadMessageNames[2].c_str()) },
      bufferNames { bufferName1, bufferName2 }
{
}

StereoFeedbackDelay::~StereoFeedbackDelay()
{
    // This object owns crossFeed, a raw allocation made in resizeCrossFeed; it stays null until
    // the first prepare that needs it.
    platformInterface->freeMemory(crossFeed);
}

// By the formula in the header, 48000 Hz gives 512 samples and 44100 Hz gives 470.4, rounded to
// 470.
int64_t StereoFeedbackDelay::crossFeedDelayFor(double sampleRate) noexcept
{
    return controlBlockSamples(sampleRate);
}

// The three load values are only stored here. Attenuation and feedback stay at 0 until
// sendLoadMessage copies them, so the wet signal is silent until the attenuation message arrives.
// The wet path also starts muted.
void StereoFeedbackDelay::initializeObjects(PatcherStateInterface&)
{
    loadMessageValues[attenuationMessage] = 0.5;
    loadMessageValues[feedbackMessage] = 1.0;
    loadMessageValues[delayMessage] = 0.07;
    attenuation = 0.0;
    feedbackGain = 0.0;
    lowpassCutoff = 10000.0;
    outputGain = 0.5;
    wetMuted = 1.0;
    lastDelayMessage = 0.0;
    delayTimeMs.reset(0.0);
    for (OnePole& filter : lowpass)
        filter = OnePole();
    // Line k takes buffer name k and the number k, the same index getDataRef uses to find it.
    for (int k = 0; k < 2; ++k)
        lines[k].initialize(bufferNames[k].c_str(), k, DelaySizing::times(0.1).reaching(longestDelayMs),
                            crossfadeTimeMs);
}

void StereoFeedbackDelay::initializeObjects()
{
    for (PatchDelayLine& line : lines)
        line.initializeObjects(getSampleRate());
    // Restarts from the last delay message rather than from 0, so a delay time already received
    // survives another initialisation. Before any message that value is still 0.
    delayTimeMs.reset(lastDelayMessage);
}

void StereoFeedbackDelay::allocateDataRefs()
{
    for (PatchDelayLine& line : lines)
        line.allocateDataRef(getEngine());
}

// Nothing is applied here: the values take effect when the engine delivers the clocks to
// processClockEvent. Without an engine no clock is scheduled, and the gains stay at 0 until a
// startup bang sets them.
void StereoFeedbackDelay::startup()
{
    EngineInterface* engineNow = getEngine();
    if (engineNow == nullptr)
        return;
    engineNow->scheduleClockEvent(this, attenuationClock, getCurrentTime());
    engineNow->scheduleClockEvent(this, feedbackClock, getCurrentTime());
    engineNow->scheduleClockEvent(this, delayClock, getCurrentTime());
}

// The pointer refers to a member of this object's lines array, so it must not outlive the object.
// Any index other than 0 or 1 gives null.
DataRef* StereoFeedbackDelay::getDataRef(Index index)
{
    return (index == 0 || index == 1) ? &lines[index].getDataRef() : nullptr;
}

void StereoFeedbackDelay::processClockEvent(MillisecondTime time, ClockIndex clockIndex, bool, double)
{
    // The time is set before the message is sent, because a delay message is placed at the current
    // sample offset. A clock index that matches none of the three changes only the time.
    updateTime(time);
    if (clockIndex == attenuationClock)
        sendLoadMessage(attenuationMessage);
    else if (clockIndex == delayClock)
        sendLoadMessage(delayMessage);
    else if (clockIndex == feedbackClock)
        sendLoadMessage(feedbackMessage);
}

// Resends one stored start value. objectId must be the hash of a full message path, such as the
// one ending in "/del"; other ids and other tags are ignored.
void StereoFeedbackDelay::handleBangMessage(MessageTag tag, MessageTag objectId)
{
    if (tag != startupBangTag)
        return;
    for (int message = 0; message < numLoadMessages; ++message)
        if (objectId == loadMessageIds[message])
            sendLoadMessage(message);
}

// The text belongs to loadMessageNames or is a literal, so the caller must not free it, and a name
// lasts only as long as this object. An unknown tag gives null.
const char* StereoFeedbackDelay::resolveOwnTag(MessageTag tag) const
{
    for (int message = 0; message < numLoadMessages; ++message)
        if (tag == loadMessageIds[message])
            return loadMessageNames[message].c_str();
    if (tag == startupBangTag)
        return "startupbang";
    return nullptr;
}

void StereoFeedbackDelay::sendLoadMessage(int message) noexcept
{
    const double value = loadMessageValues[message];
    switch (message)
    {
        case attenuationMessage:
            attenuation = value;
            break;
        case feedbackMessage:
            feedbackGain = value;
            break;
        // Handles delayMessage. Attenuation and feedback are plain values that the loops read once
        // at block start, whereas the delay time is set at a sample offset and can therefore
        // change inside a block.
        default:
            lastDelayMessage = value;
            delayTimeMs.set(value, getSampleOffset());
            break;
    }
}

void StereoFeedbackDelay::handleDataViewUpdate(Index dataRefIndex, MillisecondTime time)
{
    updateTime(time);
    for (PatchDelayLine& line : lines)
        line.handleDataViewUpdate(dataRefIndex);
}

void StereoFeedbackDelay::resizeCrossFeed(int64_t length)
{
    // The buffer grows but never shrinks. Going from 512 to 470 samples keeps the allocation and
    // simply wraps earlier.
    if (length > crossFeedCapacity)
    {
        crossFeed = resizeSignal(crossFeed, static_cast<uint64_t>(crossFeedCapacity), static_cast<uint64_t>(length));
        crossFeedCapacity = length;
    }
    crossFeedDelay = length;
    // The wrap tests check for equality with crossFeedDelay. A position of 500 kept from a
    // 512-sample loop would step past the end of a 470-sample one and never wrap.
    crossFeedPosition = 0;
    for (int64_t i = 0; i < crossFeedCapacity; ++i)
        crossFeed[i] = 0.0;
}

void StereoFeedbackDelay::prepareObjects(bool firstCall, bool changed, bool force)
{
    // Runs on every call, even when nothing else has changed; the remaining steps throw away the
    // delay's audio state and so need a reason.
    delayTimeMs.prepare(static_cast<int64_t>(getSignalCapacity()));
    if (!(firstCall || changed || force))
        return;

    delayTimeMs.rewind();
    for (PatchDelayLine& line : lines)
        line.prepare(getSampleRate(), getEngine(), getMaxBlockSize());
    // A fresh OnePole has recompute set. That is needed after a sample rate change, since
    // updateLowpass otherwise compares only the cutoff and would keep coefficients made for the
    // old rate.
    for (OnePole& filter : lowpass)
        filter = OnePole();
    // The lines were just cleared; what waits in the loop belongs to the old signal.
    resizeCrossFeed(crossFeedDelayFor(getSampleRate()));
}

void StereoFeedbackDelay::updateLowpass(OnePole& filter) noexcept
{
    // Written as a negated equality so that a cutoff that is not a number also counts as changed.
    if (!(filter.recompute || !(lowpassCutoff == filter.cutoff)))
        return;
    // At 48000 Hz a cutoff of 10000 gives exp(-1.309), about 0.270, so a0 is about 0.730 and b1
    // about 0.270. The two add up to 1, which keeps the gain at 1 for a constant signal.
    double a0 = 1.0 - std::exp(-twoPi * lowpassCutoff / getSampleRate());
    // The limits keep b1 strictly between 0 and 1, so the recursion stays stable. A zero or
    // negative cutoff gives a0 = 0.00001; so does one that is not a number, since both comparisons
    // fail.
    a0 = a0 > 0.99999 ? 0.99999 : (a0 >= 0.00001 ? a0 : 0.00001);
    filter.a0 = a0;
    filter.b1 = 1.0 - a0;
    filter.cutoff = lowpassCutoff;
    filter.recompute = false;
}

// Returns the block's first delay in whole samples: 0.07 ms at 48000 Hz is 3.36, so 3. An empty
// block returns 0 without reading the rendered signal, but its coefficients are still refreshed.
double StereoFeedbackDelay::startBlock(Index n) noexcept
{
    double* delayMs = getScratchSignal(delayScratch);
    delayTimeMs.render(delayMs, n);

    // The cutoff only changes between blocks, so one check per block sees every change.
    updateLowpass(lowpass[0]);
    updateLowpass(lowpass[1]);
    return n > 0 ? roundHalfAway(delayMs[0] * (getSampleRate() / 1000.0)) : 0.0;
}

void StereoFeedbackDelay::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    // Without a "del" change inside this block the delay holds one value throughout.
    const bool oneDelay = delayTimeMs.isSteady();
    const double firstDelay = startBlock(n);
    if (n <= 0)
        return;
    const bool separateSignals =
        outputs[0] != inputs[0] && outputs[0] != inputs[1] && outputs[1] != inputs[0] && outputs[1] != inputs[1];
    if (oneDelay && separateSignals && crossFeedDelay > 0)
    {
        lines[0].prefetchBlock(firstDelay, n);
        lines[1].prefetchBlock(firstDelay, n);
        runLinesBlockwise(inputs, outputs, firstDelay, n);
        return;
    }

    // When neither line is fading and the block asks for the delay they already
    // hold, each crossfade step is a plain read: the loop can skip its logic.
    const double* delayMs = getScratchSignal(delayScratch);
    const bool settled = oneDelay && lines[0].isSettledOn(firstDelay) && lines[1].isSettledOn(firstDelay);
    if (settled)
        runLines<true>(inputs, outputs, delayMs, n);
    else
        runLines<false>(inputs, outputs, delayMs, n);
}

// A pure query that changes no state, so a caller can still choose another route afterwards. The
// outputs must also differ from each other, because each holds a different line's signal until
// finishLowpasses runs.
bool StereoFeedbackDelay::runsAhead(const double* const* inputs, double* const* outputs, Index n) const noexcept
{
    const bool separateSignals = outputs[0] != outputs[1] && outputs[0] != inputs[0] && outputs[0] != inputs[1]
                                 && outputs[1] != inputs[0] && outputs[1] != inputs[1];
    return fitsBlock(n) && delayTimeMs.isSteady() && separateSignals
           && crossFeedDelay > 0;
}

// Call only after runsAhead returned true for the same arguments: one delay is used for the whole
// block. The block begun here stays open until finishLowpasses ends it, and until then the outputs
// hold unfiltered signal.
void StereoFeedbackDelay::runLinesAhead(const double* const* inputs, double* const* outputs, Index n) noexcept
{
    beginBlock(n);
    const double firstDelay = startBlock(n);
    lines[0].prefetchBlock(firstDelay, n);
    lines[1].prefetchBlock(firstDelay, n);
    runLinesOnly(inputs, outputs, firstDelay, n);
}

namespace
{
// The low-passes of `count` delays in one loop: their recursions overlap in the processor instead
// of one waiting for the other. y = a x + b y, output = gain y (+ added). With `summed`, four lanes
// (two delays, lane 2k + j writing delay k's output 2 - j) and sums[c] = (first's output c +
// second's output c) + third[c].
template <int count, bool adding, bool summed = false>
void runLowpasses(const double (*terms)[3], double* y, const double* const* added, double* const* outputs,
                  Index n, const double* const* third = nullptr, double* const* sums = nullptr) noexcept
{
    // The sums read lanes 0 to 3, which exist only with two delays.
    static_assert(!summed || (count == 4 && adding));
    double state[count];
    for (int k = 0; k < count; ++k)
        state[k] = y[k];
    for (Index i = 0; i < n; ++i)
    {
        double out[count];
#pragma GCC unroll 4
        for (int k = 0; k < count; ++k)
        {
            // Filters in place: outputs[k][i] holds the line's sample on entry and the finished
            // sample afterwards.
            state[k] = terms[k][0] * outputs[k][i] + terms[k][1] * state[k];
            if constexpr (adding)
                out[k] = terms[k][2] * state[k] + added[k][i];
            else
                out[k] = terms[k][2] * state[k];
            outputs[k][i] = out[k];
        }
        if constexpr (summed)
        {
            // Lanes 1 and 3 write output 0 of the two delays, lanes 0 and 2 output 1. The grouping
            // matches the fallback in processTogether, so both round alike. third is read after
            // the outputs are written and must not be one of them.
            sums[0][i] = (out[1] + out[3]) + third[0][i];
            sums[1][i] = (out[0] + out[2]) + third[1][i];
        }
    }
    for (int k = 0; k < count; ++k)
        y[k] = state[k];
}
} // namespace

void StereoFeedbackDelay::finishLowpasses(StereoFeedbackDelay* const* delays, const double* const* const* added,
                                          double* const* const* outputs, int count, Index n,
                                          const double* const* third, double* const* sums) noexcept
{
    // Lane 2k + j: delay k's low-pass j, which writes its output 2 - j.
    constexpr int most = 4;
    double terms[most][3];
    double y[most];
    const double* addedTo[most];
    double* written[most];
    // The arrays hold four lanes, enough for two delays, so a larger count is cut to 2.
    count = count < 2 ? count : 2;
    for (int k = 0; k < count; ++k)
        for (int j = 0; j < 2; ++j)
        {
            const StereoFeedbackDelay& delay = *delays[k];
            const int lane = 2 * k + j;
            terms[lane][0] = delay.lowpass[j].a0;
            terms[lane][1] = delay.lowpass[j].b1;
            terms[lane][2] = delay.outputGain;
            y[lane] = delay.lowpass[j].y;
            written[lane] = outputs[k][1 - j];
            addedTo[lane] = added[k][1 - j];
        }
    // sums is used only with two delays; with one it is ignored.
    if (count == 2 && sums != nullptr)
        runLowpasses<4, true, true>(terms, y, addedTo, written, n, third, sums);
    else if (count == 2)
        runLowpasses<4, true>(terms, y, addedTo, written, n);
    else if (count == 1)
        runLowpasses<2, true>(terms, y, addedTo, written, n);
    // Filter memory goes back to each delay before endBlock, which closes the block runLinesAhead
    // began.
    for (int k = 0; k < count; ++k)
    {
        for (int j = 0; j < 2; ++j)
            delays[k]->lowpass[j].y = y[2 * k + j];
        delays[k]->endBlock(n);
    }
}

// The per-sample loop below, a piece at a time: within a piece no longer than the cross-feed loop
// (and not past its end), line 1's input does not depend on the piece's own outputs, so line 1
// runs the whole piece, then line 2 (fed from line 1's outputs); then both low-passes over the
// block. Each value is computed as in the per-sample loop, so the output is the same.
void StereoFeedbackDelay::runLinesBlockwise(const double* const* inputs, double* const* outputs, double delaySamples,
                                            Index n) noexcept
{
    runLinesOnly(inputs, outputs, delaySamples, n);
    double terms[2][3] = { { lowpass[0].a0, lowpass[0].b1, outputGain }, { lowpass[1].a0, lowpass[1].b1, outputGain } };
    double y[2] = { lowpass[0].y, lowpass[1].y };
    double* written[2] = { outputs[1], outputs[0] };
    // The null is never read: with adding false, the branch that uses added is not compiled.
    runLowpasses<2, false>(terms, y, nullptr, written, n);
    lowpass[0].y = y[0];
    lowpass[1].y = y[1];
}

// Needs crossFeedDelay above 0, which both routes to it have checked; with 0 each piece would be
// empty and the loop would never finish.
void StereoFeedbackDelay::runLinesOnly(const double* const* inputs, double* const* outputs, double delaySamples,
                                       Index n) noexcept
{
    double* write1 = getScratchSignal(lineInput1);
    double* write2 = getScratchSignal(lineInput2);
    const double fb = feedbackGain;
    const double atten = attenuation;

    for (Index done = 0; done < n;)
    {
        const Index left = n - done;
        const Index beforeLoopEnd = crossFeedDelay - crossFeedPosition;
        // With a loop of 512 at position 400 and a block of 256, the first piece is 112 samples up
        // to the loop's end and the second is 144 from position 0.
        const Index length = left < beforeLoopEnd ? left : beforeLoopEnd;
        const double* in1 = inputs[0] + done;
        const double* in2 = inputs[1] + done;
        // Each line's inverted output waits where its low-pass writes.
        double* x1 = outputs[1] + done;
        double* x2 = outputs[0] + done;
        double* loop = crossFeed + crossFeedPosition;

        for (Index i = 0; i < length; ++i)
            write1[i] = in1[i] + fb * loop[i];
        lines[0].processBlock(write1, x1, length, delaySamples);
        for (Index i = 0; i < length; ++i)
        {
            x1[i] = atten * -x1[i];
            write2[i] = in2[i] + fb * x1[i];
        }
        lines[1].processBlock(write2, x2, length, delaySamples);
        for (Index i = 0; i < length; ++i)
        {
            x2[i] = atten * -x2[i];
            loop[i] = x2[i];
        }

        crossFeedPosition += length;
        // Equality is enough, as a piece never runs past the loop's end.
        if (crossFeedPosition == crossFeedDelay)
            crossFeedPosition = 0;
        done += length;
    }
}

// Needs n above 0, since it reads delayMs[0] before the loop. State is copied into locals for the
// loop and must be stored back at the end, or the next block would resume from old values.
template <bool settled>
void StereoFeedbackDelay::runLines(const double* const* inputs, double* const* outputs, const double* delayMs,
                                   Index n) noexcept
{
    const double* left = inputs[0];
    const double* right = inputs[1];
    double* out1 = outputs[0];
    double* out2 = outputs[1];
    const double samplesPerMs = getSampleRate() / 1000.0;
    const double fb = feedbackGain;
    const double atten = attenuation;
    const double gain = outputGain;
    const double a1 = lowpass[0].a0, b1 = lowpass[0].b1;
    const double a2 = lowpass[1].a0, b2 = lowpass[1].b1;
    double y1 = lowpass[0].y;
    double y2 = lowpass[1].y;
    PatchDelayLine& line1 = lines[0];
    PatchDelayLine& line2 = lines[1];
    double* loop = crossFeed;
    const int64_t loopLength = crossFeedDelay;
    int64_t position = crossFeedPosition;

    double lastMs = delayMs[0];
    double delaySamples = roundHalfAway(lastMs * samplesPerMs);

    for (Index i = 0; i < n; ++i)
    {
        // Converts to samples only when the delay signal moves; the settled version drops the test
        // at compile time.
        if (!settled && !(delayMs[i] == lastMs))
        {
            lastMs = delayMs[i];
            delaySamples = roundHalfAway(lastMs * samplesPerMs);
        }

        // The slot read here is refilled below in the same pass, so a value stored now returns
        // loopLength samples later.
        const double w1 = left[i] + fb * loop[position];
        const double d1 = settled ? line1.readDelayLinear(delaySamples) : line1.readCrossfaded(delaySamples);
        line1.writeDelay(w1);
        const double x1 = atten * -d1;
        y1 = a1 * x1 + b1 * y1;
        out2[i] = gain * y1;

        const double w2 = right[i] + fb * x1;
        const double d2 = settled ? line2.readDelayLinear(delaySamples) : line2.readCrossfaded(delaySamples);
        line2.writeDelay(w2);
        const double x2 = atten * -d2;
        y2 = a2 * x2 + b2 * y2;
        out1[i] = gain * y2;

        loop[position] = x2;
        if (++position == loopLength)
            position = 0;
    }

    lowpass[0].y = y1;
    lowpass[1].y = y2;
    crossFeedPosition = position;
}

// The names are stored because the child is created later, in initializeObjects(state). That call
// must come first: the other methods use delay without a null test.
FeedbackDelayStage::FeedbackDelayStage(const char* patchName, const char* bufferName1, const char* bufferName2)
    : GeneratedChildPatcher(2, 2, numScratch, ScratchUse::perStageBlock),
      childPath(joinPath(patchName, "p_obj-24")), bufferNames { bufferName1, bufferName2 }
{
}

void FeedbackDelayStage::initializeObjects(PatcherStateInterface& state)
{
    delay = &createChild<StereoFeedbackDelay>("p_obj-24", state, childPath.c_str(), bufferNames[0].c_str(),
                                              bufferNames[1].c_str());
}

void FeedbackDelayStage::initializeObjects()
{
    delay->initializeObjects();
}

void FeedbackDelayStage::allocateDataRefs()
{
    delay->allocateDataRefs();
}

void FeedbackDelayStage::startup()
{
    EngineInterface* engineNow = getEngine();
    if (engineNow == nullptr)
        return;
    // The stage takes the engine's time and hands it to the child before starting it, because the
    // child schedules its clocks at its own current time.
    updateTime(engineNow->getCurrentTime());
    delay->updateTime(getCurrentTime());
    delay->startup();
}

// Shorter lists set fewer values: one entry sets only the mute, two also the cutoff. [0, 2000,
// 0.3] gives gain 0.3, cutoff 2000 Hz and an audible wet signal. An empty list clears the mute and
// leaves the rest.
void FeedbackDelayStage::setParamsFromList(const list& values) noexcept
{
    delay->updateTime(getCurrentTime());
    const uint64_t count = values.length;
    // A cutoff or gain that is not a finite number keeps the previous one.
    if (count >= 3 && std::isfinite(values.data[2]))
        delay->setOutputGain(values.data[2]);
    if (count >= 2 && std::isfinite(values.data[1]))
        delay->setLowpassCutoff(values.data[1]);
    updateTime(getCurrentTime());
    // A value that is not a number mutes as any non-zero value does.
    delay->setWetMuted(count > 0 && !(values.data[0] == 0.0) ? 1.0 : 0.0);
}

void FeedbackDelayStage::processBlock(const double* const* inputs, double* const* outputs, Index n)
{
    double* wet[2] = { getScratchSignal(wet1), getScratchSignal(wet2) };
    // While muted the delay is not run, so its lines, loop and filters keep their contents and
    // carry on from there once unmuted.
    if (delay->getWetMuted() != 0.0)
    {
        // Muted the stage is a plain copy (adding a silent wet signal would turn -0 into +0).
        for (int channel = 0; channel < 2; ++channel)
        {
            for (Index i = 0; i < n; ++i)
                wet[channel][i] = 0.0;
            for (Index i = 0; i < n; ++i)
                outputs[channel][i] = inputs[channel][i];
        }
        return;
    }

    if (delay->runsAhead(inputs, outputs, n))
    {
        // The wet signal is added as it is made.
        StereoFeedbackDelay* const delays[1] = { delay };
        delay->runLinesAhead(inputs, outputs, n);
        // The dry inputs are passed as the added signals; runsAhead has ensured that the lines did
        // not overwrite them.
        StereoFeedbackDelay::finishLowpasses(delays, &inputs, &outputs, 1, n);
        return;
    }
    // Rendering into this stage's scratch signals keeps the dry inputs intact until they are
    // added.
    delay->processWired(inputs, wet, n);
    for (int channel = 0; channel < 2; ++channel)
        addSignals(wet[channel], inputs[channel], outputs[channel], n);
}

void FeedbackDelayStage::processTogether(FeedbackDelayStage* const* stages, const double* const* const* inputs,
                                         double* const* const* outputs, Index n, const double* const* third,
                                         double* const* sums)
{
    bool together = true;
    for (int k = 0; k < 2; ++k)
    {
        const FeedbackDelayStage& stage = *stages[k];
        // The stage's own block size is checked as well, because the joint route calls beginBlock
        // directly instead of process.
        together = together && stage.delay->getWetMuted() == 0.0 && stage.fitsBlock(n)
                   && stage.delay->runsAhead(inputs[k], outputs[k], n);
    }
    // One stage's outputs hold its lines' outputs while the other runs: they must be no signal of it.
    for (int j = 0; together && j < 2; ++j)
        for (const double* other : { inputs[1][0], inputs[1][1], static_cast<const double*>(outputs[1][0]),
                                     static_cast<const double*>(outputs[1][1]) })
            together = together && outputs[0][j] != other && inputs[0][j] != outputs[1][0] && inputs[0][j] != outputs[1][1];
    // The sums are written as the outputs are made: they must be no signal the stages read or write.
    for (int c = 0; together && c < 2; ++c)
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 2; ++j)
                together = together && sums[c] != inputs[k][j] && sums[c] != outputs[k][j] && third[c] != outputs[k][j];
    // Each stage is processed completely in turn, and the sums are formed only after both have
    // finished.
    if (!together)
    {
        for (int k = 0; k < 2; ++k)
            stages[k]->process(inputs[k], 2, outputs[k], 2, n);
        for (int c = 0; c < 2; ++c)
            for (Index i = 0; i < n; ++i)
                sums[c][i] = (outputs[0][c][i] + outputs[1][c][i]) + third[c][i];
        return;
    }

    StereoFeedbackDelay* const delays[2] = { stages[0]->delay, stages[1]->delay };
    // Both delays run their lines before any low-pass. Blocks nest: each stage opens before its
    // delay, finishLowpasses closes the delays, and the stages close last.
    for (int k = 0; k < 2; ++k)
    {
        stages[k]->beginBlock(n);
        delays[k]->runLinesAhead(inputs[k], outputs[k], n);
    }
    StereoFeedbackDelay::finishLowpasses(delays, inputs, outputs, 2, n, third, sums);
    for (int k = 0; k < 2; ++k)
        stages[k]->endBlock(n);
}

} // namespace Runtime
