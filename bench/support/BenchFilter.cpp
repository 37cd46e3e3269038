/*
 * Builds a libavfilter graph with a buffer source at one end and a buffersink at the other, then
 * pushes ready-made frames through it and counts what comes out. The constructor fixes size, pixel
 * format and time base, so the frames given to run must match the sample frame. The input clock
 * carries on from one run to the next.
 */
#include "bench/support/BenchFilter.h"

#include "bench/support/BenchSupport.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/pixdesc.h>
}

#include <cstdio>

namespace zd::bench {

InProcessFilter::InProcessFilter(const std::string &description, const AVFrame &like, int fps)
    : m_graph(avfilter_graph_alloc())
{
    if (!m_graph)
        fail("no filter graph");
    char args[256];
    // The time base is one frame, so run can number its inputs 0, 1, 2.
    std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=1/1", like.width,
                  like.height, like.format, fps);
    if (avfilter_graph_create_filter(&m_source, avfilter_get_by_name("buffer"), "in", args, nullptr, m_graph) < 0
        || avfilter_graph_create_filter(&m_sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, m_graph)
            < 0)
        fail("cannot make the filter graph's ends");
    // The names look swapped because they are seen from the chain: the source's output feeds the
    // chain's "in".
    AVFilterInOut *outputs = avfilter_inout_alloc(), *inputs = avfilter_inout_alloc();
    outputs->name = av_strdup("in");
    outputs->filter_ctx = m_source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = m_sink;
    // Parsing may change both lists, so whatever is left is freed before the result is judged.
    const int parsed = avfilter_graph_parse_ptr(m_graph, description.c_str(), &inputs, &outputs, nullptr);
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    if (parsed < 0 || avfilter_graph_config(m_graph, nullptr) < 0)
        fail("the filter '%s' was refused", description.c_str());
}

InProcessFilter::~InProcessFilter()
{
    avfilter_graph_free(&m_graph);
}

int InProcessFilter::run(const std::vector<FramePtr> &clip, int count)
{
    AVFrame *out = av_frame_alloc();
    int made = 0;
    auto drain = [&] {
        // Ends when the filter has nothing ready. No end of stream is sent, so pictures a filter
        // holds back are not counted in this run.
        while (av_buffersink_get_frame(m_sink, out) >= 0) {
            ++made;
            av_frame_unref(out);
        }
    };
    for (int i = 0; i < count; ++i) {
        // Clones share the picture data, so repeating the clip costs no pixel copy and the clip's
        // own timestamps stay unchanged.
        AVFrame *in = av_frame_clone(clip[size_t(i) % clip.size()].get());
        in->pts = m_next++;
        if (av_buffersrc_add_frame_flags(m_source, in, AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
            fail("the filter took no frame %d", i);
        av_frame_free(&in);
        drain();
    }
    av_frame_free(&out);
    return made;
}

} // namespace zd::bench
