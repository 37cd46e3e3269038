/*
 * Takes the program from asking for a newer version to running the update's script.
 * checkAvailableVersion fetches a small JSON text, and readUpdateInfo keeps its link and decides
 * whether it is an offer. startDownloadNewVersion hands the link to the package fetcher, whose
 * success leads to runUpdate and whose failure leads to failDownload. The script runs detached, so
 * its end is learned from a result file in a watched folder, which readInstallResult reads.
 * m_state tells the interface which stage is on, and m_reply marks the one information request
 * whose answer still counts.
 */
#include "devices/UpdateManager.h"

#include "cloudapi/CloudConfig.h"
#include "cloudapi/CloudRequest.h"
#include "cloudapi/SettingsManager.h"
#include "core/Paths.h"
#include "devices/PackageCheck.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

namespace dev = zd::devices;

namespace {

const char kSoftwareVersion[] = "2.0.9";

// "2.0.10-linux-x64.zip" gives "2.0.10".
QString versionOfLink(const QUrl &link)
{
    // Only the last part of the path is used; a name without the known ending is kept whole and
    // left to the version comparison.
    QString last = link.path().section(QLatin1Char('/'), -1);
    static const QRegularExpression suffix(QStringLiteral("-(win|linux)-x64\\.zip$"));
    return last.remove(suffix);
}

// Runs the script and then writes its exit status to the result file, under
// another name first so that the file appears whole. Arguments: the result
// file, then the script with its own arguments.
const char kRunScript[] = "result=$1; shift; /bin/sh \"$@\"; status=$?; "
                          "printf '%s\\n' \"$status\" > \"$result.part\" && mv -f \"$result.part\" \"$result\"";

} // namespace

UpdateManager *UpdateManager::instance()
{
    static UpdateManager made;
    return &made;
}

// Without a store the shared settings are used. Construction also clears leftovers on disk,
// through setDataFolder at the end.
UpdateManager::UpdateManager(SettingsManager *store, QObject *parent)
    : QObject(parent)
    , m_store(store ? store : SettingsManager::instance())
    , m_programFolder(QString::fromUtf8(applicationDirPath()))
    , m_currentVersion(QString::fromLatin1(kSoftwareVersion))
    , m_timer(std::make_unique<QTimer>())
    , m_fetch(std::make_unique<dev::PackageFetch>())
{
    m_timer->setSingleShot(true);
    connect(m_timer.get(), &QTimer::timeout, this, &UpdateManager::onTimeOutTriggered);
    connect(m_fetch.get(), &dev::PackageFetch::progress, this, [this](qint64 received, qint64 total) {
        // Both figures are in KiB, so 1048576 bytes become 1024. Qt reports an unknown total as
        // -1, which is shown as 0.
        emit progressChanged(int(qMax<qint64>(total, 0) / 1024), int(received / 1024));
    });
    connect(m_fetch.get(), &dev::PackageFetch::succeeded, this, &UpdateManager::runUpdate);
    connect(m_fetch.get(), &dev::PackageFetch::failed, this, &UpdateManager::failDownload);
    setDataFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

UpdateManager::~UpdateManager()
{
    if (m_reply) {
        m_reply->abort();
        delete m_reply;
    }
}

// Deletes "temp" and "new_version" below the new folder at once, so it must not be called while a
// download or an installation is using them.
void UpdateManager::setDataFolder(const QString &folder)
{
    m_dataFolder = folder;
    // What an earlier run left behind goes: unpacked updates and downloads.
    QDir(QDir(folder).filePath(QStringLiteral("temp"))).removeRecursively();
    QDir(QDir(folder).filePath(QStringLiteral("new_version"))).removeRecursively();
}

void UpdateManager::setTimeoutMs(int ms)
{
    m_timeoutMs = ms;
}

// A configured address is used only if the cloud rules allow it; otherwise the address is built
// from the service's base. The leading slash replaces the base's whole path: a base ending in
// /api/ gives /build-update, not /api/build-update.
QUrl UpdateManager::infoUrl() const
{
    const QUrl configured(m_store->getValue(QLatin1String(kInfoUrlKey)).toString());
    if (configured.isValid() && CloudConfig::baseUrlAllowed(configured))
        return configured;
    return CloudConfig::fromSettings(m_store).baseUrl().resolved(QUrl(QStringLiteral("/build-update")));
}

// Signals real changes only, so callers can set the state without checking it first.
void UpdateManager::setUmState(UM_STATE state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit umStateChanged(m_state);
}

void UpdateManager::setLastError(const QString &text)
{
    if (m_lastError == text)
        return;
    m_lastError = text;
    emit lastErrorChanged();
}

void UpdateManager::checkAvailableVersion()
{
    if (m_reply) {
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    m_reply = m_network->get(cloudRequest(infoUrl()));
    // The information is a few lines: a larger body is no information, and
    // is never read whole.
    limitReplySize(m_reply, kMaxInfoBytes);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateManager::getReplyFinished);
    m_timer->start(m_timeoutMs);
    setUmState(UM_CHECKING_VERSION);
}

void UpdateManager::getReplyFinished()
{
    // Ignores the end of a request that has been given up or replaced.
    if (!m_reply || sender() != m_reply)
        return;
    m_timer->stop();
    QNetworkReply *reply = m_reply;
    // Cleared before the signals below, so that a receiver may start a new check from within them.
    m_reply = nullptr;
    // Reads as 0 when no HTTP answer came at all.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (replyTooLarge(reply)) {
        qWarning() << "[UpdateManager]: update information larger than" << kMaxInfoBytes << "bytes, not read";
        m_hasNewVersion = false;
    } else if (reply->error() != QNetworkReply::NoError || status != 200) {
        qWarning().noquote() << "[UpdateManager]: update information request failed:" << status
                             << dev::loggable(reply->errorString());
        m_hasNewVersion = false;
    } else {
        readUpdateInfo(reply->readAll());
    }
    reply->deleteLater();
    setUmState(UM_IDLE);
    emit availableVersionChecked();
}

