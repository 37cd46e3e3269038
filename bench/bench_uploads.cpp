// Upload throughput of one 200 MB video to the simulated video platform
// over HTTPS on loopback, against curl --upload-file of the same file to
// the same endpoint (the bare-video form of the same upload). Our side runs
// the program's own road: the share screen's upload manager with its own
// poll (every 1000 ms), which steps the video-side uploader (token renewal,
// then the metadata and the file in one multipart request, the file read as
// it is sent) for a user signed in with a kept sign-in. A third side, the
// same uploader stepped every 5 ms, shows the transfer without the poll's
// waits (each step the poll takes late adds up to a second: one after the
// token's answer, one after the upload's). Every run's bytes are checked at
// the platform against the file's SHA-256; a run that does not deliver the
// whole file fails the benchmark. The sides' order turns every run, and
// every run prints its ratios.
//
// All sides are timed the same way, wall clock from the start of the upload
// to its answer: ours in this process (to the manager's uploadFinished, when
// the screen shows the link), curl as a whole process (start-up and TLS
// handshake included). The platform runs in this process in every case, and
// each waits for its own work: writing the bytes to its file as they arrive
// and hashing the file before it answers. The platform times that work
// inside its handler, and each side's transfer is also shown without it
// (wall less the platform's write and hash). The writes overlap the sending
// in part (the socket buffers fill meanwhile), so that figure is the
// client's time at its best, for every side alike.
//
// Usage: bench_uploads [--runs N] [--megabytes M]

#include "cloudapi/SettingsManager.h"
#include "sharing/Facebook.h"
#include "sharing/SocialNetworkManager.h"
#include "sharing/UploadVideoManager.h"
#include "sharing/VideoPlatform.h"
#include "sharing/Youtube.h"

#include "SimVideoPlatform.h"
#include "bench/support/BenchSupport.h"
#include "bench/support/BenchWait.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSettings>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

