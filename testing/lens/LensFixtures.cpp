#include "testing/lens/LensFixtures.h"

#include "lensdetect/FrameConversion.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/frame.h>
}

namespace zdtest::lens {

namespace {

QString runFfmpeg(const QString &out, const QStringList &input, const QString &filter)
{
    if (QFileInfo::exists(out))
        return out;
    // Tests of several processes can ask for the same fixture at once: each
    // writes a part of its own and only a whole file is ever renamed into
    // place, so a reader never sees another writer's half picture.
    const QString part = QString("%1.%2.part").arg(out).arg(QCoreApplication::applicationPid());
    QStringList args{"-hide_banner", "-loglevel", "error", "-y", "-nostdin"};
    args << input << "-vf" << filter << "-frames:v"
         << "1"
         << "-pix_fmt"
         << "yuv420p"
         << "-f"
         << "rawvideo" << part;
    QProcess p;
    p.start("ffmpeg", args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("ffmpeg failed: %s", p.readAllStandardError().constData());
        QFile::remove(part);
        return QString();
    }
    // rename(2) replaces atomically; QFile::rename would refuse an existing
    // file that another process finished first (the same bytes).
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(out).constData()) != 0) {
        qWarning("could not move the fixture into place: %s", qPrintable(out));
        QFile::remove(part);
        return QFileInfo::exists(out) ? out : QString();
    }
    return out;
}

QString key(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
}

QString num(double v)
{
    return QString::number(v, 'f', 3);
}

} // namespace

QString makeDisc(const QString &folder, const Disc &d)
{
    // The fisheye picture is rendered as a square a little larger than the
    // disc, masked to the ellipse and padded so that its centre lands on
    // (cx, cy).
    const int side = int(std::ceil(2.0 * std::max(d.rx, d.ry))) + 4;
    const int sx = side;
    const int sy = side;
    const double ox = d.cx - (sx - 1) / 2.0; // where the square's index 0 lands
    const double oy = d.cy - (sy - 1) / 2.0;
    const int px = int(std::floor(ox));
    const int py = int(std::floor(oy));
    // Mask in the square's own indices, centred where (cx, cy) falls.
    const double mx = d.cx - px;
    const double my = d.cy - py;
    const QString inside = QString("lte(hypot((X-%1)/%2\\,(Y-%3)/%4)\\,1)").arg(num(mx), num(d.rx), num(my), num(d.ry));
    QString chain = QString("v360=input=e:output=fisheye:h_fov=180:v_fov=180:w=%1:h=%2,format=rgb24").arg(sx).arg(sy);
    if (d.darkRim)
        chain += ",vignette=angle=1.0,eq=brightness=-0.08";
    chain += QString(",geq=r='if(%1\\,r(X\\,Y)\\,0)':g='if(%1\\,g(X\\,Y)\\,0)':b='if(%1\\,b(X\\,Y)\\,0)'").arg(inside);
    // Pad (or crop, for a disc past the frame edge) onto the frame.
    const int padW = std::max(d.width, px + sx) - std::min(0, px);
    const int padH = std::max(d.height, py + sy) - std::min(0, py);
    chain += QString(",pad=%1:%2:%3:%4:black,crop=%5:%6:%7:%8")
                 .arg(padW)
                 .arg(padH)
                 .arg(std::max(0, px))
                 .arg(std::max(0, py))
                 .arg(d.width)
                 .arg(d.height)
                 .arg(std::max(0, -px))
                 .arg(std::max(0, -py));
    if (d.noise > 0)
        chain += QString(",noise=alls=%1:allf=t").arg(d.noise);
    const QString input = QString("%1=s=2048x1024").arg(d.scene);
    const QString out = folder + "/disc-" + key(chain + input) + ".yuv";
    return runFfmpeg(out, {"-f", "lavfi", "-i", input}, chain);
}

QString makeLensPair(const QString &folder, int w, int h, double r)
{
    const double c = (h - 1) / 2.0;
    const QString inside = QString("lte(hypot(mod(X\\,%1)-%2\\,Y-%2)\\,%3)").arg(w / 2).arg(num(c), num(r));
    const QString chain =
        QString("v360=input=e:output=dfisheye:ih_fov=360:iv_fov=180:h_fov=190:v_fov=190:w=%1:h=%2,format=rgb24,"
                "geq=r='if(%3\\,r(X\\,Y)\\,0)':g='if(%3\\,g(X\\,Y)\\,0)':b='if(%3\\,b(X\\,Y)\\,0)'")
            .arg(w)
            .arg(h)
            .arg(inside);
    const QString input = "testsrc2=s=2048x1024,drawgrid=w=128:h=128:t=3:c=white";
    const QString out = folder + "/pair-" + key(chain + input) + ".yuv";
    return runFfmpeg(out, {"-f", "lavfi", "-i", input}, chain);
}

QString makeSector(const QString &folder, int side, int yaw, double fov)
{
    const QString input = "color=c=gray:s=2048x1024";
    const QString chain = QString("noise=alls=100:allf=u:all_seed=7,gblur=sigma=10,eq=contrast=6,"
                                  "v360=input=e:output=fisheye:h_fov=%3:v_fov=%3:yaw=%1:w=%2:h=%2")
                              .arg(yaw)
                              .arg(side)
                              .arg(fov);
    const QString out = folder + "/sector-" + key(chain + input) + ".yuv";
    return runFfmpeg(out, {"-f", "lavfi", "-i", input}, chain);
}

