#pragma once

#include <cstdint>
#include <qopengl.h>
#include <vector>

// An off-screen colour target whose picture is read back to memory. Render
// thread only, with the view's context current; the GL objects are made by
// create() and freed by the destructor in the same context.
class Framebuffer {
public:
    Framebuffer() = default;
    virtual ~Framebuffer();
    Framebuffer(const Framebuffer &) = delete;
    Framebuffer &operator=(const Framebuffer &) = delete;

    void setFormat(GLenum internalFormat, GLenum readFormat, GLenum type, int bytesPerPixel);
    // False (and logged) when the framebuffer is incomplete.
    bool create(int width, int height);
    void bind();
    // The picture as rows of width * bytesPerPixel bytes (bottom row first,
    // as GL stores it), or null when nothing can be read.
    const uint8_t *readBack(int plane = 0);

    int width() const { return m_width; }
    int height() const { return m_height; }
    int bytesPerPixel() const { return m_bytesPerPixel; }
    bool isComplete() const { return m_complete; }

protected:
    virtual const char *name() const = 0;

    GLenum m_internalFormat = GL_RGBA;
    GLenum m_readFormat = GL_RGB;
    GLenum m_type = GL_UNSIGNED_BYTE;
    int m_bytesPerPixel = 3;

private:
    void release();

    GLuint m_framebuffer = 0;
    GLuint m_texture = 0;
    int m_width = 0;
    int m_height = 0;
    bool m_complete = false;
    std::vector<uint8_t> m_buffer;
};

// Colour read-back, 3 bytes per pixel.
class FramebufferRGB : public Framebuffer {
protected:
    const char *name() const override { return "FramebufferRGB"; }
};

// One-plane read-back of the first channel (the grey pass), 1 byte per pixel.
class FramebufferYUV : public Framebuffer {
public:
    FramebufferYUV();

protected:
    const char *name() const override { return "FramebufferYUV"; }
};
