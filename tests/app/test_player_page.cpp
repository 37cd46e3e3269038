// Qt Quick Test entry of the player page. The documents run in the real root
// window against the program's real registration: the real camera player
// item, the real cloud client talking to a simulated cloud on loopback, the
// real camera front talking to a simulated camera, media made by ffmpeg.
// Each tst_*.qml file runs in a process of its own (-input).
#include "NetNamespace.h"
#include "SimCam.h"
#include "SimCloud.h"
#include "SimVideoPlatform.h"
#include "TcpForward.h"
#include "UpnpGateway.h"
#include "app/ImageCacher.h"
#include "app/QmlRegistration.h"
#include "app/Shell.h"
#include "camapi/AudioStreamer.h"
#include "camapi/CamManager.h"
#include "camapi/FotaManager.h"
#include "cloudapi/CloudApiThread.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/Config.h"
#include "core/Lib360Utils.h"
#include "core/Source.h"
#include "devices/AdbManager.h"
#include "devices/NetworkScanner.h"
#include "devices/SearcherDevicesThread.h"
#include "devices/UpdateManager.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/StreamingQualities.h"
#include "media/encoder/VideoEncoder.h"
#include "media/preview/VideoThumbnail.h"
#include "p2p/MapperP2P.h"
#include "platform/memory/LeakCheck.h"
#include "player/FullScreenManager.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/GLItem_ZD.h"
#include "player/ListenCameraServer.h"
#include "sharing/LiveStreamManager.h"
#include "sharing/VideoPlatform.h"
#include "support/HttpTestServer.h"
#include "support/TestLocale.h"
#include "support/TestSupport.h"
#include "testing/rtmp/NginxRtmpPeer.h"
#include "testing/stall/ThrottledProxy.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSettings>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVersionNumber>
#include <QtQuickTest>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace {

// Every log line since the last take; the documents' own warnings apart.
std::mutex g_logLock;
QStringList g_lines;
QStringList g_qmlWarnings;
QtMessageHandler g_previousHandler = nullptr;

void recordLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        std::lock_guard<std::mutex> lock(g_logLock);
        g_lines << message;
        if (type != QtDebugMsg && type != QtInfoMsg && message.contains(QLatin1String("qrc:/qml/")))
            g_qmlWarnings << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// The settings store lives in a temporary folder before any service reads it.
QTemporaryDir &settingsDir()
{
    static QTemporaryDir dir;
    return dir;
}

} // namespace

// A USB camera search that never answers.
class SilentSearch : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void getDevices() {}
    Q_INVOKABLE void getDevices(const QString &phoneId) { Q_UNUSED(phoneId) }
    Q_INVOKABLE void stopSearching() {}
signals:
    void devicesGot(QVariantList data);
    void cameraFound(bool camFound, QVariant data = QVariant());
};

// A USB search that finds no camera, from the event loop (no device bridge
// is attached to a test machine).
class NoCameraSearch : public SilentSearch {
    Q_OBJECT
public:
    Q_INVOKABLE void getDevices()
    {
        QMetaObject::invokeMethod(
            this, [this] { emit devicesGot({}); }, Qt::QueuedConnection);
    }
    Q_INVOKABLE void getDevices(const QString &phoneId)
    {
        Q_UNUSED(phoneId)
        QMetaObject::invokeMethod(
            this, [this] { emit cameraFound(false); }, Qt::QueuedConnection);
    }
};

// A program-update service whose last check found a newer version.
class NewVersionUpdates : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString lastError READ lastError CONSTANT)
public:
    QString lastError() const { return {}; }
    Q_INVOKABLE bool hasNewVersion() const { return true; }
    Q_INVOKABLE QString getAvailableVersion() const { return QStringLiteral("2.1.0"); }
    Q_INVOKABLE void checkAvailableVersion()
    {
        QMetaObject::invokeMethod(this, "availableVersionChecked", Qt::QueuedConnection);
    }
    Q_INVOKABLE void startDownloadNewVersion() {}
    Q_INVOKABLE void cancelDownload() {}
signals:
    void availableVersionChecked();
    void progressChanged(int totalKBytes, int recievedKBytes);
    void downloadError();
    // The screens follow the install's end too; this service never starts one.
    void updateStarted(QString script);
    void updateInstalled(QString version);
    void installError();
};

class PlayerPageHooks : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString tempPath READ tempPath CONSTANT)
    Q_PROPERTY(QString mediaDir READ mediaDir CONSTANT)
    Q_PROPERTY(QString videoFolder READ videoFolder CONSTANT)
    Q_PROPERTY(QString photoFolder READ photoFolder CONSTANT)
    Q_PROPERTY(QString cloudBase READ cloudBase CONSTANT)
    Q_PROPERTY(QStringList openedUrls READ openedUrls)
    Q_PROPERTY(QString signInPage READ signInPage NOTIFY signInPageChanged)
