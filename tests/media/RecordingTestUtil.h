#pragma once

// Media made by ffmpeg for the recording, trimming and metadata tests, and a
// demultiplexing loop that feeds a file's packets to the recorder the way a
// decoder does.
#include "media/recording/RecorderController.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

extern "C" {
#include <libavformat/avformat.h>
}

namespace zdtest::recording {

// One folder of clips for the whole test program, made on first use.
inline QString clipDir()
{
    static QTemporaryDir dir;
    return dir.path();
}

// A 12 s 320x160 clip (H.264, key frame every 0.5 s, AAC) as "clip.ts" and
// "clip.mp4"; returns the path of the one asked for ("" when ffmpeg failed).
inline QString clip(const QString &name)
{
    static const bool made = [] {
        const QString ts = QDir(clipDir()).filePath(QStringLiteral("clip.ts"));
        const QString mp4 = QDir(clipDir()).filePath(QStringLiteral("clip.mp4"));
        const int a = runFfmpeg({"-f",      "lavfi",     "-i",       "testsrc2=size=320x160:rate=30",
                                 "-f",      "lavfi",     "-i",       "sine=frequency=1000:sample_rate=48000",
                                 "-t",      "12",        "-c:v",     "libx264",
                                 "-preset", "ultrafast", "-g",       "15",
                                 "-bf",     "0",         "-pix_fmt", "yuv420p",
                                 "-c:a",    "aac",       "-ac",      "2",
                                 ts});
        const int b = runFfmpeg({"-i", ts, "-c", "copy", "-bsf:a", "aac_adtstoasc", mp4});
        return a == 0 && b == 0;
    }();
    return made ? QDir(clipDir()).filePath(name) : QString();
}

// Feeds every packet of `path` to the controller (the caller keeps its
// packets, as the decoder does), then one end marker per stream. `filter`
// may change or drop a packet (false drops it).
inline bool feedFile(RecorderController &c, const QString &path,
                     const std::function<bool(AVPacket *)> &filter = nullptr, bool endMarkers = true,
                     int waitMs = 20000)
{
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, path.toUtf8().constData(), nullptr, nullptr) != 0)
        return false;
    avformat_find_stream_info(in, nullptr);
    AVPacket *p = av_packet_alloc();
    while (av_read_frame(in, p) >= 0) {
        if (!filter || filter(p))
            c.onPacket(p, in);
        av_packet_unref(p);
    }
    if (endMarkers) {
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            AVPacket *m = av_packet_alloc();
            m->size = -2;
            m->stream_index = int(i);
            c.onPacket(m, in);
            av_packet_free(&m);
        }
    }
    av_packet_free(&p);
    // The record may still be writing: it copied what it needs of the input.
    if (zdtest::waitFor([&] { return !c.isRecording(); }, waitMs))
        c.waitForFinished();
    avformat_close_input(&in);
    return true;
}

// "ffmpeg -v error" decoding the whole file: its complaints, empty when clean.
inline QString decodeErrors(const QString &path)
{
    QByteArray out, err;
    const int rc = runTool(QStringLiteral("ffmpeg"),
                           {"-hide_banner", "-v", "error", "-nostdin", "-i", path, "-f", "null", "-"}, &out, &err);
    return rc == 0 ? QString::fromUtf8(err).trimmed() : QStringLiteral("exit %1: %2").arg(rc).arg(QString(err));
}

// Presentation times (s) of the video key frames ffprobe finds in the file.
inline QList<double> keyFrameTimes(const QString &path)
{
    QByteArray out;
    runTool(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame,pts_time", "-of", "csv=p=0", path},
        &out);
    QList<double> keys;
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> f = line.trimmed().split(',');
        if (f.size() >= 2 && f[0] == "1")
            keys << f[1].toDouble();
    }
    return keys;
}

inline int ffprobeCount(const QString &path, const QString &entries)
{
    QByteArray out;
    runTool(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", entries, "-of", "csv=p=0", path}, &out);
    return out.trimmed().isEmpty() ? 0 : out.trimmed().split('\n').size();
}

} // namespace zdtest::recording
