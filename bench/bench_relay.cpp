// The local relay against a direct TCP connection on 127.0.0.1, same sender
// and receiver on both paths:
//   throughput  N MiB pushed as fast as the sender can, timed from the first
//               write to the last byte received, with the processor time the
//               whole process spent on it (a figure the machine's other
//               load moves far less than the wall time)
//   latency     a camera-like push paced at 20 Mbit/s, 16 KiB chunks stamped
//               with the time they were written; the receiver's delay per chunk
//   stalled     a receiver that never reads while the sender pushes 256 MiB:
//               the relay's queued bytes and this process's resident memory
//               (the receiver's socket takes in 64 KiB)
//
//   bench_relay [--trials N] [--mib N] [--seconds S] [--gui-busy MS]
//               [throughput|latency|stalled ...]
//
// The sender and the receiver are threads of this process with plain
// blocking sockets; the relay is made and driven from the main thread's
// event loop as in the program. --gui-busy keeps that thread busy for MS of
// every 16 ms, as drawing a frame in software keeps the program's GUI
// thread, on both paths. Both paths are timed the same way, in the same
// process, after the same warm-up run, in --trials rounds (throughput and
// latency alike) whose order turns every round, each round printing its
// ratio, and every byte is counted: a run that receives less than was sent
// fails the benchmark.
#include "player/ListenCameraServer.h"

#include "bench/support/BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zd::bench::fail;

// Of every 16 ms, how long the main thread's event loop is kept busy.
int g_guiBusyMs = 0;

int listenLoopback(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        fail("cannot listen on 127.0.0.1: %s", std::strerror(errno));
    *port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        fail("cannot connect to 127.0.0.1:%u: %s", unsigned(port), std::strerror(errno));
    return fd;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Two connected sockets, sender side and receiver side, either through a
// relay (which needs the main thread's event loop while the run lasts) or
// straight.
struct Path {
    int sender = -1;
    int receiver = -1;
    std::unique_ptr<ListenCameraServer> relay;

    ~Path()
    {
        ::close(sender);
        ::close(receiver);
    }
};

std::unique_ptr<Path> makePath(bool throughRelay, int receiveBuffer = 0)
{
    auto path = std::make_unique<Path>();
    if (throughRelay) {
        path->relay = std::make_unique<ListenCameraServer>();
        path->relay->setPlayerPort(0);
        path->relay->start_listen(0);
        if (!path->relay->cameraPort() || !path->relay->playerPort())
            fail("the relay does not listen");
        path->receiver = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(path->receiver, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(path->relay->playerPort());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(path->receiver, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            fail("cannot connect to the relay's player side");
        path->sender = connectLoopback(path->relay->cameraPort());
        QElapsedTimer t;
        t.start();
        while (!(path->relay->hasCamera() && path->relay->hasPlayer())) {
            if (t.hasExpired(10000))
                fail("the relay took no connections");
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    } else {
        quint16 port = 0;
        const int server = listenLoopback(&port);
        path->sender = connectLoopback(port);
        path->receiver = ::accept(server, nullptr, nullptr);
        ::close(server);
        if (path->receiver < 0)
            fail("accept failed");
        if (receiveBuffer > 0)
            ::setsockopt(path->receiver, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    return path;
}

// Runs the event loop (for a relay) until `done`, or fails after `limitMs`.
// The loop sleeps between events: processEvents returns at once when none
// are pending, and calling it in a loop would spin one of the two cores the
// sender and receiver need, on both paths.
void runUntil(const std::atomic<bool> &done, int limitMs, const char *what)
{
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer check;
    check.setInterval(2);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done.load() || t.hasExpired(limitMs))
            loop.quit();
    });
    check.start();
    QTimer frame;
    frame.setInterval(16);
    QObject::connect(&frame, &QTimer::timeout, &loop, [] {
        const auto until = Clock::now() + std::chrono::milliseconds(g_guiBusyMs);
        while (Clock::now() < until) {}
    });
    if (g_guiBusyMs > 0)
        frame.start();
    loop.exec();
    if (!done.load())
        fail("%s did not finish within %d ms", what, limitMs);
}

// ---- throughput

double processCpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
    double wall = 0, cpu = 0;
};

// Both paths' sender (the camera) uses it; the relay picks its own for the
// hop to the receiver.
std::string systemCongestionControl()
{
    char name[64] = "unknown";
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/tcp_congestion_control", "r")) {
        if (std::fscanf(f, "%63s", name) != 1)
            std::strcpy(name, "unknown");
        std::fclose(f);
    }
    return name;
}

Run throughputRun(bool throughRelay, size_t bytes)
{
    auto path = makePath(throughRelay);
    const double cpu0 = processCpuSeconds();
    std::atomic<bool> done{false};
    std::atomic<size_t> received{0};
    std::vector<char> chunk(256 * 1024);
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i * 31);
    const auto start = Clock::now();
    Clock::time_point end;
    std::thread sender([&] {
        // Named, so that a profile tells the three parties apart.
        pthread_setname_np(pthread_self(), "bench-sender");
        for (size_t sent = 0; sent < bytes; sent += chunk.size())
            if (!writeAll(path->sender, chunk.data(), std::min(chunk.size(), bytes - sent)))
                break;
    });
    std::thread receiver([&] {
        pthread_setname_np(pthread_self(), "bench-receiver");
        std::vector<char> buf(256 * 1024);
        size_t got = 0;
        while (got < bytes) {
            const ssize_t n = ::read(path->receiver, buf.data(), buf.size());
            if (n <= 0)
                break;
            got += size_t(n);
        }
        end = Clock::now();
        received = got;
        done = true;
    });
    runUntil(done, 120000, "a throughput run");
    sender.join();
    receiver.join();
    const double cpu = processCpuSeconds() - cpu0;
    if (received.load() != bytes)
        fail("%s received %zu of %zu bytes", throughRelay ? "relay" : "direct", received.load(), bytes);
    return {std::chrono::duration<double>(end - start).count(), cpu};
}

