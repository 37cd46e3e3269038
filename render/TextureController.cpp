/*
 * Turns pictures into GL textures: a still image into one RGBA texture, video frames into sets of
 * plane textures that are written in rotation and bound by texture unit. A frame first decides
 * whether existing storage can be kept, then passes through the scaler if its size or format does
 * not suit, then is described as planes and copied, and finally the set counters advance. A frame
 * may instead be held by reference and copied at the next bind. The layout flags, the set counters
 * and the reset flag are shared by all these steps, and GL work needs a current context.
 */
#include "render/TextureController.h"

#include "media/frames/FrameUtils.h"
#include "render/GLFunctions.h"

#include <QDebug>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

using zd::gl;

namespace {

// Empties the GL error queue so that errors from one upload are not taken for those of a later
// call. The count keeps the loop finite should the driver go on reporting an error.
void drainErrors(QOpenGLFunctions_2_0 *f)
{
    for (int i = 0; i < 32 && f->glGetError() != GL_NO_ERROR; ++i) {}
}

bool isPackedRgb(int format)
{
    return format == AV_PIX_FMT_RGB24 || format == AV_PIX_FMT_BGR24;
}

// The J variant differs from the plain one in value range only, so both have the same three planes
// and can be uploaded alike.
bool isPlanar420(int format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// Rows made for a texture (repacked or interleaved) are uploaded this many
// bytes at a time.
constexpr int kStripBytes = 256 * 1024;

// The largest size not above the GL limit whose sides are multiples of 8.
int uploadSide(int side, int limit)
{
    // Integer division drops the remainder: a side of 1918 becomes 1912, 1080 stays 1080, and 5000
    // under a limit of 4096 becomes 4096. A side below 8 gives 0, which scaledForUpload refuses.
    return std::min(side, limit) / 8 * 8;
}

// The scaler reads every plane of the format, a full row at each line size;
// a missing plane or a line size shorter than a row would send it outside
// the frame's buffers.
bool scalerCanRead(const AVFrame *frame)
{
    int rowBytes[4] = {0, 0, 0, 0};
    const AVPixelFormat format = AVPixelFormat(frame->format);
    if (av_image_fill_linesizes(rowBytes, format, frame->width) < 0)
        return false;
    const int planes = av_pix_fmt_count_planes(format);
    for (int p = 0; p < planes && p < 4; ++p) {
        // The absolute value is compared because a negative line size is legal for the scaler: it
        // describes a picture stored bottom row first.
        if (!frame->data[p] || std::llabs(static_cast<long long>(frame->linesize[p])) < rowBytes[p])
            return false;
    }
    return planes > 0;
}

// U and V rows side by side, as the luminance and alpha of one texture.
void interleaveRows(const uint8_t *u, int uStride, const uint8_t *v, int vStride, int width, int height, uint8_t *out)
{
    // Output rows are packed at width * 2 bytes whatever the input strides. Strides must not be
    // negative here, since they are converted to size_t.
    for (int y = 0; y < height; ++y) {
        const uint8_t *ur = u + size_t(y) * size_t(uStride);
        const uint8_t *vr = v + size_t(y) * size_t(vStride);
        uint8_t *o = out + size_t(y) * size_t(width) * 2;
        int x = 0;
#ifdef __SSE2__
        // Sixteen U and sixteen V bytes become 32 output bytes, the low halves first. With a width
        // of 20 this loop does texels 0 to 15 and the plain loop below does 16 to 19, so nothing
        // is read past the row.
        for (; x + 16 <= width; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ur + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(vr + x));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 2 * x), _mm_unpacklo_epi8(a, b));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 2 * x + 16), _mm_unpackhi_epi8(a, b));
        }
#endif
        for (; x < width; ++x) {
            o[2 * x] = ur[x];
            o[2 * x + 1] = vr[x];
        }
    }
}

} // namespace

TextureController::TextureController(QObject *parent)
    : QObject(parent)
{}

TextureController::~TextureController()
{
    releaseTextures();
}

