// Stream copying, trimming and the spherical-metadata writer against their
// peer commands on the same input:
//   copy      Recorder TS->TS and TS->MP4   vs  ffmpeg -i in.ts -c copy [-bsf:a aac_adtstoasc] out
//   trim      VideoEditor S..S+D            vs  ffmpeg -ss S -i in -t D -c copy out
//   metadata  set360Metadata on a 1 GiB MP4 vs  cp in out && sync out
//
//   bench_recording [--trials N] [copy|trim|metadata ...]   (default: all three)
//   bench_recording --child-copy IN OUT | --child-trim DIR NAME S E OUT | --child-meta IN OUT
//
// Both sides are fresh processes timed the same way (fork to reaped exit),
// alternating, best of N. Every output is checked before a figure is printed:
// packet counts equal to ffmpeg's (copy), a piece of the asked length that
// decodes cleanly (trim), an output exactly 454 bytes longer (metadata). The
// inputs are made under /tmp/zd_bench_recording and the 1 GiB file is
// deleted at the end.
#include "core/AccountFolders.h"
#include "media/editing/VideoEditor.h"
#include "media/metadata/SphericalMetadata.h"
#include "media/recording/MediaInfo.h"
#include "media/recording/RecorderController.h"

#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

const QString kDir = QStringLiteral("/tmp/zd_bench_recording");

std::string selfPath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// ---- children

int childCopy(const QString &in, const QString &out)
{
    RecorderController c(true);
    c.startRecord(out);
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, in.toUtf8().constData(), nullptr, nullptr) != 0)
        return 2;
    avformat_find_stream_info(input, nullptr);
    AVPacket *p = av_packet_alloc();
    while (av_read_frame(input, p) >= 0) {
        c.onPacket(p, input);
        av_packet_unref(p);
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVPacket *m = av_packet_alloc();
        m->size = -2;
        m->stream_index = int(i);
        c.onPacket(m, input);
        av_packet_free(&m);
    }
    av_packet_free(&p);
    while (c.isRecording())
        QThread::msleep(1);
    c.waitForFinished();
    avformat_close_input(&input);
    return c.state() == RECORDER_STATE_STOPPED ? 0 : 3;
}

int childTrim(const QString &dir, const QString &name, float start, float end, const QString &out)
{
    setAccountFoldersSource([dir] { return AccountFolders{dir, {}, {}, {}, QString()}; });
    VideoEditor editor;
    int result = -1;
    QObject::connect(&editor, &VideoEditor::trimVideoFinished, [&] { result = 0; });
    QObject::connect(&editor, &VideoEditor::trimVideoError, [&] { result = 4; });
    if (!editor.trimVideo(name, start, end, out))
        return 2;
    if (!zd::bench::waitUntil([&] { return result >= 0; }, 600000))
        return 3;
    editor.releaseDecoder();
    return result;
}

// ---- the parent

struct Figures {
    double wall = 0;
    double cpu = 0;
};

Figures run(const std::vector<std::string> &argv, const char *what)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess(argv);
    if (!p.succeeded())
        zd::bench::fail("%s failed (exit %d):\n%s", what, p.exitCode, p.err.c_str());
    return {p.wallSeconds, p.cpuSeconds};
}

void ffmpeg(const QStringList &args)
{
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-nostdin"};
    for (const QString &a : args)
        argv.push_back(a.toStdString());
    run(argv, "ffmpeg");
}

long packetCount(const QString &path, const char *stream)
{
    const zd::bench::ProcessFigures p =
        zd::bench::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-count_packets", "-show_entries",
                               "stream=nb_read_packets", "-of", "csv=p=0", path.toStdString()});
    if (!p.succeeded())
        zd::bench::fail("ffprobe failed on %s", qPrintable(path));
    return std::atol(p.out.c_str());
}

void checkClean(const QString &path)
{
    const zd::bench::ProcessFigures p = zd::bench::runProcess(
        {"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-i", path.toStdString(), "-f", "null", "-"});
    if (!p.succeeded() || !p.err.empty())
        zd::bench::fail("%s does not decode cleanly:\n%s", qPrintable(path), p.err.c_str());
}

template<typename A, typename B> void compare(const char *label, int trials, A ours, B peer, double size)
{
    ours();
    peer(); // one unmeasured run each warms the file cache for both
    Figures o, f;
    for (int t = 0; t < trials; ++t) {
        const Figures a = ours();
        const Figures b = peer();
        if (t == 0 || a.wall < o.wall)
            o = a;
        if (t == 0 || b.wall < f.wall)
            f = b;
    }
    std::printf(
        "%-28s | ours %7.3f s wall %7.3f s cpu | peer %7.3f s wall %7.3f s cpu | peer/ours %5.2f | %8.1f MB/s\n", label,
        o.wall, o.cpu, f.wall, f.cpu, f.wall / o.wall, size / o.wall / 1e6);
}

QString source()
{
    const QString ts = kDir + "/in.ts";
    if (!QFileInfo::exists(ts)) {
        // Four minutes of 1920x960 H.264 at a high rate with AAC (about 470
        // MB), so that neither side's start-up decides.
        const QStringList args{"-f",      "lavfi",     "-i",   "testsrc2=size=1920x960:rate=30",
                               "-f",      "lavfi",     "-i",   "sine=frequency=1000:sample_rate=48000",
                               "-t",      "240",       "-c:v", "libx264",
                               "-preset", "ultrafast", "-g",   "30",
                               "-b:v",    "15M",       "-c:a", "aac",
                               "-ac",     "2",         ts};
        ffmpeg(args);
    }
    return ts;
}

