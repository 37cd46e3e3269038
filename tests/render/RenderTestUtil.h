#pragma once

#include "support/LogCapture.h"

#include "render/GLFunctions.h"

#include <QImage>
#include <QOpenGLFramebufferObject>
#include <QStringList>
#include <QtGlobal>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

struct AVFrame;

namespace zdtest::render {

struct FrameFree {
    void operator()(AVFrame *f) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A new frame with its planes allocated (rows aligned to 32 bytes).
FramePtr newFrame(int width, int height, int pixelFormat);
// A packed RGB frame whose pixel (x, y) has the given colour.
FramePtr rgbFrame(int width, int height, const std::function<std::array<uint8_t, 3>(int x, int y)> &colour);

// Collects every Qt log message while alive (and forwards nothing).
// These tests match log lines by a part of their text.
class LogCapture : public ::LogCapture {
public:
    bool contains(const QString &text) const { return containsText(text); }
    QStringList messages() const { return lines(); }
};

// An RGBA8 off-screen target to draw into and probe.
class Target {
public:
    Target(int width, int height);
    void bind();
    void clear(float r = 0, float g = 0, float b = 0, float a = 0);
    std::array<int, 4> pixel(int x, int y); // x, y from the top-left
    QImage image();
    int width() const { return m_fbo->width(); }
    int height() const { return m_fbo->height(); }

private:
    std::unique_ptr<QOpenGLFramebufferObject> m_fbo;
};

} // namespace zdtest::render
