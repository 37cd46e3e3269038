#include "media/FilterLibrary.h"

#include <QLibrary>
#include <QtGlobal>
#include <future>

namespace zd::media {

namespace {

// Mapping the library and the twenty-odd it needs takes 0.1 s or more on a
// busy machine: long enough to be worth doing beside the caller's own work.
// The process may end while that runs (a short conversion, a test): the
// loader outlives the load, and what it loads into is its own.
class Loader {
public:
    // The major version the headers were built against: another one may lay
    // its structures out differently. FFmpeg's Windows builds carry it in
    // the name.
    Loader()
#ifdef Q_OS_WIN
        : m_library(QStringLiteral("avfilter-%1").arg(LIBAVFILTER_VERSION_MAJOR))
#else
        : m_library(QStringLiteral("avfilter"), LIBAVFILTER_VERSION_MAJOR)
#endif
    {
        m_loaded = std::async(std::launch::async, [this] { return load(); }).share();
    }
    ~Loader()
    {
        m_loaded.wait();
    }
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    const FilterLibrary *wait() const
    {
        return m_loaded.get();
    }

private:
    const FilterLibrary *load()
    {
        if (!m_library.load()) {
            qWarning("Sound tempo filter unavailable: %s", qPrintable(m_library.errorString()));
            return nullptr;
        }
        bool complete = true;
        const auto resolve = [&](auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(m_library.resolve(name));
            if (!function) {
                qWarning("Sound tempo filter unavailable: %s has no %s", qPrintable(m_library.fileName()), name);
                complete = false;
            }
        };
        resolve(m_functions.graphAlloc, "avfilter_graph_alloc");
        resolve(m_functions.graphFree, "avfilter_graph_free");
        resolve(m_functions.filterByName, "avfilter_get_by_name");
        resolve(m_functions.createFilter, "avfilter_graph_create_filter");
        resolve(m_functions.link, "avfilter_link");
        resolve(m_functions.configure, "avfilter_graph_config");
        resolve(m_functions.addFrame, "av_buffersrc_add_frame_flags");
        resolve(m_functions.takeFrame, "av_buffersink_get_frame");
        return complete ? &m_functions : nullptr;
    }

    QLibrary m_library;
    FilterLibrary m_functions;
    std::shared_future<const FilterLibrary *> m_loaded;
};

const Loader &loader()
{
    static const Loader l;
    return l;
}

} // namespace

void FilterLibrary::preload()
{
    (void)loader();
}

const FilterLibrary *FilterLibrary::instance()
{
    return loader().wait();
}

} // namespace zd::media