public:
    explicit PlayerPageHooks(zd::simcloud::SimCloud *cloud)
        : m_cloud(cloud)
    {
        for (const char *scheme : {"https", "http", "mailto"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "handleUrl");
    }
    ~PlayerPageHooks() override
    {
        for (const char *scheme : {"https", "http", "mailto"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        // The cameras' namespace and programs go before the cloud they use.
        m_relayCameras.clear();
        m_forward.reset();
        m_ns.reset();
        stopFreezableCamera();
    }

    QString tempPath() const { return m_dir.path(); }
    QString mediaDir() const { return QStringLiteral(ZD_TEST_MEDIA_DIR); }
    // The account folders the registry hands the gallery and the player
    // ("<folder>/<login>" below them).
    QString videoFolder() const { return m_dir.path() + QStringLiteral("/Movies"); }
    QString photoFolder() const { return m_dir.path() + QStringLiteral("/Pictures"); }
    QString cloudBase() const { return m_cloud ? m_cloud->baseUrlQ() : QString(); }
    QStringList openedUrls() const { return m_urls; }
    // Every address handed to the desktop is refused (true), as on a
    // computer without a program for it; false: they reach the recorder.
    Q_INVOKABLE void refuseUrls(bool refuse)
    {
        Lib360Utils::instance()->setUrlOpener(refuse ? +[](const QUrl &) { return false; } : nullptr);
    }

    // ---- log ----
    // Log lines since the last take; recording starts at the first call, in
    // front of the handler the test runner installs.
    Q_INVOKABLE QStringList takeLines() { return take(g_lines); }
    // How many lines since the last take contain `text`.
    Q_INVOKABLE int takeLogged(const QString &text)
    {
        const QStringList lines = takeLines();
        int n = 0;
        for (const QString &line : lines)
            n += line.contains(text) ? 1 : 0;
        return n;
    }
    // The documents' warnings since the last call.
    Q_INVOKABLE QStringList takeQmlWarnings() { return take(g_qmlWarnings); }

    // ---- files ----
    Q_INVOKABLE bool exists(const QString &path) const { return QFileInfo::exists(path); }
    Q_INVOKABLE qint64 fileSize(const QString &path) const { return QFileInfo(path).size(); }
    // Keeps a grab of the item's window in the build's folder of grabs.
    Q_INVOKABLE bool keepGrab(QQuickItem *item, const QString &name) const
    {
        if (!item || !item->window() || !QDir().mkpath(QStringLiteral(ZD_GRABS_DIR)))
            return false;
        return item->window()->grabWindow().save(QStringLiteral(ZD_GRABS_DIR "/") + name);
    }
    // Whether a preview is the gallery's, made from the video file itself.
    Q_INVOKABLE bool madeFromFile(const QString &path) const { return zd::media::isVideoThumbnail(path); }
    Q_INVOKABLE bool copyFile(const QString &from, const QString &to)
    {
        QDir().mkpath(QFileInfo(to).path());
        QFile::remove(to);
        return QFile::copy(from, to);
    }
    // Every file below `folder`, as paths relative to it.
    Q_INVOKABLE QStringList filesUnder(const QString &folder) const
    {
        QStringList found;
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(folder).relativeFilePath(it.next());
        found.sort();
        return found;
    }
    Q_INVOKABLE bool removeFolder(const QString &folder) { return QDir(folder).removeRecursively(); }
    Q_INVOKABLE bool writeFile(const QString &path, const QString &text)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) >= 0;
    }
    // Runs a program to its end (ffmpeg, exiftool, xdotool): its standard
    // output, or "" with the exit code logged when it failed.
    Q_INVOKABLE QString run(const QString &program, const QStringList &arguments, int timeoutMs = 60000)
    {
        QProcess p;
        p.start(program, arguments);
        if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning().noquote() << "[player_test]:" << program << "failed:" << p.readAllStandardError().left(2000);
            p.kill();
            p.waitForFinished(2000);
            return QString();
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // ---- converting ----
    // What the screens handed the encoder settings and the player item, read
    // back from the objects themselves.
    Q_INVOKABLE bool generateThirtyFps() const { return EditorSettings::instance()->generateThirtyFps(); }
    Q_INVOKABLE void setGenerateThirtyFps(bool on) { EditorSettings::instance()->setGenerateThirtyFps(on); }
    Q_INVOKABLE QString defaultProfileOf(QObject *item) const
    {
        auto *player = qobject_cast<GLItem_ZD *>(item);
        return player ? player->defaultProfile() : QString();
    }
    Q_INVOKABLE int orientationOf(QObject *item) const
    {
        auto *player = qobject_cast<GLItem_ZD *>(item);
        return player ? int(player->orientation()) : -1;
    }
    // A profile text as the player's configuration reads it: name, up
    // vector, view type, scale and per lens the relative centre and radii,
    // the distortion and the placement (angles in the document's degrees).
    Q_INVOKABLE QVariantMap parsedProfile(const QString &text) const
    {
        const Profile p = Config::instance()->parseProfileFromString(text);
        QVariantList lenses;
        for (const Semisphere &s : p.lenses)
            lenses << QVariantMap{{"relative", s.relative},
                                  {"cx", s.rel_cx},
                                  {"cy", s.rel_cy},
                                  {"rad_x", s.rad_x},
                                  {"rad_y", s.rad_y},
                                  {"k1", s.k1},
                                  {"k2", s.k2},
                                  {"k3", s.k3},
                                  {"radius", s.radius},
                                  {"shift_phi", s.shift.shift_phi},
                                  {"shift_theta", s.shift.shift_theta},
                                  {"convergence_phi", s.convergence.phi},
                                  {"convergence_value", s.convergence.value}};
        return {{"name", p.name},        {"up", QVariantList{p.up.x(), p.up.y(), p.up.z()}},
                {"type", p.camera.type}, {"dynamic_stitch", p.dynamic_stitch},
                {"scale", p.scale},      {"lenses", lenses}};
    }
    // The tool that writes a lens profile into a camera's H.264 stream.
    Q_INVOKABLE QString seiWriter() const { return QStringLiteral(ZD_SEI_WRITER); }

    // ---- page core ----
    // The address the player item was last asked to open ("" without one).
    Q_INVOKABLE QString playerSource(QObject *item) const
    {
        const auto *player = qobject_cast<GLItem *>(item);
        const GLDrawer *drawer = player ? player->drawer(0) : nullptr;
        const SourcePtr source = drawer ? drawer->requestedSource() : SourcePtr();
        if (!source || source->urls.isEmpty() || source->urls.first().isEmpty())
            return QString();
        return source->urls.first().first().url;
    }
    // How the source the player item was last asked to open is stood: its
    // orientation's index (12: by the camera's accelerometer); -1 without one.
    Q_INVOKABLE int playerSourceOrientation(QObject *item) const
    {
        const auto *player = qobject_cast<GLItem *>(item);
        const GLDrawer *drawer = player ? player->drawer(0) : nullptr;
        const SourcePtr source = drawer ? drawer->requestedSource() : SourcePtr();
        return source ? source->orientationIndex() : -1;
    }
    // A peer that accepts connections and never says a word: its address.
    Q_INVOKABLE QString silentPeerUrl()
    {
        if (!m_silent) {
            m_silent = std::make_unique<QTcpServer>();
            if (!m_silent->listen(QHostAddress::LocalHost))
                return QString();
            QObject::connect(m_silent.get(), &QTcpServer::newConnection, m_silent.get(), [this] {
                while (QTcpSocket *peer = m_silent->nextPendingConnection())
                    peer->setParent(m_silent.get());
            });
        }
        return QStringLiteral("http://127.0.0.1:%1/demo.mp4").arg(m_silent->serverPort());
    }
    // An address on a loopback listener that records what is asked of it:
    // outside text naming it must never make the program fetch it.
    Q_INVOKABLE QString trapUrl(const QString &path)
    {
        if (!m_trap)
            m_trap = std::make_unique<zdtest::HttpTestServer>();
        return m_trap->ok() ? m_trap->url(path) : QString();
    }
    Q_INVOKABLE int trapRequests(const QString &path) const { return m_trap ? m_trap->requestCount(path.toUtf8()) : 0; }
    // The USB camera search answers that no camera is attached (false:
    // never answers). The program's own search is never used here.
    Q_INVOKABLE void setUsbSearchAnswers(bool answers)
    {
        useStandIn(QStringLiteral("search_manager"), &m_search,
                   answers ? static_cast<QObject *>(&m_noCameraSearch) : &m_silentSearch);
    }
    // The program's own USB search, with a scripted device bridge in place
    // of adb that lists one device (SER2, phone id PID2) whose forwarded
    // camera port is a new simulated camera. Whether it is in place; the
    // next setUsbSearchAnswers puts the stand-in back.
    Q_INVOKABLE bool useUsbCamera()
    {
        const QString program = tempPath() + QStringLiteral("/usb-program");
        const QString helper = program + QStringLiteral("/platforms/zelvohelper");
        if (!QDir().mkpath(program + QStringLiteral("/platforms"))
            || !writeFile(helper,
                          QStringLiteral("#!/bin/sh\n"
                                         "case \"$*\" in\n"
                                         "  devices*) printf 'List of devices attached\\nSER2\\tdevice\\n\\n' ;;\n"
                                         "  *shell*) echo PID2 ;;\n"
                                         "esac\n"))
            || !QFile::setPermissions(helper, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
            return false;
        m_usbCamera = std::make_unique<zd::simcam::SimCam>(zd::simcam::SimCamOptions());
        if (!m_usbCamera->start())
            return false;
        m_usbSearch.reset();
        m_usbAdb = std::make_unique<AdbManager>(program);
        m_usbSearch = std::make_unique<SearcherDevicesThread>(m_usbAdb.get());
        m_usbSearch->setProbePort(m_usbCamera->port());
        m_usbSearch->setWaits(4000, 2000);
        useStandIn(QStringLiteral("search_manager"), &m_search, m_usbSearch.get());
        return true;
    }
    void setEngine(QQmlEngine *engine) { m_engine = engine; }

    // ---- video platforms ----
    // The simulated platform over HTTPS with the test authority, trusted by
    // the program, and the store's platform settings pointing at it for
    // both platforms (the how-to playlist "PLhowto" included).
    bool startVideoPlatform()
    {
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.addCaCertificates(QSslCertificate::fromPath(ZD_SIMCLOUD_CA_DIR "/ca.pem"));
        QSslConfiguration::setDefaultConfiguration(trusting);
        m_browserSsl = trusting;
        m_platform.setClient("zd-test-client", "zd-test-secret");
        if (!m_platform.start(ZD_SIMCLOUD_CA_DIR "/server.pem", ZD_SIMCLOUD_CA_DIR "/server.key"))
            return false;
        using C = zd::sharing::VideoPlatformConfig;
        const QString base = QString::fromStdString(m_platform.baseUrl());
        SettingsManager *store = SettingsManager::instance();
        for (const char *key : {C::kGoogleClientIdKey, C::kFacebookAppIdKey})
            store->setValue(QString::fromLatin1(key), QStringLiteral("zd-test-client"));
        for (const char *key : {C::kGoogleClientSecretKey, C::kFacebookAppSecretKey})
            store->setValue(QString::fromLatin1(key), QStringLiteral("zd-test-secret"));
        for (const char *key : {C::kGoogleAuthUrlKey, C::kFacebookAuthUrlKey})
            store->setValue(QString::fromLatin1(key), base + QStringLiteral("auth"));
        for (const char *key : {C::kGoogleTokenUrlKey, C::kFacebookTokenUrlKey})
            store->setValue(QString::fromLatin1(key), base + QStringLiteral("token"));
        for (const char *key : {C::kGoogleAccountUrlKey, C::kFacebookAccountUrlKey})
            store->setValue(QString::fromLatin1(key), base + QStringLiteral("me"));
        store->setValue(QString::fromLatin1(C::kYoutubeApiUrlKey), base + QStringLiteral("youtube/v3/"));
        store->setValue(QString::fromLatin1(C::kYoutubeApiKeyKey), QStringLiteral("zd-test-key"));
        store->setValue(QString::fromLatin1(C::kHowToPlaylistKey), QStringLiteral("PLhowto"));
        for (const char *key : {C::kFacebookGraphUrlKey, C::kFacebookVideoUrlKey})
            store->setValue(QString::fromLatin1(key), base);
        store->setValue(QString::fromLatin1(C::kFacebookWebUrlKey), QStringLiteral("https://web.test/"));
        store->setValue(QString::fromLatin1(C::kYoutubeUploadUrlKey),
                        base + QStringLiteral("upload/youtube/v3/videos"));
        store->setValue(QString::fromLatin1(C::kYoutubeWatchUrlKey), QStringLiteral("https://watch.test/watch?v="));
        m_platform.setStorageDir(m_dir.path().toStdString());
        return true;
    }
    // ---- uploads and live broadcasts ----
    // The videos the platform holds: "side", "title", "description",
    // "size", "sha256".
    Q_INVOKABLE QVariantList platformVideos() const
    {
        QVariantList list;
        for (const auto &v : m_platform.videos())
            list << QVariantMap{{"side", QString::fromStdString(v.side)},
                                {"title", QString::fromStdString(v.title)},
                                {"description", QString::fromStdString(v.description)},
                                {"size", qlonglong(v.size)},
                                {"sha256", QString::fromStdString(v.sha256)}};
        return list;
    }
    // The bytes of the platform's video `index` written to `path`.
    Q_INVOKABLE bool saveUploadedVideo(int index, const QString &path) const
    {
        const auto videos = m_platform.videos();
        if (index < 0 || index >= int(videos.size()))
            return false;
        const std::string bytes = m_platform.videoBytes(videos[size_t(index)]);
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size());
    }
    Q_INVOKABLE QVariantList platformPhotos() const
    {
        QVariantList list;
        for (const auto &p : m_platform.photos())
            list << QVariantMap{{"caption", QString::fromStdString(p.caption)},
                                {"fileName", QString::fromStdString(p.fileName)},
                                {"size", qlonglong(p.bytes.size())}};
        return list;
    }
    Q_INVOKABLE QString sha256Of(const QString &path) const
    {
        QFile f(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        return f.open(QIODevice::ReadOnly) && hash.addData(&f) ? QString::fromLatin1(hash.result().toHex()) : QString();
    }
    // A file of `size` bytes that takes no room.
    Q_INVOKABLE bool makeSparseFile(const QString &path, qint64 size) const
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.resize(size);
    }
    // The platform answers uploads that way ("hangUpload" true) or soundly.
    Q_INVOKABLE void scriptUploads(bool hang)
    {
        zd::simvideo::SimVideoPlatform::Script s;
        s.hangUpload = hang;
        m_platform.setScript(s);
    }
    // The qualities the encoder detection would have found.
    Q_INVOKABLE void setStreamingQualities(bool highResolution)
    {
        StreamingQualities::instance()->updateQualityList(highResolution);
    }
    Q_INVOKABLE void setLiveTimings(int statusMs, int requestMs, int startMs)
    {
        LiveStreamManager::instance()->setTimings(statusMs, requestMs, startMs);
    }
    // nginx with the RTMP module as the platform's ingest: new streams go
    // there, and the platform takes a stream as active once nginx holds its
    // bytes. False when nginx did not start.
    Q_INVOKABLE bool startIngest()
    {
        // A running ingest stays: an output of an earlier test may still be
        // ending into it, and a peer gone under it would fail that output
        // while the next test's page is open.
        if (m_ingest && m_ingest->ok())
            return true;
        m_ingest = std::make_unique<zdtest::NginxRtmpPeer>(m_dir.path() + QStringLiteral("/nginx"));
        if (!m_ingest->ok())
            return false;
        zdtest::NginxRtmpPeer *peer = m_ingest.get();
        m_platform.setIngestProbe([peer](const std::string &key) {
            return QFileInfo(peer->recording(QString::fromStdString(key))).size() > 0;
        });
        SettingsManager::instance()->setValue(
            QString::fromLatin1(zd::sharing::VideoPlatformConfig::kYoutubeIngestUrlKey), peer->url(QString()));
        return true;
    }
    // The ingest's address for `key`, as it is, or behind a proxy that
    // takes the connection and passes nothing on (an ingest that never
    // answers); the ingest must have started.
    Q_INVOKABLE QString ingestUrl(const QString &key, bool silent = false)
    {
        if (!m_ingest)
            return QString();
        if (!silent)
            return m_ingest->url(key);
        m_silentIngest = std::make_unique<zdtest::ThrottledProxy>(m_ingest->port());
        if (!m_silentIngest->ok())
            return QString();
        m_silentIngest->setRate(0);
        return QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(m_silentIngest->port()).arg(key);
    }
    Q_INVOKABLE int silentIngestConnections() const { return m_silentIngest ? m_silentIngest->connections() : 0; }
    Q_INVOKABLE QString ingestRecordingOf(const QString &key) const
    {
        return m_ingest ? m_ingest->recording(key) : QString();
    }
    // The ingest's recording of a stream: per kind ("v", "a") its packets,
    // whether their decoding times only rose, and the last one's time (s).
    Q_INVOKABLE QVariantMap recordingSummary(const QString &file) const
    {
        QVariantMap summary;
        for (const QString &kind : {QStringLiteral("v"), QStringLiteral("a")}) {
            QByteArray out;
            zdtest::runTool(
                QStringLiteral("ffprobe"),
                {"-v", "quiet", "-select_streams", kind, "-show_entries", "packet=dts_time", "-of", "csv=p=0", file},
                &out);
            int packets = 0;
            bool rising = true;
            double last = 0;
            for (const QByteArray &line : out.split('\n')) {
                bool ok = false;
                const double t = line.trimmed().toDouble(&ok);
                if (!ok)
                    continue;
                if (packets > 0 && t <= last)
                    rising = false;
                last = t;
                ++packets;
            }
            summary[kind + QStringLiteral("Packets")] = packets;
            summary[kind + QStringLiteral("Rising")] = rising;
            summary[kind + QStringLiteral("End")] = last;
        }
        return summary;
    }
    Q_INVOKABLE void setStreamingEncoder(int type) { EditorSettings::instance()->setStreamingType(type); }
    Q_INVOKABLE int picturesTaken() const { return VideoEncoder::instance()->picturesTaken(); }
    // No output step waits or runs, and no ended output still sends its rest.
    Q_INVOKABLE bool outputsEnded() const
    {
        return EncoderController::instance()->stepsIdle() && VideoEncoder::instance()->writer().finishingOutputs() == 0;
    }
    // Blocks the window's thread, at most `ms`, until every output has
    // ended: what the ends tell the window stays queued meanwhile, to be
    // heard by whatever page is open when the window runs again.
    Q_INVOKABLE bool outputsEndedUnheard(int ms) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!outputsEnded()) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // No file of this process grows past `bytes` from now on (a disk that
    // has just filled); a negative size lifts the bound again.
    Q_INVOKABLE bool boundFileSizes(qint64 bytes)
    {
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
            return false;
        // A write past the bound fails with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        limit.rlim_cur = bytes < 0 ? limit.rlim_max : std::min<rlim_t>(rlim_t(bytes), limit.rlim_max);
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // The window's thread's longest time without answering a 5 ms timer
    // since the last start.
    Q_INVOKABLE void startHeartbeat()
    {
        m_heartbeat.setInterval(5);
        QObject::connect(
            &m_heartbeat, &QTimer::timeout, this,
            [this] { m_longestSilence = std::max(m_longestSilence, m_sinceBeat.restart()); }, Qt::UniqueConnection);
        m_longestSilence = 0;
        m_sinceBeat.start();
        m_heartbeat.start();
    }
    Q_INVOKABLE int longestSilenceMs() const
    {
        return int(std::max(m_longestSilence, m_sinceBeat.isValid() ? m_sinceBeat.elapsed() : 0));
    }
    // What nginx logged so far: each connection, publication and disconnection.
    Q_INVOKABLE QString ingestLog() const { return m_ingest ? m_ingest->log() : QString(); }
    // What nginx recorded of the platform's one stream ("" without one).
    Q_INVOKABLE QString ingestRecording() const
    {
        const auto streams = m_platform.streams();
        return m_ingest && !streams.empty() ? m_ingest->recording(QString::fromStdString(streams.back().streamName))
                                            : QString();
    }
    Q_INVOKABLE QString streamKey() const
    {
        const auto streams = m_platform.streams();
        return streams.empty() ? QString() : QString::fromStdString(streams.back().streamName);
    }
    // Each broadcast's statuses so far, in order.
    Q_INVOKABLE QVariantList platformBroadcasts() const
    {
        QVariantList list;
        for (const auto &b : m_platform.broadcasts()) {
            QStringList seen;
            for (const auto &status : b.lifeCycleSeen)
                seen << QString::fromStdString(status);
            list << QVariantMap{{"title", QString::fromStdString(b.title)},
                                {"lifeCycle", QString::fromStdString(b.lifeCycle)},
                                {"seen", seen}};
        }
        return list;
    }
    Q_INVOKABLE void setViewers(int viewers) { m_platform.setViewers(viewers); }
    Q_INVOKABLE QString addBroadcast(const QString &title, const QString &resolution)
    {
        return QString::fromStdString(
            m_platform.addBroadcast(title.toStdString(), "live", resolution.toStdString(), "2026-03-04T05:06:07.089Z"));
    }
    void stopVideoPlatform() { m_platform.stop(); }
    // The page the browser ends on, once followSignIn has got there.
    QString signInPage() const { return m_signInPage; }
    // Plays the browser: opens the last address handed to it, and follows
    // the platform's redirect back to the program.
    Q_INVOKABLE void followSignIn()
    {
        m_signInPage.clear();
        if (m_urls.isEmpty())
            return;
        auto get = [this](const QUrl &url) {
            QNetworkRequest request(url);
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            request.setSslConfiguration(m_browserSsl);
            return m_browser.get(request);
        };
        QNetworkReply *first = get(QUrl(m_urls.last(), QUrl::StrictMode));
        connect(first, &QNetworkReply::finished, this, [this, first, get] {
            first->deleteLater();
            const QUrl back(QString::fromUtf8(first->rawHeader("Location")));
            if (!back.isValid()) {
                m_signInPage = QStringLiteral("no redirect");
                emit signInPageChanged();
                return;
            }
            QNetworkReply *second = get(back);
            connect(second, &QNetworkReply::finished, this, [this, second] {
                second->deleteLater();
                m_signInPage = QString::fromUtf8(second->readAll());
                emit signInPageChanged();
            });
        });
    }
    // Scripts the platform: "tokenWithoutAccess", "wrongState", "hangToken"
    // set to true; "liveStatus" and "graphStatus" with the message the live
    // or the file-sharing side refuses with ("liveMessage", "graphMessage");
    // an empty map for the sound platform.
    Q_INVOKABLE void scriptVideoPlatform(const QVariantMap &script)
    {
        zd::simvideo::SimVideoPlatform::Script s;
        s.tokenWithoutAccess = script.value(QStringLiteral("tokenWithoutAccess")).toBool();
        s.wrongState = script.value(QStringLiteral("wrongState")).toBool();
        s.hangToken = script.value(QStringLiteral("hangToken")).toBool();
        s.liveStatus = script.value(QStringLiteral("liveStatus")).toInt();
        s.liveMessage = script.value(QStringLiteral("liveMessage")).toString().toStdString();
        s.graphStatus = script.value(QStringLiteral("graphStatus")).toInt();
        s.graphMessage = script.value(QStringLiteral("graphMessage")).toString().toStdString();
        m_platform.setScript(s);
    }
    Q_INVOKABLE int platformCodesRedeemed() const { return m_platform.codesRedeemed(); }
    // The store's value under a plain key, as text.
    Q_INVOKABLE QString storedText(const QString &key) const
    {
        return SettingsManager::instance()->getValue(key).toString();
    }
    Q_INVOKABLE bool storeHas(const QString &key) const
    {
        const QVariant v = SettingsManager::instance()->getValue(key);
        return v.isValid() && !v.isNull();
    }

signals:
    void signInPageChanged();

public:
    // The calls that reached the simulated camera so far, by method name.
    Q_INVOKABLE QStringList cameraCalls() const
    {
        QStringList calls;
        if (m_camera)
            for (const zd::simcam::FrameRecord &frame : m_camera->frames())
                calls << QString::fromStdString(frame.method);
        return calls;
    }

    // ---- timelines ----
    // Adds the seed's accounts and cameras (a camera's "intervals" are what
    // its "/interval" serves); false with the reason logged on a bad seed.
    Q_INVOKABLE bool loadCloudSeed(const QString &json)
    {
        QString error;
        const QJsonObject seed = QJsonDocument::fromJson(json.toUtf8()).object();
        if (!m_cloud || !m_cloud->loadSeed(seed, &error)) {
            qWarning().noquote() << "[player_test]: seed refused:" << error;
            return false;
        }
        return true;
    }
    // "METHOD path" of every request the cloud got to paths starting with
    // the prefix, oldest first.
    Q_INVOKABLE QStringList cloudRequests(const QString &pathPrefix) const
    {
        QStringList out;
        if (m_cloud)
            for (const auto &r : m_cloud->requestsTo(pathPrefix.toStdString()))
                out << QString::fromStdString(r.method + " " + r.path);
        return out;
    }
    // The same with the query and the body: "DELETE /path?query body".
    Q_INVOKABLE QStringList cloudRequestsWithBodies(const QString &pathPrefix) const
    {
        QStringList out;
        if (m_cloud)
            for (const auto &r : m_cloud->requestsTo(pathPrefix.toStdString()))
                out << QString::fromStdString(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " "
                                              + r.body);
        return out;
    }
    Q_INVOKABLE void clearCloudRequests()
    {
        if (m_cloud)
            m_cloud->clearRequests();
    }
    Q_INVOKABLE void clearCloudFaults()
    {
        if (m_cloud)
            m_cloud->clearFaults();
    }

    // ---- page answers ----
    // A simulated camera on loopback that the camera front talks to, with
    // a fault on every connection ("", "hang", "refuse"); without media its
    // live start answers "Error: no IP". Each call replaces the previous
    // camera; its live stream on streamPort (0: a free port). Returns the
    // port, or 0.
    Q_INVOKABLE int startCamera(const QString &fault, bool withMedia, const QString &media = QString(),
                                int streamPort = 0)
    {
        m_camera.reset();
        zd::simcam::SimCamOptions options;
        if (withMedia) {
            warmStreamingRegistry();
            options.media =
                media.isEmpty() ? std::string(ZD_TEST_MEDIA_DIR "/sei/dfisheye_sei.ts") : media.toStdString();
            options.rtspServer = ZD_RTSP_SERVER;
            options.streamPort = streamPort;
        }
        m_camera = std::make_unique<zd::simcam::SimCam>(options);
        if (!m_camera->start()) {
            qWarning("[player_test]: simulated camera: %s", m_camera->error().c_str());
            m_camera.reset();
            return 0;
        }
        if (fault == QLatin1String("hang"))
            m_camera->setFault(zd::simcam::Fault::Hang);
        else if (fault == QLatin1String("refuse"))
            m_camera->setFault(zd::simcam::Fault::Refuse);
        CamManager::instance()->setCameraPorts(m_camera->port(), m_camera->port());
        // A silent camera is given up in well under a second.
        CamManager::instance()->setReceiveBoundMs(fault == QLatin1String("hang") ? 400 : 0);
        return m_camera->port();
    }
    Q_INVOKABLE int cameraConnections() const { return m_camera ? m_camera->accepted() : 0; }
    // The address the camera's live stream plays at ("" before its start).
    Q_INVOKABLE QString cameraStreamUrl() const
    {
        return m_camera ? QString::fromStdString(m_camera->liveUrl()) : QString();
    }
    // The camera of startCamera dies, its live stream with it.
    Q_INVOKABLE void stopCamera() { m_camera.reset(); }
    // The talk port of a simulated camera on loopback (listening true), or
    // a port on which nothing listens; the talk goes there.
    Q_INVOKABLE int setTalkListener(bool listening)
    {
        m_talkCamera.reset();
        int port = zdtest::unusedLoopbackPort();
        if (listening) {
            zd::simcam::SimCamOptions options;
            options.talkPort = 0;
            m_talkCamera = std::make_unique<zd::simcam::SimCam>(options);
            if (!m_talkCamera->start()) {
                qWarning("[player_test]: talk camera: %s", m_talkCamera->error().c_str());
                m_talkCamera.reset();
                return 0;
            }
            port = m_talkCamera->talkPort();
        }
        AudioStreamer::instance()->setTalkPort(quint16(port));
        return port;
    }
    Q_INVOKABLE int talkConnections() const { return m_talkCamera ? m_talkCamera->talk().connections : 0; }
    // A simulated camera for set-up and upkeep: {"code", "cameraId",
    // "firmwareVersion", "firmwareNew", "firmwareState", "firmwareFailure",
    // "rebootCalls", "networks": [{"ssid", "password", "level"}], "cloud":
    // true to report a finished upgrade to the test's cloud}; the camera
    // front and the firmware facade talk to it. Returns the port, or 0.
    Q_INVOKABLE int startSetupCamera(const QVariantMap &o)
    {
        m_camera.reset();
        zd::simcam::SimCamOptions options;
        options.code = o.value("code", "qubex").toString().toStdString();
        options.cameraId = o.value("cameraId", 1001).toUInt();
        options.firmwareVersion = o.value("firmwareVersion", "ZELVO-R1.0.9").toString().toStdString();
        options.firmwareNew = o.value("firmwareNew", "ZELVO-R1.0.12").toString().toStdString();
        options.firmwareState = o.value("firmwareState", 1).toInt();
        options.firmwareFailure = o.value("firmwareFailure").toString().toStdString();
        options.firmwareRebootCalls = o.value("rebootCalls", 2).toInt();
        if (o.value("cloud").toBool() && m_cloud) {
            std::string base = m_cloud->baseUrl();
            while (!base.empty() && base.back() == '/')
                base.pop_back();
            options.cloudUrl = base;
        }
        if (o.contains("networks")) {
            options.networks.clear();
            for (const QVariant &n : o.value("networks").toList()) {
                const QVariantMap m = n.toMap();
                options.networks.push_back({m.value("ssid").toString().toStdString(),
                                            m.value("password").toString().toStdString(), true,
                                            m.value("level", -50).toInt()});
            }
        }
        m_camera = std::make_unique<zd::simcam::SimCam>(options);
        if (!m_camera->start()) {
            qWarning("[player_test]: simulated camera: %s", m_camera->error().c_str());
            m_camera.reset();
            return 0;
        }
        CamManager::instance()->setCameraPorts(m_camera->port(), m_camera->port());
        CamManager::instance()->setReceiveBoundMs(0);
        FotaManager::instance()->setCameraPort(m_camera->port());
        return m_camera->port();
    }
    Q_INVOKABLE QString cameraCode() const { return m_camera ? QString::fromStdString(m_camera->code()) : QString(); }
    Q_INVOKABLE QString cameraNetwork() const
    {
        return m_camera ? QString::fromStdString(m_camera->joinedNetwork()) : QString();
    }
    Q_INVOKABLE QString cameraFirmware() const
    {
        return m_camera ? QString::fromStdString(m_camera->firmwareVersion()) : QString();
    }
    // The cloud offers a camera firmware and a program update signed with
    // the build's package key, with a fault ("", "badsig", "escape",
    // "stall", "older", "otherproduct", "baddigest", "hugelists"); the
    // program is given the public half of the key.
    Q_INVOKABLE bool offerPackages(const QString &fault)
    {
        QFile key(QStringLiteral(ZD_SIMCLOUD_CA_DIR "/package-key.pem"));
        QFile publicKey(QStringLiteral(ZD_SIMCLOUD_CA_DIR "/package-key.pub.b64"));
        std::string error;
        if (!m_cloud || !key.open(QIODevice::ReadOnly) || !publicKey.open(QIODevice::ReadOnly))
            return false;
        zd::simcloud::PackageFault kind = zd::simcloud::PackageFault::None;
        if (!zd::simcloud::PackageShelf::faultNamed(fault.toStdString(), &kind))
            return false;
        m_cloud->packages().setFault(kind);
        if (!m_cloud->packages().prepare(key.readAll().toStdString(), &error)) {
            qWarning("[player_test]: packages: %s", error.c_str());
            return false;
        }
        SettingsManager::instance()->setValue(QStringLiteral("packagePublicKey"),
                                              QString::fromLatin1(publicKey.readAll()));
        return true;
    }
    // The program's writable data folder.
    Q_INVOKABLE QString dataFolder() const { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }
    // Replaces a plain root-context value (such as "is_production").
    Q_INVOKABLE void setContextValue(const QString &name, const QVariant &value)
    {
        if (m_engine)
            m_engine->rootContext()->setContextProperty(name, value);
    }
    // Puts a stand-in of the test's own under a service's name (null: the
    // service itself again).
    Q_INVOKABLE void replaceService(const QString &name, QObject *standIn)
    {
        useStandIn(name, &m_originals[name], standIn);
    }
    // A camera of the signed-in demo account whose restream address is `url`;
    // the cloud client is signed in as that account. Returns the camera id.
    Q_INVOKABLE int restreamCamera(const QString &url)
    {
        const int id = 1777;
        const QJsonObject camera{
            {"id", id}, {"owner", "demo@zelvo.test"}, {"title", "Restreamed"}, {"restream_url", url}};
        QString error;
        if (!m_cloud || !m_cloud->loadSeed(QJsonObject{{"cameras", QJsonArray{camera}}}, &error)) {
            qWarning("[player_test]: seed: %s", qPrintable(error));
            return 0;
        }
        m_cloud->setTokens("demo@zelvo.test", "answers-access", "answers-refresh");
        ZDProfileManager::instance()->setAccessToken(QStringLiteral("answers-access"));
        return id;
    }
    // The next `times` requests to `path` answer `status` with `message`
    // (status 0: only delayed by delayMs).
    Q_INVOKABLE void addCloudFault(const QString &path, int status, const QString &message, int delayMs = 0,
                                   int times = 1)
    {
        if (!m_cloud)
            return;
        zd::simcloud::Fault fault = status == 404
            ? zd::simcloud::Fault::notFound(path.toStdString(), message.toStdString())
            : zd::simcloud::Fault::delay(path.toStdString(), delayMs);
        fault.status = status;
        fault.delayMs = delayMs;
        fault.times = times;
        m_cloud->addFault(fault);
    }

    // ---- fullscreen ----
    // The test runner's window is the window the full-screen switch acts on
    // (the program hands over its main window at registration).
    Q_INVOKABLE bool useWindowOf(QQuickItem *item)
    {
        if (!item || !item->window())
            return false;
        FullScreenManager::instance()->setWindow(item->window());
        return true;
    }
    // The X window of an item's window, for xdotool.
    Q_INVOKABLE QString windowId(QQuickItem *item) const
    {
        return item && item->window() ? QString::number(item->window()->winId()) : QString();
    }
    // Frame sets the player's first view has shown so far.
    Q_INVOKABLE double framesShown(QObject *player) const
    {
        auto *item = qobject_cast<GLItem *>(player);
        GLDrawer *drawer = item ? item->drawer(0) : nullptr;
        return drawer ? double(drawer->framesShown()) : -1.0;
    }
    // Frame sets the player's first view has taken so far: shown, or
    // dropped because they came too late to be shown.
    Q_INVOKABLE double framesTaken(QObject *player) const
    {
        auto *item = qobject_cast<GLItem *>(player);
        GLDrawer *drawer = item ? item->drawer(0) : nullptr;
        return drawer ? double(drawer->framesShown() + drawer->framesDropped()) : -1.0;
    }
    // The player's first view as its drawer last published it.
    Q_INVOKABLE QVariantMap viewState(QObject *player) const
    {
        auto *item = qobject_cast<GLItem *>(player);
        GLDrawer *drawer = item ? item->drawer(0) : nullptr;
        if (!drawer)
            return {};
        float phi = 0.0f;
        float theta = 0.0f;
        drawer->viewAngles(phi, theta);
        return {{QStringLiteral("phi"), double(phi)},
                {QStringLiteral("theta"), double(theta)},
                {QStringLiteral("zoom"), double(drawer->zoom())}};
    }

    // The view the store keeps for a camera or file (the player item's
    // name for it), and one written there as a page would leave it.
    Q_INVOKABLE QVariantMap storedView(const QString &name) const
    {
        const SourceState s = SettingsManager::instance()->getSourceState(name);
        return {{QStringLiteral("phi"), double(s.phi)},
                {QStringLiteral("theta"), double(s.theta)},
                {QStringLiteral("zoom"), double(s.scale)}};
    }
    Q_INVOKABLE void storeView(const QString &name, double phi, double theta, double zoom)
    {
        SourceState s = SettingsManager::instance()->getSourceState(name);
        s.name = name;
        s.phi = float(phi);
        s.theta = float(theta);
        s.scale = float(zoom);
        SettingsManager::instance()->saveSourceState(s);
    }

    // ---- page controls ----
    // Serves `file` as a live camera over RTSP on loopback until the next
    // call or the end of the run; the address, or "" when it would not start.
    Q_INVOKABLE QString startRtspCamera(const QString &file)
    {
        m_rtsp.reset();
        m_rtsp = std::make_unique<zdtest::RtspServer>(file);
        if (!m_rtsp->ok()) {
            qWarning().noquote() << "[player_test]: RTSP peer failed:" << m_rtsp->error();
            return QString();
        }
        return m_rtsp->url();
    }
    // What the encoder detection would have found: whether live output can
    // be made at all and whether above 1080p.
    Q_INVOKABLE void setStreamingSupport(bool available, bool highResolution)
    {
        EditorSettings *settings = EditorSettings::instance();
        settings->setStreamingType(available ? EditorSettings::LIBX264_CODEC : EditorSettings::NO_CODEC);
        settings->setHighResolutionForStreaming(highResolution);
    }
    Q_INVOKABLE void setStreamWarnings(bool queueLarge, bool skipping)
    {
        EditorSettings::instance()->setPackageCountInQueue(queueLarge ? 1000 : 0);
        EditorSettings::instance()->setSkipFrameCountTooBig(skipping);
    }
    // ---- end to end ----
    // The signed-in login the registry hands the gallery and the player:
    // their folders are "<base folder>/<login>".
    Q_INVOKABLE QString accountLogin() const { return ZDProfileManager::instance()->cloudLogin(); }

    // ---- sign-in ----
    // The cloud front the screens talk to from here on: one on `baseUrl`
    // ("" keeps the store's address) whose calls give up after
    // `callTimeoutMs`. useDefaultCloudFront goes back to the program's own.
    Q_INVOKABLE bool useCloudFront(const QString &baseUrl, int callTimeoutMs)
    {
        QQmlContext *context = m_engine ? m_engine->rootContext() : nullptr;
        if (!context)
            return false;
        CloudConfig config = CloudConfig::fromSettings();
        if (!baseUrl.isEmpty() && !config.setBaseUrl(baseUrl))
            return false;
        config.callTimeoutMs = callTimeoutMs;
        auto front = std::make_unique<CloudApiThread>(config, ZDProfileManager::instance());
        context->setContextProperty(QStringLiteral("cloud_api_manager"), front.get());
        m_cloudFront = std::move(front);
        return true;
    }
    Q_INVOKABLE void useDefaultCloudFront()
    {
        if (QQmlContext *context = m_engine ? m_engine->rootContext() : nullptr)
            context->setContextProperty(QStringLiteral("cloud_api_manager"), CloudApiThread::instance());
        m_cloudFront.reset();
    }
    // An address on loopback where nothing listens.
    Q_INVOKABLE QString refusedCloudUrl() const
    {
        return QString::fromStdString(zd::simcloud::SimCloud::refusedBaseUrl());
    }
    // The account's tokens are no longer known to the cloud.
    Q_INVOKABLE void revokeCloudTokens(const QString &email)
    {
        if (m_cloud)
            m_cloud->setTokens(email.toStdString(), std::string(), std::string());
    }
    // How long the program-update check takes before it answers (0: the
    // cloud's own answer at once): a peer of the test's own answers it
    // after that time that no update is offered.
    Q_INVOKABLE bool setUpdateCheckDelayMs(int ms)
    {
        if (ms <= 0) {
            SettingsManager::instance()->setValue(QLatin1String(UpdateManager::kInfoUrlKey), QString());
            return true;
        }
        m_slowUpdates = std::make_unique<QTcpServer>();
        if (!m_slowUpdates->listen(QHostAddress::LocalHost))
            return false;
        QTcpServer *server = m_slowUpdates.get();
        QObject::connect(server, &QTcpServer::newConnection, server, [server, ms] {
            while (QTcpSocket *peer = server->nextPendingConnection()) {
                peer->setParent(server);
                QTimer::singleShot(ms, peer, [peer] {
                    peer->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    peer->disconnectFromHost();
                });
            }
        });
        SettingsManager::instance()->setValue(
            QLatin1String(UpdateManager::kInfoUrlKey),
            QStringLiteral("http://127.0.0.1:%1/build-update").arg(server->serverPort()));
        return true;
    }
    // The store's text under a plain key.
    Q_INVOKABLE void setStoredText(const QString &key, const QString &value)
    {
        SettingsManager::instance()->setValue(key, value);
    }

    // ---- camera list ----
    // The program-update check found a newer version (true) or none: the
    // update service the screens see answers so from now on.
    Q_INVOKABLE void setNewVersionAvailable(bool available)
    {
        useStandIn(QStringLiteral("update_manager"), &m_updates, available ? &m_newVersion : nullptr);
    }
    // The firmware the program can offer ("" while unknown): own cameras
    // with an older one are marked.
    Q_INVOKABLE void setAvailableFirmware(const QString &version)
    {
        const QVersionNumber available = QVersionNumber::fromString(version);
        ZDProfileManager::instance()->setAvailableFirmwareSource([available] { return available; });
    }
    // Where the thumbnail cache keeps the picture of (camera, address).
    Q_INVOKABLE QString thumbnailCachePath(int cameraId, const QString &address) const
    {
        return ImageCacher().cacheFilePathFor(cameraId, address);
    }

    // ---- demo ----
    // Loads the demo's seed as run.sh fills it (scripts/lib/demo.sh), with
    // the cloud serving the demo's media: false with the reason logged.
    Q_INVOKABLE bool loadDemoSeed()
    {
        if (!m_cloud)
            return false;
        const QString seed = tempPath() + QStringLiteral("/demo-seed.json");
        const QString script =
            QStringLiteral(". \"$0/scripts/lib/demo.sh\" && zd_demo_fill_seed \"$0/testing/demo/seed.json\" \"$1\"");
        run(QStringLiteral("bash"), {QStringLiteral("-c"), script, QStringLiteral(ZD_SOURCE_DIR), seed});
        m_cloud->setMediaDir(ZD_DEMO_MEDIA_DIR);
        QString error;
        if (!m_cloud->loadSeedFile(seed, &error)) {
            qWarning().noquote() << "[player_test]: demo seed:" << error;
            return false;
        }
        return true;
    }

    // ---- remote view through a port mapping ----
    // A simulated UPnP gateway on loopback, made the router of `mapper`
    // (this computer's one adapter pair is 127.0.0.1 behind 127.0.0.1).
    // Returns whether it runs.
    Q_INVOKABLE bool startGateway(QObject *mapper)
    {
        auto *m = qobject_cast<MapperP2P *>(mapper);
        m_gateway = std::make_unique<zd::upnpgw::UpnpGateway>();
        if (!m || !m_gateway->start()) {
            qWarning("[player_test]: gateway: %s", m ? m_gateway->error().c_str() : "not a mapper");
            return false;
        }
        m->setAdapterSource([] { return MapperP2P::AdapterPairs{{"127.0.0.1", "127.0.0.1"}}; });
        UPNPDevice::Limits limits;
        limits.ssdpPort = m_gateway->ssdpPort();
        m->setDeviceLimits(limits);
        return true;
    }
    // The gateway's mappings as "external->client:internal".
    Q_INVOKABLE QStringList gatewayMappings() const
    {
        QStringList out;
        if (m_gateway)
            for (const auto &m : m_gateway->mappings())
                out << QStringLiteral("%1->%2:%3")
                           .arg(m.first)
                           .arg(QString::fromStdString(m.second.internalClient))
                           .arg(m.second.internalPort);
        return out;
    }
    // Whether the item's relay has the player connected. The test cameras
    // send one clip and no more, and what comes before a player is dropped.
    Q_INVOKABLE bool relayHasPlayer(QObject *item) const
    {
        auto *camera = qobject_cast<GLItem_ZD *>(item);
        return camera && camera->relay() && camera->relay()->hasPlayer();
    }
    // A camera behind the mapping: connects from `source` to the relay's
    // camera port and sends the simulated camera's clip. Whether the relay of
    // `item` took it as its camera (and still holds it `holdMs` later) rather
    // than closing it.
    Q_INVOKABLE bool cameraToRelay(QObject *item, const QString &source, int port, int holdMs)
    {
        auto socket = std::make_unique<QTcpSocket>();
        if (!socket->bind(QHostAddress(source))) {
            qWarning().noquote() << "[player_test]: cannot bind" << source;
            return false;
        }
        socket->connectToHost(QHostAddress::LocalHost, quint16(port));
        if (!socket->waitForConnected(3000))
            return false;
        return holdRelayCamera(qobject_cast<GLItem_ZD *>(item), QHostAddress(source), std::move(socket), holdMs);
    }
    // The same from the LAN cameras' namespace, to this computer's side of
    // its link: `source` is one of its hosts ("9": the ninth) or an address
    // outside it (a router's public address, added on first use).
    Q_INVOKABLE bool lanCameraToRelay(QObject *item, const QString &source, int port, int holdMs)
    {
        if (!m_ns)
            return false;
        bool isHost = false;
        const int host = source.toInt(&isHost);
        const QString from = isHost ? m_ns->address(host) : source;
        if (!m_nsAddresses.contains(from)) {
            if (!(isHost ? m_ns->addAddress(host) : m_ns->addOutsideAddress(from)))
                return false;
            m_nsAddresses << from;
        }
        const int fd = m_ns->connectFromInside(from, m_ns->address(1), port);
        auto socket = std::make_unique<QTcpSocket>();
        if (fd < 0 || !socket->setSocketDescriptor(fd))
            return false;
        return holdRelayCamera(qobject_cast<GLItem_ZD *>(item), QHostAddress(from), std::move(socket), holdMs);
    }

    // ---- cameras on a network of their own ----
    // Why they cannot be made here ("" when they can).
    Q_INVOKABLE QString lanUnavailable() const { return zdtest::NetNamespace::unavailableReason(); }
    // Simulated cameras in a network namespace of the test's own, each at
    // its own address of the namespace's /28 on the camera's port 5000 with
    // a clip for its live stream, signing in to the simulated cloud through
    // a forward on this computer's side of the link. The program's LAN scan
    // sees that link only and calls cameras on port 5000. `cameras`: one
    // list of further zd-simcam arguments per camera. Their addresses, or
    // [] on a failure.
    Q_INVOKABLE QStringList startLanCameras(const QVariantList &cameras)
    {
        stopLanCameras();
        m_ns = std::make_unique<zdtest::NetNamespace>();
        m_forward = std::make_unique<zdtest::TcpForward>();
        if (!m_ns->ok() || !m_cloud || !m_forward->listen(QHostAddress(m_ns->address(1)), quint16(m_cloud->port()))) {
            qWarning().noquote() << "[player_test]: LAN:" << m_ns->error();
            return {};
        }
        warmStreamingRegistry();
        const QString cloud = QStringLiteral("http://%1:%2").arg(m_ns->address(1)).arg(m_forward->port());
        QStringList addresses;
        for (int i = 0; i < cameras.size(); ++i) {
            const QString address = m_ns->address(2 + i);
            if (!m_ns->addAddress(2 + i))
                return {};
            m_nsAddresses << address;
            const QStringList args =
                QStringList{"--listen",      address,
                            "--port",        "5000",
                            "--cloud",       cloud,
                            "--media",       QStringLiteral(ZD_TEST_MEDIA_DIR "/sei/dfisheye_sei.ts"),
                            "--rtsp-server", QStringLiteral(ZD_RTSP_SERVER),
                            "--preview",     QStringLiteral(ZD_TEST_MEDIA_DIR "/equirect.jpg")}
                + cameras.at(i).toStringList();
            QProcess *camera = m_ns->start(QStringLiteral(ZD_SIMCAM), args);
            if (!zdtest::NetNamespace::waitForLine(camera, QRegularExpression("^zd-simcam listening on "))) {
                qWarning().noquote() << "[player_test]: camera" << address << "did not start";
                return {};
            }
            addresses << address;
        }
        const std::string link = m_ns->hostInterface().toStdString();
        NetworkScanner::instance()->setInterfaceSource([link] {
            std::vector<zd::netif::InterfaceAddress> mine;
            for (const zd::netif::InterfaceAddress &e : zd::netif::ipv4Interfaces())
                if (e.name == link)
                    mine.push_back(e);
            return mine;
        });
        NetworkScanner::instance()->setProbeTimeoutMs(1500);
        CamManager::instance()->setCameraPorts(5000, zdtest::unusedLoopbackPort());
        CamManager::instance()->setReceiveBoundMs(0);
        return addresses;
    }
    // The demo's way of finding a new camera, without a network of its own:
    // a camera that is not the account's yet ("New Zelvo", signing in to the
    // simulated cloud) listens on `address`, and the program's scan is
    // confined to `range` on that camera's port, as the demo's settings
    // confine it. The camera's port, or 0.
    Q_INVOKABLE int startLoopbackCamera(const QString &range, const QString &address)
    {
        stopLoopbackCamera();
        if (!m_cloud)
            return 0;
        QString cloud = m_cloud->baseUrlQ();
        while (cloud.endsWith(QLatin1Char('/')))
            cloud.chop(1);
        m_loopbackCamera = std::make_unique<QProcess>();
        const int port =
            startCameraProgram(*m_loopbackCamera, QStringLiteral(ZD_SIMCAM),
                               {"--listen", address, "--cloud", cloud, "--serial", "ZSDEMONEW", "--title", "New Zelvo",
                                "--mode", "2", "--media", QStringLiteral(ZD_TEST_MEDIA_DIR "/sei/dfisheye_sei.ts")});
        if (port == 0) {
            stopLoopbackCamera();
            return 0;
        }
        NetworkScanner::instance()->setScanRange(range);
        NetworkScanner::instance()->setCameraPort(port);
        CamManager::instance()->setCameraPorts(port, zdtest::unusedLoopbackPort());
        CamManager::instance()->setReceiveBoundMs(0);
        return port;
    }
    Q_INVOKABLE void stopLoopbackCamera()
    {
        NetworkScanner::instance()->setScanRange(QString());
        NetworkScanner::instance()->setCameraPort(NetworkScanner::kCameraPort);
        if (m_loopbackCamera) {
            endProcess(*m_loopbackCamera);
            m_loopbackCamera.reset();
        }
    }
    // A camera that can be frozen: the simulated camera program (code
    // "qubex", its live stream served by the RTSP peer it starts) on
    // loopback, in a session of its own, so that freezeCamera stops it with
    // its stream as a stopped process stands: the system still takes its
    // connections, nothing answers them, the stream stands still. The
    // camera front calls it; its port, or 0.
    Q_INVOKABLE int startFreezableCamera()
    {
        stopFreezableCamera();
        m_camera.reset();
        warmStreamingRegistry();
        m_freezable = std::make_unique<QProcess>();
        // Not a group leader, setsid makes the camera one in its own place.
        const int port = startCameraProgram(*m_freezable, QStringLiteral("setsid"),
                                            {QStringLiteral(ZD_SIMCAM), "--code", "qubex", "--media",
                                             QStringLiteral(ZD_TEST_MEDIA_DIR "/sei/dfisheye_sei.ts"), "--rtsp-server",
                                             QStringLiteral(ZD_RTSP_SERVER)});
        if (port == 0) {
            stopFreezableCamera();
            return 0;
        }
        CamManager::instance()->setCameraPorts(port, zdtest::unusedLoopbackPort());
        CamManager::instance()->setReceiveBoundMs(0);
        return port;
    }
    // Stops (true) or continues the camera's whole process group.
    Q_INVOKABLE bool freezeCamera(bool frozen)
    {
        const qint64 group = m_freezable ? m_freezable->processId() : 0;
        return group > 0 && ::kill(pid_t(-group), frozen ? SIGSTOP : SIGCONT) == 0;
    }
    Q_INVOKABLE void stopFreezableCamera()
    {
        if (!m_freezable)
            return;
        const qint64 group = m_freezable->processId();
        if (group > 0) {
            // A stopped group takes its TERM once it runs again.
            ::kill(pid_t(-group), SIGCONT);
            ::kill(pid_t(-group), SIGTERM);
        }
        endProcess(*m_freezable);
        m_freezable.reset();
    }
    // One pass of the registry's camera previews over the account's cameras.
    Q_INVOKABLE void runPreviewPass() { QMetaObject::invokeMethod(ZDProfileManager::instance(), "updateCameraList"); }
    // Host `n` of the cameras' namespace (a free one: nothing answers).
    Q_INVOKABLE QString lanAddress(int n) const { return m_ns ? m_ns->address(n) : QString(); }
    Q_INVOKABLE void stopLanCameras()
    {
        NetworkScanner::instance()->setInterfaceSource([] { return std::vector<zd::netif::InterfaceAddress>(); });
        m_relayCameras.clear();
        m_forward.reset();
        m_ns.reset();
        m_nsAddresses.clear();
    }
    // The cloud's record of a camera: "owner", "code" (its access code),
    // "ip"; empty when the cloud has none.
    Q_INVOKABLE QVariantMap cloudCamera(int id) const
    {
        const zd::simcloud::SimCloud::CameraView v =
            m_cloud ? m_cloud->camera(unsigned(id)) : zd::simcloud::SimCloud::CameraView();
        if (!v.exists)
            return {};
        return {{"owner", QString::fromStdString(v.owner)},
                {"code", QString::fromStdString(v.accessPassword)},
                {"ip", QString::fromStdString(v.ip)}};
    }

private:
    // The streaming library's first start in a fresh home builds its plugin
    // registry, which on a busy machine outlasts a camera's live-start call:
    // the RTSP peer is started once beforehand (it prints its usage).
    void warmStreamingRegistry()
    {
        if (m_streamingWarm)
            return;
        QProcess warm;
        warm.start(QStringLiteral(ZD_RTSP_SERVER), QStringList());
        m_streamingWarm = warm.waitForFinished(60000);
    }
    bool m_streamingWarm = false;

    // Sends the simulated camera's clip on a camera's connection to the
    // relay; whether the relay still holds it `holdMs` later.
    // Waits until the relay has dealt with the connection: closed it, or
    // taken it as the camera's. Judged by what the relay did, not by a time
    // without a close: the GUI thread the relay runs on can be held for
    // seconds by a busy machine, and a refusal not made yet is no taking.
    bool holdRelayCamera(GLItem_ZD *item, const QHostAddress &source, std::unique_ptr<QTcpSocket> socket, int holdMs)
    {
        QFile clip(QStringLiteral(ZD_TEST_MEDIA_DIR "/sei/dfisheye_sei.ts"));
        if (!item || !clip.open(QIODevice::ReadOnly))
            return false;
        socket->write(clip.readAll());
        QTcpSocket *raw = socket.get();
        bool closed = false;
        QObject::connect(raw, &QTcpSocket::disconnected, raw, [&closed] { closed = true; });
        const auto taken = [item, &source] {
            const ListenCameraServer *relay = item->relay();
            return relay && relay->hasCamera() && relay->cameraPeer().isEqual(source);
        };
        zdtest::waitFor([&] { return closed || taken(); }, 30000);
        // Once taken, it must stay: a relay that lets it go soon after has
        // not kept it.
        if (!closed && taken())
            zdtest::waitFor([&] { return closed; }, holdMs);
        QObject::disconnect(raw, &QTcpSocket::disconnected, raw, nullptr);
        if (closed || !taken())
            return false;
        m_relayCameras.push_back(std::move(socket));
        return true;
    }

public slots:
    void handleUrl(const QUrl &url) { m_urls << url.toString(QUrl::FullyEncoded); }

private:
    // Empties one of the recorded lists.
    static QStringList take(QStringList &recorded)
    {
        startRecording();
        std::lock_guard<std::mutex> lock(g_logLock);
        QStringList taken;
        taken.swap(recorded);
        return taken;
    }
    static void startRecording()
    {
        const QtMessageHandler current = qInstallMessageHandler(recordLine);
        if (current != recordLine)
            g_previousHandler = current;
    }

    // ---- GUI thread (the documents' calls) ----
    QTemporaryDir m_dir;
    zd::simcloud::SimCloud *m_cloud = nullptr; // Setup's
    QStringList m_urls;
    std::unique_ptr<QTcpServer> m_silent;
    std::unique_ptr<zdtest::ThrottledProxy> m_silentIngest;
    QTimer m_heartbeat;
    QElapsedTimer m_sinceBeat;
    qint64 m_longestSilence = 0;
    std::unique_ptr<zdtest::HttpTestServer> m_trap;
    QPointer<QQmlEngine> m_engine;
    // Publishes `standIn` under the service name `name` in place of the
    // program's service (kept in `original` the first time), or the
    // program's service again when `standIn` is null.
    void useStandIn(const QString &name, QPointer<QObject> *original, QObject *standIn)
    {
        QQmlContext *context = m_engine ? m_engine->rootContext() : nullptr;
        if (!context)
            return;
        if (!*original)
            *original = context->contextProperty(name).value<QObject *>();
        context->setContextProperty(name, standIn ? standIn : original->data());
    }

    QPointer<QObject> m_search;
    QHash<QString, QPointer<QObject>> m_originals;
    std::unique_ptr<QTcpServer> m_slowUpdates;
    std::unique_ptr<zd::simcam::SimCam> m_usbCamera;
    std::unique_ptr<AdbManager> m_usbAdb;
    std::unique_ptr<SearcherDevicesThread> m_usbSearch;
    SilentSearch m_silentSearch;
    NoCameraSearch m_noCameraSearch;
    std::unique_ptr<zd::simcam::SimCam> m_camera;
    std::unique_ptr<QProcess> m_loopbackCamera;
    std::unique_ptr<QProcess> m_freezable;
    // Starts a simulated camera program and waits until it takes calls
    // ("zd-simcam listening on ADDRESS:PORT"); its port, or 0. Its later
    // output is dropped as it comes.
    static int startCameraProgram(QProcess &process, const QString &program, const QStringList &args)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        const QRegularExpression listening(QStringLiteral("^zd-simcam listening on [0-9.]+:([0-9]+)$"));
        QByteArray seen;
        int port = 0;
        QElapsedTimer clock;
        clock.start();
        while (port == 0 && clock.elapsed() < 20000 && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(100);
            seen += process.readAll();
            for (const QByteArray &line : seen.split('\n')) {
                const QRegularExpressionMatch m = listening.match(QString::fromLocal8Bit(line).trimmed());
                if (m.hasMatch())
                    port = m.captured(1).toInt();
            }
        }
        if (port == 0) {
            qWarning().noquote() << "[player_test]: camera program did not start:" << seen;
            return 0;
        }
        QProcess *camera = &process;
        QObject::connect(camera, &QProcess::readyRead, camera, [camera] { camera->readAll(); });
        return port;
    }
    static void endProcess(QProcess &process)
    {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    std::unique_ptr<zd::simcam::SimCam> m_talkCamera;
    std::unique_ptr<zd::upnpgw::UpnpGateway> m_gateway;
    std::vector<std::unique_ptr<QTcpSocket>> m_relayCameras;
    std::unique_ptr<zdtest::NetNamespace> m_ns;
    std::unique_ptr<zdtest::TcpForward> m_forward;
    QStringList m_nsAddresses;
    std::unique_ptr<zdtest::RtspServer> m_rtsp;
    std::unique_ptr<CloudApiThread> m_cloudFront;
    QPointer<QObject> m_updates;
    NewVersionUpdates m_newVersion;
    zd::simvideo::SimVideoPlatform m_platform;
    std::unique_ptr<zdtest::NginxRtmpPeer> m_ingest;
    QNetworkAccessManager m_browser;
    QSslConfiguration m_browserSsl;
    QString m_signInPage;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable()
    {
        zd::platform::keepGlDriverLoaded();
        zdtest::useLocaleOfEnvironment();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir().path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir().path());
        // The data and cache folders are this process's own: the two render
        // loops' runs of one page test share a home, and an update's unpacked
        // package or a cache of one must not be cleared by the other.
        qputenv("XDG_DATA_HOME", QFile::encodeName(settingsDir().filePath(QStringLiteral("data"))));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(settingsDir().filePath(QStringLiteral("cache"))));
        Shell::registerEarlyTypes();
        // The test runner's window is the program's main window: what the
        // page asks of that window (repaints every 10 ms) reaches it.
        Lib360Utils::instance()->setMainWindowLookup([]() -> QQuickWindow * {
            for (QWindow *w : QGuiApplication::topLevelWindows())
                if (auto *view = qobject_cast<QQuickView *>(w))
                    return view;
            return nullptr;
        });
    }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        // The cloud is up and the store points at it before the client is made.
        m_cloud = std::make_unique<zd::simcloud::SimCloud>();
        QString error;
        if (!m_cloud->loadSeedFile(QStringLiteral(ZD_SIMCLOUD_SEED), &error) || !m_cloud->start())
            qFatal("simulated cloud: %s", qPrintable(error));
        SettingsManager::instance()->setValue(QStringLiteral("cloudBaseUrl"), m_cloud->baseUrlQ());
        m_hooks = std::make_unique<PlayerPageHooks>(m_cloud.get());
        m_hooks->setEngine(engine);
        if (!m_hooks->startVideoPlatform())
            qFatal("simulated video platform did not start");
        registerQmlTypes(engine->rootContext());
        m_hooks->setUsbSearchAnswers(true);
        ZDProfileManager::instance()->setNewPathToVideo(m_hooks->videoFolder());
        ZDProfileManager::instance()->setNewPathToSnapshots(m_hooks->photoFolder());
        engine->rootContext()->setContextProperty(QStringLiteral("player_test"), m_hooks.get());
    }
    // As when the program's loop ends: the services stop their threads
    // while the application object still exists.
    void cleanupTestCase()
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_cloud->stop();
        m_hooks->stopVideoPlatform();
    }

private:
    // ---- GUI thread; the cloud is declared first so it outlives the hooks ----
    std::unique_ptr<zd::simcloud::SimCloud> m_cloud;
    std::unique_ptr<PlayerPageHooks> m_hooks;
};

QUICK_TEST_MAIN_WITH_SETUP(player_page, Setup)

#include "test_player_page.moc"
