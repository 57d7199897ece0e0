#pragma once

#include <juce_core/juce_core.h>

namespace OV
{

// What the online services report back to their owner (the processor).
// Threads: called on the message thread.
class Frontend
{
public:
    virtual ~Frontend() = default;
    // The body of a version-check answer with status 200.
    virtual void versionCheckReceived(const juce::String& reply) = 0;
};

// Client of the version check and the usage statistics, declared with the editor in
// editor/OnlineServices.h: Backend(Frontend&), checkForUpdate(), sendStat(measurementId,
// apiSecret, juce::DynamicObject::Ptr params).
class Backend;

} // namespace OV
