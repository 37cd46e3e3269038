#pragma once

#include <QImage>
#include <QObject>
#include <QUrl>
#include <functional>
#include <qopengl.h>
#include <vector>

extern "C" {
struct AVFrame;
struct SwsContext;
}

class BaseDrawer;

// A decoded picture as the synchroniser's frame sets carry it: Y, U, V
// planes (or one packed RGB plane in the first), rows stored at the plane's
// width in bytes (width, width/2, width/2; 3*width for RGB) padded to a
// multiple of 4 bytes, chroma at half width and half height.
struct DecodedFrame {
    const uint8_t *planes[3] = {nullptr, nullptr, nullptr};
    int width = 0;
    int height = 0;
};

// The textures one mesh samples, bound to consecutive units.
class TextureController : public QObject {
    Q_OBJECT
public:
    explicit TextureController(QObject *parent = nullptr);
    ~TextureController() override;

    void setUrl(const QUrl &u) { url = u; }

    virtual void loadImageFromUrl();
    virtual void releaseTextures();
    virtual void update() {}
    virtual void bind();
    virtual void unbind();
    virtual void uploadFrame(const DecodedFrame &frame, bool rgb);
    virtual void uploadAVFrame(const AVFrame *frame, bool rgb);
    // The lens programs' define for how the bound set holds the picture:
    // RGB, interleaved chroma or three planes.
    QString pictureLayoutDefine() const;

    QUrl url;
    QImage image;
    bool resetPending = false;
    std::vector<GLuint> textures;
    std::vector<bool> allocated;
    int frameWidth = 0;
    int frameHeight = 0;
    bool wasReset = false;
    bool rgb = false;
    bool isNv12 = false;
    // Texture 1 of the bound set holds U and V together (luminance and
    // alpha), texture 2 nothing: NV12 frames, and planar ones when the owner
    // asks for interleaving.
    bool chromaInterleaved = false;
    SwsContext *scaler = nullptr;
    AVFrame *scaledFrame = nullptr;
    int scaledWidth = 0;
    int scaledHeight = 0;
    float linesizeFactor = 1.0f;

signals:
    void textureUpdated();
};

// A ring of texture sets (one texture per plane) filled from decoded frames:
// planar YUV 4:2:0, NV12 (chroma as a luminance-alpha texture on unit 1) or
// packed RGB. A draw reads the set written before the newest once two
// frames have arrived, never the one being written.
class VideoTextureController : public TextureController {
    Q_OBJECT
public:
    explicit VideoTextureController(BaseDrawer *drawer);
    ~VideoTextureController() override;

    void loadImageFromUrl() override {}
    void bind() override;
    void uploadFrame(const DecodedFrame &frame, bool rgb) override;
    void uploadAVFrame(const AVFrame *frame, bool rgb) override;

    // Index of the set that the next bind() takes (-1 before any upload).
    int setToBind() const;

    BaseDrawer *drawer;
    int planesPerSet = 3;
    int setCount = 2;
    int filledSets = 0;
    int writeIndex = 0;
    int lastWrittenSet = 0;
    bool bindNewestOnce = false;
    // Planar 4:2:0 frames given to uploadAVFrame go in with U and V
    // interleaved into one texture, so a program fetches chroma once.
    bool interleaveChroma = false;
    // A frame like the last one (same size and layout) is copied into the
    // textures only once something binds them: a set that no draw reads
    // (the unwrap made on the processor, the seam corrector pausing) costs
    // nothing. One set only, whose contents no draw can tell from the
    // newest frame's.
    void setUploadOnBind(bool on);
    // Whether a frame waits for the next bind.
    bool uploadPending() const;

private:
    struct Plane {
        const uint8_t *data = nullptr;
        int width = 0; // texels
        int height = 0;
        int stride = 0;    // bytes between rows; 0 = tightly packed (alignment 4)
        GLenum format = 0; // GL_LUMINANCE, GL_LUMINANCE_ALPHA or GL_RGB
        int bytesPerTexel = 1;
        // Rows that exist in no buffer as the texture takes them (chroma
        // interleaved from two planes): writes `rows` packed rows from row
        // `y` into `out`. Set instead of data.
        std::function<void(int y, int rows, uint8_t *out)> makeRows;
    };
    bool beginUpload(int width, int height, bool rgb);
    void uploadPlanes(const Plane *planes, int count);
    void finishUpload(bool keepStorage);
    const AVFrame *scaledForUpload(const AVFrame *frame);
    // The copy into the textures of a frame whose storage is made.
    void transferFrame(const AVFrame *frame);
    bool canWaitForBind(const AVFrame *frame) const;
    // The frame waiting for a bind into the textures (on the active unit).
    void transferPending();

    bool m_keepStorage = true;
    // Rows made for the texture go through this strip, a few hundred
    // kilobytes, never a copy of a whole plane.
    std::vector<uint8_t> m_strip;
    // ---- the thread whose context holds the textures (the render thread)
    bool m_uploadOnBind = false;
    // Owned: a reference to the frame to copy at the next bind, or empty.
    AVFrame *m_pendingFrame = nullptr;
};