// Expects an object under the platform's key with the link under "x64". A body that is not such
// JSON gives empty objects on the way down, and so an empty link and version instead of an error.
void UpdateManager::readUpdateInfo(const QByteArray &body)
{
    const QJsonObject info = QJsonDocument::fromJson(body).object();
    const QString link = info.value(QLatin1String(kPlatformKey)).toObject().value(QLatin1String("x64")).toString();
    m_link = QUrl(link);
    m_availableVersion = link.isEmpty() ? QString() : versionOfLink(m_link);
    qInfo().noquote() << "Current SW Version: " << m_currentVersion;
    qInfo().noquote() << "Available SW Version: " << dev::loggable(m_availableVersion);
    qInfo().noquote() << "Link for download: " << dev::loggable(link);
    // The offer needs both: a link that may be downloaded from, judged against the information's
    // address, and a version above the running one.
    m_hasNewVersion =
        dev::downloadAllowed(m_link, infoUrl()) && dev::isNewerVersion(m_availableVersion, m_currentVersion);
}

void UpdateManager::onTimeOutTriggered()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    // abort() emits finished at once; with the connection cut first, getReplyFinished does not run
    // and the end is reported once, below.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
    m_hasNewVersion = false;
    setUmState(UM_IDLE);
    emit availableVersionChecked();
}

void UpdateManager::startDownloadNewVersion()
{
    setLastError(QString());
    // Asked again here, because the settings behind infoUrl() may have changed since the check, or
    // no check may have been made.
    if (!dev::downloadAllowed(m_link, infoUrl())) {
        setUmState(UM_DOWNLOADING);
        // Fails from the event loop, after this call has returned, so that the interface sees the
        // downloading state and then the error, as with a download that fails later.
        QTimer::singleShot(0, this, [this] {
            failDownload(tr("The update address is not on the update service; nothing was downloaded."));
        });
        return;
    }
    dev::PackageJob job;
    job.url = m_link;
    // These two places lie in the folders that setDataFolder clears, so an interrupted update does
    // not pile up on disk.
    job.file = QDir(m_dataFolder).filePath(QStringLiteral("new_version/update.zip"));
    job.unpackParent = QDir(m_dataFolder).filePath(QStringLiteral("temp"));
    job.publicKey = m_store->getValue(QLatin1String(dev::kPackageKeySetting)).toByteArray();
    // The name the link gives is only an offer: the signed manifest decides.
    job.requirement = {QLatin1String(dev::kProgramProduct), m_currentVersion};
    // The same limit serves the information request, where it bounds the whole wait; here it is
    // passed on as an idle time.
    job.idleTimeoutMs = m_timeoutMs;
    setUmState(UM_DOWNLOADING);
    m_fetch->start(job);
}

void UpdateManager::cancelDownload()
{
    // A version check in progress is dropped without availableVersionChecked being emitted.
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
        m_timer->stop();
    }
    // A script already running is not stopped: its end is still reported.
    if (m_state == UM_INSTALLING)
        return;
    // A stopped download ends as a failed one: the dialog reacts the same way.
    if (!m_fetch->cancel(tr("The download was stopped.")))
        setUmState(UM_IDLE);
}

