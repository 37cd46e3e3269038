// Throughput and latency of the encoder library at 720p, 1080p and 2160p.
//
// Throughput: the library and libx264 through FFmpeg's encoder API (with the
// library's own x264 settings) each run in a fresh process of their own, make
// the same cycle of raw frames in memory first and then encode them through
// the API, timed from the first frame put to the last access unit taken,
// wall clock and CPU of all the process's threads. Neither side pays for a
// command line, the dynamic loader or reading a raw file, so the difference
// is what the library adds around libx264. Each side counts the access units
// it took; a run that ends early fails. Runs alternate, and the median and
// range of each side are reported.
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
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 20;
constexpr const char *kEncodeMode = "--encode";
constexpr int kFrameCycle = 16;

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

std::vector<std::vector<uint8_t>> makeFrames(int w, int h)
{
    std::vector<std::vector<uint8_t>> frames(kFrameCycle, std::vector<uint8_t>(frameBytes(w, h)));
    for (size_t i = 0; i < frames.size(); ++i)
        makeFrame(frames[i], w, h, int(i));
    return frames;
}

// Counts access units and the time from the first frame put to the last unit
// taken, then prints them for the parent as one line on standard error.
class EncodeClock {
public:
    void start()
    {
        m_cpu0 = zd::bench::cpuSeconds(RUSAGE_SELF);
        m_wall0 = Clock::now();
    }
    int report(int frames, int units)
    {
        const double wall = seconds(Clock::now() - m_wall0);
        const double cpu = zd::bench::cpuSeconds(RUSAGE_SELF) - m_cpu0;
        std::fprintf(stderr, "frames=%d units=%d wall=%.6f cpu=%.6f\n", frames, units, wall, cpu);
        return units == frames ? 0 : 1;
    }

private:
    double m_cpu0 = 0;
    Clock::time_point m_wall0;
};

// The library's side of the throughput run, in a process of its own.
int encodeWithLibrary(int w, int h, int frames, uint32_t, const char *workDir)
{
    // The library logs every step; only the figures matter here.
    if (!std::freopen("/dev/null", "w", stdout))
        return 2;
    std::vector<std::vector<uint8_t>> cycle = makeFrames(w, h);
    if (init(w, h, kFps, workDir, 0) != 0)
        return 3;
    EncodeClock clock;
    int units = 0, n = 0;
    const auto count = [](const uint8_t *, uint32_t) {};
    clock.start();
    for (; n < frames; ++n) {
        std::vector<uint8_t> &f = cycle[size_t(n) % cycle.size()];
        uint8_t *planes[3] = {f.data(), f.data() + size_t(w) * h, f.data() + size_t(w) * h * 5 / 4};
        if (!putVideoFrame(planes, 90000 + int64_t(n) * (90000 / kFps)))
            break;
        units += drain(count);
    }
    finalize();
    units += drain(count);
    const int rc = clock.report(frames, units);
    deinitialize();
    return n == frames ? rc : 1;
}

// The peer's side: libx264 through FFmpeg's encoder API, set up as the
// library's media sink sets it up, fed the same frames the same way.
int encodeWithLibx264(int w, int h, int frames, uint32_t bitrate, const char *)
{
    std::vector<std::vector<uint8_t>> cycle = makeFrames(w, h);
    const AVCodec *h264 = avcodec_find_encoder_by_name("libx264");
    AVCodecContext *codec = h264 ? avcodec_alloc_context3(h264) : nullptr;
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    if (!codec || !frame || !packet)
        return 3;
    codec->width = w;
    codec->height = h;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->time_base = AVRational{1, 90000};
    codec->framerate = AVRational{kFps, 1};
    codec->bit_rate = bitrate;
    codec->gop_size = zd::mediasink::H264Settings::keyframeInterval(kFps);
    codec->max_b_frames = 0;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "preset", zd::mediasink::H264Settings::preset(), 0);
    av_dict_set(&opts, "profile", zd::mediasink::H264Settings::profile(), 0);
    av_dict_set(&opts, "x264-params", zd::mediasink::H264Settings::x264Params(bitrate).c_str(), 0);
    const int opened = avcodec_open2(codec, h264, &opts);
    av_dict_free(&opts);
    if (opened < 0)
        return 3;
    int units = 0, n = 0;
    const auto receive = [&] {
        while (avcodec_receive_packet(codec, packet) == 0) {
            ++units;
            av_packet_unref(packet);
        }
    };
    EncodeClock clock;
    clock.start();
    for (; n < frames; ++n) {
        std::vector<uint8_t> &f = cycle[size_t(n) % cycle.size()];
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = w;
        frame->height = h;
        frame->data[0] = f.data();
        frame->data[1] = f.data() + size_t(w) * h;
        frame->data[2] = f.data() + size_t(w) * h * 5 / 4;
        frame->linesize[0] = w;
        frame->linesize[1] = frame->linesize[2] = w / 2;
        frame->pts = 90000 + int64_t(n) * (90000 / kFps);
        if (avcodec_send_frame(codec, frame) < 0)
            break;
        receive();
    }
    avcodec_send_frame(codec, nullptr);
    receive();
    const int rc = clock.report(frames, units);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    return n == frames ? rc : 1;
}

