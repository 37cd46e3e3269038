#pragma once

// What the drawing benchmarks share: a current compatibility-profile OpenGL
// context, a test clip's pictures decoded once by ffmpeg into frames as the
// decoder hands them to the player (planar 4:2:0), and ffmpeg's CPU per frame
// over the whole clip as the peer.

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

namespace zd::bench {

// Makes the compatibility profile every context's default; call before the
// application object is made.
QSurfaceFormat useCompatibilityProfile();

// An off-screen surface with a current context of `format`; ends the
// benchmark when there is none (no display).
class OffscreenGl {
public:
    explicit OffscreenGl(const QSurfaceFormat &format);

private:
    QOffscreenSurface m_surface;
    QOpenGLContext m_context;
};

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The first `count` pictures of `clip` (width x height), numbered from 0.
std::vector<FramePtr> decodeClip(const std::string &clip, int width, int height, int count);

struct PeerFigures {
    double wallMs = 0;
    double cpuMs = 0;
};

// Wall time and CPU per frame of `ffmpeg -i clip <filter> -f null -` as a
// fresh process; ends the benchmark unless it ran through all `clipFrames`.
PeerFigures ffmpegPerFrame(const std::string &clip, const std::vector<std::string> &filter, int clipFrames);
// Its CPU per frame alone.
double ffmpegCpuMsPerFrame(const std::string &clip, const std::vector<std::string> &filter, int clipFrames);

// Smallest, middle and largest of a set of runs.
struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spreadOf(std::vector<double> values);

// `rounds` runs of each side, alternating which goes first so that drifting
// load falls on both alike; each side's figures in run order.
struct AlternatingRuns {
    std::vector<double> ours, theirs;
};
AlternatingRuns alternate(int rounds, const std::function<double()> &ours, const std::function<double()> &theirs);

// The cost of one ffmpeg filter alone, per frame: the difference of a run
// decoding only and a run decoding and filtering, each as a fresh process over
// `clip` read `loops` times over (so start-up is a small part of either), in
// `pairs` pairs whose order alternates so drifting load falls on both sides.
// Every run must go through all loops x clipFrames frames.
struct FilterFigures {
    int pairs = 0, frames = 0;
    Spread decodeCpuMs, filteredCpuMs;
    Spread wallMs, cpuMs; // the filter alone, pair by pair
};
FilterFigures ffmpegFilterPerFrame(const std::string &clip, const std::string &filter, int clipFrames, int loops,
                                   int pairs);
// Prints the figures as lines indented by two, the filter named `name`.
void printFilterFigures(const char *name, const FilterFigures &figures);

} // namespace zd::bench
