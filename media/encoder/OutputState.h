#pragma once

#include "media/encoder/OutputNews.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace rtmp {
class Connection;
}

// One output's own state, shared by the controller that starts and ends it,
// the encoder that encodes for it and the writer that opens its destination
// (and by each picture on its way to it): whether a picture or a step is
// still this output's, whether it has ended, and whether its news may be
// told are asked here, never of counters each of them keeps.
//
// Its phases go forward, or straight to Ended from any of them:
//   Started    startEncode made it; it waits for its input to show
//   Announced  its input shows: its first picture posts the open
//   Opening    the open step is posted; its pictures are held meanwhile
// then, when its destination was connected while its input loaded:
//   Sending    its destination is open; the held pictures go to the
//              encoder, and out, one by one (new ones are still held)
// or else:
//   Connecting the held pictures went to the encoder; its destination opens
// and, either way:
//   Open       the open step is over (its destination opened or failed)
//   Ended      it takes no picture and opens nothing any more (stopped, a
//              live output finished, replaced, or its end step ran)
// Its news is told until it is silenced (stopped, a live output finished,
// or another output started), which may be after it ended: a finished
// file's failure at its close is still its page's news.
class OutputState {
public:
    enum class Phase { Started, Announced, Opening, Sending, Connecting, Open, Ended };

    // `live`, `frameRate`: the output's kind and file frame rate, taken
    // when it starts (its steps run while the settings may be a next
    // output's already).
    explicit OutputState(unsigned id = 0, bool live = false, int frameRate = 0);
    ~OutputState();
    OutputState(const OutputState &) = delete;
    OutputState &operator=(const OutputState &) = delete;

    unsigned id() const { return m_id; }
    bool live() const { return m_live; }
    int frameRate() const { return m_frameRate; }

    // ---- any thread
    Phase phase() const { return m_phase.load(); }
    // Moves on to `next` when it follows the present one (see above; Ended
    // follows every phase but Ended); false, and no change, otherwise.
    bool moveTo(Phase next);
    // Moves to Ended; false when it had ended before.
    bool end() { return moveTo(Phase::Ended); }
    bool hasEnded() const { return phase() == Phase::Ended; }
    // Its input has shown and it has not ended: a picture goes to it, is
    // held for it, or opens it.
    bool isAnnounced() const;
    // The encoder takes its pictures directly (no more are held).
    bool passesPictures() const;
    // Its pictures are held: the open step has not given them to the encoder yet.
    bool holdsPictures() const;
    // Its open step runs and its destination is not open yet: nothing of
    // it can have reached the destination.
    bool awaitsDestination() const;

    // Its news is not told from now on.
    void silence() { m_newsCounts = false; }
    bool newsCounts() const { return m_newsCounts.load(); }
    // Where its news goes (see OutputNewsGate); without a gate it is told
    // at once. Set before its news can come.
    void setNewsGate(OutputNewsGate gate);
    // Tells `news` through the gate, unless the output was silenced.
    void tell(std::function<void()> news) const;

    // The connection to its destination made while its input loads, until
    // its writer takes it; given up when the output ends first.
    void setConnection(std::unique_ptr<rtmp::Connection> connection);
    std::unique_ptr<rtmp::Connection> takeConnection();

private:
    const unsigned m_id;
    const bool m_live;
    const int m_frameRate;
    std::atomic<Phase> m_phase{Phase::Started};
    std::atomic<bool> m_newsCounts{true};
    // ---- m_gateMutex
    mutable std::mutex m_gateMutex;
    OutputNewsGate m_gate;
    // ---- m_connectionMutex
    std::mutex m_connectionMutex;
    std::unique_ptr<rtmp::Connection> m_connection;
};