// One round of both paths back to back, so a change of the machine's load
// moves both and the round's own ratio is the figure. The order turns every
// round (the direct path first in even ones), so neither path always finds
// the caches and the socket buffers as the other left them. Returns
// {direct, relay}.
template<typename Result, typename Run> std::pair<Result, Result> bothPaths(int round, Run run)
{
    const bool directFirst = round % 2 == 0;
    const Result first = run(!directFirst);
    const Result second = run(directFirst);
    return directFirst ? std::make_pair(first, second) : std::make_pair(second, first);
}

const char *firstPath(int round)
{
    return round % 2 == 0 ? "direct" : "relay";
}

void throughput(int trials, int mib)
{
    const size_t bytes = size_t(mib) * 1024 * 1024;
    throughputRun(false, bytes / 4);
    throughputRun(true, bytes / 4);
    std::vector<double> direct, relay, directCpu, relayCpu, wallRatio, cpuRatio;
    for (int i = 0; i < trials; ++i) {
        const auto [a, b] = bothPaths<Run>(i, [&](bool throughRelay) { return throughputRun(throughRelay, bytes); });
        direct.push_back(a.wall);
        directCpu.push_back(a.cpu);
        relay.push_back(b.wall);
        relayCpu.push_back(b.cpu);
        wallRatio.push_back(b.wall / a.wall);
        cpuRatio.push_back(b.cpu / a.cpu);
        std::printf("  round %d (%s first): direct %.3f s (%.0f MiB/s, processor %.3f s), relay %.3f s (%.0f MiB/s, "
                    "processor %.3f s): relay/direct time %.2f, processor time %.2f\n",
                    i + 1, firstPath(i), a.wall, mib / a.wall, a.cpu, b.wall, mib / b.wall, b.cpu, wallRatio.back(),
                    cpuRatio.back());
    }
    for (auto *v : {&direct, &relay, &directCpu, &relayCpu, &wallRatio, &cpuRatio})
        std::sort(v->begin(), v->end());
    const auto median = [](const std::vector<double> &v) { return v[v.size() / 2]; };
    const double d = median(direct), r = median(relay), dc = median(directCpu), rc = median(relayCpu);
    std::printf("throughput %d MiB, %d rounds: relay/direct time per round median %.2f (%.2f-%.2f), processor time "
                "per round median %.2f (%.2f-%.2f); medians direct %.3f s (%.0f MiB/s), relay %.3f s (%.0f MiB/s), "
                "processor time direct %.3f s, relay %.3f s\n",
                mib, trials, median(wallRatio), wallRatio.front(), wallRatio.back(), median(cpuRatio), cpuRatio.front(),
                cpuRatio.back(), d, mib / d, r, mib / r, dc, rc);
    // Throughput moves with the machine's other load far more than the
    // processor time does: the spread says how far.
    std::printf("  ranges: direct %.0f-%.0f MiB/s, relay %.0f-%.0f MiB/s; processor time direct %.3f-%.3f s, relay "
                "%.3f-%.3f s (with the GUI thread's work, busy %d of every 16 ms); the sender's congestion control "
                "(the system's): %s\n",
                mib / direct.back(), mib / direct.front(), mib / relay.back(), mib / relay.front(), directCpu.front(),
                directCpu.back(), relayCpu.front(), relayCpu.back(), g_guiBusyMs, systemCongestionControl().c_str());
}

