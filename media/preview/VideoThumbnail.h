#pragma once

#include "media/preview/ThumbnailFit.h"

#include <QImage>
#include <QString>
#include <atomic>

namespace zd::media {

// Bounds on what a thumbnail is made of: a file whose picture is larger, or
// that shows none within the first packets, gets no thumbnail.
constexpr int kThumbnailMaxSourceSide = 16384;
constexpr int kThumbnailMaxPackets = 2000;
// The largest box a thumbnail is fitted into, either side.
constexpr int kThumbnailMaxBoxSide = 2048;

// The first picture of a video file scaled to the size fittedThumbnailSize
// gives it in `box`. A null image when the file has no picture that can be
// decoded, or `box` is empty or larger than kThumbnailMaxBoxSide. Blocking:
// run it away from the GUI thread. While `stop` is set, opening and reading
// give up.
QImage videoThumbnail(const QString &path, const QSize &box, const std::atomic<bool> *stop = nullptr);

// Writes a picture made by `videoThumbnail` as a JPEG at `path`, whole or not
// at all, marked as made from the file: the player's own picture of the
// view replaces it once the video is shown.
bool writeVideoThumbnail(const QImage &picture, const QString &path);
// Whether the picture at `path` is one `writeVideoThumbnail` wrote.
bool isVideoThumbnail(const QString &path);

} // namespace zd::media
