#pragma once

// A two-lens camera recording made from the generated test clip, as the
// camera writes them: 1920x960 (or the clip scaled to another two-to-one
// size: the lens profile is relative) H.264 without B-frames at a given rate, the
// clip's sound, and in every frame's SEI records the camera's lens profile
// (two 190-degree circles side by side), its clock and its accelerometer,
// one reading for every frame: a camera standing upright and still, so a
// picture the item holds level by that reading stays put from frame to
// frame. The benchmarks that play the product's camera item need it: the
// item's configurations take the lens profile from the stream. Needs
// ZD_TEST_MEDIA_DIR and ZD_SEI_WRITER.
#include "bench/support/BenchSupport.h"

#include <QFile>
#include <QString>
#include <string>

namespace zd::bench {

inline void makeCameraRecording(const QString &dir, int seconds, int fps, const std::string &out, int width = 1920)
{
    const std::string source = ZD_TEST_MEDIA_DIR "/dfisheye.mp4";
    const double r90 = 480.0 * 90.0 / 95.0;
    const QString radii =
        QStringLiteral("rad_x=\"%1\" rad_y=\"%2\"").arg(r90 / 1920.0, 0, 'g', 8).arg(r90 / 960.0, 0, 'g', 8);
    const QString lens =
        QStringLiteral("<semisphere><geometry units=\"relative\" cx=\"%1\" cy=\"0.5\" %2/></semisphere>");
    const QString profile =
        QStringLiteral("<profile name=\"camera\" scale=\"0.001\"><camera type=\"pano\" phi=\"90\" theta=\"90\"/>")
        + lens.arg(QStringLiteral("0.25"), radii) + lens.arg(QStringLiteral("0.75"), radii)
        + QStringLiteral("</profile>");
    const std::string profileFile = (dir + QStringLiteral("/profile.xml")).toStdString();
    const std::string plain = (dir + QStringLiteral("/plain.h264")).toStdString();
    const std::string withSei = (dir + QStringLiteral("/sei.h264")).toStdString();
    QFile f(QString::fromStdString(profileFile));
    if (!f.open(QIODevice::WriteOnly) || f.write(profile.toUtf8()) < 0)
        fail("cannot write %s", profileFile.c_str());
    f.close();
    const std::string length = std::to_string(seconds);
    const std::string rate = std::to_string(fps);
    const ProcessFigures video = runProcess({"ffmpeg",
                                             "-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-y",
                                             "-nostdin",
                                             "-stream_loop",
                                             "-1",
                                             "-i",
                                             source,
                                             "-t",
                                             length,
                                             "-r",
                                             rate,
                                             "-an",
                                             "-vf",
                                             "scale=" + std::to_string(width) + ":" + std::to_string(width / 2),
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "veryfast",
                                             "-bf",
                                             "0",
                                             "-g",
                                             rate,
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-bsf:v",
                                             "h264_mp4toannexb",
                                             "-f",
                                             "h264",
                                             plain});
    if (!video.succeeded())
        fail("ffmpeg could not make the recording's pictures: %s", video.err.c_str());
    const ProcessFigures sei =
        runProcess({ZD_SEI_WRITER, plain, withSei, "--profile-number", "3", "--profile-file", profileFile, "--ts-step",
                    std::to_string(1000000 / fps), "--accel", "0,0,-9.81"});
    if (!sei.succeeded())
        fail("the SEI writer failed: %s", sei.err.c_str());
    const ProcessFigures mux = runProcess(
        {"ffmpeg", "-hide_banner", "-loglevel",    "error", "-y",   "-nostdin", "-framerate", rate,     "-f",   "h264",
         "-i",     withSei,        "-stream_loop", "-1",    "-i",   source,     "-map",       "0:v",    "-map", "1:a",
         "-t",     length,         "-c:v",         "copy",  "-c:a", "aac",      "-f",         "mpegts", out});
    if (!mux.succeeded())
        fail("ffmpeg could not make the recording: %s", mux.err.c_str());
}

} // namespace zd::bench
