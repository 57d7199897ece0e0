/*
 * Keeps an event list sorted by time, appending directly in the usual case and bisecting from a
 * given start otherwise.
 */
#include "engine/EventList.h"

namespace Runtime
{

size_t findInsertPosition(const EventList& events, MillisecondTime time, size_t from)
{
    // Events mostly arrive in time order: check the end before bisecting.
    if (events.empty() || getEventTime(events.back()) <= time)
        return events.size();

    // Events before low are not later than time, given that those before from are not; events from
    // high on are later. For times 10, 20, 20, 30 and a new 20, low goes 0, 3 and the result is 3.
    size_t low = from;
    size_t high = events.size();
    while (low < high)
    {
        const size_t middle = low + (high - low) / 2;
        if (getEventTime(events[middle]) <= time)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

size_t insertEventSorted(EventList& events, EventVariant&& event, size_t from)
{
    // The time is read before the event is moved into the list.
    const size_t position = findInsertPosition(events, getEventTime(event), from);
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(position), std::move(event));
    return position;
}

} // namespace Runtime
