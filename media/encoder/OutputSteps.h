#pragma once

#include <condition_variable>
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
    // Waits for the steps posted so far, then for the thread.
    ~OutputSteps();
    OutputSteps(const OutputSteps &) = delete;
    OutputSteps &operator=(const OutputSteps &) = delete;

    // Any thread: `step` runs after every step posted before it.
    void post(std::function<void()> step);
    // Whether no step waits or runs.
    bool idle() const;
    // Any thread but the steps' own (where it returns at once): waits until
    // every step posted so far has run.
    void wait();
    // Whether the caller is the thread running the steps.
    bool onStepsThread() const;

private:
    void run();

    // ---- m_mutex
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_steps;
    bool m_running = false;    // a step taken out runs
    bool m_threadRuns = false; // m_thread is in its loop
    std::thread::id m_runner;  // m_thread's id while it runs steps
    // Started by a step posted while none runs; joined by the next start or
    // the destructor.
    std::thread m_thread;
};
