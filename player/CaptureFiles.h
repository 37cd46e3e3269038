#pragma once

// The picture and movie files the player writes for the gallery. Every
// picture goes to a temporary name beside its target and is renamed into
// place only once complete, so the gallery never lists a half-written file.

#include <QImage>
#include <QString>

extern "C" {
struct AVFrame;
}

namespace capture {

// Encodes `image` as JPEG (quality -1: the encoder's default) and puts it at
// `path`, creating missing folders. False, with nothing at `path` changed,
// when any step fails.
bool writeJpeg(const QImage &image, const QString &path, int quality = -1);

// A decoded video frame as an RGB888 picture of the frame's height and its
// width rounded down to a multiple of 4; null for an empty or unknown frame.
QImage frameToImage(const AVFrame *frame);

// The name the spherical copy of an MP4 file is written under before it
// replaces the file: the path without a final ".mp4" (any case) followed by
// ".360.mp4".
QString sphericalCopyPath(const QString &path);

enum class SphericalMark {
    Marked,
    // The movie carried spherical metadata already and was left as it was.
    AlreadySpherical,
    Failed,
};

// Gives the MP4 file at `path` the spherical-video metadata. The marked copy
// is written beside it (under sphericalCopyPath, or a free variant of it when
// a file has that name), checked, and then renamed over the original in one
// step; a link is followed and stays a link. On any failure, or when the
// movie changed while it was copied, the copy is removed and the original is
// left as it was.
SphericalMark markSpherical(const QString &path);

} // namespace capture
