// Throughput and latency of the encoder library at 720p, 1080p and 2160p.
//
// Throughput: the library and FFmpeg's command-line libx264 (with the
// library's own x264 settings) each encode the same raw file in a fresh
// process of their own, started and timed the same way, writing an H.264
// file whose access units are counted afterwards. Runs alternate, and the
// median of each side is reported.
//
// Latency: frames are handed to the library in this process at the camera's
// pace of 20 frames per second, and every access unit is timed from the
// moment its frame was put; frames in flight are those put but not yet
// handed back.
//
// Usage: bench_encodra [--frames-scale F] [--runs N]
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
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 20;
constexpr const char *kEncodeFileMode = "--encode-file";

struct Size {
    const char *name;
    int width, height, frames;
    uint32_t bitrate; // the library's upper preset for this height
};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

size_t frameBytes(int w, int h)
{
    return size_t(w) * size_t(h) * 3 / 2;
}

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

double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

// Pictures in an Annex-B file, counted by the slices that start at the first
// macroblock (first_mb_in_slice 0 codes as a single 1 bit), whatever else
// each side writes around them.
int countAccessUnits(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    std::vector<uint8_t> data;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    int units = 0;
    for (size_t i = 0; i + 3 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || i + 4 >= data.size())
            continue;
        const int type = data[i + 3] & 0x1F;
        if ((type == 1 || type == 5) && (data[i + 4] & 0x80))
            ++units;
    }
    return units;
}

// Pulls every ready access unit; calls `onUnit` with each. Returns how many.
template<typename F> int drain(F &&onUnit)
{
    int units = 0;
    for (;;) {
        char got = 0;
        uint32_t size = 0;
        int64_t pts = 0;
        const uint8_t *au = getEncodedPacket(&got, &size, &pts);
        if (!got || !au)
            return units;
        onUnit(au, size);
        ++units;
        freeLastBuffer();
    }
}

// The library's side of the throughput run, in a process of its own: reads
// the raw file frame by frame like the peer does and writes the access units
// to `out`. Exit code 0 only when every frame came out.
int encodeFile(int w, int h, int frames, const char *yuvPath, const char *outPath, const char *workDir)
{
    // The library logs every step; only the figures matter here.
    if (!std::freopen("/dev/null", "w", stdout))
        return 2;
    std::FILE *in = std::fopen(yuvPath, "rb");
    std::FILE *out = std::fopen(outPath, "wb");
    if (!in || !out)
        return 2;
    if (init(w, h, kFps, workDir, 0) != 0)
        return 3;
    std::vector<uint8_t> frame(frameBytes(w, h));
    uint8_t *planes[3] = {frame.data(), frame.data() + size_t(w) * h, frame.data() + size_t(w) * h * 5 / 4};
    auto write = [out](const uint8_t *au, uint32_t size) { std::fwrite(au, 1, size, out); };
    int units = 0, n = 0;
    for (; n < frames && std::fread(frame.data(), 1, frame.size(), in) == frame.size(); ++n) {
        if (!putVideoFrame(planes, 90000 + int64_t(n) * (90000 / kFps)))
            break;
        units += drain(write);
    }
    finalize();
    units += drain(write);
    deinitialize();
    std::fclose(in);
    std::fclose(out);
    std::fprintf(stderr, "frames=%d units=%d\n", n, units);
    return n == frames && units == frames ? 0 : 1;
}

struct RunFigures {
    double fps = 0, cpuMsPerFrame = 0;
};

RunFigures timedRun(const std::vector<std::string> &argv, const std::string &outPath, const Size &s, const char *side)
{
    std::remove(outPath.c_str());
    const zd::bench::ProcessFigures p = zd::bench::runProcess(argv);
    if (!p.succeeded())
        zd::bench::fail("%s failed at %s (exit %d):\n%s", side, s.name, p.exitCode, p.err.c_str());
    const int units = countAccessUnits(outPath);
    if (units != s.frames)
        zd::bench::fail("%s ended early at %s: %d access units for %d frames\n%s", side, s.name, units, s.frames,
                        p.err.c_str());
    RunFigures r;
    r.fps = s.frames / p.wallSeconds;
    // CPU time per frame says less about pace but is steadier than wall time
    // on a machine shared with other work.
    r.cpuMsPerFrame = 1000.0 * p.cpuSeconds / s.frames;
    return r;
}