// Drops the textures together with the scaler and its copy. The lists are cleared even without a
// context, so the next upload sees a size mismatch and makes new storage.
void TextureController::releaseTextures()
{
    if (auto *f = gl()) {
        for (GLuint t : textures) {
            if (t && f->glIsTexture(t))
                f->glDeleteTextures(1, &t);
        }
    } else {
        // Only the thread whose context made them can delete them; a
        // strategy deleted anywhere else leaks them with the context.
        const long held = long(std::count_if(textures.begin(), textures.end(), [](GLuint t) { return t != 0; }));
        if (held > 0)
            qWarning("%ld textures of %dx%d not deleted: no current GL context", held, scaledWidth, scaledHeight);
    }
    textures.clear();
    allocated.clear();
    sws_freeContext(scaler);
    scaler = nullptr;
    av_frame_free(&scaledFrame);
    // A zero scaledWidth also tells canWaitForBind that no frame has gone through the scaler since
    // this release.
    scaledWidth = scaledHeight = 0;
}

void TextureController::bind()
{
    auto *f = gl();
    if (!f)
        return;
    for (size_t i = 0; i < textures.size(); ++i) {
        f->glActiveTexture(GLenum(GL_TEXTURE0 + i));
        f->glBindTexture(GL_TEXTURE_2D, textures[i]);
    }
}

void TextureController::unbind()
{
    auto *f = gl();
    if (!f)
        return;
    // Runs downwards so that unit 0 is the active one afterwards, also when there are no textures
    // at all.
    for (int i = int(textures.size()) - 1; i >= 1; --i) {
        f->glActiveTexture(GLenum(GL_TEXTURE0 + i));
        f->glBindTexture(GL_TEXTURE_2D, 0);
    }
    f->glActiveTexture(GL_TEXTURE0);
    f->glBindTexture(GL_TEXTURE_2D, 0);
}

void TextureController::uploadFrame(const DecodedFrame &, bool) {}

void TextureController::uploadAVFrame(const AVFrame *, bool) {}

// Follows the flags left by the latest upload, with RGB taking precedence over the chroma layout.
// A program built with the returned line suits the textures only while those flags stay the same.
QString TextureController::pictureLayoutDefine() const
{
    if (rgb)
        return QStringLiteral("#define PICTURE_RGB\n");
    if (chromaInterleaved)
        return QStringLiteral("#define CHROMA_INTERLEAVED\n");
    return QStringLiteral("#define CHROMA_PLANAR\n");
}

// The image is read even without a context, but the texture is made only with one. The old
// textures go before the result of the load is checked, so a failed load leaves a single slot
// holding name 0, and bind() then binds no texture.
void TextureController::loadImageFromUrl()
{
    if (url.isEmpty())
        return;
    const QString name = url.isLocalFile() ? url.toLocalFile() : url.toString();
    image = QImage(name);
    auto *f = gl();
    if (!f)
        return;
    f->glEnable(GL_TEXTURE_2D);
    releaseTextures();
    textures.assign(1, 0);
    allocated.assign(1, false);
    if (image.isNull()) {
        qWarning() << "TextureController: cannot load image" << name;
        return;
    }
    // Rows go in top first, as the decoded frames do, so a still image shows
    // the same way round on the same meshes.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    f->glGenTextures(1, &textures[0]);
    f->glBindTexture(GL_TEXTURE_2D, textures[0]);
    // RGBA rows are whole multiples of 4 bytes at any width, so this alignment adds no padding.
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, rgba.width(), rgba.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                    rgba.constBits());
    allocated[0] = true;
    // GL's default minifying filter expects mipmaps, and none are made here; without a filter such
    // as this one the texture would be incomplete.
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    f->glBindTexture(GL_TEXTURE_2D, 0);
}

// ---------------------------------------------------------------------------

VideoTextureController::VideoTextureController(BaseDrawer *d)
    : TextureController(nullptr)
    , drawer(d)
{}

// Names deleted here are set to 0 so that the base destructor, which runs next over the same list,
// passes them by. Without a context they stay nonzero and the base reports them as not deleted.
VideoTextureController::~VideoTextureController()
{
    av_frame_free(&m_pendingFrame);
    if (auto *f = gl()) {
        for (GLuint &t : textures) {
            if (t && f->glIsTexture(t))
                f->glDeleteTextures(1, &t);
            t = 0;
        }
    }
}

