/*
 * Supplies what the GL and filter benchmarks share: an offscreen context, clips decoded into
 * memory, and per-frame costs of ffmpeg runs. Each ffmpeg run is accepted only if it succeeded and
 * its frame or byte count is exactly the expected one, since a shortened run would give false
 * averages. A filter's own cost comes from subtracting a decode-only run from a filtered run of
 * the same length. The order within such pairs alternates, so that drift in the machine's speed
 * falls on both sides.
 */
#include "bench/support/BenchGl.h"

#include "bench/support/BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zd::bench {

// Contexts and surfaces made without a format of their own take the default, so this belongs
// before they are created.
QSurfaceFormat useCompatibilityProfile()
{
    QSurfaceFormat fmt;
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    QSurfaceFormat::setDefaultFormat(fmt);
    return fmt;
}

OffscreenGl::OffscreenGl(const QSurfaceFormat &format)
{
    m_surface.setFormat(format);
    m_surface.create();
    m_context.setFormat(format);
    // The surface has to exist before the context can be made current on it. The context is still
    // current when the constructor returns, so GL calls may follow at once.
    if (!m_context.create() || !m_context.makeCurrent(&m_surface))
        fail("no OpenGL context (is DISPLAY set?)");
}

std::vector<FramePtr> decodeClip(const std::string &clip, int width, int height, int count)
{
    const auto run = runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", clip, "-frames:v",
                                 std::to_string(count), "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    const size_t frameBytes = size_t(width) * height * 3 / 2;
    // A yuv420p picture takes one and a half bytes per pixel: 1920x1080 gives 3,110,400 bytes. A
    // clip with fewer than count frames fails here, before anything is read past its end.
    if (!run.succeeded() || run.out.size() != frameBytes * size_t(count))
        fail("ffmpeg gave %zu bytes of raw video, wanted %zu: %s", run.out.size(), frameBytes * size_t(count),
             run.err.c_str());
    std::vector<FramePtr> frames;
    for (int i = 0; i < count; ++i) {
        FramePtr f(av_frame_alloc());
        f->width = width;
        f->height = height;
        f->format = AV_PIX_FMT_YUV420P;
        if (av_frame_get_buffer(f.get(), 32) < 0)
            fail("no memory for a frame");
        const auto *src = reinterpret_cast<const uint8_t *>(run.out.data()) + frameBytes * size_t(i);
        for (int p = 0; p < 3; ++p) {
            const int w = p ? width / 2 : width, h = p ? height / 2 : height;
            // The planes follow each other without gaps. At 1920x1080 U starts at byte 2,073,600
            // and V at 2,592,000, which is 518,400 later.
            const uint8_t *plane =
                src + (p == 0 ? 0 : size_t(width) * height + size_t(p - 1) * (width / 2) * (height / 2));
            // Rows are copied singly because the frame's linesize may be padded beyond the packed
            // width.
            for (int y = 0; y < h; ++y)
                std::memcpy(f->data[p] + y * f->linesize[p], plane + size_t(y) * size_t(w), size_t(w));
        }
        f->pts = i;
        frames.push_back(std::move(f));
    }
    return frames;
}

PeerFigures ffmpegPerFrame(const std::string &clip, const std::vector<std::string> &filter, int clipFrames)
{
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-i", clip};
    argv.insert(argv.end(), filter.begin(), filter.end());
    argv.insert(argv.end(), {"-f", "null", "-"});
    const auto run = runProcess(argv);
    const int frames = ffmpegFrameCount(run.err);
    if (!run.succeeded() || frames != clipFrames)
        fail("ffmpeg ended with %d after %d of %d frames: %s", run.exitCode, frames, clipFrames, run.err.c_str());
    return {1000.0 * run.wallSeconds / frames, 1000.0 * run.cpuSeconds / frames};
}