// ---- latency at 20 Mbit/s

struct Latency {
    double median = 0, p99 = 0, max = 0;
};

Latency latencyRun(bool throughRelay, double seconds)
{
    auto path = makePath(throughRelay);
    const int one = 1;
    ::setsockopt(path->sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    constexpr size_t kChunk = 16 * 1024;
    const double perSecond = 20e6 / 8 / kChunk;
    const size_t chunks = size_t(seconds * perSecond);
    std::atomic<bool> done{false};
    std::vector<double> delays;
    delays.reserve(chunks);
    size_t got = 0;
    std::thread sender([&] {
        std::vector<char> chunk(kChunk, 'v');
        const auto start = Clock::now();
        for (size_t i = 0; i < chunks; ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(i / perSecond));
            const qint64 stamp = Clock::now().time_since_epoch().count();
            std::memcpy(chunk.data(), &stamp, sizeof stamp);
            if (!writeAll(path->sender, chunk.data(), chunk.size()))
                break;
        }
    });
    std::thread receiver([&] {
        std::vector<char> chunk(kChunk);
        while (got < chunks) {
            size_t have = 0;
            while (have < kChunk) {
                const ssize_t n = ::read(path->receiver, chunk.data() + have, kChunk - have);
                if (n <= 0)
                    break;
                have += size_t(n);
            }
            if (have < kChunk)
                break;
            qint64 stamp = 0;
            std::memcpy(&stamp, chunk.data(), sizeof stamp);
            const qint64 now = Clock::now().time_since_epoch().count();
            delays.push_back(double(now - stamp) / 1e6);
            ++got;
        }
        done = true;
    });
    runUntil(done, int(seconds * 1000) + 60000, "a latency run");
    sender.join();
    receiver.join();
    if (got != chunks)
        fail("%s received %zu of %zu chunks", throughRelay ? "relay" : "direct", got, chunks);
    std::sort(delays.begin(), delays.end());
    return {delays[delays.size() / 2], delays[delays.size() * 99 / 100], delays.back()};
}

