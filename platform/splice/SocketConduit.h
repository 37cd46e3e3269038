#pragma once

// Moves a byte stream from one socket descriptor to another without taking
// it through this process's memory where the system allows: on Linux the
// bytes go through a pipe with splice(2), so the kernel hands pages on
// instead of copying them out and back in. Elsewhere, or when no pipe can be
// had, they pass through one buffer of ours. Either way the conduit holds at
// most its capacity: what the destination cannot take stays in the source's
// socket, whose full buffer then slows the sender down.
//
// Descriptors are used as they are (non-blocking ones expected); the
// conduit owns only its pipe or buffer. Not thread-safe: one thread.

#include <cstddef>
#include <memory>

namespace zd::splice {

enum class Flow {
    Moved,       // some bytes moved (count in Step::bytes)
    WouldBlock,  // nothing to move now: the source is empty, or the destination full
    Full,        // fill only: the source has bytes waiting that the conduit cannot take now
    EndOfStream, // the source closed its end and everything it sent was taken
    Failed,      // the descriptor failed (errno in Step::error)
};

struct Step {
    Flow flow = Flow::WouldBlock;
    std::size_t bytes = 0;
    int error = 0;
};

class SocketConduit {
public:
    enum class Mode { Kernel, Buffer };

    // Kernel mode falls back to Buffer where pipes or splice are missing;
    // mode() tells which one was had.
    explicit SocketConduit(std::size_t capacity, Mode wanted = Mode::Kernel);
    ~SocketConduit();
    SocketConduit(const SocketConduit &) = delete;
    SocketConduit &operator=(const SocketConduit &) = delete;

    Mode mode() const { return m_mode; }
    // Bytes it can hold (a pipe may round the wanted capacity).
    std::size_t capacity() const { return m_capacity; }
    // Bytes taken from the source and not yet given to the destination.
    std::size_t pending() const { return m_pending; }

    // Takes what the source has, as much as there is room for. A pipe may
    // refuse before it holds its capacity in bytes (each splice takes one
    // of its slots, however few bytes it brings): Full tells such a refusal
    // from an empty source.
    Step fill(int source);
    // Gives what it holds to the destination, as much as it takes.
    Step drain(int destination);
    // Drops what it holds; returns how many bytes that was.
    std::size_t clear();

private:
    Step fillBuffer(int source);
    Step drainBuffer(int destination);

    Mode m_mode = Mode::Buffer;
    std::size_t m_capacity = 0;
    std::size_t m_pending = 0;
    // ---- Kernel mode: the pipe's read and write ends
    int m_pipe[2] = {-1, -1};
    // ---- Buffer mode: [m_head, m_head + m_pending) holds the bytes
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_head = 0;
};

// Lets a TCP connection that never leaves this computer send as fast as its
// receiver reads. False where the system has no such choice.
bool useLoopbackCongestionControl(int socket);

} // namespace zd::splice
