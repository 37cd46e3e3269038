/*
 * Resolves FFmpeg's filter functions at run time and gives callers one shared table of pointers.
 * The first call to instance() runs load(), which opens the library and fills the table by name;
 * later calls return the same result, so a failed load is not tried again. Callers get either a
 * complete table or null, never one with gaps.
 */
#include "media/FilterLibrary.h"

#include <QLibrary>
#include <QtGlobal>

namespace zd::media {

namespace {

// The major version the headers were built against: another one may lay its
// structures out differently. FFmpeg's Windows builds carry it in the name.
const FilterLibrary *load()
{
#ifdef Q_OS_WIN
    static QLibrary library(QStringLiteral("avfilter-%1").arg(LIBAVFILTER_VERSION_MAJOR));
#else
    static QLibrary library(QStringLiteral("avfilter"), LIBAVFILTER_VERSION_MAJOR);
#endif
    // Static, because the returned pointer must stay valid after load() ends.
    static FilterLibrary functions;
    if (!library.load()) {
        qWarning("Sound tempo filter unavailable: %s", qPrintable(library.errorString()));
        return nullptr;
    }
    bool complete = true;
    // Casts each symbol to its field's own type. A missing name does not end the run, so every
    // absent function gets its warning.
    const auto resolve = [&](auto &function, const char *name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.resolve(name));
        if (!function) {
            qWarning("Sound tempo filter unavailable: %s has no %s", qPrintable(library.fileName()), name);
            complete = false;
        }
    };
    resolve(functions.graphAlloc, "avfilter_graph_alloc");
    resolve(functions.graphFree, "avfilter_graph_free");
    resolve(functions.filterByName, "avfilter_get_by_name");
    resolve(functions.createFilter, "avfilter_graph_create_filter");
    resolve(functions.link, "avfilter_link");
    resolve(functions.configure, "avfilter_graph_config");
    resolve(functions.addFrame, "av_buffersrc_add_frame_flags");
    resolve(functions.takeFrame, "av_buffersink_get_frame");
    return complete ? &functions : nullptr;
}

} // namespace

const FilterLibrary *FilterLibrary::instance()
{
    static const FilterLibrary *const loaded = load();
    return loaded;
}

} // namespace zd::media