struct PacedFigures {
    double latencyMedianMs = 0, latencyP95Ms = 0;
    int maxInFlight = 0;
};

PacedFigures pacedRun(const Size &s, const std::string &dir, const std::vector<std::vector<uint8_t>> &frames, int count)
{
    std::fflush(stdout);
    const int saved = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    close(devNull);
    auto restore = [saved] {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    };

    if (init(s.width, s.height, kFps, dir.c_str(), 0) != 0) {
        restore();
        zd::bench::fail("init failed at %s", s.name);
    }
    PacedFigures r;
    std::vector<Clock::time_point> putAt;
    std::vector<double> latency;
    int units = 0;
    auto onUnit = [&](const uint8_t *, uint32_t) {
        if (size_t(units) < putAt.size())
            latency.push_back(seconds(Clock::now() - putAt[size_t(units)]) * 1000.0);
        ++units;
    };
    const auto start = Clock::now();
    for (int n = 0; n < count; ++n) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kFps) * n);
        auto &f = const_cast<std::vector<uint8_t> &>(frames[size_t(n) % frames.size()]);
        uint8_t *planes[3] = {f.data(), f.data() + size_t(s.width) * s.height,
                              f.data() + size_t(s.width) * s.height * 5 / 4};
        putAt.push_back(Clock::now());
        putVideoFrame(planes, 90000 + int64_t(n) * (90000 / kFps));
        drain(onUnit);
        r.maxInFlight = std::max(r.maxInFlight, n + 1 - units);
    }
    finalize();
    drain(onUnit);
    deinitialize();
    restore();
    if (units != count)
        zd::bench::fail("paced run ended early at %s: %d access units for %d frames", s.name, units, count);
    r.latencyMedianMs = percentile(latency, 0.5);
    r.latencyP95Ms = percentile(latency, 0.95);
    return r;
}

// The work folder and everything a run may leave in it, removed however the
// benchmark ends (a failed run exits from deep inside).
std::string g_workDir;

