/*
 * Adapts a patch engine to the JUCE plug-in interface, covering buses, parameters, programs, saved
 * state, MIDI and audio. Blocks and preparations meet at an atomic gate and a count of blocks
 * inside: a preparation shuts the gate, waits for the count to reach zero, changes the engine and
 * then lets blocks in again. processFloatBlock brackets the engine's work with play head and MIDI
 * conversion, all measured from one block start time. In the other direction the engine signals a
 * wake-up, and a later drain lets parameter changes reach the host. Files requested at run time
 * are decoded on a worker thread, which also frees the sample blocks the engine has let go of.
 */
#include "plugin/JuceAudioProcessor.h"

#include "plugin/JuceParameters.h"

#include "engine/SharedPatcherState.h"
#include "patch/core/PatchArithmetic.h"
#include "patch/core/TopPatcher.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

namespace Runtime
{

namespace
{

UniquePatcher makeTopPatcher()
{
    return UniquePatcher(new TopPatcher());
}

// One bus per name ("meta"/"bus", else the default), in byte order of the names.
bool addBusesFromJson(std::map<std::string, int>& channelsByName, const juce::String& defaultName,
                      const nlohmann::json& value)
{
    // Anything but an array fails, which sends the caller to the engine's own channel counts. An
    // empty array succeeds and simply gives no bus.
    if (!value.is_array())
        return false;
    for (const auto& element : value)
    {
        // Entries without "index" or "tag" are passed over; only their presence matters, the
        // values are not read here.
        if (!element.is_object() || !element.contains("index") || !element.contains("tag"))
            continue;
        const auto type = element.find("type");
        if (type == element.end() || !type->is_string() || type->get<std::string>() != "signal")
            continue;
        std::string name = defaultName.toStdString();
        const auto meta = element.find("meta");
        if (meta != element.end() && meta->is_object())
        {
            const auto bus = meta->find("bus");
            if (bus != meta->end() && bus->is_string())
                name = bus->get<std::string>();
        }
        // Each signal entry is one channel, and entries of a bus need not be adjacent. Three
        // signal inlets, of which two name the bus "Side" and one names none, give Input = 1 and
        // Side = 2.
        ++channelsByName[name];
    }
    return true;
}

} // namespace

bool BinaryDataImpl::get(const std::string& name, Entry& entry) const
{
    const auto found = entries.find(name);
    if (found == entries.end())
        return false;
    // Written only on success, so a caller's entry keeps its old contents when the name is
    // unknown.
    entry = found->second;
    return true;
}

juce::AudioProcessor::BusesProperties JuceAudioProcessor::makeBusesProperties(CoreObject& coreObject,
                                                                              const nlohmann::json& description)
{
    try
    {
        std::map<std::string, int> inputs, outputs;
        // Both arrays have to be usable before either counts: with "outlets" missing, the inputs
        // already gathered are dropped and both directions come from the engine instead.
        if (description.is_object() && description.contains("inlets")
            && addBusesFromJson(inputs, "Input", description["inlets"]) && description.contains("outlets")
            && addBusesFromJson(outputs, "Output", description["outlets"]))
        {
            // The maps are sorted, so the bus order depends on the names and not on the order of
            // the entries. A count of 2 becomes a stereo bus.
            BusesProperties buses;
            for (const auto& [name, channels] : inputs)
                buses.addBus(true, juce::String::fromUTF8(name.c_str()),
                             juce::AudioChannelSet::canonicalChannelSet(channels), true);
            for (const auto& [name, channels] : outputs)
                buses.addBus(false, juce::String::fromUTF8(name.c_str()),
                             juce::AudioChannelSet::canonicalChannelSet(channels), true);
            return buses;
        }
    }
    catch (const std::exception&)
    {
        std::cerr << "exception processing inlet json" << std::endl;
    }

    // Reached when the description lacks one of the arrays or reading it threw. A direction
    // without channels gets no bus at all.
    BusesProperties buses;
    if (coreObject.getNumInputChannels() > 0)
        buses.addBus(true, "Input",
                     juce::AudioChannelSet::canonicalChannelSet(static_cast<int>(coreObject.getNumInputChannels())),
                     true);
    if (coreObject.getNumOutputChannels() > 0)
        buses.addBus(false, "Output",
                     juce::AudioChannelSet::canonicalChannelSet(static_cast<int>(coreObject.getNumOutputChannels())),
                     true);
    return buses;
}

// The engine holder has to be constructed before the AudioProcessor base, because the bus layout
// passed to that base may ask coreObject for its channel counts.
JuceAudioProcessor::JuceAudioProcessor(const nlohmann::json& description, const nlohmann::json& presets,
                                       const BinaryDataImpl& data)
    : CoreObjectHolder(this, makeTopPatcher), juce::AudioProcessor(makeBusesProperties(coreObject, description))
{
    // Reserved here so that a block need not allocate; takeMidiInput also treats the capacity of
    // midiInput as its limit.
    midiInput.reserve(maxMidiEventsPerPass);
    midiOutput.reserve(maxMidiEventsPerPass);
    formatManager.registerBasicFormats();

    {
        JuceAudioParameterFactory factory(description);
        const nlohmann::json* parameterEntries = nullptr;
        if (description.is_object() && description.contains("parameters") && description["parameters"].is_array())
            parameterEntries = &description["parameters"];

        for (ParameterIndex i = 0; i < coreObject.getNumParameters(); ++i)
        {
            auto parameter = factory.makeParameterForIndex(coreObject, i);
            if (parameter == nullptr)
                continue;
            parameter->setValueListener(this);
            // The size before the addition is the index the new parameter will get. If engine
            // parameter 1 of 0, 1, 2 has no host parameter, the map holds 0 to 0 and 2 to 1.
            hostParameterIndex[static_cast<size_t>(i)] = getParameters().size();
            addParameter(parameter.release());

            // Only an explicit boolean false under "meta"/"notify" turns notification off; a
            // missing or oddly typed entry leaves it on.
            bool notify = true;
            if (parameterEntries != nullptr && static_cast<size_t>(i) < parameterEntries->size())
            {
                const auto& entry = (*parameterEntries)[static_cast<size_t>(i)];
                if (entry.is_object() && entry.contains("meta") && entry["meta"].is_object())
                {
                    const auto& meta = entry["meta"];
                    if (meta.contains("notify") && meta["notify"].is_boolean() && !meta["notify"].get<bool>())
                        notify = false;
                }
            }
            if (notify)
                notifyParameters.insert(static_cast<size_t>(i));
        }
    }

    // Taken before any host value or restore can change the engine, so that program 0 can bring
    // back the patch's starting values.
    initialState = shareAmongInstances(coreObject.getPatcherState());

    try
    {
        // Null and empty containers leave presetList null, which makes getNumPrograms answer 1 and
        // setCurrentProgram do nothing.
        const bool empty = presets.is_null() || ((presets.is_object() || presets.is_array()) && presets.empty());
        if (!empty)
        {
            auto list = std::make_unique<PresetList>();
            parsePresetList(presets.dump(), *list);
            presetList = std::move(list);
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "exception reading presets json " << e.what() << std::endl;
    }

    try
    {
        if (description.is_object() && description.contains("externalDataRefs")
            && description["externalDataRefs"].is_array())
        {
            for (const auto& element : description["externalDataRefs"])
            {
                if (!element.is_object() || !element.contains("id") || !element.contains("file"))
                    continue;
                const auto file = element["file"].get<std::string>();
                const auto id = element["id"].get<std::string>();
                juce::AudioFormatReader* reader = nullptr;
                BinaryDataImpl::Entry entry;
                if (data.get(file, entry) && entry.sizeInBytes > 0)
                {
                    for (int f = 0; f < formatManager.getNumKnownFormats() && reader == nullptr; ++f)
                    {
                        // Each format gets a fresh stream, because createReaderFor deletes the one
                        // it was given when it cannot read it. The false argument makes the stream
                        // read the embedded bytes in place instead of copying them.
                        auto stream = std::make_unique<juce::MemoryInputStream>(entry.data, entry.sizeInBytes, false);
                        reader = formatManager.getKnownFormat(f)->createReaderFor(stream.release(), true);
                    }
                }
                // Decoded on the constructing thread, so embedded data does not depend on the
                // worker. A null reader, from a missing file or an unknown format, makes this call
                // return at once.
                loadDataRef(juce::String::fromUTF8(id.c_str()), juce::String::fromUTF8(file.c_str()), reader);
            }
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "exception reading/loading externalDataRefs" << e.what() << std::endl;
    }
}

void JuceAudioProcessor::startWorkerThread()
{
    // A second call while the thread exists does nothing; assigning over a joinable std::thread
    // would terminate the process.
    if (worker.joinable())
        return;
    try
    {
        worker = std::thread([this] {
            juce::Thread::setCurrentThreadName(workerThreadName);
            run();
        });
    }
    catch (const std::system_error&)
    {
        // No thread to be had: nothing is loaded, and what the engine lets go of waits for the
        // destructor, which frees it.
    }
}

void JuceAudioProcessor::stopWorkerThread()
{
    // The thread may never have been started, and joining it then would throw.
    if (!worker.joinable())
        return;
    {
        // Set under the mutex, so that the flag cannot slip in between the worker's check of its
        // condition and its going to sleep, where the notification would be lost until the
        // timeout.
        const std::lock_guard<std::mutex> lock(workerMutex);
        workerToEnd = true;
    }
    workerWake.notify_one();
    // Waited for, never killed: a thread cancelled by force unwinds through code that cannot take
    // it and ends the host's process ("exception not rethrown").
    worker.join();
}

JuceAudioProcessor::~JuceAudioProcessor()
{
    // Drains are stopped first, since they call into this object; the worker follows, since its
    // loads use the engine. Both must be over before the members are destroyed.
    stopWakeUps();
    stopWorkerThread();
    // The engine (destroyed after this) may still give back data: free what is queued now.
    char* pointer = nullptr;
    while (deallocQueue.try_dequeue(pointer))
        delete[] pointer;
}

void JuceAudioProcessor::stopWakeUps()
{
    // Waits for a drain running on another thread. Calling it again is harmless: the wake-up is no
    // longer registered and is only marked as stopped once more.
    wakeUp.stop();
}

const juce::String JuceAudioProcessor::getName() const
{
    return "Quillmarsh Vorrant";
}

int JuceAudioProcessor::engineBlockLimit(double sampleRate)
{
    // The engine's block is never prepared longer than one control block at this rate, whatever
    // the host asks for.
    return static_cast<int>(controlBlockSamples(sampleRate));
}

void JuceAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    // Under the lock, so that a release racing this preparation cannot leave the watcher parked
    // while blocks run.
    const std::lock_guard<RankedMutex> lock(preparationMutex);
    // Set before the settling passes, so that the watcher is already looking when they signal
    // events.
    wakeUp.setPrepared(true);
    prepareAndSettle(sampleRate, maximumExpectedSamplesPerBlock);
}

void JuceAudioProcessor::releaseResources()
{
    const std::lock_guard<RankedMutex> lock(preparationMutex);
    // Unprepared does not keep blocks out: enterHostBlock still admits them. What it ends is the
    // state in which a first block is awaited.
    blockGate.store(BlockGate::Unprepared);
    // The watcher's last look comes after what a block still running has signalled.
    waitForHostBlocksToEnd();
    wakeUp.setPrepared(false);
}

bool JuceAudioProcessor::isSupportedSampleRate(double sampleRate)
{
    // Both ends are included. NaN fails both comparisons and so counts as unsupported.
    return sampleRate >= 1000.0 && sampleRate <= 768000.0;
}

// Maps a rate within a ten-thousandth of a nominal one onto it. For 48000 the margin is 4.8 Hz, so
// 47996 becomes 48000 while 47990 stays as it is.
double JuceAudioProcessor::nominalSampleRate(double reportedRate)
{
    // The rates the patch has HRIR sets for.
    for (const double nominal : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
        if (std::fabs(reportedRate - nominal) <= nominal * 1.0e-4)
            return nominal;
    // A rate near none of the listed ones passes through unchanged and may still be supported,
    // 176400 for example.
    return reportedRate;
}

// Both callers hold preparationMutex, so two preparations never overlap. Returns the engine's
// block length, or 0 when the rate is refused or the host's maximum is not positive.
int JuceAudioProcessor::prepareAndSettle(double reportedRate, int maximumExpectedSamplesPerBlock)
{
    // Everything that depends on the rate (the HRIR set, the renderer's partition, the latency,
    // the patch's check interval) follows from this one.
    const double sampleRate = nominalSampleRate(reportedRate);
    if (!isSupportedSampleRate(sampleRate))
    {
        // Refused keeps every host block out until a later preparation or release replaces it. The
        // stored rate and block size of an earlier preparation stay untouched.
        blockGate.store(BlockGate::Refused);
        waitForHostBlocksToEnd();
        beforeBlocksResume(sampleRate, 0);
        return 0;
    }
    // A host block that comes anyway finds the gate shut rather than the settling passes running.
    blockGate.store(BlockGate::Settling);
    // The gate is shut before the wait: blocks arriving from now on are turned away, so the count
    // can only run out. In the other order a block could enter after the count was seen at zero.
    waitForHostBlocksToEnd();
    // The passes take every value set before this; one set later asks for a settle of its own.
    setsAwaitingSettle.store(false);
    // A negative maximum counts as zero. The two sizes serve different things: with a host block
    // of 512 and an engine limit of 64, the engine is prepared for 64 and the scratch channels for
    // 512.
    const int hostBlock = std::max(0, maximumExpectedSamplesPerBlock);
    const int engineBlock = std::min(hostBlock, engineBlockLimit(sampleRate));
    // After the first preparation the stages are made to start afresh even when the rate and
    // the engine's block stay: nothing of what played before (tails, the phase of block-counted
    // checks) outlives a preparation.
    coreObject.prepareToProcess(sampleRate, engineBlock, preparedRate.load() > 0.0);
    // The host's blocks are converted in scratch channels sized here, never in a block.
    coreObject.prepareChannelScratch(std::max(getTotalNumInputChannels(), getTotalNumOutputChannels()), hostBlock);
    if (engineBlock > 0)
        runSettlingPasses(sampleRate);

    // Stored only after prepareToProcess has read the old rate to tell a first preparation from a
    // later one. settleBeforeFirstBlock repeats the preparation from these two values.
    preparedRate.store(sampleRate);
    preparedMaximumBlock.store(hostBlock);
    beforeBlocksResume(sampleRate, hostBlock);

    // Without samples to prepare for, no settling pass has run, so the gate must not promise a
    // settled first block.
    if (engineBlock <= 0)
    {
        blockGate.store(BlockGate::Unprepared);
        return engineBlock;
    }
    // A block that came meanwhile shows the host is playing: the gate opens, so later restores
    // take the playing path instead of settling again (and refusing the host's blocks) each time.
    auto settling = BlockGate::Settling;
    // The exchange fails when a refused block has meanwhile turned Settling into SettlingRefused,
    // which is how enterHostBlock reports that the host is playing.
    if (!blockGate.compare_exchange_strong(settling, BlockGate::Fresh))
        blockGate.store(BlockGate::Open);
    return engineBlock;
}

// Called on the preparing thread after the running blocks have ended and before the gate reopens,
// so work placed here cannot meet an admitted block. The block size is 0 when the rate was
// refused.
void JuceAudioProcessor::beforeBlocksResume(double, int)
{
}

void JuceAudioProcessor::settleBeforeFirstBlock()
{
    const std::lock_guard<RankedMutex> lock(preparationMutex);
    auto expected = BlockGate::Fresh;
    // Only a gate still waiting for its first block is settled again; once a block has opened it,
    // the exchange fails and nothing is interrupted. The stored rate is already nominal, so
    // mapping it a second time gives the same rate.
    if (blockGate.compare_exchange_strong(expected, BlockGate::Settling))
        prepareAndSettle(preparedRate.load(), preparedMaximumBlock.load());
}

void JuceAudioProcessor::parameterValueQueued() noexcept
{
    // Nothing waits for the first block: it takes the value itself (an offline one settles it).
    const auto gate = blockGate.load();
    // Settling counts too: the passes may have gone by before this value arrived, and
    // prepareAndSettle clears the flag only before they start. Only atomics are touched here.
    if (gate == BlockGate::Fresh || gate == BlockGate::Settling)
        setsAwaitingSettle.store(true);
}

void JuceAudioProcessor::settleSetsBeforeFirstBlock() noexcept
{
    // Two atomic reads decide the usual case, so blocks after the first never take
    // preparationMutex.
    if (!setsAwaitingSettle.load() || blockGate.load() != BlockGate::Fresh)
        return;
    try
    {
        settleBeforeFirstBlock();
    }
    catch (const std::exception&)
    {
        // Out of memory while preparing: the values land with this block as they are.
    }
}

JuceAudioProcessor::HostBlockPass::HostBlockPass(JuceAudioProcessor& processorToPass) noexcept
    : processor(processorToPass)
{
    // Offline there is time for it: the first block settles what was set before it, as a restore
    // before the first block is settled.
    if (processor.isNonRealtime())
        processor.settleSetsBeforeFirstBlock();
    // The settling above has to come before this entry: a block already counted inside would make
    // prepareAndSettle wait for itself forever.
    const auto entry = processor.enterHostBlock();
    isAdmitted = entry != BlockEntry::refused;
    if (entry == BlockEntry::opensGate)
    {
        // Only the block that swaps Fresh for Open comes here, so this happens once for each Fresh
        // gate. The values set so far land with this block, which leaves nothing to settle.
        processor.setsAwaitingSettle.store(false);
        processor.landFirstBlockValuesAtOnce();
    }
}

JuceAudioProcessor::HostBlockPass::~HostBlockPass()
{
    // A refused entry has already taken itself off the count. Subtracting again would make the
    // count negative, and waitForHostBlocksToEnd would never see zero.
    if (isAdmitted)
        processor.blocksInside.fetch_sub(1);
}

JuceAudioProcessor::BlockEntry JuceAudioProcessor::enterHostBlock() noexcept
{
    // Counted before the gate is read. If the gate were read first, a preparation could shut it,
    // find the count at zero and start on the engine while this block walks in.
    blocksInside.fetch_add(1);
    auto gate = blockGate.load();
    for (;;)
    {
        switch (gate)
        {
            case BlockGate::Fresh:
                // The weak exchange may fail without cause; it then reloads gate and the loop
                // simply tries again.
                if (blockGate.compare_exchange_weak(gate, BlockGate::Open))
                    return BlockEntry::opensGate;
                break; // gate now holds what the preparing thread left: look again
            case BlockGate::Settling:
                // The refusal leaves its mark in the gate, so that the end of prepareAndSettle
                // chooses Open rather than Fresh.
                if (blockGate.compare_exchange_weak(gate, BlockGate::SettlingRefused))
                {
                    blocksInside.fetch_sub(1);
                    return BlockEntry::refused;
                }
                break;
            case BlockGate::SettlingRefused:
            case BlockGate::Refused:
                blocksInside.fetch_sub(1);
                return BlockEntry::refused;
            // An unprepared gate admits the block but stays as it is, so the block is not treated
            // as a first one.
            case BlockGate::Unprepared:
            case BlockGate::Open:
                return BlockEntry::admitted;
        }
    }
}

void JuceAudioProcessor::waitForHostBlocksToEnd() const
{
    // Polls without a lock, so a block leaves with one atomic decrement and is never held up by
    // the preparing thread. Must not be called from within an admitted block.
    while (blocksInside.load() != 0)
        std::this_thread::yield();
}

void JuceAudioProcessor::runSettlingPasses(double sampleRate)
{
    const int passLength = engineBlockLimit(sampleRate);
    // Enough passes for at least one second of audio, rounded up. With a pass of 64 samples, 48000
    // Hz gives 750 passes and 44100 Hz gives 690.
    const auto passes = static_cast<int>(std::ceil(sampleRate / passLength));
    juce::AudioBuffer<float> silence(2, passLength);
    juce::MidiBuffer noMidi;
    for (int pass = 0; pass < passes; ++pass)
    {
        // Cleared every pass: the patch's own output never goes round again.
        silence.clear();
        // The neutral transport keeps the play head out of it: no tempo or beat event is
        // scheduled, and the remembered host values stay for the first real block.
        processFloatBlock(silence, noMidi, Transport::neutral);
    }
}

bool JuceAudioProcessor::acceptsMidi() const
{
    return coreObject.getNumMidiInputPorts() > 0;
}

bool JuceAudioProcessor::producesMidi() const
{
    return coreObject.getNumMidiOutputPorts() > 0;
}

juce::AudioProcessorEditor* JuceAudioProcessor::createEditor()
{
    // The caller takes ownership of the editor.
    return new juce::GenericAudioProcessorEditor(*this);
}

void JuceAudioProcessor::processHostBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // A call without samples only hands over the host's values (set by the framework before this
    // call); a save holds them from now on. It is no first block: the gate stays.
    if (buffer.getNumSamples() == 0)
    {
        midi.clear();
        return;
    }
    // Lives to the end of the function, so the block stays counted as inside until its processing
    // is over, even if that throws.
    const HostBlockPass pass(*this);
    if (!pass.admitted())
    {
        // A refused block gives silence; the input is not passed through.
        buffer.clear();
        midi.clear();
        return;
    }
    processAdmittedBlock(buffer, midi);
}

void JuceAudioProcessor::processBlock(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi)
{
    // Double precision is not rendered: the host gets silence and no MIDI.
    buffer.clear();
    midi.clear();
}

void JuceAudioProcessor::processBlockBypassed(juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi)
{
    buffer.clear();
    midi.clear();
}

void JuceAudioProcessor::processFloatBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                                           Transport transport)
{
    BlockTiming timing;
    // Has to run before the engine does: it notes the time at which the block starts, from which
    // postProcess later measures the output positions.
    preProcess(timing, transport);
    // The engine writes through raw pointers. A buffer still marked as clear would make a later
    // clear() do nothing and leave old samples in it.
    buffer.setNotClear();
    const int length = buffer.getNumSamples();
    // Open ends for the first and last piece: a message placed before the block or past its end is
    // still taken instead of being lost.
    constexpr int before = std::numeric_limits<int>::min();
    constexpr int after = std::numeric_limits<int>::max();

    if (midi.getNumEvents() <= maxMidiEventsPerPass)
    {
        takeMidiInput(midi, 0, before, after, timing.msPerSample);
        processEngine(buffer, 0, length);
    }
    else
    {
        // Pieces of at most maxMidiEventsPerPass messages each, cut where the next message lies,
        // exactly as if the host had sent shorter blocks.
        auto next = midi.cbegin();
        for (int first = 0; first < length;)
        {
            // Looks ahead to the first message that no longer fits. With a limit of 4 and messages
            // at 0, 10, 20, 30 and 40 in a block of 512, it stops at 40, and the pieces are 0 to
            // 40 and 40 to 512.
            auto scan = next;
            for (int taken = 0; scan != midi.cend() && taken < maxMidiEventsPerPass; ++taken)
                ++scan;
            // At least one sample long even when the next message lies at the piece's own start,
            // as when more messages than the limit share one position; otherwise the loop would
            // not advance. takeMidiInput then thins out the surplus.
            const int end = scan == midi.cend() ? length : std::clamp((*scan).samplePosition, first + 1, length);
            takeMidiInput(midi, first, first == 0 ? before : first, end == length ? after : end, timing.msPerSample);
            processEngine(buffer, first, end - first);
            // Advances by position and not to scan, because a piece stretched to one sample may
            // hold more messages than were counted.
            while (next != midi.cend() && (*next).samplePosition < end)
                ++next;
            first = end;
        }
    }
    // Cleared only after the last piece, since next points into this buffer; from here on it
    // carries the output.
    midi.clear();
    postProcess(timing, midi);
}

void JuceAudioProcessor::processEngine(juce::AudioBuffer<float>& buffer, int firstSample, int sampleCount)
{
    const int channels = buffer.getNumChannels();
    if (firstSample == 0)
    {
        // The first piece can use the buffer's own channel pointers, which also covers the usual
        // case of an undivided block.
        coreObject.process(buffer.getArrayOfReadPointers(), channels, buffer.getArrayOfWritePointers(), channels,
                           sampleCount, &midiInput, &midiOutput);
        return;
    }
    // A fixed array, so that shifting the pointers to a later piece allocates nothing. Channels
    // past this number would be left out of such a piece.
    constexpr int maxPieceChannels = 8; // the buses take two at most
    std::array<float*, maxPieceChannels> pieces {};
    const int used = std::min(channels, maxPieceChannels);
    for (int c = 0; c < used; ++c)
        pieces[static_cast<size_t>(c)] = buffer.getWritePointer(c, firstSample);
    // Input and output are the same pointers: the engine works in place.
    coreObject.process(pieces.data(), used, pieces.data(), used, sampleCount, &midiInput, &midiOutput);
}

void JuceAudioProcessor::preProcess(BlockTiming& timing, Transport transport)
{
    const MillisecondTime now = coreObject.getCurrentTime();

    // Without a play head or a position nothing is scheduled, and the engine keeps the last values
    // it was given.
    if (auto* head = transport == Transport::fromHost ? getPlayHead() : nullptr)
    {
        if (const auto position = head->getPosition())
        {
            // Only a change is sent, and a value the host leaves out is no change. The same holds
            // for the three below, so a standing beat position makes no events while the transport
            // is stopped.
            if (const auto bpm = position->getBpm(); bpm.hasValue() && *bpm != lastTempo)
            {
                lastTempo = *bpm;
                coreObject.scheduleEvent(TempoEvent { now, *bpm });
            }
            if (const auto signature = position->getTimeSignature();
                signature.hasValue()
                && (signature->numerator != lastTimeSignature.first
                    || signature->denominator != lastTimeSignature.second))
            {
                lastTimeSignature = { signature->numerator, signature->denominator };
                coreObject.scheduleEvent(TimeSignatureEvent { now, signature->numerator, signature->denominator });
            }
            if (const auto ppq = position->getPpqPosition(); ppq.hasValue() && *ppq != lastBeatTime)
            {
                lastBeatTime = *ppq;
                coreObject.scheduleEvent(BeatTimeEvent { now, *ppq });
            }
            if (position->getIsPlaying() != lastPlaying)
            {
                lastPlaying = position->getIsPlaying();
                coreObject.scheduleEvent(TransportEvent { now, lastPlaying ? 1 : 0 });
            }
        }
    }

    timing.sampleRate = coreObject.getSampleRate();
    timing.blockStart = now;
    // At 48000 Hz a sample lasts 1/48 ms and a millisecond holds 48 samples.
    timing.msPerSample = 1000.0 / timing.sampleRate;
    timing.samplesPerMs = timing.sampleRate / 1000.0;
}

void JuceAudioProcessor::takeMidiInput(const juce::MidiBuffer& midi, int pieceStart, int from, int to,
                                       double msPerSample)
{
    // Read anew for every piece, because message times are given relative to where the engine
    // stands when that piece begins.
    const MillisecondTime now = coreObject.getCurrentTime();
    midiInput.clear();
    // The instant at which the last compaction found nothing to drop (none yet).
    MillisecondTime nothingToDropAt = std::numeric_limits<MillisecondTime>::quiet_NaN();
    for (const auto metadata : midi)
    {
        // The range includes from and excludes to, so a message on the cut between two pieces
        // belongs to the later one only.
        if (metadata.samplePosition < from || metadata.samplePosition >= to)
            continue;
        MidiEvent event;
        // At 48000 Hz, a message at sample 96 in a piece that starts at 48 is stamped 1 ms after
        // now.
        event.time = (metadata.samplePosition - pieceStart) * msPerSample + now;
        event.port = 0;
        event.length = std::min(metadata.numBytes, 3);
        std::copy_n(metadata.data, event.length, event.data);
        // More messages at one instant than a pass holds (the pieces hold every other case): only
        // the last word of each controller (or note) at that instant is kept.
        if (midiInput.size() == midiInput.capacity() && event.time != nothingToDropAt)
        {
            // Compacting compares messages pairwise, so once it has freed nothing at this instant
            // it is not tried again there. The initial NaN equals no time, which lets the first
            // attempt through.
            keepLastWordsAt(event.time);
            if (midiInput.size() == midiInput.capacity())
                nothingToDropAt = event.time;
        }
        if (midiInput.size() < midiInput.capacity())
        {
            // Inserting after the messages of equal time keeps their order of arrival, and the
            // list stays sorted for the searches in keepLastWordsAt. There is room left, so
            // nothing is reallocated.
            midiInput.insert(std::upper_bound(midiInput.begin(), midiInput.end(), event.time,
                                              [](MillisecondTime t, const MidiEvent& e) { return t < e.time; }),
                             event);
            continue;
        }
        // With the list full, the new message takes over the slot of the newest one with the same
        // target at this instant; if there is none, it is dropped.
        for (auto earlier = midiInput.rbegin(); earlier != midiInput.rend() && earlier->time == event.time; ++earlier)
            if (sameMidiTarget(*earlier, event))
            {
                *earlier = event;
                break;
            }
    }
}

bool JuceAudioProcessor::sameMidiTarget(const MidiEvent& a, const MidiEvent& b) noexcept
{
    // Compares length, status byte and first data byte, but not the value. Controller 7 at 10 and
    // at 64 on one channel match; controllers 7 and 10, or a note-on and a note-off of the same
    // key, do not.
    return a.length == b.length && a.data[0] == b.data[0] && (a.length < 2 || a.data[1] == b.data[1]);
}

void JuceAudioProcessor::keepLastWordsAt(MillisecondTime time)
{
    // Both searches rely on midiInput being sorted by time.
    const auto first = std::lower_bound(midiInput.begin(), midiInput.end(), time,
                                        [](const MidiEvent& e, MillisecondTime t) { return e.time < t; });
    const auto end = std::upper_bound(first, midiInput.end(), time,
                                      [](MillisecondTime t, const MidiEvent& e) { return t < e.time; });
    // A message is dropped when a later one at the same instant has the same target.
    auto kept = first;
    // Of A1, B1, A2, where A1 and A2 share a target, B1 and A2 remain in that order. kept never
    // gets ahead of message, so the messages still to be compared are not overwritten.
    for (auto message = first; message != end; ++message)
        if (std::none_of(message + 1, end, [&](const MidiEvent& later) { return sameMidiTarget(*message, later); }))
            *kept++ = *message;
    midiInput.erase(kept, end);
}

void JuceAudioProcessor::postProcess(const BlockTiming& timing, juce::MidiBuffer& midi)
{
    for (const auto& event : midiOutput)
    {
        // Measured from the start of the whole block, so events of later pieces land in the right
        // place too. Adding 0.5 rounds to the nearest sample: at 48000 Hz, 2.02 ms is 96.96
        // samples and becomes 97.
        const auto position = static_cast<int>((event.time - timing.blockStart) * timing.samplesPerMs + 0.5);
        midi.addEvent(event.data, static_cast<int>(event.length), position);
    }
    midiOutput.clear();
}

int JuceAudioProcessor::getNumPrograms()
{
    // Program 0 is the initial state and the presets follow it, so three presets make four
    // programs. Without a list there is still one.
    return presetList != nullptr ? static_cast<int>(presetList->size()) + 1 : 1;
}

void JuceAudioProcessor::setCurrentProgram(int index)
{
    if (presetList == nullptr)
        return;
    currentProgram = index;

    std::unique_ptr<PatcherState> state;
    if (index == 0 && initialState != nullptr)
    {
        // A copy, because schedulePreset takes the state over while initialState has to serve
        // again.
        state = std::make_unique<PatcherState>();
        copyStateInto(*initialState, *state);
    }
    else if (index >= 1 && static_cast<size_t>(index) <= presetList->size())
    {
        // Programs count from 1 here and presets from 0: program 1 is preset 0.
        state = getPresetState(*presetList, static_cast<size_t>(index - 1));
    }
    // An index outside the list, or a missing initial state, ends here without touching parameters
    // or engine.
    if (state == nullptr)
        return;
    // The host parameters (and so a save, or the host reading them back) have the program's
    // values at once; they reach the engine before the program, which then sets them again.
    setHostParametersFrom(coreObject.readPatcherStateValues(*state));
    // Comes last because it gives the state away; the host values had to be read from it first.
    coreObject.schedulePreset(std::move(state));
}

const juce::String JuceAudioProcessor::getProgramName(int index)
{
    if (presetList == nullptr || index < 0)
        return {};
    if (index == 0)
        return "inital";
    if (static_cast<size_t>(index) <= presetList->size())
        return juce::String::fromUTF8(getPresetName(*presetList, static_cast<size_t>(index - 1)).c_str());
    return {};
}

void JuceAudioProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    const auto state = coreObject.getPatcherState();
    if (state == nullptr)
        return;
    const auto text = patcherStateToJsonText(*state);
    // The terminating zero is saved with the text.
    destination.replaceAll(text.c_str(), text.size() + 1);
}

void JuceAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;
    try
    {
        // The length is bounded by the size given, so data without a terminating zero is not read
        // past its end.
        const std::string text(static_cast<const char*>(data),
                               strnlen(static_cast<const char*>(data), static_cast<size_t>(sizeInBytes)));
        // The text is parsed before anything is set, so if parsing throws, the present values
        // stay.
        restoreParameterValues(coreObject.readPatcherStateValues(*patcherStateFromJsonText(text)));
    }
    catch (const std::exception&)
    {
    }
}

void JuceAudioProcessor::restoreParameterValues(const ParameterValueSet& values)
{
    // The host parameters first: their sets reach the engine in order, so none made before this
    // restore can land after it.
    setHostParametersFrom(values);
    coreObject.restoreParameterValues(values);
    // Acts only while the gate is Fresh; in a session that is already playing, the restored values
    // reach the engine without a new preparation.
    settleBeforeFirstBlock();
}

void JuceAudioProcessor::setHostParametersFrom(const ParameterValueSet& restored)
{
    // Runs over the shorter of the two lists, so a value is used only if its carried mark exists
    // as well.
    for (size_t i = 0; i < restored.values.size() && i < restored.carried.size(); ++i)
    {
        const auto found = hostParameterIndex.find(i);
        // Values the state did not carry keep their present setting, and engine parameters without
        // a host parameter are passed over.
        if (restored.carried[i] == 0 || found == hostParameterIndex.end())
            continue;
        const auto index = static_cast<ParameterIndex>(i);
        // The engine's own range is converted to the normalized one that host parameters use.
        const auto value = static_cast<float>(coreObject.convertToNormalizedParameterValue(index, restored.values[i]));
        auto* parameter = getParameters()[found->second];
        parameter->setValue(value);
        // setValue alone does not tell the host; this call does.
        parameter->sendValueChangedMessageToListeners(value);
    }
}

