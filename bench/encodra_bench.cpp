// Throughput and latency of the encoder library at 720p, 1080p and 2160p,
// against FFmpeg's command-line libx264 encoding the same frames with the same
// settings in the same run. The library's extra cost over the peer is the
// round trip through its temporary file.
//
// Usage: bench_encodra [--frames-scale F]
// Set ZD_BENCH_CORES (for example "0,1") to pin both sides to the same cores
// with taskset, as on a 2-core CI machine.

#include "encodra/Encodra.h"
#include "platform/mediasink/MediaSink.h"

#include "bench/support/BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using zd::bench::cpuSeconds;

namespace {

using Clock = std::chrono::steady_clock;

struct Size {
    const char *name;
    int width, height, frames;
    uint32_t bitrate; // the library's upper preset for this height
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds used so far by this process or by its waited-for children.
// A moving pattern; frames differ so that the encoder has real work.
void makeFrame(std::vector<uint8_t> &frame, int w, int h, int n)
{
    uint8_t *y = frame.data(), *u = y + size_t(w) * h, *v = u + size_t(w) * h / 4;
    for (int r = 0; r < h; ++r) {
        uint8_t *row = y + size_t(r) * w;
        for (int c = 0; c < w; ++c)
            row[c] = uint8_t((c + 2 * r + 5 * n) ^ ((c >> 5) * 17 + (r >> 5) * 29));
    }
    const int box = h / 6, bx = (n * w / 97) % (w - box), by = (n * h / 61) % (h - box);
    for (int r = by; r < by + box; ++r)
        std::memset(y + size_t(r) * w + bx, 235, size_t(box));
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            u[size_t(r) * w / 2 + c] = uint8_t(128 + ((c + n) & 63) - 32);
            v[size_t(r) * w / 2 + c] = uint8_t(128 + ((r + 2 * n) & 63) - 32);
        }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct LibraryResult {
    double fps = 0, latencyMedianMs = 0, latencyP95Ms = 0, kbps = 0, cpuPercent = 0;
    int units = 0;
};

LibraryResult runLibrary(const Size &s, const std::string &dir, const std::vector<std::vector<uint8_t>> &frames)
{
    LibraryResult r;
    // The library logs every step to standard output; keep the report readable.
    std::fflush(stdout);
    const int saved = dup(1);
    std::FILE *sink = std::freopen("/dev/null", "w", stdout);
    (void)sink;

    if (init(s.width, s.height, 20, dir.c_str(), 0) != 0) {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::fprintf(stderr, "init failed at %s\n", s.name);
        return r;
    }
    std::vector<Clock::time_point> putAt;
    std::vector<double> latency;
    uint64_t bytes = 0;
    auto drain = [&] {
        for (;;) {
            char got = 0;
            uint32_t size = 0;
            int64_t pts = 0;
            const uint8_t *au = getEncodedPacket(&got, &size, &pts);
            if (!got || !au)
                break;
            const auto now = Clock::now();
            if (size_t(r.units) < putAt.size())
                latency.push_back(seconds(now - putAt[size_t(r.units)]) * 1000.0);
            bytes += size;
            ++r.units;
            freeLastBuffer();
        }
    };
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds(RUSAGE_SELF);
    for (int n = 0; n < s.frames; ++n) {
        auto &f = const_cast<std::vector<uint8_t> &>(frames[size_t(n) % frames.size()]);
        uint8_t *planes[3] = {f.data(), f.data() + size_t(s.width) * s.height,
                              f.data() + size_t(s.width) * s.height * 5 / 4};
        putAt.push_back(Clock::now());
        putVideoFrame(planes, 90000 + int64_t(n) * 4500);
        drain();
    }
    finalize();
    drain();
    const double elapsed = seconds(Clock::now() - start);
    r.cpuPercent = 100.0 * (cpuSeconds(RUSAGE_SELF) - cpuStart) / elapsed;
    deinitialize();

    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);

