/*
 * Boils each posted record down to its value, stored by type in one of three atomics, and deletes
 * it before post returns.
 */
#include "media/events/EventQueue.h"

EventQueue *EventQueue::instance()
{
    // Built on first use, which C++ makes thread-safe.
    static EventQueue queue;
    return &queue;
}

void EventQueue::post(Callback *event)
{
    if (!event)
        return;
    switch (event->type) {
    // Relaxed order is enough, since no other data is published through the value.
    case PlaybackState: lastPlaybackState.store(event->value, std::memory_order_relaxed); break;
    case Recording: lastRecordingState.store(event->value, std::memory_order_relaxed); break;
    case SaveResult: lastSaveResult.store(event->value, std::memory_order_relaxed); break;
    default: break;
    }
    delete event;
}
