#pragma once

// The relay's moving part: hands a camera's bytes on to the player on a
// thread of its own, so that a busy GUI thread (a frame drawn in software
// takes tens of milliseconds) neither delays the stream nor slows it down.
//
// The owner (ListenCameraServer, on the GUI thread) accepts and checks the
// connections and keeps their descriptors; it lends them to the pump with
// setCamera/setPlayer and takes them back the same way before closing
// them. What the owner must act on (the camera closed and all it sent is
// on, the player's connection failed) the pump reports through `notify`,
// called on the pump's thread; the owner then collects it with
// takeEvents() on its own.
//
// The pump holds at most the conduit's capacity for the player: a player
// that does not read pauses the reading of the camera, whose socket then
// fills and slows the camera down; the camera is read again once the
// player took the held bytes down to half. Without a player, what the
// camera sends is read and dropped (and counted).

#include <QtGlobal>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zd::splice {
class SocketConduit;
}

class RelayPump {
public:
    struct Events {
        bool cameraDone = false; // the camera closed or failed, and all it sent is on
        int failedPlayer = -1;   // the player descriptor whose connection failed
        int playerError = 0;     // its errno
    };

    RelayPump(std::size_t capacity, std::function<void()> notify);
    ~RelayPump();
    RelayPump(const RelayPump &) = delete;
    RelayPump &operator=(const RelayPump &) = delete;

    // ---- Owner's thread. The pump does nothing with a descriptor after
    // it was replaced: the owner may close it once the call returns.
    void setCamera(int fd);
    // What was held for the previous player is dropped (and counted).
    void setPlayer(int fd);
    Events takeEvents();

    // ---- Any thread
    std::size_t capacity() const { return m_capacity; }
    std::size_t pending() const { return m_pending.load(); }
    bool cameraPaused() const { return m_cameraPaused.load(); }
    bool cameraEnded() const { return m_cameraEnded.load(); }
    qint64 droppedBytes() const { return m_dropped.load(); }
    // Milliseconds since the camera last sent anything (or was set).
    qint64 cameraQuietMs() const;

private:
    void run();
    void forward();
    void dropCameraInput();
    void report();
    void wake();

    // ==== Set once before the thread starts
    std::size_t m_capacity = 0;
    const std::function<void()> m_notify;
    int m_wakePipe[2] = {-1, -1};

    // ==== Pump thread, and the owner's calls, under m_mutex (the pump
    // holds it while it moves bytes, and lets go of it only to wait)
    std::mutex m_mutex;
    std::unique_ptr<zd::splice::SocketConduit> m_conduit;
    int m_camera = -1;
    int m_player = -1; // -1 also after the player failed, until the owner sets another
    bool m_stop = false;
    bool m_cameraDoneReported = false;
    Events m_events;
    bool m_notified = false; // since the owner last took the events
    std::vector<char> m_scratch;

    // ==== Written by the pump thread, read anywhere
    std::atomic<std::size_t> m_pending{0};
    std::atomic<bool> m_cameraPaused{false};
    std::atomic<bool> m_cameraEnded{false};
    std::atomic<qint64> m_dropped{0};
    std::atomic<qint64> m_cameraLastDataMs{0};

    // ==== Last: started once everything above is ready
    std::thread m_thread;
};