// Decides whether the storage of earlier frames can be reused and makes new texture names if not.
// A pending reset, a new frame size or a changed number of textures forces new ones. Needs a
// current context. The outcome is left in m_keepStorage for finishUpload.
bool VideoTextureController::beginUpload(int width, int height, bool rgbFrame)
{
    m_keepStorage = true;
    if (resetPending) {
        resetPending = false;
        writeIndex = 0;
        filledSets = 0;
        m_keepStorage = false;
    }
    bool reallocate = !m_keepStorage;
    if (width != frameWidth || height != frameHeight) {
        // Sets filled at the old size must not be bound any more, so the rotation starts again
        // from the first set.
        writeIndex = 0;
        filledSets = 0;
        frameWidth = width;
        frameHeight = height;
        reallocate = true;
    }
    rgb = rgbFrame;
    if (textures.size() != size_t(planesPerSet * setCount))
        reallocate = true;
    if (reallocate) {
        // This also frees the scaler and its copy, so it has to happen before scaledForUpload
        // hands out a pointer to that copy.
        releaseTextures();
        textures.assign(size_t(planesPerSet * setCount), 0);
        allocated.assign(textures.size(), false);
        gl()->glGenTextures(GLsizei(textures.size()), textures.data());
        m_keepStorage = false;
    }
    return true;
}

// Copies each plane into its texture of the set at writeIndex. With three planes per set and
// writeIndex 1, plane 2 goes to texture 5. Storage is created at the first copy and only
// overwritten after that.
void VideoTextureController::uploadPlanes(const Plane *planes, int count)
{
    auto *f = gl();
    for (int p = 0; p < planesPerSet && p < count; ++p) {
        const Plane &pl = planes[p];
        const size_t i = size_t(writeIndex * planesPerSet + p);
        // A plane without a source is passed over, and its texture keeps what it had.
        if ((!pl.data && !pl.makeRows) || pl.width <= 0 || pl.height <= 0)
            continue;
        if (!allocated[i] && p > 0 && rgb)
            continue;
        f->glBindTexture(GL_TEXTURE_2D, textures[i]);

        // Rows at an arbitrary stride: a row length in texels when the stride
        // is a whole number of texels, else an alignment that reproduces it,
        // else packed copies. Never read past a row's stride.
        const int rowBytes = pl.width * pl.bytesPerTexel;
        std::function<void(int, int, uint8_t *)> makeRows = pl.makeRows;
        GLint rowLength = 0;
        GLint alignment = 4;
        // A stride of 0 leaves GL's own rule in force: the row length follows from the width, and
        // each row is padded to a multiple of 4 bytes.
        if (!makeRows && pl.stride > 0) {
            alignment = 0;
            // For example, RGB rows of 1000 texels at a stride of 3072 bytes give a row length of
            // 1024 texels.
            if (pl.stride % pl.bytesPerTexel == 0) {
                rowLength = pl.stride / pl.bytesPerTexel;
                alignment = 1;
            } else {
                // For example, 1001 RGB texels take 3003 bytes. A stride of 3008 is no multiple of
                // 3, but rounding 3003 up to a multiple of 8 gives 3008, so alignment 8 fits. For
                // 100 texels at a stride of 320, none of the three fits and the rows are copied.
                for (GLint a : {8, 4, 2}) {
                    if ((rowBytes + a - 1) / a * a == pl.stride) {
                        alignment = a;
                        break;
                    }
                }
            }
            if (alignment == 0) {
                makeRows = [&pl, rowBytes](int y, int rows, uint8_t *out) {
                    for (int r = 0; r < rows; ++r)
                        std::memcpy(out + size_t(r) * size_t(rowBytes), pl.data + size_t(y + r) * size_t(pl.stride),
                                    size_t(rowBytes));
                };
            }
        }
        // Parameters belong to the texture object, so they are set once, before its first storage.
        // Clamping keeps linear filtering at a border from mixing in the opposite edge.
        if (!allocated[i]) {
            f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        if (makeRows) {
            // Strips can only be written into existing storage, so it is first created at full
            // size without data.
            if (!allocated[i])
                f->glTexImage2D(GL_TEXTURE_2D, 0, GLint(pl.format), pl.width, pl.height, 0, pl.format, GL_UNSIGNED_BYTE,
                                nullptr);
            // Rows of 1920 bytes give strips of 136 rows, so a plane 1080 rows high takes seven
            // full strips and one of 128. A row longer than the strip size still goes up, one at a
            // time.
            const int strip = std::max(1, kStripBytes / rowBytes);
            m_strip.resize(size_t(rowBytes) * size_t(std::min(strip, pl.height)));
            f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            f->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            for (int y = 0; y < pl.height; y += strip) {
                const int rows = std::min(strip, pl.height - y);
                makeRows(y, rows, m_strip.data());
                f->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, pl.width, rows, pl.format, GL_UNSIGNED_BYTE, m_strip.data());
            }
        } else {
            f->glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
            f->glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
            if (allocated[i])
                f->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pl.width, pl.height, pl.format, GL_UNSIGNED_BYTE, pl.data);
            else
                f->glTexImage2D(GL_TEXTURE_2D, 0, GLint(pl.format), pl.width, pl.height, 0, pl.format, GL_UNSIGNED_BYTE,
                                pl.data);
        }
        allocated[i] = true;
        drainErrors(f);
        // Unpack settings are context state, not part of the texture. Left changed, they would
        // skew the next upload made by other code.
        f->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    }
}