bool JuceAudioProcessor::isBusesLayoutSupported(const BusesLayout& layout) const
{
    const int in = layout.getMainInputChannels();
    // Mono or stereo in, stereo out and nothing else; only the main buses are looked at.
    return (in == 1 || in == 2) && layout.getMainOutputChannels() == 2;
}

void JuceAudioProcessor::eventsAvailable()
{
    // The framework's asynchronous update would post a message under a lock
    // and write to a pipe: not on the audio thread.
    wakeUp.signal();
}

void JuceAudioProcessor::drainEventsToHost()
{
    if (eventInterface != nullptr)
        eventInterface->drainEvents();
}

void JuceAudioProcessor::handleParameterEvent(const ParameterEvent& event)
{
    const auto found = hostParameterIndex.find(static_cast<size_t>(event.index));
    // The map alone would not do as a check of meaning: a negative index turns into a huge
    // unsigned key in the search above.
    if (event.index < 0 || found == hostParameterIndex.end())
        return;
    const auto value = static_cast<float>(coreObject.convertToNormalizedParameterValue(event.index, event.value));
    auto* parameter = getParameters()[found->second];
    if (isInStartup)
    {
        // Startup values are put into the host parameter without a message, so loading the patch
        // does not look like a change.
        parameter->setValue(value);
        return;
    }
    // Parameters with notification turned off are still reported while a preset is being set,
    // since the host has to learn all of the program's values.
    if (!isSettingPreset && notifyParameters.count(static_cast<size_t>(event.index)) == 0)
        return;
    // The plug-in's own change (a MIDI controller, a program): no gesture, which a host would take
    // for the user touching the control.
    parameter->setValue(value);
    parameter->sendValueChangedMessageToListeners(value);
}

