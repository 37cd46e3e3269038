// Loading configuration documents of 16 MB in every hostile shape and in an
// ordinary one: Config::loadFile against `xmllint --noout` on the same file,
// both as fresh processes started and timed the same way.
//
//   bench_config_load [SIZE_MB]      (default 16)
//
// Per shape: the load's outcome (state), wall time and peak resident memory
// of both processes (from wait4, so both are measured alike; a spawned
// process starts out with this small parent's footprint, which is why the
// files are written by a child too), our own peak as the loading process
// saw it (VmHWM), and that peak as a multiple of the file size. A peer run
// that takes longer than a minute is stopped and reported as such.
// Exits non-zero when our run ends without its result line or by a signal.
#include "core/Config.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr double kPeerLimitSeconds = 60.0;

struct Run {
    bool ok = false;
    bool stopped = false;
    double wall = 0;
    long peakKb = 0;
    int status = 0;
    QByteArray output;
};

// Starts argv as a fresh process with stdout into a file and stderr thrown
// away (the load logs a line per stray element), waits, and measures it.
Run spawnAndMeasure(const std::vector<QByteArray> &args, const QString &outPath, double limitSeconds = 0)
{
    Run r;
    std::vector<char *> argv;
    for (const QByteArray &a : args)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(spawned));
        return r;
    }
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &r.status, limitSeconds > 0 ? WNOHANG : 0, &usage);
        if (done == pid)
            break;
        if (done < 0)
            return r;
        if (double(timer.nsecsElapsed()) / 1e9 > limitSeconds && !r.stopped) {
            kill(pid, SIGKILL);
            r.stopped = true;
        }
        usleep(2000);
    }
    r.wall = double(timer.nsecsElapsed()) / 1e9;
    r.peakKb = usage.ru_maxrss;
    QFile out(outPath);
    if (out.open(QIODevice::ReadOnly))
        r.output = out.readAll().trimmed();
    r.ok = WIFEXITED(r.status);
    return r;
}

long ownPeakKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

// The child: loads one file and prints its outcome.
int loadOne(int argc, char **argv, const char *path)
{
    QCoreApplication app(argc, argv);
    Config config;
    QElapsedTimer timer;
    timer.start();
    config.loadFile(path);
    std::printf("state=%d sources=%d profiles=%d own_peak_kb=%ld\n", config.state(), config.sourcesCount(),
                config.getProfilesCount(), ownPeakKb());
    return 0;
}

struct Shape {
    const char *name;
    std::function<QByteArray(int)> make; // text of about the given size
};

QByteArray repeatTo(const QByteArray &head, const QByteArray &unit, const QByteArray &tail, int size)
{
    const int n = std::max(1, (size - head.size() - tail.size()) / unit.size());
    return head + unit.repeated(n) + tail;
}

const Shape kShapes[] = {
    {"deep",
     [](int size) {
         const int n = size / 7;
         return "<config>" + QByteArray("<a>").repeated(n) + QByteArray("</a>").repeated(n) + "</config>";
     }},
    {"wide", [](int size) { return repeatTo("<config>", "<a/>", "</config>", size); }},
    {"stray tags", [](int size) { return repeatTo("<config>\n", "  <x/>\n", "</config>", size); }},
    {"stray+pad",
     [](int size) {
         // As many stray elements as the reader takes, the rest of the size
         // in one long attribute: the slowest document that still loads,
         // since every stray element is reported.
         const int tags = size / 8 / 4;
         return "<config pad=\"" + QByteArray(size - tags * 4 - 32, 'p') + "\">" + QByteArray("<x/>").repeated(tags)
             + "</config>";
     }},
    {"attributes",
     [](int size) {
         QByteArray out = "<config><source";
         out.reserve(size + 64);
         for (int i = 0; out.size() < size; ++i)
             out += " a" + QByteArray::number(i) + "=\"\"";
         return out + "/></config>";
     }},
    {"entities",
     [](int size) {
         return repeatTo("<!DOCTYPE config [<!ENTITY e \"" + QByteArray(4000, 'x') + "\">]><config><server config=\"",
                         "&e;", "\"/></config>", size);
     }},
    {"sources",
     [](int size) {
         return repeatTo("<config><profiles><profile name=\"p\"><camera type=\"pano\"/></profile></profiles><sources>",
                         "<source name=\"camera\" profile=\"p\" up=\"0 0 1\"><url>rtsp://127.0.0.1:8554/live/stream</url>"
                         "<url quality=\"1\">rtsp://127.0.0.1:8554/live/sub</url></source>\n",
                         "</sources></config>", size);
     }},
    {"profiles",
     [](int size) {
         return repeatTo("<config><profiles>",
                         "<profile name=\"p\" blend_width=\"1\"><camera type=\"pano\" phi=\"10\"/><up>0 0 1</up>"
                         "<semisphere><geometry units=\"relative\" cx=\"0.25\" cy=\"0.5\" rad_x=\"0.3\" rad_y=\"0.3\"/>"
                         "<distorsion k1=\"0.1\" k2=\"0.01\" k3=\"0.001\"/><color r=\"0.9\" g=\"1\" b=\"1\"/></semisphere>"
                         "<semisphere><geometry cx=\"10\" cy=\"20\" radius=\"400\"/></semisphere></profile>\n",
                         "</profiles></config>", size);
     }},
};

} // namespace

