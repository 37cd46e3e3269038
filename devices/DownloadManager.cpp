/*
 * Finds out which firmware the cloud offers, fetches or unpacks a package and owns the resulting
 * folder. requestAvailableFirmware ends in onListFinished or onListTimeout, and readFirmwareList
 * stores the link that downloadFirmware later hands to m_fetch, whose end comes back through the
 * lambdas connected in the constructor. unzipFirmware takes a local file with the same key and
 * requirement but waits for the result. Both ways need a valid m_cameraVersion, leave a refusal in
 * m_lastError and put the folder in m_firmwareFolder, which removeFirmware clears when it is
 * replaced or the object ends.
 */
#include "devices/DownloadManager.h"

#include "cloudapi/CloudConfig.h"
#include "cloudapi/CloudRequest.h"
#include "cloudapi/SettingsManager.h"
#include "core/FreeSpace.h"
#include "devices/PackageCheck.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent>

namespace dev = zd::devices;

namespace {

// The version between "ZELVO-R" and "_images" of a firmware link, with its prefix.
QString versionTextOf(const QString &link)
{
    // A link ending in "ZELVO-R1.2.3_images.zip" gives "ZELVO-R1.2.3"; a missing marker, or an end
    // marker standing only before the prefix, gives an empty string.
    const int start = link.indexOf(QLatin1String("ZELVO-R"));
    if (start < 0)
        return QString();
    const int end = link.indexOf(QLatin1String("_images"), start);
    return end < 0 ? QString() : link.mid(start, end - start);
}

int digitsNumber(QString version)
{
    // "ZELVO-R1.2.3" becomes 123. The number does not order versions, as 1.10.0 gives 1100 and
    // 2.0.0 gives 200, so isNewerThan goes by the text. Other characters, or a value too large for
    // an int, give 0.
    version.remove(QLatin1String("ZELVO-R"));
    version.remove(QLatin1Char('.'));
    bool ok = false;
    const int n = version.toInt(&ok);
    return ok ? n : 0;
}

} // namespace

DownloadManager *DownloadManager::instance()
{
    static DownloadManager made;
    return &made;
}

DownloadManager::DownloadManager(SettingsManager *store, QObject *parent)
    : QObject(parent)
    , m_store(store ? store : SettingsManager::instance())
    , m_dataFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
    , m_fetch(std::make_unique<dev::PackageFetch>())
{
    connect(m_fetch.get(), &dev::PackageFetch::progress, this, [this](qint64 received, qint64 total) {
        // Without a known total there is no percentage, so nothing is emitted.
        if (total > 0)
            emit process(int(double(received) / double(total) * 100.0));
    });
    m_listBound.setSingleShot(true);
    connect(&m_listBound, &QTimer::timeout, this, &DownloadManager::onListTimeout);
    connect(m_fetch.get(), &dev::PackageFetch::succeeded, this, [this](const QString &folder, const QString &) {
        qInfo() << "[DownloadManager]: Firmware successfully downloaded!";
        // removeFirmware deletes what m_firmwareFolder names, so it has to run before the new
        // folder is stored.
        removeFirmware();
        m_firmwareFolder = folder;
        emit loadSuccess(folder);
    });
    connect(m_fetch.get(), &dev::PackageFetch::failed, this, [this](const QString &message) {
        qWarning().noquote() << "[DownloadManager]: firmware download refused:" << message;
        setLastError(message);
        emit downloadError();
    });
}

DownloadManager::~DownloadManager()
{
    discardReply(m_listReply, this);
    removeFirmware();
}

QUrl DownloadManager::listUrl() const
{
    // The leading slash replaces the whole path of the base URL: a base path of /v1/ is dropped,
    // not extended.
    return CloudConfig::fromSettings(m_store).baseUrl().resolved(QUrl(QStringLiteral("/api/system/firmware")));
}

dev::PackageRequirement DownloadManager::firmwareRequirement() const
{
    // The names of the list and of the file say nothing: the signed manifest
    // must name the camera model and a firmware newer than the camera's.
    return {QLatin1String(dev::kFirmwareProduct), m_cameraVersion};
}

QString DownloadManager::firmwareParent() const
{
    return QDir(m_dataFolder).filePath(QStringLiteral("firmware"));
}