// Closes an upload: the set just written becomes the newest and the rotation moves on. The signal
// is emitted only when the storage was made anew. filledSets stops at setCount, which setToBind
// reads as every set holding a picture.
void VideoTextureController::finishUpload(bool keepStorage)
{
    auto *f = gl();
    drainErrors(f);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    if (!keepStorage)
        emit textureUpdated();
    lastWrittenSet = writeIndex;
    writeIndex = (writeIndex + 1) % setCount;
    filledSets = std::min(filledSets + 1, setCount);
}

void VideoTextureController::uploadFrame(const DecodedFrame &frame, bool rgbFrame)
{
    if (!gl() || frame.width <= 0 || frame.height <= 0 || !frame.planes[0])
        return;
    // Decoded frame sets are always planar; chroma storage made for the
    // interleaved layout has to be made again.
    if (!textures.empty() && chromaInterleaved && !rgbFrame)
        resetPending = true;
    chromaInterleaved = false;
    beginUpload(frame.width, frame.height, rgbFrame);
    const int w = frame.width;
    const int h = frame.height;
    Plane planes[3];
    if (rgbFrame) {
        planes[0] = {frame.planes[0], w, h, 0, GL_RGB, 3};
    } else {
        planes[0] = {frame.planes[0], w, h, 0, GL_LUMINANCE, 1};
        planes[1] = {frame.planes[1], w / 2, h / 2, 0, GL_LUMINANCE, 1};
        planes[2] = {frame.planes[2], w / 2, h / 2, 0, GL_LUMINANCE, 1};
    }
    uploadPlanes(planes, 3);
    finishUpload(m_keepStorage);
}

// Returns the frame itself when it can be uploaded unchanged, otherwise the member copy, which the
// next converted frame overwrites. Null means that the frame is too small, unreadable for the
// scaler or failed to convert.
const AVFrame *VideoTextureController::scaledForUpload(const AVFrame *frame)
{
    const int limit = zd::maxTextureSize();
    const int w = uploadSide(frame->width, limit);
    const int h = uploadSide(frame->height, limit);
    if (w <= 0 || h <= 0)
        return nullptr;
    const int format = frame->format;
    // A format the textures cannot take as it is goes through the scaler too.
    int target = format;
    if (rgb && !isPackedRgb(format))
        target = AV_PIX_FMT_RGB24;
    else if (!rgb && format != AV_PIX_FMT_NV12 && !isPlanar420(format))
        target = AV_PIX_FMT_YUV420P;
    if (w == frame->width && h == frame->height && target == format)
        return frame;
    if (!scalerCanRead(frame))
        return nullptr;

    // The copy is made in the format the scaler writes, so its planes are
    // always as large as the rows written into them.
    if (!scaledFrame || scaledFrame->width != w || scaledFrame->height != h || scaledFrame->format != target) {
        av_frame_free(&scaledFrame);
        scaledFrame = allocVideoFrame(w, h, target);
        if (!scaledFrame)
            return nullptr;
    }
    // Reuses the context while sizes and formats stay the same; otherwise it frees the old one and
    // returns a new one, so the member must take the result.
    scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(format), w, h,
                                  AVPixelFormat(target), SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler)
        return nullptr;
    scaledWidth = w;
    scaledHeight = h;
    // A copy the scaler did not write holds whatever the allocator left.
    if (sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, scaledFrame->data, scaledFrame->linesize)
        <= 0)
        return nullptr;
    return scaledFrame;
}