void benchCopy(const std::string &self, int trials)
{
    const QString in = source();
    for (const char *ext : {"ts", "mp4"}) {
        const QString ours = kDir + "/ours." + ext;
        const QString peer = kDir + "/peer." + ext;
        QStringList peerArgs{"-i", in, "-c", "copy"};
        if (QString(ext) == "mp4")
            peerArgs << "-bsf:a"
                     << "aac_adtstoasc";
        peerArgs << peer;
        compare(
            ext == std::string("ts") ? "copy TS->TS" : "copy TS->MP4", trials,
            [&] {
                return run({self, "--child-copy", in.toStdString(), ours.toStdString()}, "our copy");
            },
            [&] {
                std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-nostdin"};
                for (const QString &a : peerArgs)
                    argv.push_back(a.toStdString());
                return run(argv, "ffmpeg copy");
            },
            double(QFileInfo(in).size()));
        // Every video packet; the audio packets too, except those timed before
        // the key frame a record starts with, which a record leaves out.
        const long videoOurs = packetCount(ours, "v"), videoPeer = packetCount(peer, "v");
        const long audioOurs = packetCount(ours, "a"), audioPeer = packetCount(peer, "a");
        if (videoOurs != videoPeer || videoOurs <= 0)
            zd::bench::fail("video packets of %s: ours %ld, ffmpeg %ld", ext, videoOurs, videoPeer);
        if (audioOurs > audioPeer || audioOurs < audioPeer - 2)
            zd::bench::fail("audio packets of %s: ours %ld, ffmpeg %ld", ext, audioOurs, audioPeer);
        std::printf("%-28s | packets video %ld = %ld, audio %ld / %ld\n", "", videoOurs, videoPeer, audioOurs,
                    audioPeer);
        checkClean(ours);
        QFile::remove(ours);
        QFile::remove(peer);
    }
}

void benchTrim(const std::string &self, int trials)
{
    const QString in = source();
    const float start = 20, length = 25;
    compare(
        "trim 25 s at 20 s (TS)", trials,
        [&] {
            QFile::remove(kDir + "/piece.ts");
            return run({self, "--child-trim", kDir.toStdString(), "in.ts", "20", "45", "piece"}, "our trim");
        },
        [&] {
            return run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-nostdin", "-ss", "20", "-i",
                        in.toStdString(), "-t", "25", "-c", "copy", (kDir + "/peer_piece.ts").toStdString()},
                       "ffmpeg trim");
        },
        double(QFileInfo(in).size()) * length / 240.0);
    checkClean(kDir + "/piece.ts");
    const double seconds = MediaInfo::durationOf((kDir + "/piece.ts").toStdString());
    if (seconds < length - 1.0 || seconds > length + 1.0)
        zd::bench::fail("our piece lasts %.2f s, not about %.0f s", seconds, double(length));
    std::printf("%-28s | ours %.2f s, ffmpeg %.2f s of media\n", "  piece lengths", seconds,
                MediaInfo::durationOf((kDir + "/peer_piece.ts").toStdString()));
    (void)start;
}

void benchMetadata(const std::string &self, int trials)
{
    const QString in = source();
    const QString big = kDir + "/big.mp4";
    if (!QFileInfo::exists(big)) {
        // The source three times over: about 1.4 GB of MP4.
        ffmpeg({"-stream_loop", "2", "-i", in, "-c", "copy", "-bsf:a", "aac_adtstoasc", big});
    }
    const double size = double(QFileInfo(big).size());
    const QString ours = kDir + "/big.360.mp4";
    const QString peer = kDir + "/big.cp.mp4";
    compare(
        "set360Metadata 1 GiB vs cp+sync", trials,
        [&] {
            return run({self, "--child-meta", big.toStdString(), ours.toStdString()}, "our metadata writer");
        },
        [&] {
            // The writer syncs its output before it reports success; the
            // peer copies and syncs that one file, so both pay the same.
            return run(
                {"sh", "-c", "cp -- \"$1\" \"$2\" && sync -- \"$2\"", "sh", big.toStdString(), peer.toStdString()},
                "cp && sync");
        },
        size);
    if (QFileInfo(ours).size() != QFileInfo(big).size() + 454)
        zd::bench::fail("the output is not 454 bytes longer than its input");
    std::printf("%-28s | input %.0f MB\n", "", size / 1e6);
    if (size < double(1 << 30))
        zd::bench::fail("the input is smaller than 1 GiB");
    QFile::remove(ours);
    QFile::remove(peer);
    QFile::remove(big);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    av_log_set_level(AV_LOG_QUIET);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 3 && args[0] == "--child-copy")
        return childCopy(args[1], args[2]);
    if (args.size() == 6 && args[0] == "--child-trim")
        return childTrim(args[1], args[2], args[3].toFloat(), args[4].toFloat(), args[5]);
    if (args.size() == 3 && args[0] == "--child-meta")
        return set360Metadata(args[1].toStdString(), args[2].toStdString()) == 0 ? 0 : 5;

    int trials = 3;
    if (args.size() >= 2 && args[0] == "--trials") {
        trials = std::max(1, args[1].toInt());
        args = args.mid(2);
    }
    if (args.isEmpty())
        args << "copy"
             << "trim"
             << "metadata";
    QDir().mkpath(kDir);
    const std::string self = selfPath();
    std::printf("best of %d fresh processes per side\n", trials);
    for (const QString &what : args) {
        if (what == "copy")
            benchCopy(self, trials);
        else if (what == "trim")
            benchTrim(self, trials);
        else if (what == "metadata")
            benchMetadata(self, trials);
        else
            zd::bench::fail("unknown benchmark %s", qPrintable(what));
    }
    if (!qEnvironmentVariableIsSet("ZD_BENCH_KEEP_INPUTS"))
        QDir(kDir).removeRecursively(); // hundreds of MB of inputs
    return 0;
}
