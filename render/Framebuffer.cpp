/*
 * Makes off-screen colour textures with their framebuffer object and brings their pixels back to
 * host memory or into an image file. create() drops the old objects, sizes the pixel buffer and
 * lets the subclass make its textures, so the format has to be set before it. Read-backs go from
 * texture to pixel buffer to mapped memory, then to a callback or the host copy; readTexture skips
 * the pixel buffer. The error logs rely on the GL error queue being emptied before the calls they
 * cover.
 */
#include "render/Framebuffer.h"

#include "render/GLFunctions.h"

#include <QDebug>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QOpenGLFunctions>
#include <QSaveFile>
#include <QVector>
#include <cstdio>
#include <cstring>

namespace {

void clearErrors(QOpenGLFunctions_2_0 *f)
{
    // The cap ends the loop where glGetError keeps reporting an error, as it can without a current
    // context.
    for (int i = 0; i < 64 && f->glGetError() != GL_NO_ERROR; ++i) {}
}

// Every pending error as "<label>OpenGL error: <code>"; true when there was one.
bool logErrors(QOpenGLFunctions_2_0 *f, const char *label)
{
    bool any = false;
    for (int i = 0; i < 64; ++i) {
        const GLenum e = f->glGetError();
        if (e == GL_NO_ERROR)
            break;
        qDebug().nospace() << label << "OpenGL error: " << e;
        any = true;
    }
    return any;
}

int bytesPerPixelOf(QImage::Format format)
{
    switch (format) {
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8: return 1;
    case QImage::Format_RGB16: return 2;
    case QImage::Format_RGB888:
    case QImage::Format_BGR888: return 3;
    default: return 4;
    }
}

const QVector<QRgb> &greyTable()
{
    // Entry i is the grey (i, i, i), so a one-byte sample used as an index comes out as its own
    // brightness.
    static const QVector<QRgb> table = [] {
        QVector<QRgb> t(256);
        for (int i = 0; i < 256; ++i)
            t[i] = qRgb(i, i, i);
        return t;
    }();
    return table;
}

} // namespace

Framebuffer::Framebuffer() = default;

Framebuffer::~Framebuffer()
{
    release();
}

void Framebuffer::release()
{
    auto *f = zd::gl();
    if (f) {
        if (framebufferObject)
            zd::fbo()->glDeleteFramebuffers(1, &framebufferObject);
        for (GLuint &t : textures)
            if (t)
                f->glDeleteTextures(1, &t);
        if (pixelBuffer)
            f->glDeleteBuffers(1, &pixelBuffer);
    }
    // The names are zeroed even without GL functions, so a second release() deletes nothing twice.
    // The host buffer stays for reuse.
    framebufferObject = 0;
    pixelBuffer = 0;
    for (GLuint &t : textures)
        t = 0;
    complete = false;
}

void Framebuffer::setFormat(GLenum internal, GLenum pixel, GLenum type, int bpp)
{
    internalFormat = internal;
    pixelFormat = pixel;
    pixelType = type;
    bytesPerPixel = bpp;
}

bool Framebuffer::create(int w, int h)
{
    return createLogging(w, h, nullptr);
}

bool Framebuffer::createLogging(int w, int h, const char *const *pixelBufferSteps)
{
    release();
    width = w;
    height = h;
    auto *f = zd::gl();
    if (!f || w < 1 || h < 1)
        return false;
    clearErrors(f);
    // The pixel buffer's lines go to standard error, one per failed step.
    const auto checkStep = [&](int step) {
        // Without a table the errors of each step stay queued, and the single logErrors call below
        // collects them.
        if (!pixelBufferSteps || !pixelBufferSteps[step])
            return;
        const GLenum e = f->glGetError();
        if (e != GL_NO_ERROR)
            std::fprintf(stderr, "%s%u\n", pixelBufferSteps[step], unsigned(e));
        clearErrors(f);
    };
    f->glGenBuffers(1, &pixelBuffer);
    checkStep(0);
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, pixelBuffer);
    checkStep(1);
    // No data is passed: this only reserves room, for example 1920 * 1080 * 3 = 6220800 bytes for
    // an RGB picture.
    f->glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(imageBytes()), nullptr, GL_STREAM_READ);
    checkStep(2);
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    checkStep(3);
    if (!pixelBufferSteps)
        logErrors(f, "Framebuffer::create: ");
    initFramebuffer(w, h);
    return complete;
}

