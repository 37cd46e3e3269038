#pragma once

// FFmpeg's filter library, loaded at its first use instead of at start-up.
// Only the sound's tempo filter needs it, and with it the loader would map
// the twenty-odd libraries it depends on (speech synthesis voices, SVG, GPU
// scaling) into every player process: about 10 MiB of its peak memory,
// also while playing video without sound.

#include <cstdint>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace zd::media {

struct FilterLibrary {
    decltype(&avfilter_graph_alloc) graphAlloc = nullptr;
    decltype(&avfilter_graph_free) graphFree = nullptr;
    decltype(&avfilter_get_by_name) filterByName = nullptr;
    decltype(&avfilter_graph_create_filter) createFilter = nullptr;
    decltype(&avfilter_link) link = nullptr;
    decltype(&avfilter_graph_config) configure = nullptr;
    decltype(&av_buffersrc_add_frame_flags) addFrame = nullptr;
    decltype(&av_buffersink_get_frame) takeFrame = nullptr;

    // Loaded once, on the first call from any thread; null (with a warning
    // logged once) when the library or one of its functions is missing.
    static const FilterLibrary *instance();
};

} // namespace zd::media
