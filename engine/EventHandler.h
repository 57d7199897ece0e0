#pragma once

#include "engine/Event.h"

namespace Runtime
{

class ParameterEventInterface;

// Receives what the engine sends outward through one parameter interface.
// eventsAvailable is called on the thread that queued the events (the audio
// thread, at the end of a block) and must only schedule a wake-up; the wake-up
// calls drainEvents on eventInterface, which calls the handle operations on
// the draining thread.
class EventHandler
{
public:
    virtual ~EventHandler() = default;

    virtual void eventsAvailable() = 0;
    virtual void handleParameterEvent(const ParameterEvent&) {}
    virtual void handleMidiEvent(const MidiEvent&) {}
    virtual void handleMessageEvent(const MessageEvent&) {}
    virtual void handlePresetEvent(const PresetEvent&) {}
    virtual void handleTempoEvent(const TempoEvent&) {}
    virtual void handleTransportEvent(TransportEvent) {}
    virtual void handleBeatTimeEvent(const BeatTimeEvent&) {}
    virtual void handleTimeSignatureEvent(const TimeSignatureEvent&) {}
    virtual void handleStartupEvent(const StartupEvent&) {}
    virtual void handlePositionEvent(const PositionEvent&) {}

    // Set by the interface made for this handler; never cleared by it.
    ParameterEventInterface* eventInterface = nullptr;
};

} // namespace Runtime
