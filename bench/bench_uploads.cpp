// Upload throughput of one 200 MB video to the simulated video platform
// over HTTPS on loopback: the video-side uploader (token renewal, then the
// metadata and the file in one multipart request, the file read as it is
// sent) against curl --upload-file of the same file to the same endpoint
// (the bare-video form of the same upload), runs alternating. Every run's
// bytes are checked at the platform against the file's SHA-256; a run that
// does not deliver the whole file fails the benchmark.
//
// Both sides are timed the same way, wall clock from the start of the
// upload to its answer: ours in this process, curl as a whole process
// (start-up and TLS handshake included). The platform runs in this process
// in both cases, and both wait for its own work: writing the bytes to its
// file as they arrive and hashing the file before it answers. The platform
// times that work inside its handler, and each side's transfer is also
// shown without it (wall less the platform's write and hash). The writes
// overlap the sending in part (the socket buffers fill meanwhile), so that
// figure is the client's time at its best, for ours and curl's alike.
//
// Usage: bench_uploads [--runs N] [--megabytes M]

#include "sharing/VideoPlatform.h"
#include "sharing/Youtube.h"

#include "SimVideoPlatform.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void printRange(const char *what, std::vector<double> v, const char *unit = "MB/s")
{
    std::sort(v.begin(), v.end());
    std::printf("%-50s min %8.1f  median %8.1f  max %8.1f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

// The platform's newest video must be the file, whole. Returns the seconds
// the platform spent writing and hashing it.
double checkDelivered(const zd::simvideo::SimVideoPlatform &platform, size_t before, qint64 size,
                      const std::string &sha256, const char *who)
{
    const auto videos = platform.videos();
    if (videos.size() != before + 1)
        zd::bench::fail("%s: the platform holds no new video", who);
    const auto &v = videos.back();
    if (qint64(v.size) != size || v.sha256 != sha256)
        zd::bench::fail("%s: the platform got %llu bytes, not the file's %lld", who,
                        static_cast<unsigned long long>(v.size), static_cast<long long>(size));
    QFile::remove(QString::fromStdString(v.file)); // the disk holds one copy at a time
    return v.writeSeconds + v.hashSeconds;
}

// The rate of a transfer that took `wall` seconds of which the platform's
// own work took `platform`.
double transferRate(double mb, double wall, double platform)
{
    return mb / std::max(wall - platform, 1e-6);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5;
    qint64 megabytes = 200;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--megabytes") == 0)
            megabytes = std::max(1, std::atoi(argv[++i]));
    }
    QTemporaryDir dir;
    const qint64 size = megabytes * 1000 * 1000;
    const QString file = dir.filePath(QStringLiteral("video.mp4"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            zd::bench::fail("cannot write the video");
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 left = size; left > 0; left -= block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            const qint64 n = std::min<qint64>(left, block.size());
            if (out.write(block.constData(), n) != n)
                zd::bench::fail("cannot write the video");
        }
    }
    std::string sha256;
    {
        QFile in(file);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!in.open(QIODevice::ReadOnly) || !hash.addData(&in))
            zd::bench::fail("cannot read the video");
        sha256 = hash.result().toHex().toStdString();
    }

    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
    QSslConfiguration::setDefaultConfiguration(ssl);
    zd::simvideo::SimVideoPlatform platform;
    platform.setClient("zd-bench-client", "");
    platform.setStorageDir(dir.path().toStdString());
    if (!platform.start(ZD_SIMCLOUD_CA_DIR "/server.pem", ZD_SIMCLOUD_CA_DIR "/server.key"))
        zd::bench::fail("the simulated platform did not start");
    const auto tokens = platform.issueTokens();
    const std::string base = platform.baseUrl();

    zd::sharing::VideoPlatformConfig config = zd::sharing::VideoPlatformConfig::defaults();
    config.google.clientId = QStringLiteral("zd-bench-client");
    config.google.tokenUrl = QUrl(QString::fromStdString(base + "token"));
    config.youtubeUploadUrl = QUrl(QString::fromStdString(base + "upload/youtube/v3/videos"));
    Youtube ours;
    ours.setConfig(config);

    std::vector<double> ourRates, ourTransferRates, ourPlatformSeconds;
    std::vector<double> curlRates, curlTransferRates, curlPlatformSeconds;
    const double mb = double(size) / 1e6;
    for (int run = 0; run < runs; ++run) {
        // ---- ours ----
        size_t before = platform.videos().size();
        bool done = false;
        bool failed = false;
        QMetaObject::Connection seen = QObject::connect(&ours, &Youtube::dataUpdated, [&](const QVariantMap &map) {
            if (map.value(QStringLiteral("state")).toInt() == 3)
                failed = done = true;
            else if (map.contains(QStringLiteral("videourl")))
                done = true;
        });
        QTimer steps;
        QObject::connect(&steps, &QTimer::timeout, &ours, &Youtube::update);
        QElapsedTimer clock;
        clock.start();
        ours.uploadVideoWithClient(file, QString::fromStdString(tokens.second), QStringLiteral("Bench"),
                                   QStringLiteral("200 MB"), config.google.clientId, QString());
        steps.start(5);
        if (!zd::bench::waitUntil([&] { return done; }, 600000))
            zd::bench::fail("our upload did not end within 10 minutes (run %d)", run + 1);
        const double ourSeconds = clock.nsecsElapsed() / 1e9;
        steps.stop();
        QObject::disconnect(seen);
        if (failed)
            zd::bench::fail("our upload failed (run %d)", run + 1);
        ourPlatformSeconds.push_back(checkDelivered(platform, before, size, sha256, "ours"));
        ourRates.push_back(mb / ourSeconds);
        ourTransferRates.push_back(transferRate(mb, ourSeconds, ourPlatformSeconds.back()));

        // ---- curl, the same endpoint, the bare video ----
        before = platform.videos().size();
        const zd::bench::ProcessFigures c = zd::bench::runProcess(
            {"curl", "-sS", "--fail", "--cacert", ZD_SIMCLOUD_CA_DIR "/ca.pem", "-H",
             "Authorization: Bearer " + tokens.first, "-H", "Content-Type: video/mp4", "-X", "POST", "--upload-file",
             file.toStdString(), base + "upload/youtube/v3/videos?uploadType=media&part=snippet,status"});
        if (!c.succeeded())
            zd::bench::fail("curl failed (run %d): %s", run + 1, c.err.c_str());
        curlPlatformSeconds.push_back(checkDelivered(platform, before, size, sha256, "curl"));
        curlRates.push_back(mb / c.wallSeconds);
        curlTransferRates.push_back(transferRate(mb, c.wallSeconds, curlPlatformSeconds.back()));
        std::printf("run %d: ours %.1f MB/s (transfer alone %.1f, platform %.2f s), curl %.1f MB/s (transfer alone "
                    "%.1f, platform %.2f s)\n",
                    run + 1, ourRates.back(), ourTransferRates.back(), ourPlatformSeconds.back(), curlRates.back(),
                    curlTransferRates.back(), curlPlatformSeconds.back());
    }
    std::printf("%lld MB over HTTPS on loopback, %d alternating runs each\n", static_cast<long long>(megabytes), runs);
    printRange("video-side uploader (in process, wall)", ourRates);
    printRange("curl --upload-file (whole process, wall)", curlRates);
    printRange("video-side uploader, transfer alone", ourTransferRates);
    printRange("curl --upload-file, transfer alone", curlTransferRates);
    printRange("platform's write + hash during ours", ourPlatformSeconds, "s");
    printRange("platform's write + hash during curl", curlPlatformSeconds, "s");
    std::printf("our peak resident set: %ld KiB (the platform's buffers included)\n", zd::bench::peakRssKb());
    return 0;
}
