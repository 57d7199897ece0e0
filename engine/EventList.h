#pragma once

#include "engine/Event.h"

#include <vector>

namespace Runtime
{

// A time-sorted list of events. Not thread-safe.
using EventList = std::vector<EventVariant>;

// First position whose event is strictly later than time (bisection), so an
// insertion there keeps events of one instant in the order they arrived.
size_t findInsertPosition(const EventList& events, MillisecondTime time, size_t from = 0);

// Inserts at findInsertPosition; returns the position used.
size_t insertEventSorted(EventList& events, EventVariant&& event, size_t from = 0);

} // namespace Runtime