void VideoTextureController::setUploadOnBind(bool on)
{
    if (m_uploadOnBind == on)
        return;
    m_uploadOnBind = on;
    // What waits is copied now: the textures must hold the newest frame.
    if (!on && gl())
        transferPending();
}

// Copies the waiting frame if its storage still stands, and lets go of it in either case, so a
// frame is never copied twice. canWaitForBind accepts a single set only, hence the comparison with
// planesPerSet.
void VideoTextureController::transferPending()
{
    if (!uploadPending())
        return;
    // Storage released or made anew since is no place for it.
    if (!resetPending && textures.size() == size_t(planesPerSet) && filledSets > 0) {
        // The copy goes into existing storage, so finishUpload must not announce new textures.
        m_keepStorage = true;
        transferFrame(m_pendingFrame);
    }
    av_frame_unref(m_pendingFrame);
}

bool VideoTextureController::uploadPending() const
{
    // An unreferenced frame object stays allocated for reuse, so the pointer alone does not tell;
    // a frame that holds a reference has its first buffer set.
    return m_pendingFrame && m_pendingFrame->buf[0];
}

bool VideoTextureController::canWaitForBind(const AVFrame *frame) const
{
    // Only a copy into storage made for the same picture waits; anything
    // that changes what the programs or meshes see happens at once. A frame
    // that owns no buffers would have to be copied whole to be kept.
    const bool nv12 = frame->format == AV_PIX_FMT_NV12;
    // The last conditions rule out scaling: 1920 x 1080 may wait if the GL limit allows it, while
    // a width of 1918 would be cut to 1912 and so is uploaded at once.
    return m_uploadOnBind && setCount == 1 && filledSets > 0 && !resetPending && !rgb && frame->buf[0]
        && frame->width == frameWidth && frame->height == frameHeight && nv12 == isNv12
        && (nv12 || isPlanar420(frame->format)) && chromaInterleaved == (nv12 || interleaveChroma)
        && textures.size() == size_t(planesPerSet) && scaledWidth == 0
        && uploadSide(frame->width, zd::maxTextureSize()) == frame->width
        && uploadSide(frame->height, zd::maxTextureSize()) == frame->height;
}

void VideoTextureController::uploadAVFrame(const AVFrame *frame, bool rgbFrame)
{
    wasReset = false;
    if (!gl() || !frame || frame->width <= 0 || frame->height <= 0 || !frame->data[0])
        return;
    if (!rgbFrame && canWaitForBind(frame)) {
        if (!m_pendingFrame)
            m_pendingFrame = av_frame_alloc();
        if (m_pendingFrame) {
            // Only the newest frame waits; one that was never bound is dropped here. Taking a
            // reference keeps the decoder's buffers alive without copying pixels. If that fails,
            // the frame is uploaded below instead.
            av_frame_unref(m_pendingFrame);
            if (av_frame_ref(m_pendingFrame, frame) >= 0)
                return;
        }
    }
    // This frame replaces whatever waited.
    if (m_pendingFrame)
        av_frame_unref(m_pendingFrame);
    const bool nv12 = frame->format == AV_PIX_FMT_NV12 && !rgbFrame;
    // Frames the scaler converts come out planar.
    const bool interleaved = nv12 || (interleaveChroma && !rgbFrame);
    // Chroma moves between a luminance and a luminance-alpha texture when the
    // layout changes; the storage has to be made again for that.
    if (!textures.empty() && (nv12 != isNv12 || interleaved != chromaInterleaved))
        resetPending = true;
    // Has to be read before beginUpload, which clears resetPending.
    wasReset = resetPending;
    beginUpload(frame->width, frame->height, rgbFrame);
    transferFrame(frame);
}