struct RunFigures {
    double fps = 0, cpuMsPerFrame = 0;
};

double reported(const std::string &text, const char *name, const Size &s, const char *side)
{
    const std::string key = std::string(name) + "=";
    const size_t at = text.rfind(key);
    if (at == std::string::npos)
        zd::bench::fail("%s reported no %s at %s:\n%s", side, name, s.name, text.c_str());
    return std::atof(text.c_str() + at + key.size());
}

RunFigures timedRun(const std::vector<std::string> &argv, const Size &s, const char *side)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess(argv);
    if (!p.succeeded())
        zd::bench::fail("%s failed or ended early at %s (exit %d):\n%s", side, s.name, p.exitCode, p.err.c_str());
    const int units = int(reported(p.err, "units", s, side));
    if (units != s.frames)
        zd::bench::fail("%s ended early at %s: %d access units for %d frames", side, s.name, units, s.frames);
    const double wall = reported(p.err, "wall", s, side), cpu = reported(p.err, "cpu", s, side);
    if (wall <= 0)
        zd::bench::fail("%s reported no time at %s", side, s.name);
    RunFigures r;
    r.fps = s.frames / wall;
    // CPU time per frame says less about pace but is steadier than wall time
    // on a machine shared with other work.
    r.cpuMsPerFrame = 1000.0 * cpu / s.frames;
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
    for (const char *name : {"/temp_stream.mp4"})
        std::remove((g_workDir + name).c_str());
    rmdir(g_workDir.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 8 && !std::strcmp(argv[1], kEncodeMode)) {
        const auto encode = !std::strcmp(argv[2], "library") ? encodeWithLibrary : encodeWithLibx264;
        return encode(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), uint32_t(std::atol(argv[6])),
                      argv[7]);
    }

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
        const std::vector<std::vector<uint8_t>> frames = makeFrames(s.width, s.height);
        auto args = [&](const char *side) {
            return std::vector<std::string>{self,
                                            kEncodeMode,
                                            side,
                                            std::to_string(s.width),
                                            std::to_string(s.height),
                                            std::to_string(s.frames),
                                            std::to_string(s.bitrate),
                                            dir};
        };
        const std::vector<std::string> libArgs = args("library"), peerArgs = args("libx264");

        std::vector<double> libFps, libCpu, peerFps, peerCpu;
        for (int run = 0; run < runs; ++run) {
            // Alternate which side goes first, so neither always meets a warmer machine.
            for (int side = 0; side < 2; ++side) {
                const bool lib = (side == 0) == (run % 2 == 0);
                const RunFigures r = lib ? timedRun(libArgs, s, "library") : timedRun(peerArgs, s, "libx264");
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
        std::printf(
            "%-6s ranges: lib fps %.1f-%.1f, cpu %.1f-%.1f | peer fps %.1f-%.1f, cpu %.1f-%.1f\n", "",
            *std::min_element(libFps.begin(), libFps.end()), *std::max_element(libFps.begin(), libFps.end()),
            *std::min_element(libCpu.begin(), libCpu.end()), *std::max_element(libCpu.begin(), libCpu.end()),
            *std::min_element(peerFps.begin(), peerFps.end()), *std::max_element(peerFps.begin(), peerFps.end()),
            *std::min_element(peerCpu.begin(), peerCpu.end()), *std::max_element(peerCpu.begin(), peerCpu.end()));
        std::fflush(stdout);
    }
    std::printf("both sides: the same frames from memory through the encoder APIs, each in a fresh process, timed "
                "from the first frame put to the last unit taken; medians of %d alternating runs each\n",
                runs);
    return 0;
}
