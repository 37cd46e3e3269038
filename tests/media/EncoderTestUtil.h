#pragma once

#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace zdtest::encoder {

// ffprobe's JSON view of a file (streams, and packets when asked).
inline QJsonObject probe(const QString &file, const QStringList &extra = {})
{
    QByteArray out, err;
    QStringList args{"-v", "error", "-print_format", "json", "-show_streams", "-show_format"};
    args << extra << file;
    if (zdtest::runTool(QStringLiteral("ffprobe"), args, &out, &err) != 0) {
        ADD_FAILURE() << "ffprobe " << file.toStdString() << ": " << err.constData();
        return {};
    }
    return QJsonDocument::fromJson(out).object();
}

inline QJsonObject streamOfType(const QJsonObject &probed, const QString &type)
{
    for (const QJsonValue &s : probed.value("streams").toArray())
        if (s.toObject().value("codec_type").toString() == type)
            return s.toObject();
    return {};
}

// Packets of one stream type, in file order.
inline QJsonArray packetsOfType(const QString &file, const QString &selector)
{
    QByteArray out;
    const QStringList args{"-v",
                           "error",
                           "-print_format",
                           "json",
                           "-select_streams",
                           selector,
                           "-show_entries",
                           "packet=pts_time,dts_time,flags,duration_time",
                           "-show_packets",
                           file};
    QByteArray err;
    if (zdtest::runTool(QStringLiteral("ffprobe"), args, &out, &err) != 0) {
        ADD_FAILURE() << "ffprobe " << file.toStdString() << ": " << err.constData();
        return {};
    }
    return QJsonDocument::fromJson(out).object().value("packets").toArray();
}

// Errors ffmpeg reports while decoding the whole file (empty: clean).
inline QByteArray decodeErrors(const QString &file)
{
    QByteArray err;
    const int rc =
        zdtest::runTool(QStringLiteral("ffmpeg"), {"-v", "error", "-i", file, "-f", "null", "-"}, nullptr, &err);
    if (rc != 0 && err.isEmpty())
        err = "ffmpeg failed";
    return err;
}

inline double durationOf(const QJsonObject &stream)
{
    return stream.value("duration").toString().toDouble();
}

} // namespace zdtest::encoder
