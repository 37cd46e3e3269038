/*
 * Runs the start-up working-set trim at most once for each point and logs its outcome. One atomic
 * flag per point decides which caller trims, and startupTrimDone reads that same flag.
 */
#include "player/StartupTrims.h"

#include "platform/memory/WorkingSetTrim.h"

#include <QDebug>
#include <atomic>

namespace {

const char *nameOf(StartupTrimPoint point)
{
    switch (point) {
    case StartupTrimPoint::FirstSourceSelected: return "once the first source was selected";
    case StartupTrimPoint::FirstPicturesDrawn: return "once the first pictures were drawn";
    }
    return "";
}

// Once is enough (see the header); a flag a point.
std::atomic<bool> g_trimmed[2] = {};

} // namespace

bool startupTrimDone(StartupTrimPoint point)
{
    // The enumerator is the index: 0 and 1 fit the two flags, so a further point needs a larger
    // array.
    return g_trimmed[int(point)].load();
}

void trimAfterStartup(StartupTrimPoint point)
{
    // The flag is set before the trim, so of two threads arriving together one goes on, and a trim
    // that gave nothing back is not repeated.
    if (g_trimmed[int(point)].exchange(true))
        return;
    const zd::platform::TrimResult r = zd::platform::trimStartupWorkingSet();
    switch (r.status) {
    case zd::platform::TrimStatus::Trimmed:
        qDebug("gave back %.1f MiB of library pages in %d mappings %s", double(r.bytes) / (1024.0 * 1024.0), r.mappings,
               nameOf(point));
        break;
    case zd::platform::TrimStatus::NothingResident: qDebug("no library pages to give back %s", nameOf(point)); break;
    case zd::platform::TrimStatus::Unreadable:
        qDebug("library pages not given back %s: the mapping list is unreadable", nameOf(point));
        break;
    case zd::platform::TrimStatus::Unsupported: break;
    }
}
