#pragma once

// What every benchmark needs to time itself against a peer command fairly:
// CPU time of this process, a child process timed on its own (wall, CPU and
// peak memory of that child alone), the frame count ffmpeg reports, and a
// loud failure when a run ends early.

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zd::bench {

// User + system seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
double cpuSeconds(int who);

// Peak resident set of this process in KiB.
long peakRssKb();

struct ProcessFigures {
    bool started = false;
    bool exitedNormally = false; // false when killed by a signal
    int exitCode = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0; // of this child alone (wait4)
    long peakRssKb = 0;
    // Largest resident anonymous, file-backed and shared-memory sizes seen
    // while sampling (each its own maximum, so they need not add up to the
    // peak); 0 unless runProcess was asked to sample.
    long peakAnonKb = 0;
    long peakFileKb = 0;
    long peakShmemKb = 0;
    std::string out;
    std::string err;

    bool succeeded() const { return started && exitedNormally && exitCode == 0; }
};

// Runs argv[0] (looked up in PATH) with its standard output and error
// captured, and times it from fork to reaped exit. With sampleMs > 0 the
// child's resident set is also read every sampleMs milliseconds, split into
// anonymous, file-backed and shared memory (the peak resident set alone
// cannot tell a heap from mapped library code).
ProcessFigures runProcess(const std::vector<std::string> &argv, int sampleMs = 0);

// The test clip `source` looped and scaled by ffmpeg to width x height at
// `fps`, `seconds` long, as a camera or a phone records (libx264 High
// profile: CABAC, B pictures, 8x8 transforms; Constrained Baseline would
// decode with less state and flatter every side). `keyEvery` > 0 puts a
// key picture every that many pictures; `withSound` keeps the source's
// sound (AAC). Fails the benchmark when ffmpeg does.
void makeScaledClip(const std::string &source, const std::string &out, int width, int height, int fps, int seconds,
                    bool withSound, int keyEvery = 0);

// The last "frame=N" of ffmpeg's progress output in `text`; -1 when absent.
int ffmpegFrameCount(const std::string &text);

// A peer that lives across the benchmark's rounds (a server, or a client
// given one line of work a round), with pipes on its standard input and
// output; ended with SIGTERM and reaped when destroyed.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string> &argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // One line of its output, without the line end; fails the benchmark
    // when the peer ended first. `who` names it in that failure.
    std::string readLine(const char *who);
    void writeLine(const std::string &line);
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    FILE *m_in = nullptr;  // the peer's standard input
    FILE *m_out = nullptr; // the peer's standard output
};

// Prints the message and ends the benchmark with exit code 1: a run that
// ended early or a peer that failed must never produce a figure.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace zd::bench