namespace {

int nightLensSide(double r)
{
    // The fisheye fills its square; the rim lies a few pixels inside it so
    // that the soft edge is drawn whole.
    return 2 * int(std::ceil(r + 8.0));
}

} // namespace

QString makeNightScene(const QString &folder, const NightScene &scene)
{
    // The panorama: smooth colour fields under a blurred texture, its
    // ground (below the horizon, the lower half) darker than its sky.
    const QString light = QString("(%1*(%2+(1-%2)/(1+exp((Y-0.5*H)/10))))").arg(num(scene.sky), num(scene.ground));
    QString graph = QString("[0]format=rgb24[g];[1]noise=alls=100:allf=u:all_seed=7,gblur=sigma=8,eq=contrast=4,"
                            "format=rgb24[t];[g][t]blend=all_mode=multiply,eq=brightness=0.15:saturation=0.8,"
                            "format=rgb24,geq=r='r(X\\,Y)*%1':g='g(X\\,Y)*%1':b='b(X\\,Y)*%1',split=%2")
                        .arg(light)
                        .arg(int(scene.lenses.size()));
    for (size_t i = 0; i < scene.lenses.size(); ++i)
        graph += QString("[e%1]").arg(i);
    graph += QString(";color=black:s=%1x%2,format=rgb24[c0]").arg(scene.width).arg(scene.height);
    QString mask;
    for (size_t i = 0; i < scene.lenses.size(); ++i) {
        const NightLens &l = scene.lenses[i];
        const int side = nightLensSide(l.r);
        // The picture's centre within half a pixel of (cx, cy); the mask
        // below draws the rim exactly there.
        const int x = int(std::lround(l.cx - (side - 1) / 2.0));
        const int y = int(std::lround(l.cy - (side - 1) / 2.0));
        graph += QString(";[e%1]v360=input=e:output=fisheye:h_fov=200:v_fov=200:yaw=%2:w=%3:h=%3,format=rgb24[f%1]")
                     .arg(i)
                     .arg(l.yaw)
                     .arg(side);
        graph += QString(";[c%1][f%1]overlay=%2:%3[c%4]").arg(i).arg(x).arg(y).arg(i + 1);
        const QString m = QString("clip((%1-hypot(X-%2\\,Y-%3))/%4+0.5\\,0\\,1)")
                              .arg(num(l.r), num(l.cx), num(l.cy), num(scene.soft));
        mask = mask.isEmpty() ? m : QString("max(%1\\,%2)").arg(mask, m);
    }
    graph += QString(";[c%1]geq=r='r(X\\,Y)*%2':g='g(X\\,Y)*%2':b='b(X\\,Y)*%2'").arg(scene.lenses.size()).arg(mask);
    if (scene.noise > 0)
        graph += QString(",noise=alls=%1:allf=t:all_seed=3").arg(scene.noise);
    const QString inputs = "gradients=s=2048x1024:n=5:seed=11:speed=0.00001:type=radial";
    const QString out = folder + "/night-" + key(graph + inputs + QString::number(scene.crf)) + ".yuv";
    if (QFileInfo::exists(out))
        return out;
    // Drawn, then through H.264 and back; both steps write parts of this
    // process's own, and only the whole picture is renamed into place.
    const QString movie = QString("%1.%2.part.mp4").arg(out).arg(QCoreApplication::applicationPid());
    QProcess draw;
    draw.start("ffmpeg",
               {"-hide_banner",
                "-loglevel",
                "error",
                "-y",
                "-nostdin",
                "-f",
                "lavfi",
                "-i",
                inputs,
                "-f",
                "lavfi",
                "-i",
                "color=c=gray:s=2048x1024",
                "-filter_complex",
                graph,
                "-frames:v",
                "1",
                "-c:v",
                "libx264",
                "-preset",
                "medium",
                "-crf",
                QString::number(scene.crf),
                "-pix_fmt",
                "yuv420p",
                movie});
    if (!draw.waitForFinished(300000) || draw.exitStatus() != QProcess::NormalExit || draw.exitCode() != 0) {
        qWarning("ffmpeg failed: %s", draw.readAllStandardError().constData());
        QFile::remove(movie);
        return QString();
    }
    const QString made = runFfmpeg(out, {"-i", movie}, "null");
    QFile::remove(movie);
    return made;
}

QString makeBlack(const QString &folder, int w, int h)
{
    const QString out = folder + QString("/black-%1x%2.yuv").arg(w).arg(h);
    return runFfmpeg(out, {"-f", "lavfi", "-i", QString("color=black:s=%1x%2").arg(w).arg(h)}, "null");
}

AVFrame *readYuvFrame(const QString &path, int w, int h)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray data = f.readAll();
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    if (data.size() < w * h + 2 * cw * ch)
        return nullptr;
    AVFrame *frame = av_frame_alloc();
    frame->width = w;
    frame->height = h;
    frame->format = 0; // AV_PIX_FMT_YUV420P
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    const char *src = data.constData();
    for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane == 0 ? w : cw;
        const int ph = plane == 0 ? h : ch;
        for (int y = 0; y < ph; ++y)
            memcpy(frame->data[plane] + y * frame->linesize[plane], src + y * pw, size_t(pw));
        src += pw * ph;
    }
    return frame;
}

cv::Mat readBgr(const QString &path, int w, int h)
{
    AVFrame *frame = readYuvFrame(path, w, h);
    cv::Mat m = zd::lensdetect::avFrameToMat(frame);
    av_frame_free(&frame);
    return m;
}

} // namespace zdtest::lens
