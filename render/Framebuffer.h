#pragma once

#include <QString>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <qopengl.h>

// An off-screen target: a framebuffer object with one to three colour
// textures, a pixel-pack buffer the read-backs go through and a host copy of
// the last read-back. Embedded by value in its owner. Render thread only,
// with the view's context current: create() makes the GL objects and the
// destructor frees them in the same context.
//
// Read-backs are packed: a row is width * bytesPerPixel bytes whatever the
// width, bottom row first as GL stores it.
class Framebuffer {
public:
    Framebuffer();
    virtual ~Framebuffer();
    Framebuffer(const Framebuffer &) = delete;
    Framebuffer &operator=(const Framebuffer &) = delete;

    // Makes the framebuffer object and its textures (the size is stored).
    virtual void initFramebuffer(int width, int height) = 0;
    // Stores the size, makes the pixel buffer, then initFramebuffer. A second
    // create releases the objects of the first. False (and logged) when the
    // framebuffer is incomplete or the size is empty.
    virtual bool create(int width, int height);
    void bind();
    // Before create: the textures' internal format and what a read-back
    // asks for (the texture may stay RGB while one byte per pixel comes back).
    void setFormat(GLenum internalFormat, GLenum pixelFormat, GLenum pixelType, int bytesPerPixel);

    // Texture `index` read through the pixel buffer into the host buffer,
    // which it returns (owned here, valid until the next read-back at another
    // size or the destruction). Null when nothing could be read.
    virtual const uchar *readBack(int index);
    // Texture `index` read through the pixel buffer and handed to `use`
    // while the buffer is mapped: no host copy, the pixels are valid only
    // during the call. False (`use` not called) when nothing could be read.
    // The texture is left bound.
    bool readMapped(int index, const std::function<void(const uchar *pixels)> &use);
    // Texture `index` read straight into caller memory. `rowBytes` is the
    // destination's row stride (0: packed rows); it must be a whole number of
    // pixels, as every media-library plane stride is.
    bool readTexture(uchar *destination, int index, int rowBytes = 0);
    // The same in a format other than the one set (the reader's layout may
    // change while the target lives); `bytesPerPixel` belongs to that format.
    bool readTexture(uchar *destination, int index, GLenum pixelFormat, GLenum pixelType, int bytesPerPixel,
                     int rowBytes = 0);
    // readBack, then the picture written to `path` when writesImageFile is
    // set. False when nothing was read or the file could not be written.
    bool saveImage(int index, const QString &path);
    // One image file from packed rows of `format` (a QImage format); the
    // format comes from the suffix. The file appears complete or not at all.
    static bool writeImage(const QString &path, int width, int height, const uchar *pixels, int format);

    bool isComplete() const { return complete; }
    size_t imageBytes() const { return size_t(bytesPerPixel) * size_t(width) * size_t(height); }
    GLuint texture(int index) const { return index >= 0 && index < 3 ? textures[index] : 0; }

    // ==== Render thread ====
    GLuint pixelBuffer = 0;
    int imageFormat = 0;
    GLenum pixelFormat = 0;
    GLenum internalFormat = 0;
    GLenum pixelType = GL_UNSIGNED_BYTE;
    int bytesPerPixel = 0;
    size_t hostBufferSize = 0;
    GLuint textures[3] = {0, 0, 0};
    int width = 0;
    int height = 0;
    GLuint framebufferObject = 0;
    bool writesImageFile = true;

protected:
    // What an owner's log lines say when its framebuffer is made: `broken`
    // comes before the status of an incomplete one, `error` before the code
    // of an OpenGL error (every pending one, or only the first).
    struct InitLines {
        const char *broken;
        const char *error;
        bool everyError;
    };
    // Makes `count` textures and attaches the first `attachedCount` of them
    // (colour attachments 0..attachedCount-1; -1: all).
    void initTextures(int width, int height, int count, const InitLines &lines, int attachedCount = -1);
    void release();
    // create, with `pixelBufferSteps` (see FramebufferRGBPair::LogLines) or,
    // when null, one line for the errors of the whole pixel buffer.
    bool createLogging(int width, int height, const char *const *pixelBufferSteps);
    // readBack and readMapped; `saveLines` adds the lines of a save for the
    // texture's and the pixel buffer's binding, and the map's line also when
    // the map succeeded.
    const uchar *copyToHost(int index, bool saveLines);
    bool readThroughPixelBuffer(int index, bool saveLines, const std::function<void(const uchar *pixels)> &use);

    struct FreeBytes {
        void operator()(uchar *p) const { std::free(p); }
    };
    // ==== Render thread: the last read-back ====
    std::unique_ptr<uchar, FreeBytes> hostBuffer;
    bool complete = false;
};

// One RGB texture, saved as a 24-bit image.
class FramebufferRGB : public Framebuffer {
public:
    FramebufferRGB();
    void initFramebuffer(int width, int height) override;
};

// One to three one-channel textures attached as colour outputs 0, 1, 2
// (one draw can fill several planes), saved as grey images.
class FramebufferYUV : public Framebuffer {
public:
    FramebufferYUV();
    void initFramebuffer(int width, int height) override;

    // How many textures initFramebuffer makes (1..3).
    int textureCount = 1;
};

// Two RGB textures taking turns as colour output 0: a pass draws into one
// while the next pass samples it and draws into the other. The first is
// attached at creation. Its owner's log lines name the owner.
class FramebufferRGBPair : public FramebufferRGB {
public:
    struct LogLines {
        // The framebuffer's making (see InitLines).
        InitLines init;
        // After each step of the pixel buffer's making (generate, bind,
        // size, unbind), what goes before the code of an error to standard
        // error; null: no check after that step.
        const char *pixelBufferSteps[4];
        // A switch of the attached texture logs under the owner's operation
        // name ("<name>: framebuffer is broken", "<name> error <code> index
        // <i>") and names a texture that is none; null: nothing logged.
        const char *switchName;
    };
    explicit FramebufferRGBPair(const LogLines &lines);

    bool create(int width, int height) override;
    void initFramebuffer(int width, int height) override;
    // Puts texture `index` (0 or 1) in place as colour output 0; the bound
    // framebuffer stays bound. False when there is no framebuffer or it is
    // incomplete with that texture.
    bool attach(int index);
    // The texture attached last (or to be, when there is no framebuffer).
    int attached() const { return attachedTexture; }

private:
    const LogLines logLines;
    // ==== Render thread ====
    int attachedTexture = 0;
};
