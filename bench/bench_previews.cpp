// Preview pictures of 10 cameras: one pass of the preview fetcher (getPreview,
// then the picture by HTTP, cut to its centre) over 10 simulated cameras on
// loopback, time to the last thumbnail, against curl fetching the same 10
// pictures in one process (whole-process figure), runs alternating.
//
// Usage: bench_previews [--runs N]

#include "camapi/TCPPreviewThread.h"

#include "SimCam.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void printRange(const char *what, std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::printf("%-40s min %7.1f ms  median %7.1f ms  max %7.1f ms\n", what, v.front(), v[v.size() / 2], v.back());
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[++i]));
    QTemporaryDir dir;
    QImage frame(1920, 1080, QImage::Format_RGB32);
    frame.fill(Qt::darkCyan);
    const QString file = dir.filePath("frame.jpg");
    if (!frame.save(file, "JPEG", 90))
        zd::bench::fail("cannot write the picture");

    std::vector<std::unique_ptr<zd::simcam::SimCam>> cams;
    QList<CameraRecord> records;
    std::vector<std::string> curlArgs{"curl", "-s", "--fail"};
    int port = 0;
    for (int i = 0; i < 10; ++i) {
        zd::simcam::SimCamOptions o;
        o.listenAddress = "127.0.1." + std::to_string(10 + i);
        o.port = port;
        o.previewFile = file.toStdString();
        o.code = "Bench123";
        cams.push_back(std::make_unique<zd::simcam::SimCam>(o));
        if (!cams.back()->start())
            zd::bench::fail("camera %d: %s", i, cams.back()->error().c_str());
        port = cams.back()->port();
        CameraRecord r;
        r.id = quint32(100 + i);
        r.settings.about.IpAddress = QString::fromStdString(o.listenAddress);
        r.settings.bluetoothPassword = "Bench123";
        records.append(r);
        curlArgs.push_back("http://" + o.listenAddress + ":" + std::to_string(cams.back()->previewPort())
                           + "/preview/0.jpg");
        curlArgs.push_back("-o");
        curlArgs.push_back("/dev/null");
    }

    std::vector<double> ours, curl;
    for (int run = 0; run < runs; ++run) {
        TCPPreviewThread previews;
        previews.setCameraPort(port);
        int thumbs = 0;
        qint64 last = 0;
        QElapsedTimer clock;
        previews.setSinks([](const QString &, const QImage &) {},
                          [&](quint32, const QString &) {
                              ++thumbs;
                              last = clock.nsecsElapsed();
                          },
                          [] {});
        bool done = false;
        QObject::connect(&previews, &CameraPreviewFetcher::previewRecieved, [&] { done = true; });
        clock.start();
        previews.updatePreviews(records);
        zd::bench::waitUntil([&] { return done; }, 60000);
        if (!done || thumbs != 10)
            zd::bench::fail("pass %d ended early: %d of 10 thumbnails", run, thumbs);
        ours.push_back(last / 1e6);

        const zd::bench::ProcessFigures c = zd::bench::runProcess(curlArgs);
        if (!c.succeeded())
            zd::bench::fail("curl failed: %s", c.err.c_str());
        curl.push_back(c.wallSeconds * 1000.0);
    }
    for (const auto &cam : cams)
        if (cam->previewRequests() != 2 * runs) // the fetcher and curl, once each per run
            zd::bench::fail("a camera served %d pictures, not %d", cam->previewRequests(), 2 * runs);
    printRange("preview pass, last of 10 thumbnails", ours);
    printRange("curl, 10 pictures (whole process)", curl);
    return 0;
}
