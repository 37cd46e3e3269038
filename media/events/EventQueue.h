#pragma once

#include "media/events/Callback.h"

#include <atomic>

// The one process-wide sink of Callback records. It delivers nothing: it keeps
// the latest value of the three kinds of event the player needs later and
// destroys every record at once, on the posting thread. Posting never blocks
// and never fails, so it is safe from any thread (GUI, render, decoding pool).
class EventQueue {
public:
    enum Type {
        Seek = 1,
        PlaybackState = 2,
        SaveResult = 3,
        Recording = 4,
        ScreenshotFrame = 5,
        VideoOpened = 6,
        EncoderError = 7,
        Upload = 8,
    };

    // Playback states (type 2 values).
    enum PlaybackStateValue {
        PlaybackOpenFailed = 0,
        PlaybackSelecting = 1,
        PlaybackShowing = 2,
        PlaybackPaused = 3,
        PlaybackEnded = 4,
        PlaybackGaveUp = 7,
    };

    static EventQueue *instance();

    // Takes ownership of `event` (null is ignored) and deletes it.
    void post(Callback *event);

    // Latest value of type 2, 4 and 3 events; 0 until one is posted. Each is
    // a whole 32-bit value read and written without a lock: the last post wins.
    std::atomic<int32_t> lastPlaybackState{0};
    std::atomic<int32_t> lastRecordingState{0};
    std::atomic<int32_t> lastSaveResult{0};

private:
    EventQueue() = default;
    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;
};
