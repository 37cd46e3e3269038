#pragma once

#include <QString>

namespace zd::player {

// Adds the photo-sphere description to the JPEG at `path`, keeping the
// metadata the file has: the library's own GPano namespace (the published
// one viewers look for) with the picture's real size. The file is replaced
// whole or not at all, and only a regular file is written (never the target
// of a link). Empty on success, else why it was not written.
QString writePanoramaXmp(const QString &path);

} // namespace zd::player
