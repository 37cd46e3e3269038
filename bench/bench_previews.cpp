// Preview pictures of 10 cameras: one pass of the preview fetcher over 10
// simulated cameras on loopback (for each camera in turn: getPreview, then
// the picture by HTTP, decoded and cut to its centre), time to the last
// thumbnail, against a Python client doing the same work the same way: the
// call with the classes protoc makes from the camera's schemas, the picture
// by http.client, decoded and cut by Pillow.
//
// The picture is a camera-size (1920x1080) JPEG with texture and grain,
// made by ffmpeg, so decoding costs what a real preview costs. Both sides
// time their own pass by their own clock, from its start to its last
// thumbnail; the peer's interpreter start is outside, as our process start
// is. Rounds alternate the sides' order and print their ratio; every
// picture is counted at both sides and at the cameras.
//
// Usage: bench_previews [--rounds N]

#include "camapi/TCPPreviewThread.h"

#include "SimCam.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"
#include "bench/support/PythonCameraPeer.h"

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

// One line "go" runs a pass; answers "thumbnails seconds".
const char *kPeer = R"(
import http.client, io, time
from urllib.parse import urlsplit
from PIL import Image
import camera_pb2, camera_rpc
port, hosts = int(sys.argv[1]), sys.argv[2:]
def thumbnail(host):
    answer = camera_rpc.call(host, port, 'getPreview', camera_pb2.GetPreviewRequest(password='Bench123', index=0),
                             camera_pb2.GetPreviewResponse)
    if answer is None or answer.result != camera_pb2.GetPreviewResponse.SUCCESS or not answer.url:
        return None
    url = urlsplit(answer.url)
    c = http.client.HTTPConnection(url.hostname, url.port)
    c.request('GET', url.path)
    r = c.getresponse()
    body = r.read()
    c.close()
    if r.status != 200:
        return None
    picture = Image.open(io.BytesIO(body))
    picture.load()
    # The centre of the camera's 1920x1080 frame.
    return picture.crop((320, 180, 1600, 900))
for line in sys.stdin:
    t = time.perf_counter()
    made = sum(1 for h in hosts if (p := thumbnail(h)) is not None and p.size == (1280, 720))
    print(made, time.perf_counter() - t, flush=True)
)";

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The fetcher's log lines are formatted as always, but only warnings reach the terminal.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    int rounds = 6;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0 || std::strcmp(argv[i], "--runs") == 0)
            rounds = std::max(1, std::atoi(argv[++i]));
    QTemporaryDir dir;
    const QString file = dir.filePath("frame.jpg");
    const zd::bench::ProcessFigures made =
        zd::bench::runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080", "-vf",
                               "noise=alls=12:allf=t", "-frames:v", "1", "-q:v", "3", "-y", file.toStdString()});
    QImage check(file);
    if (!made.succeeded() || check.size() != QSize(1920, 1080))
        zd::bench::fail("cannot make the picture: %s", made.err.c_str());

    std::vector<std::unique_ptr<zd::simcam::SimCam>> cams;
    QList<CameraRecord> records;
    std::vector<std::string> peerArgs;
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
        peerArgs.push_back(o.listenAddress);
    }
    peerArgs.insert(peerArgs.begin(), std::to_string(port));
    zd::bench::PythonCameraPeer python(kPeer, peerArgs);

    auto ours = [&] {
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
            zd::bench::fail("our pass ended early: %d of 10 thumbnails", thumbs);
        return last / 1e6;
    };
    auto peer = [&] {
        python.process().writeLine("go");
        const std::string line = python.process().readLine("the Python peer");
        int thumbs = 0;
        double seconds = 0;
        if (std::sscanf(line.c_str(), "%d %lf", &thumbs, &seconds) != 2 || thumbs != 10)
            zd::bench::fail("the Python peer's pass ended early: '%s'", line.c_str());
        return seconds * 1000.0;
    };

    ours();
    peer(); // the same warm-up for both
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        double a = 0, b = 0;
        if (round % 2) {
            a = ours();
            b = peer();
        } else {
            b = peer();
            a = ours();
        }
        ratios.push_back(b / a);
        std::printf("round %d: ours %.1f ms, python peer %.1f ms to the last of 10 thumbnails: speed %.2f\n", round, a,
                    b, ratios.back());
    }
    for (const auto &cam : cams)
        if (cam->previewRequests() != 2 * (rounds + 1)) // both sides, once a round and once to warm up
            zd::bench::fail("a camera served %d pictures, not %d", cam->previewRequests(), 2 * (rounds + 1));
    std::printf("speed per round (peer time / ours): median %.2f, range %.2f-%.2f\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    return 0;
}
