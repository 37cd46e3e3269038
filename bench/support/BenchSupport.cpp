/*
 * Starts child commands and gathers their figures, with helpers for this process's own CPU time
 * and peak memory. A one-off command is forked, has both output pipes drained until they close,
 * and is then reaped with its own resource usage; clip making goes through that path. A long-lived
 * peer instead keeps two pipes open for an exchange of single lines, and its destructor ends and
 * reaps it. One-off runs report failure in the returned figures, while the peer's start and line
 * exchange and the clip maker end the whole benchmark.
 */
#include "bench/support/BenchSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zd::bench {

namespace {
// Joins the two parts, so 2 s and 500000 us give 2.5.
double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Raises the figures' resident maxima to what /proc/<pid>/status shows now.
void sampleResident(pid_t pid, ProcessFigures &f)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *in = std::fopen(path, "re");
    if (!in)
        return;
    char line[256];
    const struct {
        const char *key;
        long ProcessFigures::*peak;
    } fields[] = {{"RssAnon:", &ProcessFigures::peakAnonKb},
                  {"RssFile:", &ProcessFigures::peakFileKb},
                  {"RssShmem:", &ProcessFigures::peakShmemKb}};
    while (std::fgets(line, sizeof line, in)) {
        for (const auto &field : fields) {
            const size_t n = std::strlen(field.key);
            // The keys include the colon, so a match ends right before the padded number; atol
            // skips the blanks and stops at the unit. For "RssAnon:  1234 kB" it yields 1234.
            if (std::strncmp(line, field.key, n) == 0)
                f.*field.peak = std::max(f.*field.peak, std::atol(line + n));
        }
    }
    std::fclose(in);
}
} // namespace

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

long peakRssKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux gives ru_maxrss in KiB already, so no conversion is needed.
    return u.ru_maxrss;
}

// An empty argv, or a failed pipe or fork, returns with `started` false. A command that cannot be
// executed still counts as started and shows up as exit code 127.
ProcessFigures runProcess(const std::vector<std::string> &argv, int sampleMs)
{
    ProcessFigures f;
    if (argv.empty())
        return f;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile, which would
    // otherwise hold a write end open and delay end of file. The copies dup2 makes in the child do
    // not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return f;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return f;
    }
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        execvp(args[0], args.data());
        // _exit rather than exit, so the child does not flush stdio buffers copied from the parent
        // and print their text twice.
        _exit(127);
    }
    // The parent must drop its write ends, or read would never report end of file and the loop
    // below would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return f;
    }
    f.started = true;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&f.out, &f.err};
    int open = 2;
    char buf[65536];
    auto nextSample = std::chrono::steady_clock::now();
    // Both pipes are served together: a child blocked on a full error pipe would never finish its
    // output. The loop ends when both pipes are closed, not when the child exits.
    while (open > 0) {
        // Output can wake poll long before sampleMs has passed, so the due time is checked
        // separately and a chatty child is not sampled more often.
        if (sampleMs > 0 && std::chrono::steady_clock::now() >= nextSample) {
            sampleResident(pid, f);
            nextSample = std::chrono::steady_clock::now() + std::chrono::milliseconds(sampleMs);
        }
        const int ready = poll(fds, 2, sampleMs > 0 ? sampleMs : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so the closed pipe drops out while the other
                // is still served.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    rusage u{};
    // wait4 yields the usage of this child, where RUSAGE_CHILDREN would add up every child reaped
    // so far. Until this call the pid stays reserved, so sampling cannot hit another process.
    while (wait4(pid, &status, 0, &u) < 0 && errno == EINTR) {}
    f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpuSeconds = seconds(u.ru_utime) + seconds(u.ru_stime);
    f.peakRssKb = u.ru_maxrss;
    f.exitedNormally = WIFEXITED(status);
    f.exitCode = f.exitedNormally ? WEXITSTATUS(status) : -1;
    return f;
}

PeerProcess::PeerProcess(const std::vector<std::string> &argv)
{
    int toPeer[2], fromPeer[2];
    if (pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0)
        fail("pipe failed: %s", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard input and output are redirected; the peer's error output goes wherever the
    // benchmark's does.
    posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toPeer[0]);
    close(fromPeer[1]);
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    if (rc != 0)
        fail("cannot start %s: %s", args[0], std::strerror(rc));
    m_in = fdopen(toPeer[1], "w");
    m_out = fdopen(fromPeer[0], "r");
}

PeerProcess::~PeerProcess()
{
    // Closing its input first lets a peer that reads to end of file see the end before the signal
    // arrives.
    if (m_in)
        std::fclose(m_in);
    if (m_out)
        std::fclose(m_out);
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string PeerProcess::readLine(const char *who)
{
    std::string line;
    // An int, so that EOF stays distinct from a byte of value 255.
    int c;
    while ((c = std::fgetc(m_out)) != EOF && c != '\n')
        line.push_back(char(c));
    // A last line without a line end also counts as ending early; its text goes into the message.
    if (c == EOF)
        fail("%s ended early%s%s", who, line.empty() ? "" : " after: ", line.c_str());
    return line;
}

void PeerProcess::writeLine(const std::string &line)
{
    // A stream on a pipe is fully buffered, so without the flush the peer might never see the line
    // and a following readLine would wait forever.
    if (std::fprintf(m_in, "%s\n", line.c_str()) < 0 || std::fflush(m_in) != 0)
        fail("cannot write to the peer: %s", std::strerror(errno));
}

int ffmpegFrameCount(const std::string &text)
{
    static const std::regex re("frame=\\s*([0-9]+)");
    int frames = -1;
    // Progress is reported repeatedly, so later matches overwrite earlier ones: "frame=   10 ...
    // frame=  250" gives 250.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        frames = std::atoi((*it)[1].str().c_str());
    return frames;
}

void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("BENCHMARK FAILED: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(1);
}

void makeScaledClip(const std::string &source, const std::string &out, int width, int height, int fps, int seconds,
                    bool withSound, int keyEvery)
{
    // Option order matters to ffmpeg: the endless -stream_loop stands before -i and applies to the
    // input, while -t after it limits the output and so ends the run.
    std::vector<std::string> args = {"ffmpeg",
                                     "-hide_banner",
                                     "-nostdin",
                                     "-loglevel",
                                     "error",
                                     "-stream_loop",
                                     "-1",
                                     "-i",
                                     source,
                                     "-t",
                                     std::to_string(seconds),
                                     "-vf",
                                     "scale=" + std::to_string(width) + ":" + std::to_string(height),
                                     "-r",
                                     std::to_string(fps),
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     "veryfast",
                                     "-profile:v",
                                     "high",
                                     "-pix_fmt",
                                     "yuv420p"};
    if (keyEvery > 0)
        args.insert(args.end(), {"-g", std::to_string(keyEvery)});
    if (withSound)
        args.insert(args.end(), {"-c:a", "aac"});
    else
        args.push_back("-an");
    args.push_back(out);
    const ProcessFigures made = runProcess(args);
    if (!made.succeeded())
        fail("ffmpeg could not make the clip: %s", made.err.c_str());
}

} // namespace zd::bench