void latency(int trials, double seconds)
{
    latencyRun(false, 1);
    latencyRun(true, 1);
    std::vector<double> directMedian, relayMedian, directP99, relayP99, medianRatio, p99Ratio;
    for (int i = 0; i < trials; ++i) {
        const auto [d, r] = bothPaths<Latency>(i, [&](bool throughRelay) { return latencyRun(throughRelay, seconds); });
        directMedian.push_back(d.median);
        relayMedian.push_back(r.median);
        directP99.push_back(d.p99);
        relayP99.push_back(r.p99);
        medianRatio.push_back(r.median / d.median);
        p99Ratio.push_back(r.p99 / d.p99);
        std::printf("  round %d (%s first): ms median/p99/max direct %.3f/%.3f/%.3f, relay %.3f/%.3f/%.3f; "
                    "relay/direct median %.2f, p99 %.2f\n",
                    i + 1, firstPath(i), d.median, d.p99, d.max, r.median, r.p99, r.max, medianRatio.back(),
                    p99Ratio.back());
        std::fflush(stdout);
    }
    for (auto *v : {&directMedian, &relayMedian, &directP99, &relayP99, &medianRatio, &p99Ratio})
        std::sort(v->begin(), v->end());
    const auto median = [](const std::vector<double> &v) { return v[v.size() / 2]; };
    std::printf("latency at 20 Mbit/s, %d rounds of %.0f s a path, GUI thread busy %d of every 16 ms: median delay "
                "direct %.3f ms (%.3f-%.3f), relay %.3f (%.3f-%.3f); p99 direct %.3f (%.3f-%.3f), relay %.3f "
                "(%.3f-%.3f); relay/direct per round, median of the medians %.2f (%.2f-%.2f), of the p99s %.2f "
                "(%.2f-%.2f)\n",
                trials, seconds, g_guiBusyMs, median(directMedian), directMedian.front(), directMedian.back(),
                median(relayMedian), relayMedian.front(), relayMedian.back(), median(directP99), directP99.front(),
                directP99.back(), median(relayP99), relayP99.front(), relayP99.back(), median(medianRatio),
                medianRatio.front(), medianRatio.back(), median(p99Ratio), p99Ratio.front(), p99Ratio.back());
}

// ---- a receiver that never reads

// Resident memory of this process now, in KiB.
long residentKb()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void stalled()
{
    const long rssBefore = residentKb();
    auto path = makePath(true, 64 * 1024);
    const size_t total = 256u * 1024 * 1024;
    std::atomic<bool> senderDone{false};
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        std::vector<char> chunk(64 * 1024, 's');
        while (sent < total) {
            const ssize_t n = ::send(path->sender, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        senderDone = true;
    });
    // Until the sender has been held back for two seconds.
    qint64 mostQueued = 0;
    size_t lastSent = 0;
    QElapsedTimer still, all;
    still.start();
    all.start();
    while (!(still.hasExpired(2000) && path->relay->cameraReadingPaused())) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        mostQueued = std::max(mostQueued, path->relay->pendingPlayerBytes());
        if (sent.load() != lastSent) {
            lastSent = sent.load();
            still.restart();
        }
        if (all.hasExpired(60000))
            break;
    }
    // Held back means the relay stopped reading the camera, not merely that
    // the minute ran out or the sender's socket broke.
    const bool heldBack = sent.load() < total && path->relay->cameraReadingPaused() && !senderDone.load();
    const long rssAfter = residentKb();
    ::shutdown(path->sender, SHUT_RDWR);
    sender.join();
    if (!heldBack)
        fail("the sender was not held back: %zu of %zu bytes sent into a receiver that never reads, relay %s",
             sent.load(), total, path->relay->cameraReadingPaused() ? "paused" : "reading");
    std::printf(
        "stalled receiver: the sender got %.1f MiB into the network and was held back; the relay queued at most "
        "%.2f MiB (cap %.0f MiB); resident memory grew by %.1f MiB\n",
        sent.load() / 1048576.0, mostQueued / 1048576.0, ListenCameraServer::kPlayerBufferCap / 1048576.0,
        (rssAfter - rssBefore) / 1024.0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int trials = 5, mib = 512;
    double seconds = 10;
    std::vector<std::string> modes;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--trials" && i + 1 < argc)
            trials = std::max(1, std::atoi(argv[++i]));
        else if (a == "--mib" && i + 1 < argc)
            mib = std::max(1, std::atoi(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--gui-busy" && i + 1 < argc)
            g_guiBusyMs = std::clamp(std::atoi(argv[++i]), 0, 15);
        else if (a == "throughput" || a == "latency" || a == "stalled")
            modes.push_back(a);
        else
            fail("usage: bench_relay [--trials N] [--mib N] [--seconds S] [--gui-busy MS] "
                 "[throughput|latency|stalled ...]");
    }
    if (modes.empty())
        modes = {"throughput", "latency", "stalled"};
    for (const std::string &m : modes) {
        if (m == "throughput")
            throughput(trials, mib);
        else if (m == "latency")
            latency(trials, seconds);
        else
            stalled();
    }
    return 0;
}