namespace {
PeerFigures ffmpegLoopedPerFrame(const std::string &clip, const std::string &filter, int clipFrames, int loops)
{
    // -stream_loop counts the repeats after the first pass, so 5 loops are passed as 4. Longer
    // runs spread the process start over more frames.
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-nostdin", "-stream_loop", std::to_string(loops - 1),
                                  "-i",     clip,           "-an"};
    if (!filter.empty())
        argv.insert(argv.end(), {"-vf", filter});
    argv.insert(argv.end(), {"-f", "null", "-"});
    const auto run = runProcess(argv);
    const int frames = ffmpegFrameCount(run.err);
    const int wanted = clipFrames * loops;
    if (!run.succeeded() || frames != wanted)
        fail("ffmpeg ended with %d after %d of %d frames: %s", run.exitCode, frames, wanted, run.err.c_str());
    return {1000.0 * run.wallSeconds / frames, 1000.0 * run.cpuSeconds / frames};
}
} // namespace

// Even rounds run ours first and odd rounds theirs. Results are stored by side and round, so index
// r in both lists belongs to the same pair.
AlternatingRuns alternate(int rounds, const std::function<double()> &ours, const std::function<double()> &theirs)
{
    AlternatingRuns runs;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            runs.ours.push_back(ours());
            runs.theirs.push_back(theirs());
        } else {
            runs.theirs.push_back(theirs());
            runs.ours.push_back(ours());
        }
    }
    return runs;
}

Spread spreadOf(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the two middle values: {1, 2, 4, 9} gives 3. An empty input was
    // already answered with zeros.
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

FilterFigures ffmpegFilterPerFrame(const std::string &clip, const std::string &filter, int clipFrames, int loops,
                                   int pairs)
{
    std::vector<double> decodeCpu, filteredCpu, wall, cpu;
    for (int i = 0; i < pairs; ++i) {
        PeerFigures plain, filtered;
        if (i % 2 == 0) {
            plain = ffmpegLoopedPerFrame(clip, {}, clipFrames, loops);
            filtered = ffmpegLoopedPerFrame(clip, filter, clipFrames, loops);
        } else {
            filtered = ffmpegLoopedPerFrame(clip, filter, clipFrames, loops);
            plain = ffmpegLoopedPerFrame(clip, {}, clipFrames, loops);
        }
        decodeCpu.push_back(plain.cpuMs);
        filteredCpu.push_back(filtered.cpuMs);
        // Subtracted pair by pair before the spread is taken, so both values saw similar
        // conditions. With 5.0 ms filtered and 3.5 ms plain, the filter's share is 1.5 ms. Noise
        // can make a difference negative for a very cheap filter.
        wall.push_back(filtered.wallMs - plain.wallMs);
        cpu.push_back(filtered.cpuMs - plain.cpuMs);
    }
    FilterFigures out;
    out.pairs = pairs;
    out.frames = clipFrames * loops;
    out.decodeCpuMs = spreadOf(decodeCpu);
    out.filteredCpuMs = spreadOf(filteredCpu);
    out.wallMs = spreadOf(wall);
    out.cpuMs = spreadOf(cpu);
    return out;
}

void printFilterFigures(const char *name, const FilterFigures &f)
{
    const std::string filtered = std::string("decode + ") + name + ":", alone = std::string(name) + " alone:";
    std::printf("  ffmpeg, %d alternating pairs of %d frames each, min / median / max:\n", f.pairs, f.frames);
    std::printf("    %-18s CPU %6.2f / %6.2f / %6.2f ms/frame\n", "decode only:", f.decodeCpuMs.min,
                f.decodeCpuMs.median, f.decodeCpuMs.max);
    std::printf("    %-18s CPU %6.2f / %6.2f / %6.2f ms/frame\n", filtered.c_str(), f.filteredCpuMs.min,
                f.filteredCpuMs.median, f.filteredCpuMs.max);
    // The wall figure is also a difference between two whole runs. Where decoding and filtering
    // overlap on several threads, it can be well below the CPU figure.
    std::printf("    %-18s CPU %6.2f / %6.2f / %6.2f ms/frame  wall %6.2f / %6.2f / %6.2f ms/frame\n", alone.c_str(),
                f.cpuMs.min, f.cpuMs.median, f.cpuMs.max, f.wallMs.min, f.wallMs.median, f.wallMs.max);
}

double ffmpegCpuMsPerFrame(const std::string &clip, const std::vector<std::string> &filter, int clipFrames)
{
    return ffmpegPerFrame(clip, filter, clipFrames).cpuMs;
}

} // namespace zd::bench