bool DownloadManager::cameraVersionKnown()
{
    // More than a query: a refusal is also left in m_lastError, which downloadFirmware relies on.
    if (dev::isValidVersion(m_cameraVersion))
        return true;
    qWarning().noquote() << "[DownloadManager]: firmware refused, the camera's version is unknown:"
                         << dev::loggable(m_cameraVersion);
    setLastError(tr("The camera's firmware version is not known, so no firmware can be checked against it. "
                    "The firmware was not used."));
    return false;
}

void DownloadManager::setLastError(const QString &text)
{
    if (m_lastError == text)
        return;
    m_lastError = text;
    emit lastErrorChanged();
}

QVersionNumber DownloadManager::availableFirmwareVersion() const
{
    QString v = m_availableText;
    v.remove(QLatin1String("ZELVO-R"));
    return dev::isValidVersion(v) ? QVersionNumber::fromString(v) : QVersionNumber();
}

bool DownloadManager::isNewerThan(const QString &cameraVersion) const
{
    return dev::isValidVersion(m_availableText) && dev::isNewerVersion(m_availableText, cameraVersion);
}

void DownloadManager::requestAvailableFirmware()
{
    // A call during a running request joins it: one availableFirmwareChecked answers both.
    if (m_listReply)
        return;
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    m_listReply = m_network->get(cloudRequest(listUrl()));
    // The list is small: a larger body is no list, and is never read whole.
    limitReplySize(m_listReply, kMaxListBytes);
    connect(m_listReply.data(), &QNetworkReply::finished, this, &DownloadManager::onListFinished);
    m_listBound.start(m_listTimeoutMs);
}

void DownloadManager::onListFinished()
{
    QNetworkReply *reply = m_listReply.data();
    // Only the current reply counts: a signal from one given up earlier, or a direct call with no
    // sender, is ignored.
    if (!reply || sender() != reply)
        return;
    // Cleared before the final signal, so that its slots can send a new request.
    m_listReply.clear();
    m_listBound.stop();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QByteArray body;
    if (replyTooLarge(reply))
        qWarning() << "[DownloadManager]: firmware list larger than" << kMaxListBytes << "bytes, not read";
    else if (reply->error() != QNetworkReply::NoError || status != 200)
        qWarning().noquote() << "[DownloadManager]: firmware list request failed:" << status
                             << dev::loggable(reply->errorString());
    else
        body = reply->readAll();
    reply->deleteLater();
    // A failed request leaves the previous offer.
    if (!body.isEmpty())
        readFirmwareList(body);
    emit availableFirmwareChecked();
}

void DownloadManager::onListTimeout()
{
    if (!m_listReply)
        return;
    discardReply(m_listReply, this);
    qWarning() << "[DownloadManager]: firmware list request got no answer in" << m_listTimeoutMs << "ms";
    // The same signal as after an answer, so whoever waits for it is released; the earlier offer
    // stays.
    emit availableFirmwareChecked();
}

void DownloadManager::readFirmwareList(const QByteArray &body)
{
    // Text that is not a JSON array gives an empty array and ends here with the previous offer
    // kept. Only the first element is used: an object with a "firmware" link and a "mirrors" array
    // of objects that each carry their own "firmware" link.
    const QJsonArray array = QJsonDocument::fromJson(body).array();
    if (array.isEmpty()) {
        qWarning() << "[DownloadManager]: Error, firmware array is empty.";
        return;
    }
    const QJsonObject first = array.at(0).toObject();
    if (!first.contains(QLatin1String("firmware"))) {
        qWarning() << "[DownloadManager]: Error, value firmware doesn't exists";
        return;
    }
    const QString link = first.value(QLatin1String("firmware")).toString();
    m_firmwareUrl = QUrl(link);
    m_availableText = versionTextOf(link);
    m_availableNumber = digitsNumber(m_availableText);
    qInfo() << "[DownloadManager]: Available firmware: " << m_availableNumber;
    // Each list replaces the links of the one before.
    m_mirrors.clear();
    if (!first.contains(QLatin1String("mirrors"))) {
        qWarning() << "[DownloadManager]: Error, value mirrors doesn't exists";
        return;
    }
    for (const QJsonValue &mirror : first.value(QLatin1String("mirrors")).toArray()) {
        const QString url = mirror.toObject().value(QLatin1String("firmware")).toString();
        if (url.isEmpty() || m_mirrors.size() >= kMaxMirrors)
            continue;
        m_mirrors.append(url);
        qInfo().noquote() << "[DownloadManager]: Firmware mirror: " << dev::loggable(url);
    }
}