// Common end of refused, failed and unstartable updates. The text is set before the signal, so a
// receiver of downloadError can read it.
void UpdateManager::failDownload(const QString &message)
{
    qWarning().noquote() << "[UpdateManager]: update refused:" << message;
    setLastError(message);
    setUmState(UM_IDLE);
    emit downloadError();
}

void UpdateManager::runUpdate(const QString &folder, const QString &version)
{
    qInfo() << "Downloading new version finished, run script.";
    const QString script = QDir(folder).filePath(QLatin1String(kScriptName));
    const QFileInfo info(script);
    // The parent of the unpacked folder is watched and takes the result file, which keeps it apart
    // from the package's own files.
    const QString watched = QFileInfo(folder).absolutePath();
    m_resultFile = QDir(watched).filePath(QLatin1String(kResultName));
    // A result left from an earlier run would be read as the end of this one.
    QFile::remove(m_resultFile);
    // Watched before the script starts, so that no ending goes unseen.
    m_installWatch = std::make_unique<QFileSystemWatcher>(QStringList{watched});
    connect(m_installWatch.get(), &QFileSystemWatcher::directoryChanged, this, &UpdateManager::readInstallResult);
    // After "-c" and the command text, the shell takes the next argument as $0, so the result file
    // is $1. The command shifts it away, and what remains is the script with its three arguments:
    // the program's folder, the unpacked folder and this process's id.
    const QStringList arguments{QStringLiteral("-c"),
                                QString::fromLatin1(kRunScript),
                                QStringLiteral("zelvodesk-update"),
                                m_resultFile,
                                script,
                                m_programFolder,
                                folder,
                                QString::number(QCoreApplication::applicationPid())};
    // isFile() also holds for a link that leads to a file, hence the separate link test. A
    // detached start lets the script outlive this program.
    if (!info.isFile() || info.isSymLink() || !QProcess::startDetached(QStringLiteral("/bin/sh"), arguments, folder)) {
        qWarning() << "Can't launch update script.";
        qWarning() << "Update script exists: " << (info.isFile() ? "true" : "false");
        // Undoes the preparations, so that no watcher or file name of a script that did not start
        // remains.
        m_installWatch.reset();
        m_resultFile.clear();
        QDir(folder).removeRecursively();
        failDownload(tr("The update could not be started."));
        return;
    }
    // Stored before the direct call below, which may already report the end and needs the version.
    m_installVersion = version;
    setUmState(UM_INSTALLING);
    emit updateStarted(script);
    // Covers a script that has ended by now. A later signal of the watcher then finds m_resultFile
    // empty and returns.
    readInstallResult();
}

// Runs for any change in the watched folder, also when the ".part" file appears, so it returns
// until the result has its final name. Clearing m_resultFile makes each run report its end once.
void UpdateManager::readInstallResult()
{
    if (m_resultFile.isEmpty() || !QFileInfo::exists(m_resultFile))
        return;
    QFile result(m_resultFile);
    bool number = false;
    int status = -1;
    // The file holds a line such as "0" or "127", so 16 bytes are plenty. toInt gives 0 for text
    // that is no number, which is why `number` is tested together with the status: an empty file
    // must not count as success.
    if (result.open(QIODevice::ReadOnly))
        status = QString::fromLatin1(result.read(16)).trimmed().toInt(&number);
    result.close();
    result.remove();
    // Kept for the messages, as the member is cleared before they are sent.
    const QString version = m_installVersion;
    // Usually called from the watcher's own signal: it goes once that
    // signal has returned, never from under it.
    if (m_installWatch) {
        // Cut off at once, because removing the result file changes the folder again and the
        // watcher lives on until the event loop deletes it.
        m_installWatch->disconnect(this);
        m_installWatch.release()->deleteLater();
    }
    m_resultFile.clear();
    m_installVersion.clear();
    setUmState(UM_IDLE);
    if (number && status == 0) {
        qInfo().noquote() << "Update to version" << version << "installed.";
        // What runs now is still the old program, but the offer is taken.
        m_hasNewVersion = false;
        emit updateInstalled(version);
        return;
    }
    qWarning().noquote() << "[UpdateManager]: the update script ended with status" << status;
    setLastError(tr("The update script ended with status %1; version %2 is not installed.")
                     .arg(number ? QString::number(status) : tr("unknown"), version));
    emit installError();
}