void Framebuffer::initTextures(int w, int h, int count, const InitLines &lines, int attachedCount)
{
    width = w;
    height = h;
    auto *f = zd::gl();
    if (!f)
        return;
    clearErrors(f);
    framebufferObject = 0;
    GLint previous = 0;
    // The caller's framebuffer is noted here and bound again below; binding 0 instead would lose a
    // target that is not the default one.
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    zd::fbo()->glGenFramebuffers(1, &framebufferObject);
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
    for (int i = 0; i < count && i < 3; ++i) {
        f->glGenTextures(1, &textures[i]);
        f->glBindTexture(GL_TEXTURE_2D, textures[i]);
        f->glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), w, h, 0, pixelFormat, pixelType, nullptr);
        // The default minifying filter wants mipmaps; with only level 0 filled the texture would
        // count as incomplete and not sample properly.
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // FramebufferRGBPair passes 1: its second texture is made but left unattached until
        // attach(1).
        if (attachedCount < 0 || i < attachedCount)
            zd::fbo()->glFramebufferTexture2D(GL_FRAMEBUFFER, GLenum(GL_COLOR_ATTACHMENT0 + i), GL_TEXTURE_2D,
                                              textures[i], 0);
    }
    // On an incomplete framebuffer this clear raises an error of its own, which the error check at
    // the end can then report.
    f->glClear(GL_COLOR_BUFFER_BIT);
    const GLenum status = zd::fbo()->glCheckFramebufferStatus(GL_FRAMEBUFFER);
    complete = status == GL_FRAMEBUFFER_COMPLETE;
    if (!complete)
        qDebug().nospace() << lines.broken << " " << status;
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    f->glBindTexture(GL_TEXTURE_2D, 0);
    if (lines.everyError) {
        logErrors(f, lines.error);
    } else {
        const GLenum e = f->glGetError();
        if (e != GL_NO_ERROR)
            qDebug().nospace() << lines.error << "OpenGL error: " << e;
        clearErrors(f);
    }
}

// Leaves it to the caller to note and restore the previous binding.
void Framebuffer::bind()
{
    if (auto *f = zd::fbo())
        f->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
}

const uchar *Framebuffer::readBack(int index)
{
    return copyToHost(index, false);
}

const uchar *Framebuffer::copyToHost(int index, bool saveLines)
{
    const size_t size = imageBytes();
    if (!zd::gl() || index < 0 || index > 2 || !textures[index] || !pixelBuffer || size == 0)
        return nullptr;
    // The buffer is reused while the size holds, so a pointer returned earlier then shows the new
    // picture. A new size frees the old block first, and hostBufferSize stays 0 until malloc
    // succeeds, so the two fields agree after a failure.
    if (!hostBuffer || hostBufferSize != size) {
        hostBuffer.reset();
        hostBufferSize = 0;
        hostBuffer.reset(static_cast<uchar *>(std::malloc(size)));
        if (!hostBuffer)
            return nullptr;
        hostBufferSize = size;
    }
    // A failed map leaves an older picture behind: that is no read-back.
    const bool copied = readThroughPixelBuffer(
        index, saveLines, [&](const uchar *pixels) { std::memcpy(hostBuffer.get(), pixels, size); });
    return copied ? hostBuffer.get() : nullptr;
}

bool Framebuffer::readMapped(int index, const std::function<void(const uchar *pixels)> &use)
{
    return readThroughPixelBuffer(index, false, use);
}

bool Framebuffer::readThroughPixelBuffer(int index, bool saveLines, const std::function<void(const uchar *pixels)> &use)
{
    auto *f = zd::gl();
    // Without the pixel buffer the read would go to client address 0.
    if (!f || index < 0 || index > 2 || !textures[index] || !pixelBuffer)
        return false;
    clearErrors(f);
    const size_t size = imageBytes();
    if (size == 0)
        return false;
    f->glBindTexture(GL_TEXTURE_2D, textures[index]);
    if (saveLines)
        logErrors(f, "Framebuffer::saveImage 3: ");
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, pixelBuffer);
    if (saveLines)
        logErrors(f, "Framebuffer::saveImage 2: ");
    // The pixel buffer was sized for the format at create(); a later format
    // change must not let the read run past it.
    GLint bufferSize = 0;
    f->glGetBufferParameteriv(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &bufferSize);
    // A target created at 1 byte per pixel, 100 by 100, holds 10000 bytes; switched to 3 bytes it
    // needs 30000 and is resized here. A larger buffer is kept.
    if (size_t(bufferSize) < size)
        f->glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(size), nullptr, GL_STREAM_READ);
    {
        zd::PackedRows pack(f, 0);
        // With a pack buffer bound the null is an offset of 0 into that buffer, not a client
        // address.
        f->glGetTexImage(GL_TEXTURE_2D, 0, pixelFormat, pixelType, nullptr);
    }
    logErrors(f, "Framebuffer::saveImage 1: ");
    bool mapped = false;
    if (const void *pixels = f->glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY)) {
        // The pointer dies with the unmapping below, so the callback has to finish with the
        // pixels, or copy them, before it returns.
        use(static_cast<const uchar *>(pixels));
        f->glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        mapped = true;
    }
    // A save names every error left after the map, also once the pixels
    // were copied, so an unmapping that failed is not lost in its log.
    if (!mapped || saveLines)
        logErrors(f, "Framebuffer::saveImage: ");
    // Left bound, this buffer would turn the destination pointer of a later readTexture into a
    // buffer offset.
    f->glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return mapped;
}

bool Framebuffer::readTexture(uchar *destination, int index, int rowBytes)
{
    return readTexture(destination, index, pixelFormat, pixelType, bytesPerPixel, rowBytes);
}