void printRange(const std::string &what, std::vector<double> v, const char *unit = "MB/s")
{
    std::sort(v.begin(), v.end());
    const char *format =
        *unit ? "%-56s min %8.1f  median %8.1f  max %8.1f %s\n" : "%-56s min %8.2f  median %8.2f  max %8.2f%s\n";
    std::printf(format, what.c_str(), v.front(), v[v.size() / 2], v.back(), unit);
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
    // The program's log lines are formatted as always, but only warnings reach the terminal.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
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
    config.google.accountUrl = QUrl(QString::fromStdString(base + "me"));
    config.youtubeUploadUrl = QUrl(QString::fromStdString(base + "upload/youtube/v3/videos"));

    // The user signed in before: the sign-in kept in the store (in the
    // temporary folder, scrambled as the program keeps it) comes back
    // without the browser, as at a start of the program.
    const QString settings = dir.filePath(QStringLiteral("settings"));
    QDir().mkpath(settings);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings);
    const QString login = QStringLiteral("bench@zelvo.test");
    SettingsManager store;
    if (!store.setEncryptedValue(login + QLatin1String(SocialNetworkManager::kGoogleRefreshTokenSuffix),
                                 QString::fromStdString(tokens.second), QStringLiteral("desk")))
        zd::bench::fail("cannot keep the sign-in in the store");
    SocialNetworkManager social(&store);
    social.setLoginSource([login] { return login; });
    social.setConfig(config);
    social.openGoogleWebView(false);
    if (!zd::bench::waitUntil([&] { return !social.googleName().isEmpty() && !social.loading(); }, 20000)
        || social.googleRefreshToken().isEmpty())
        zd::bench::fail("the kept sign-in did not come back");
    Facebook facebook;
    Youtube youtube;
    facebook.setConfig(config);
    youtube.setConfig(config);
    UploadVideoManager manager(&facebook, &youtube, &social); // its own poll, as the program runs it
    manager.setConfig(config);
    Youtube stepped; // the same uploader, stepped by the benchmark
    stepped.setConfig(config);

    const double mb = double(size) / 1e6;
    struct Side {
        const char *name;
        std::function<double()> upload; // wall seconds
        std::vector<double> seconds, rates, transferRates, platformSeconds;
    };
    auto program = [&] {
        bool done = false;
        QString error;
        const QMetaObject::Connection finished =
            QObject::connect(&manager, &UploadVideoManager::uploadFinished, [&] { done = true; });
        const QMetaObject::Connection failed =
            QObject::connect(&manager, &UploadVideoManager::uploadError, [&](const QString &message) {
                error = message;
                done = true;
            });
        QElapsedTimer clock;
        clock.start();
        manager.uploadVideo(file, QStringLiteral("Bench"), QStringLiteral("200 MB"), false, true);
        const bool ended = zd::bench::waitUntil([&] { return done; }, 600000);
        const double seconds = clock.nsecsElapsed() / 1e9;
        QObject::disconnect(finished);
        QObject::disconnect(failed);
        if (!ended)
            zd::bench::fail("the program's upload did not end within 10 minutes");
        if (!error.isEmpty() || manager.getUrlYoutube().isEmpty())
            zd::bench::fail("the program's upload failed: %s", qPrintable(error));
        return seconds;
    };
    auto uploader = [&] {
        bool done = false;
        bool failed = false;
        const QMetaObject::Connection seen =
            QObject::connect(&stepped, &Youtube::dataUpdated, [&](const QVariantMap &map) {
                if (map.value(QStringLiteral("state")).toInt() == 3)
                    failed = done = true;
                else if (map.contains(QStringLiteral("videourl")))
                    done = true;
            });
        QTimer steps;
        QObject::connect(&steps, &QTimer::timeout, &stepped, &Youtube::update);
        QElapsedTimer clock;
        clock.start();
        stepped.uploadVideoWithClient(file, QString::fromStdString(tokens.second), QStringLiteral("Bench"),
                                      QStringLiteral("200 MB"), config.google.clientId, QString());
        steps.start(5);
        const bool ended = zd::bench::waitUntil([&] { return done; }, 600000);
        const double seconds = clock.nsecsElapsed() / 1e9;
        steps.stop();
        QObject::disconnect(seen);
        if (!ended || failed)
            zd::bench::fail("the uploader stepped every 5 ms %s", failed ? "failed" : "did not end within 10 minutes");
        return seconds;
    };
    auto curl = [&] {
        const zd::bench::ProcessFigures c = zd::bench::runProcess(
            {"curl", "-sS", "--fail", "--cacert", ZD_SIMCLOUD_CA_DIR "/ca.pem", "-H",
             "Authorization: Bearer " + tokens.first, "-H", "Content-Type: video/mp4", "-X", "POST", "--upload-file",
             file.toStdString(), base + "upload/youtube/v3/videos?uploadType=media&part=snippet,status"});
        if (!c.succeeded())
            zd::bench::fail("curl failed: %s", c.err.c_str());
        return c.wallSeconds;
    };
    Side sides[] = {{"the program (its 1000 ms poll)", program, {}, {}, {}, {}},
                    {"the uploader stepped every 5 ms", uploader, {}, {}, {}, {}},
                    {"curl --upload-file", curl, {}, {}, {}, {}}};
    const int n = int(std::size(sides));
    std::vector<double> programRatio, steppedRatio;
    for (int run = 0; run < runs; ++run) {
        std::printf("run %d:", run + 1);
        for (int k = 0; k < n; ++k) {
            Side &side = sides[(k + run) % n];
            const size_t before = platform.videos().size();
            const double seconds = side.upload();
            side.platformSeconds.push_back(checkDelivered(platform, before, size, sha256, side.name));
            side.seconds.push_back(seconds);
            side.rates.push_back(mb / seconds);
            side.transferRates.push_back(transferRate(mb, seconds, side.platformSeconds.back()));
            std::printf("%s %s %.2f s, %.1f MB/s (transfer alone %.1f, platform %.2f s)", k ? ";" : "", side.name,
                        seconds, side.rates.back(), side.transferRates.back(), side.platformSeconds.back());
        }
        programRatio.push_back(sides[0].seconds.back() / sides[2].seconds.back());
        steppedRatio.push_back(sides[1].seconds.back() / sides[2].seconds.back());
        std::printf("\n  time / curl's: the program %.2f, the uploader stepped every 5 ms %.2f; the poll's waits "
                    "%.2f s\n",
                    programRatio.back(), steppedRatio.back(), sides[0].seconds.back() - sides[1].seconds.back());
        std::fflush(stdout);
    }
    std::printf("%lld MB over HTTPS on loopback, %d runs, the order turning every run\n",
                static_cast<long long>(megabytes), runs);
    for (const Side &side : sides) {
        printRange(side.name, side.rates);
        printRange(std::string(side.name) + ", transfer alone", side.transferRates);
        printRange(std::string(side.name) + ", platform's write + hash", side.platformSeconds, "s");
    }
    printRange("the program's time / curl's, run by run", programRatio, "");
    printRange("the stepped uploader's time / curl's, run by run", steppedRatio, "");
    std::printf("our peak resident set: %ld KiB (the platform's buffers included)\n", zd::bench::peakRssKb());
    return 0;
}