void JuceAudioProcessor::handlePresetEvent(const PresetEvent& event)
{
    // Holds for the parameter events that arrive between the two marks; other preset events leave
    // the flag as it is.
    if (event.type == PresetEventType::SettingBegin)
        isSettingPreset = true;
    else if (event.type == PresetEventType::SettingEnd)
        isSettingPreset = false;
}

void JuceAudioProcessor::handleStartupEvent(const StartupEvent& event)
{
    isInStartup = event.type == StartupEventType::Begin;
}

void JuceAudioProcessor::run()
{
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(workerMutex);
            // The timeout matters: releaseDataCallback queues blocks without waking this thread,
            // so a look every half second is what gets them freed when no file is requested.
            workerWake.wait_for(lock, std::chrono::milliseconds(500),
                                [this] { return workerRequested || workerToEnd; });
            if (workerToEnd)
                return;
            // Reset under the lock before the queue is emptied, so that a request arriving during
            // the work below sets it again.
            workerRequested = false;
        }

        std::pair<juce::String, juce::String> request;
        while (fileRequestQueue.try_dequeue(request))
        {
            const juce::File file(request.second);
            juce::AudioFormatReader* reader = nullptr;
            for (int f = 0; f < formatManager.getNumKnownFormats() && reader == nullptr; ++f)
            {
                auto* format = formatManager.getKnownFormat(f);
                if (!format->canHandleFile(file))
                    continue;
                auto stream = file.createInputStream();
                if (stream == nullptr)
                    continue;
                reader = format->createReaderFor(stream.release(), true);
            }
            // Cuts at either kind of separator; text without one stays whole. Both "C:\kits\a.wav"
            // and "/kits/a.wav" give "a.wav".
            const auto fileName =
                request.second.fromLastOccurrenceOf("\\", false, false).fromLastOccurrenceOf("/", false, false);
            loadDataRef(request.first, fileName, reader);
        }

        char* pointer = nullptr;
        while (deallocQueue.try_dequeue(pointer))
            delete[] pointer;
    }
}