bool Framebuffer::readTexture(uchar *destination, int index, GLenum format, GLenum type, int bpp, int rowBytes)
{
    auto *f = zd::gl();
    if (!f || !destination || index < 0 || index > 2 || !textures[index] || bpp < 1)
        return false;
    const int packedRow = width * bpp;
    // At width 100 and 3 bytes per pixel a packed row is 300 bytes; 303 passes as 101 pixels,
    // while 304 is refused because GL counts row length in whole pixels.
    if (rowBytes != 0 && (rowBytes < packedRow || rowBytes % bpp != 0))
        return false;
    // The result is judged by the error queue, so an error left by earlier drawing must not count
    // against this read.
    clearErrors(f);
    f->glBindTexture(GL_TEXTURE_2D, textures[index]);
    {
        zd::PackedRows pack(f, rowBytes ? rowBytes / bpp : 0);
        f->glGetTexImage(GL_TEXTURE_2D, 0, format, type, destination);
    }
    return !logErrors(f, "Framebuffer::readTexture: ");
}

bool Framebuffer::saveImage(int index, const QString &path)
{
    const uchar *pixels = copyToHost(index, true);
    if (!pixels)
        return false;
    if (!writesImageFile)
        return true;
    return writeImage(path, width, height, pixels, imageFormat);
}

bool Framebuffer::writeImage(const QString &path, int w, int h, const uchar *pixels, int format)
{
    if (!pixels || w < 1 || h < 1 || path.isEmpty())
        return false;
    const auto f = QImage::Format(format);
    // The row length is given because QImage otherwise expects rows padded to 4 bytes: at width 5
    // an RGB row is 15 bytes, not 16. The image wraps the caller's pixels without copying them, in
    // the order they lie in memory.
    QImage image(pixels, w, h, w * bytesPerPixelOf(f), f);
    if (f == QImage::Format_Indexed8)
        image.setColorTable(greyTable());
    // Written under a temporary name and renamed, so no reader ever sees a
    // half-written picture.
    QSaveFile file(path);
    // Unbuffered: a buffered save file commits even when its closing flush
    // failed on a full disk, leaving a truncated file under the name.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    QImageWriter writer(&file, QFileInfo(path).suffix().toLatin1());
    writer.setQuality(98);
    // Cancelling drops the temporary file, so a picture already stored under this name survives.
    if (!writer.write(image)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

FramebufferRGB::FramebufferRGB()
{
    // Both lines must describe the same layout: writeImage takes its row length from the image
    // format, while read-backs are sized by the 3 bytes per pixel.
    imageFormat = QImage::Format_RGB888;
    setFormat(GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, 3);
}

void FramebufferRGB::initFramebuffer(int w, int h)
{
    initTextures(
        w, h, 1,
        {"FramebufferRGB::initFramebuffer: frame buffer is broken", "FramebufferRGB::initFramebuffer: ", true});
}

FramebufferYUV::FramebufferYUV()
{
    imageFormat = QImage::Format_Indexed8;
    setFormat(GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, 1);
}

void FramebufferYUV::initFramebuffer(int w, int h)
{
    initTextures(
        w, h, qBound(1, textureCount, 3),
        {"FramebufferYUV::initFramebuffer: frame buffer is broken", "FramebufferYUV::initFramebuffer: ", false});
}

FramebufferRGBPair::FramebufferRGBPair(const LogLines &lines)
    : logLines(lines)
{}

bool FramebufferRGBPair::create(int w, int h)
{
    return createLogging(w, h, logLines.pixelBufferSteps);
}

void FramebufferRGBPair::initFramebuffer(int w, int h)
{
    // initTextures attaches only the first texture, so the record restarts at 0 to match it.
    attachedTexture = 0;
    initTextures(w, h, 2, logLines.init, 1);
}

// Notes which texture is wanted, swaps it in and puts the caller's framebuffer back. Only the
// lowest bit counts, so 2 means texture 0 and 3 means texture 1. The result and isComplete()
// follow the status found with the new texture.
bool FramebufferRGBPair::attach(int index)
{
    attachedTexture = index & 1;
    auto *f = zd::gl();
    if (!f || !framebufferObject)
        return false;
    const char *name = logLines.switchName;
    if (name)
        clearErrors(f);
    GLint previous = 0;
    f->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, framebufferObject);
    zd::fbo()->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[attachedTexture],
                                      0);
    if (name && !f->glIsTexture(textures[attachedTexture]))
        qDebug() << "index " << attachedTexture << " is not texture";
    const GLenum status = zd::fbo()->glCheckFramebufferStatus(GL_FRAMEBUFFER);
    complete = status == GL_FRAMEBUFFER_COMPLETE;
    if (name && !complete)
        qDebug().nospace() << name << ": framebuffer is broken " << status;
    zd::fbo()->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    f->glBindTexture(GL_TEXTURE_2D, 0);
    if (name) {
        const GLenum error = f->glGetError();
        if (error != GL_NO_ERROR)
            qDebug() << (QByteArray(name) + " error ").constData() << error << " index " << attachedTexture;
        clearErrors(f);
    }
    return complete;
}
