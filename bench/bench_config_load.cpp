// Loading configuration documents of 16 MB in every hostile shape and in an
// ordinary one: Config::loadFile against `xmllint --noout` on the same file,
// both as fresh processes started and timed the same way.
//
//   bench_config_load [SIZE_MB]      (default 16)
//
// Per shape, first at the asked size: our outcome (state), and our time and
// peak to load or refuse it. A refusal is not compared with xmllint reading
// the whole file: the shape is then halved until a size that both load, and
// both sides are compared there. Per compared size: wall time and peak
// resident memory of both processes (from wait4, so both are measured alike; a forked
// process starts out with this small parent's footprint, which is why the
// files are written by a child too), our own peak as the loading process
// saw it (VmHWM), and that peak as a multiple of the file size. A peer run
// that takes longer than a minute is stopped and reported as such. Fails
// loudly when a run ends without its result line or by a signal.
#include "bench/support/BenchSupport.h"
#include "core/Config.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

constexpr int kPeerLimitSeconds = 60;
// Below this a shape that neither loads is reported as such.
constexpr int kSmallestBytes = 64 * 1024;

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
    // The load logs a line per stray element: written, as the program
    // writes them, but to nowhere.
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0)
        dup2(devnull, STDERR_FILENO);
    QCoreApplication app(argc, argv);
    Config config;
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
         const int tags = std::min<int>(size / 8 / 4, int(zd::core::XmlDocument::kMaxNodes) - 16);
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
         return repeatTo(
             "<config><profiles><profile name=\"p\"><camera type=\"pano\"/></profile></profiles><sources>",
             "<source name=\"camera\" profile=\"p\" up=\"0 0 1\"><url>rtsp://127.0.0.1:8554/live/stream</url>"
             "<url quality=\"1\">rtsp://127.0.0.1:8554/live/sub</url></source>\n",
             "</sources></config>", size);
     }},
    {"profiles",
     [](int size) {
         return repeatTo(
             "<config><profiles>",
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
    if (!dir.isValid())
        zd::bench::fail("no temporary folder");
    char selfPath[4096] = {};
    if (readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0)
        zd::bench::fail("cannot find this program");
    const std::string self = selfPath;
    std::printf("%-10s %6s | %-32s %7s %8s %8s %6s | %-8s %7s %8s\n", "shape", "MB", "ours", "wall s", "peak MB",
                "own MB", "x size", "xmllint", "wall s", "peak MB");
    for (const Shape &shape : kShapes) {
        const std::string path = QFile::encodeName(dir.filePath(QStringLiteral("shape.xml"))).toStdString();
        const zd::bench::ProcessFigures made =
            zd::bench::runProcess({self, "--make", shape.name, std::to_string(megabytes * 1024 * 1024), path});
        if (!made.succeeded())
            zd::bench::fail("%s: cannot write %s", shape.name, path.c_str());
        for (int bytes = megabytes * 1024 * 1024;; bytes /= 2) {
            if (bytes != megabytes * 1024 * 1024) {
                const zd::bench::ProcessFigures remade =
                    zd::bench::runProcess({self, "--make", shape.name, std::to_string(bytes), path});
                if (!remade.succeeded())
                    zd::bench::fail("%s: cannot write %s (exit %d): %s", shape.name, path.c_str(), remade.exitCode,
                                    remade.err.c_str());
            }
            const double mb = double(QFileInfo(QFile::decodeName(path.c_str())).size()) / (1024.0 * 1024.0);
            const zd::bench::ProcessFigures ours = zd::bench::runProcess({self, "--load", path});
            if (!ours.succeeded() || ours.out.rfind("state=", 0) != 0)
                zd::bench::fail("%s: our load ended early (exit %d): %s", shape.name, ours.exitCode, ours.out.c_str());
            const std::string result = ours.out.substr(0, ours.out.find(" own_peak"));
            const double ownMb = std::atof(ours.out.substr(ours.out.find("own_peak_kb=") + 12).c_str()) / 1024.0;
            std::printf("%-10s %6.2f | %-32s %7.3f %8.1f %8.1f %6.1f | ", shape.name, mb, result.c_str(),
                        ours.wallSeconds, double(ours.peakRssKb) / 1024.0, ownMb, ownMb / mb);
            const bool loaded = ours.out.rfind("state=0 ", 0) == 0;
            if (!loaded && bytes > kSmallestBytes) {
                std::printf("refused: not compared\n");
                std::fflush(stdout);
                continue;
            }
            const zd::bench::ProcessFigures peer =
                zd::bench::runProcess({"timeout", std::to_string(kPeerLimitSeconds), "xmllint", "--noout", path});
            if (!peer.started || !peer.exitedNormally)
                zd::bench::fail("%s: xmllint ended by a signal", shape.name);
            const std::string peerOutcome = peer.exitCode == 124 ? "stopped" : "exit " + std::to_string(peer.exitCode);
            const bool peerLoaded = peer.exitCode == 0;
            std::printf("%-8s %7.3f %8.1f%s\n", peerOutcome.c_str(), peer.wallSeconds, double(peer.peakRssKb) / 1024.0,
                        loaded && peerLoaded ? "" : "  (not both loaded)");
            std::fflush(stdout);
            if ((loaded && peerLoaded) || bytes <= kSmallestBytes)
                break;
        }
    }
    return 0;
}