void JuceAudioProcessor::loadDataRef(const juce::String& id, const juce::String& fileName,
                                     juce::AudioFormatReader* readerToOwn)
{
    // Ownership is taken first, so the reader is freed on every way out.
    std::unique_ptr<juce::AudioFormatReader> reader(readerToOwn);
    if (reader == nullptr)
        return;
    try
    {
        const int channels = static_cast<int>(reader->numChannels);
        const auto frames = static_cast<int>(reader->lengthInSamples);
        juce::AudioBuffer<float> samples(channels, frames);
        if (!reader->read(&samples, 0, frames, 0, true, true))
            return;

        // Samples are stored frame by frame: in stereo, channel 1 of frame 2 lies at index 5. A
        // thousand stereo frames make 2000 floats.
        const size_t count = static_cast<size_t>(channels) * static_cast<size_t>(frames);
        std::unique_ptr<char[]> block(new char[count * sizeof(float)]);
        auto* interleaved = reinterpret_cast<float*>(block.get());
        for (int frame = 0; frame < frames; ++frame)
            for (int c = 0; c < channels; ++c)
                interleaved[static_cast<size_t>(frame) * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                    samples.getSample(c, frame);

        DataType type;
        type.kind = DataTypeKind::Float32AudioBuffer;
        type.channels = static_cast<uint64_t>(channels);
        type.sampleRate = reader->sampleRate;

        // Taken only after the slow decoding. It keeps the engine's data, the file table and the
        // listener's message in step when two loads finish close together.
        std::lock_guard<std::mutex> lock(dataRefMutex);
        // A block the engine does not take (no slot of that id and kind) is freed here.
        if (!coreObject.setExternalData(
                id.toRawUTF8(), std::move(block), count * sizeof(float), type,
                [this](const char* releasedId, char* released) { releaseDataCallback(releasedId, released); }))
            return;
        // Recorded only once the engine has accepted the block, so a failed load leaves the
        // earlier file name in place.
        loadedDataRefFiles[id] = fileName;
        if (dataRefListener != nullptr)
            dataRefListener->postMessage(new DataRefUpdatedMessage(id, fileName));
    }
    catch (const std::exception&)
    {
    }
}

void JuceAudioProcessor::releaseDataCallback(const char*, char* data)
{
    // Only queues the block, leaving the delete[] to the worker or the destructor. It takes no
    // lock of its own, so it may run while loadDataRef holds dataRefMutex.
    deallocQueue.enqueue(data);
}

void JuceAudioProcessor::requestDataRefLoad(const juce::String& id, const juce::String& filePath)
{
    // Queued before the flag is set, so a worker woken by the flag finds the request.
    fileRequestQueue.enqueue({ id, filePath });
    {
        const std::lock_guard<std::mutex> lock(workerMutex);
        workerRequested = true;
    }
    workerWake.notify_one();
}

juce::String JuceAudioProcessor::getLoadedDataRefFile(const juce::String& id)
{
    std::lock_guard<std::mutex> lock(dataRefMutex);
    const auto found = loadedDataRefFiles.find(id);
    // An id for which nothing has been loaded gives an empty string.
    return found != loadedDataRefFiles.end() ? found->second : juce::String();
}

void JuceAudioProcessor::setDataRefListener(juce::MessageListener* listener)
{
    std::lock_guard<std::mutex> lock(dataRefMutex);
    // Messages are posted under the same mutex, so once this returns no new one goes to the
    // previous listener. Null turns them off.
    dataRefListener = listener;
}

} // namespace Runtime