QString DownloadManager::checkStorageForFirmware(int needMbytes)
{
    // Widened before multiplying: 2048 Mb is 2147483648 bytes, one more than a 32-bit int holds.
    // Having exactly the needed amount is still refused, and an empty result means there is room.
    const qint64 needed = qint64(needMbytes) * 1048576;
    const qint64 free = zd::storage::availableBytes(m_dataFolder);
    if (free > needed)
        return QString();
    qWarning() << "[DownloadManager]: disk storage free " << free / 1048576 << " mb";
    qWarning() << "[DownloadManager]: need storage " << needMbytes << " mb";
    return tr("Cannot download firmware. Required %1 Mb of free space.").arg(needMbytes);
}

void DownloadManager::downloadFirmware()
{
    // Emptied first, because the checks below report through m_lastError and its emptiness is what
    // lets the download start. The && keeps the address message from replacing the one
    // cameraVersionKnown has set.
    setLastError(QString());
    if (cameraVersionKnown() && !dev::downloadAllowed(m_firmwareUrl, listUrl()))
        setLastError(tr("The firmware address is not on the cloud service; nothing was downloaded."));
    if (!m_lastError.isEmpty()) {
        // Reported from the event loop, like every other end of a download.
        QTimer::singleShot(0, this, [this] { emit downloadError(); });
        return;
    }
    dev::PackageJob job;
    job.url = m_firmwareUrl;
    job.file = QDir(m_dataFolder).filePath(QStringLiteral("firmware.zip"));
    job.unpackParent = firmwareParent();
    job.publicKey = m_store->getValue(QLatin1String(dev::kPackageKeySetting)).toByteArray();
    job.requirement = firmwareRequirement();
    job.idleTimeoutMs = m_idleTimeoutMs;
    m_fetch->start(job);
}

QString DownloadManager::unzipFirmware(QString zipFile)
{
    setLastError(QString());
    qInfo() << "[DownloadManager]: Start unzip firmware.";
    if (!cameraVersionKnown())
        return QString();
    QFile signatureFile(zipFile + QLatin1String(dev::kSignatureSuffix));
    QByteArray signature;
    // A signature file that is too large, missing or unreadable leaves the signature empty, and
    // verifyAndUnpack gets it like that.
    if (signatureFile.size() <= dev::kMaxSignatureBytes && signatureFile.open(QIODevice::ReadOnly))
        signature = signatureFile.readAll();
    const QByteArray key = m_store->getValue(QLatin1String(dev::kPackageKeySetting)).toByteArray();
    QFutureWatcher<dev::UnpackResult> watcher;
    // The nested loop keeps events flowing while a worker thread unpacks, so other slots of this
    // object can run before this call returns. The connection is made before setFuture so that the
    // end cannot be missed.
    QEventLoop loop;
    connect(&watcher, &QFutureWatcher<dev::UnpackResult>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(
        QtConcurrent::run(dev::verifyAndUnpack, zipFile, signature, key, firmwareParent(), firmwareRequirement()));
    if (!watcher.isFinished())
        loop.exec();
    const dev::UnpackResult result = watcher.result();
    if (!result.ok) {
        qWarning().noquote() << "[DownloadManager]: picked firmware refused:" << result.error;
        setLastError(result.error);
        return QString();
    }
    qInfo() << "[DownloadManager]: Firmware successfully unzipped!";
    // Reached only on success, so a refused package leaves the earlier folder in place.
    removeFirmware();
    m_firmwareFolder = result.folder;
    return result.folder;
}

void DownloadManager::removeFirmware()
{
    if (m_firmwareFolder.isEmpty())
        return;
    // Only a folder this object made is ever removed.
    const bool ours = QFileInfo(m_firmwareFolder).canonicalPath() == QFileInfo(firmwareParent()).canonicalFilePath();
    // Canonical paths resolve links and ".." before the comparison, so a folder nested deeper than
    // a direct child of the firmware folder does not match. The name is forgotten below even when
    // the removal is refused or fails.
    const bool removed = ours && QDir(m_firmwareFolder).removeRecursively();
    qInfo() << "[DownloadManager]: remove firmware directory: " << (removed ? "true" : "false");
    m_firmwareFolder.clear();
}

void DownloadManager::stopDownload()
{
    // Passes the reason on to the fetch; m_lastError is not set here, nor is a signal emitted
    // directly.
    m_fetch->cancel(tr("The download was stopped."));
}
