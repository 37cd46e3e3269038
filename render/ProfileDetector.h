#pragma once

#include <QVector>
#include <functional>

extern "C" {
struct AVFrame;
}

struct Source;
class BaseMapper;

// Finds the lens geometry of a source from its decoded frames and stores the
// result as the source's profile when done.
class ProfileDetector {
public:
    virtual ~ProfileDetector() = default;

    // True once detection is over (the detector is inactive); otherwise one
    // detection step on 1, 2 or 4 frames, returning false.
    virtual bool processFrames(const QVector<AVFrame *> &frames) = 0;

    using Factory = std::function<ProfileDetector *(Source *, bool, bool)>;

    // A detector for the source, or null when its lens-shape data cannot be
    // loaded (callers log "Can't create ProfileDetector" and keep the
    // profile they have). The caller owns the result.
    static ProfileDetector *create(Source *source, bool active, bool flag);
    // Replaces the implementation create() returns (null restores the default).
    static void setFactory(Factory factory);

    bool active = true;
    Source *source = nullptr;
    BaseMapper *mapper = nullptr; // lent by a sectors strategy, not owned
};
