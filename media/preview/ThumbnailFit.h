#pragma once

// The one box every thumbnail of the program is fitted into: a downloaded
// preview picture's as much as the picture made of a gallery video.

#include <QSize>
#include <algorithm>

namespace zd::media {

constexpr int kThumbnailWidth = 400;
// Twice the width: a portrait picture keeps the full width, a strip of
// pixels gets no more.
constexpr int kThumbnailMaxHeight = 2 * kThumbnailWidth;
// A strip of pixels, however thin, keeps this much across: scaling it to
// nothing would leave no thumbnail at all.
constexpr int kThumbnailMinSide = 2;

// The size a picture of `picture` takes in `box`: the box's width and the
// height in proportion, rounded to the nearest pixel; where that would be
// taller than the box, the box's height and the width in proportion. Neither
// side is below kThumbnailMinSide (nor above the box, where the box itself
// is smaller). An empty size for an empty picture or box.
inline QSize fittedThumbnailSize(const QSize &picture, const QSize &box = QSize(kThumbnailWidth, kThumbnailMaxHeight))
{
    if (picture.isEmpty() || box.isEmpty())
        return QSize();
    const qint64 width = picture.width();
    const qint64 height = picture.height();
    qint64 w = box.width();
    qint64 h = (w * height + width / 2) / width;
    if (h > box.height()) {
        h = box.height();
        w = (h * width + height / 2) / height;
    }
    auto bounded = [](qint64 side, int limit) {
        return int(std::clamp<qint64>(side, std::min(kThumbnailMinSide, limit), limit));
    };
    return QSize(bounded(w, box.width()), bounded(h, box.height()));
}

} // namespace zd::media
