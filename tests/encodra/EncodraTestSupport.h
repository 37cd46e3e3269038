/*
 * Supplies the encoder tests with synthetic pictures, a guard around captured standard output, and
 * a round trip through the ffmpeg and ffprobe tools that judges an H.264 file appended to unit by
 * unit.
 */
#pragma once

#include "support/TestSupport.h"

#include <QFile>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zdtest {

// One tightly packed I420 picture with a pattern that moves with n.
struct Frame {
    // The plane pointers refer to this object's own vectors, so a copied Frame would still point
    // into the original's buffers. Quarter-size chroma assumes even w and h.
    Frame(int w, int h, int n)
        : y(size_t(w) * h)
        , u(size_t(w) * h / 4)
        , v(size_t(w) * h / 4)
    {
        // The sum wraps at 256: c = 10, r = 2, n = 1 gives 30 + 2 + 7 = 39.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                y[size_t(r) * w + c] = uint8_t((c * 3 + r + 7 * n) & 0xFF);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = uint8_t(96 + (i + n) % 64);
            v[i] = uint8_t(160 - (i / 7 + n) % 64);
        }
        planes[0] = y.data();
        planes[1] = u.data();
        planes[2] = v.data();
    }
    std::vector<uint8_t> y, u, v;
    uint8_t *planes[3];
};

// What the library printed to standard output while alive.
class StdoutCapture {
public:
    StdoutCapture() { ::testing::internal::CaptureStdout(); }
    ~StdoutCapture()
    {
        // An unfinished capture must be ended here, because googletest allows just one standard
        // output capturer at a time.
        if (!m_taken)
            ::testing::internal::GetCapturedStdout();
    }
    std::string take()
    {
        m_taken = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool m_taken = false;
};

// Errors FFmpeg's decoder reports for a raw H.264 file ("" when it decodes cleanly).
inline QString decodeErrors(const QString &h264Path, int *frames = nullptr)
{
    QByteArray out, err;
    const int rc = zdtest::runTool(
        "ffmpeg", {"-nostdin", "-v", "error", "-f", "h264", "-i", h264Path, "-f", "null", "-"}, &out, &err);
    // Frames are counted by decoding; output that is no number, such as none at all, yields 0.
    if (frames) {
        QByteArray count;
        zdtest::runTool("ffprobe",
                        {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", h264Path},
                        &count);
        *frames = count.trimmed().toInt();
    }
    return rc == 0 ? QString::fromUtf8(err) : QString("ffmpeg exit %1: %2").arg(rc).arg(QString::fromUtf8(err));
}

// Append mode creates a missing file; a short write returns false.
inline bool appendFile(const QString &path, const std::vector<uint8_t> &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::Append))
        return false;
    return f.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) == qint64(bytes.size());
}

} // namespace zdtest