// The child that writes one shape's file, so the parent stays small.
int makeOne(const char *shapeName, int bytes, const char *path)
{
    for (const Shape &shape : kShapes) {
        if (std::strcmp(shape.name, shapeName) != 0)
            continue;
        const QByteArray text = shape.make(bytes);
        QFile file(QFile::decodeName(path));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() ? 0 : 1;
    }
    return 1;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0)
        return loadOne(argc, argv, argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "--make") == 0)
        return makeOne(argv[2], std::atoi(argv[3]), argv[4]);

    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 16;
    if (megabytes <= 0) {
        std::fprintf(stderr, "usage: %s [SIZE_MB]\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        std::fprintf(stderr, "cannot find this program\n");
        return 1;
    }
    const QString out = dir.filePath("out.txt");
    std::printf("%-10s %6s | %-32s %7s %8s %8s %6s | %-8s %7s %8s\n", "shape", "MB", "ours", "wall s", "peak MB",
                "own MB", "x size", "xmllint", "wall s", "peak MB");
    int failures = 0;
    for (const Shape &shape : kShapes) {
        const QString path = dir.filePath(QStringLiteral("shape.xml"));
        const QByteArray local = QFile::encodeName(path);
        const Run made = spawnAndMeasure({QByteArray(self), "--make", shape.name,
                                          QByteArray::number(megabytes * 1024 * 1024), local},
                                         out);
        if (!made.ok || WEXITSTATUS(made.status) != 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        const double mb = double(QFileInfo(path).size()) / (1024.0 * 1024.0);

        const Run ours = spawnAndMeasure({QByteArray(self), "--load", local}, out);
        const Run peer = spawnAndMeasure({"xmllint", "--noout", local}, out, kPeerLimitSeconds);
        if (!ours.ok || !ours.output.startsWith("state=")) {
            std::fprintf(stderr, "%s: our load ended early (status %d): %s\n", shape.name, ours.status,
                         ours.output.constData());
            ++failures;
            continue;
        }
        const double ownMb = double(ours.output.mid(ours.output.indexOf("own_peak_kb=") + 12).toLong()) / 1024.0;
        const QByteArray peerOutcome = peer.stopped ? QByteArray("stopped")
            : peer.ok                                ? "exit " + QByteArray::number(WEXITSTATUS(peer.status))
                                                     : QByteArray("signal");
        std::printf("%-10s %6.1f | %-32s %7.3f %8.1f %8.1f %6.1f | %-8s %7.3f %8.1f\n", shape.name, mb,
                    ours.output.left(ours.output.indexOf(" own_peak")).constData(), ours.wall,
                    double(ours.peakKb) / 1024.0, ownMb, ownMb / mb, peerOutcome.constData(), peer.wall,
                    double(peer.peakKb) / 1024.0);
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