    r.fps = s.frames / elapsed;
    r.latencyMedianMs = percentile(latency, 0.5);
    r.latencyP95Ms = percentile(latency, 0.95);
    r.kbps = bytes * 8.0 / (s.frames / 20.0) / 1000.0;
    return r;
}

struct PeerResult {
    double fps = 0, cpuPercent = 0;
};

PeerResult runFfmpeg(const Size &s, const std::string &yuv)
{
    PeerResult r;
    char cmd[4096];
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -nostdin -v error -f rawvideo -pix_fmt yuv420p -s %dx%d -r 20 -i '%s' -c:v libx264 "
                  "-preset %s -profile:v %s -g %u -b:v %u -x264-params '%s' -f h264 -y /dev/null",
                  s.width, s.height, yuv.c_str(),
                  zd::mediasink::H264Settings::preset(), zd::mediasink::H264Settings::profile(),
                  zd::mediasink::H264Settings::keyframeInterval(20), s.bitrate,
                  zd::mediasink::H264Settings::x264Params(s.bitrate).c_str());
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds(RUSAGE_CHILDREN);
    const int rc = std::system(cmd);
    const double elapsed = seconds(Clock::now() - start);
    if (rc == -1 || WEXITSTATUS(rc) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd);
        return r;
    }
    r.fps = s.frames / elapsed;
    r.cpuPercent = 100.0 * (cpuSeconds(RUSAGE_CHILDREN) - cpuStart) / elapsed;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    double scale = 1.0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames-scale") && i + 1 < argc)
            scale = std::atof(argv[++i]);
    }
    const char *cores = std::getenv("ZD_BENCH_CORES");
    if (cores && !getenv("ZD_BENCH_PINNED")) {
        // Re-run pinned, so that the library and the peer share the same cores.
        setenv("ZD_BENCH_PINNED", "1", 1);
        std::vector<char *> args = {const_cast<char *>("taskset"), const_cast<char *>("-c"),
                                    const_cast<char *>(cores)};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("taskset", args.data());
        std::perror("taskset");
        return 2;
    }

    char tmpl[] = "/tmp/encodra-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string dir = tmpl;

    const Size sizes[] = {
        {"720p", 1280, 720, int(200 * scale), 3000000},
        {"1080p", 1920, 1080, int(120 * scale), 4000000},
        {"2160p", 3840, 2160, int(60 * scale), 20000000},
    };
    std::printf("%-6s %6s | %8s %6s %10s %10s %8s | %8s %6s | %5s\n", "size", "frames", "lib fps", "cpu%",
                "p50 ms", "p95 ms", "kbit/s", "peer fps", "cpu%", "ratio");
    for (const Size &s : sizes) {
        const size_t frameBytes = size_t(s.width) * s.height * 3 / 2;
        // A cycle of distinct frames, written out in full for the peer.
        std::vector<std::vector<uint8_t>> frames(16, std::vector<uint8_t>(frameBytes));
        for (size_t i = 0; i < frames.size(); ++i)
            makeFrame(frames[i], s.width, s.height, int(i));
        const std::string yuv = dir + "/same.yuv";
        std::FILE *f = std::fopen(yuv.c_str(), "wb");
        if (!f)
            return 2;
        for (int n = 0; n < s.frames; ++n)
            std::fwrite(frames[size_t(n) % frames.size()].data(), 1, frameBytes, f);
        std::fclose(f);

        const LibraryResult lib = runLibrary(s, dir, frames);
        const PeerResult peer = runFfmpeg(s, yuv);
        std::printf("%-6s %6d | %8.1f %6.0f %10.1f %10.1f %8.0f | %8.1f %6.0f | %5.2f\n", s.name, s.frames, lib.fps,
                    lib.cpuPercent, lib.latencyMedianMs, lib.latencyP95Ms, lib.kbps, peer.fps, peer.cpuPercent,
                    peer.fps > 0 ? lib.fps / peer.fps : 0.0);
        std::fflush(stdout);
        if (lib.units != s.frames)
            std::printf("       (%d access units for %d frames)\n", lib.units, s.frames);
        std::remove(yuv.c_str());
    }
    std::printf("target bitrate: 3000 / 4000 / 20000 kbit/s; target ratio >= 0.80\n");
    rmdir(dir.c_str());
    return 0;
}
