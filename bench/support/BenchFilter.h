#pragma once

// An ffmpeg filter run inside the benchmark's process on frames decoded
// beforehand, so that it is timed exactly as our own work on the same
// frames is: same clock, same input, no decoding or process start on
// either side. The filter graph is libavfilter's, as the ffmpeg command
// builds it, with its own slice threads.

#include "bench/support/BenchGl.h"

#include <string>
#include <vector>

struct AVFilterGraph;
struct AVFilterContext;

namespace zd::bench {

class InProcessFilter {
public:
    // `description` is the filter chain as given to `ffmpeg -vf`; the input
    // is shaped as `like` (size and pixel format) at `fps` frames a second.
    InProcessFilter(const std::string &description, const AVFrame &like, int fps);
    ~InProcessFilter();
    InProcessFilter(const InProcessFilter &) = delete;
    InProcessFilter &operator=(const InProcessFilter &) = delete;

    // Feeds `count` frames (the clip's frames over and over) and takes every
    // picture out; returns how many came out.
    int run(const std::vector<FramePtr> &clip, int count);

private:
    AVFilterGraph *m_graph = nullptr;
    AVFilterContext *m_source = nullptr;
    AVFilterContext *m_sink = nullptr;
    long long m_next = 0; // the next input's time, in frames
};

} // namespace zd::bench