// Describes the frame, converted if need be, as planes and copies them. beginUpload or
// transferPending must have set m_keepStorage and the storage first. On failure it returns before
// finishUpload, so the set counters stay as they were.
void VideoTextureController::transferFrame(const AVFrame *frame)
{
    const bool keep = m_keepStorage;
    const AVFrame *src = scaledForUpload(frame);
    if (!src) {
        qWarning() << "VideoTextureController: cannot upload a" << frame->width << "x" << frame->height
                   << "frame of pixel format" << frame->format;
        return;
    }
    // Taken from the converted picture, not from the incoming one, because the flags must describe
    // what the textures hold.
    isNv12 = src->format == AV_PIX_FMT_NV12;
    chromaInterleaved = !rgb && (isNv12 || interleaveChroma);
    const int w = src->width;
    const int h = src->height;
    Plane planes[3];
    // A stride that cannot hold a row becomes -1, and the loop before uploadPlanes then takes the
    // plane's data away so that it is skipped.
    auto stride = [&](int p, int needed) {
        // Negative or short strides are not something to read rows from.
        return src->linesize[p] >= needed ? src->linesize[p] : -1;
    };
    if (rgb) {
        planes[0] = {src->data[0], w, h, stride(0, w * 3), GL_RGB, 3};
    } else {
        planes[0] = {src->data[0], w, h, stride(0, w), GL_LUMINANCE, 1};
        if (isNv12) {
            planes[1] = {src->data[1], w / 2, h / 2, stride(1, (w / 2) * 2), GL_LUMINANCE_ALPHA, 2};
        } else if (chromaInterleaved) {
            const int cw = w / 2, ch = h / 2;
            if (stride(1, cw) > 0 && stride(2, cw) > 0 && cw > 0 && ch > 0) {
                planes[1] = {nullptr, cw, ch, cw * 2, GL_LUMINANCE_ALPHA, 2};
                // The rows are woven strip by strip during the upload, so no full-size copy of the
                // chroma is made. The lambda reads src directly, which therefore has to stay valid
                // until uploadPlanes returns.
                planes[1].makeRows = [src, cw](int y, int rows, uint8_t *out) {
                    const ptrdiff_t u = ptrdiff_t(y) * src->linesize[1], v = ptrdiff_t(y) * src->linesize[2];
                    interleaveRows(src->data[1] + u, src->linesize[1], src->data[2] + v, src->linesize[2], cw, rows,
                                   out);
                };
            }
        } else {
            planes[1] = {src->data[1], w / 2, h / 2, stride(1, w / 2), GL_LUMINANCE, 1};
            planes[2] = {src->data[2], w / 2, h / 2, stride(2, w / 2), GL_LUMINANCE, 1};
        }
    }
    for (Plane &p : planes) {
        if (p.stride < 0)
            p.data = nullptr;
    }
    uploadPlanes(planes, 3);
    finishUpload(keep);
}

// Picks the set to show, or -1 without textures. Until all sets are filled it is the newest one.
// After that it is the one at writeIndex, the oldest and next to be overwritten: with three sets
// and three uploads, writeIndex is back at 0 and set 0 is shown while set 2 is the newest.
// bindNewestOnce bypasses this delay.
int VideoTextureController::setToBind() const
{
    if (textures.empty() || filledSets == 0)
        return textures.empty() ? -1 : 0;
    if (bindNewestOnce)
        return lastWrittenSet;
    if (filledSets < setCount)
        return filledSets - 1;
    return writeIndex;
}

void VideoTextureController::bind()
{
    auto *f = gl();
    if (!f)
        return;
    if (uploadPending()) {
        // The copy binds textures on the active unit and clears that binding at the end, so it is
        // pointed at unit 0, which is bound again below.
        f->glActiveTexture(GL_TEXTURE0);
        transferPending();
    }
    // Chosen after the waiting frame was copied, since the copy moves the counters this depends
    // on.
    const int set = setToBind();
    bindNewestOnce = false;
    for (int p = 0; p < planesPerSet; ++p) {
        f->glActiveTexture(GLenum(GL_TEXTURE0 + p));
        // Plane p of the set goes to unit p. Without textures, name 0 clears the unit, so nothing
        // bound earlier shows through.
        f->glBindTexture(GL_TEXTURE_2D, set < 0 ? 0 : textures[size_t(set * planesPerSet + p)]);
    }
}
