#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// An output's steps that wait on its destination or on the encoder (the
// open, the pictures held meanwhile, the end), run one after the other, in
// the order posted, on a thread of their own: neither the window's thread
// nor the render thread waits for a peer. The thread runs while there is a
// step to run and ends when none is left, so an idle program keeps none.
class OutputSteps {
public:
    OutputSteps() = default;
    // Waits for every step, those the steps post included, then for the thread.
    ~OutputSteps();
    OutputSteps(const OutputSteps &) = delete;
    OutputSteps &operator=(const OutputSteps &) = delete;

    // Any thread, without waiting for a thread's end: `step` runs after
    // every step posted before it. False when no thread could be made for
    // it (a process or thread limit): it waits in its place until a later
    // post, a wait or the destructor can run it.
    bool post(std::function<void()> step);
    // Whether no step waits or runs.
    bool idle() const;
    // Any thread but the steps' own (where it returns at once): waits until
    // every step posted before the call has run; steps posted later may
    // still wait or run when it returns. Steps that found no thread are
    // run on the caller's when none can be made yet.
    void wait();

private:
    void run();
    // m_mutex held, m_threadRuns false: a thread for the steps; false, and
    // no change, when none can be made.
    bool startThreadLocked();
    // m_mutex held: steps wait with no thread, and none can be made: the
    // caller runs them (m_threadRuns is set for it).
    bool takeOverLocked();

    // ---- m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_steps;
    uint64_t m_posted = 0;     // steps posted so far
    uint64_t m_done = 0;       // of them, those that have run
    bool m_running = false;    // a step taken out runs
    bool m_threadRuns = false; // m_thread is in its loop
    std::thread::id m_runner;  // m_thread's id while it runs steps
    // Started by a step posted while none runs. The thread before it has
    // left its loop by then; it waits in m_previous until the new thread
    // joins it before its own loop, and the destructor joins the last.
    std::thread m_thread;
    std::thread m_previous;
};