void removeWorkDir()
{
    if (g_workDir.empty())
        return;
    for (const char *name : {"/same.yuv", "/lib.h264", "/peer.h264", "/temp_stream.mp4"})
        std::remove((g_workDir + name).c_str());
    rmdir(g_workDir.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 8 && !std::strcmp(argv[1], kEncodeFileMode))
        return encodeFile(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6], argv[7]);

    double scale = 1.0;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames-scale") && i + 1 < argc)
            scale = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    const char *cores = std::getenv("ZD_BENCH_CORES");
    if (cores && !getenv("ZD_BENCH_PINNED")) {
        // Re-run pinned, so that the library and the peer share the same cores.
        setenv("ZD_BENCH_PINNED", "1", 1);
        std::vector<char *> args = {const_cast<char *>("taskset"), const_cast<char *>("-c"), const_cast<char *>(cores)};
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
    g_workDir = dir;
    std::atexit(removeWorkDir);
    char self[4096];
    const ssize_t selfLen = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLen <= 0)
        return 2;
    self[selfLen] = '\0';

    const Size sizes[] = {
        {"720p", 1280, 720, int(200 * scale), 3000000},
        {"1080p", 1920, 1080, int(120 * scale), 4000000},
        {"2160p", 3840, 2160, int(60 * scale), 20000000},
    };
    const int pacedFrames = std::max(10, int(60 * scale));
    std::printf("x264: preset %s, profile %s, %s\n", zd::mediasink::H264Settings::preset(),
                zd::mediasink::H264Settings::profile(), zd::mediasink::H264Settings::x264Params(3000000).c_str());
    std::printf("%-6s %6s | %8s %8s | %8s %8s | %5s %5s || paced %d fps: %7s %7s %9s\n", "size", "frames", "lib fps",
                "cpu ms/f", "peer fps", "cpu ms/f", "ratio", "cpu", kFps, "p50 ms", "p95 ms", "in flight");
    for (const Size &s : sizes) {
        const size_t bytes = frameBytes(s.width, s.height);
        // A cycle of distinct frames, written out in full for both processes.
        std::vector<std::vector<uint8_t>> frames(16, std::vector<uint8_t>(bytes));
        for (size_t i = 0; i < frames.size(); ++i)
            makeFrame(frames[i], s.width, s.height, int(i));
        const std::string yuv = dir + "/same.yuv";
        std::FILE *f = std::fopen(yuv.c_str(), "wb");
        if (!f)
            return 2;
        for (int n = 0; n < s.frames; ++n)
            std::fwrite(frames[size_t(n) % frames.size()].data(), 1, bytes, f);
        std::fclose(f);

        const std::string libOut = dir + "/lib.h264", peerOut = dir + "/peer.h264";
        const std::vector<std::string> libArgs = {self,
                                                  kEncodeFileMode,
                                                  std::to_string(s.width),
                                                  std::to_string(s.height),
                                                  std::to_string(s.frames),
                                                  yuv,
                                                  libOut,
                                                  dir};
        const std::vector<std::string> peerArgs = {
            "ffmpeg",       "-nostdin",
            "-v",           "error",
            "-f",           "rawvideo",
            "-pix_fmt",     "yuv420p",
            "-s",           std::to_string(s.width) + "x" + std::to_string(s.height),
            "-r",           std::to_string(kFps),
            "-i",           yuv,
            "-c:v",         "libx264",
            "-preset",      zd::mediasink::H264Settings::preset(),
            "-profile:v",   zd::mediasink::H264Settings::profile(),
            "-g",           std::to_string(zd::mediasink::H264Settings::keyframeInterval(kFps)),
            "-b:v",         std::to_string(s.bitrate),
            "-x264-params", zd::mediasink::H264Settings::x264Params(s.bitrate),
            "-f",           "h264",
            "-y",           peerOut};

        std::vector<double> libFps, libCpu, peerFps, peerCpu;
        for (int run = 0; run < runs; ++run) {
            // Alternate which side goes first, so neither always meets a warmer machine.
            for (int side = 0; side < 2; ++side) {
                const bool lib = (side == 0) == (run % 2 == 0);
                const RunFigures r =
                    lib ? timedRun(libArgs, libOut, s, "library") : timedRun(peerArgs, peerOut, s, "ffmpeg");
                (lib ? libFps : peerFps).push_back(r.fps);
                (lib ? libCpu : peerCpu).push_back(r.cpuMsPerFrame);
            }
        }
        const PacedFigures paced = pacedRun(s, dir, frames, pacedFrames);
        const double lf = median(libFps), pf = median(peerFps);
        const double lc = median(libCpu), pc = median(peerCpu);
        // Both ratios read "library speed / peer speed": above 1 the library is faster.
        std::printf("%-6s %6d | %8.1f %8.1f | %8.1f %8.1f | %5.2f %5.2f || %*s %7.1f %7.1f %9d\n", s.name, s.frames, lf,
                    lc, pf, pc, pf > 0 ? lf / pf : 0.0, lc > 0 ? pc / lc : 0.0, 12, "", paced.latencyMedianMs,
                    paced.latencyP95Ms, paced.maxInFlight);
        std::fflush(stdout);
        std::remove(yuv.c_str());
        std::remove(libOut.c_str());
        std::remove(peerOut.c_str());
    }
    std::printf("both sides: fresh processes reading the same raw file; medians of %d runs each\n", runs);
    return 0;
}
