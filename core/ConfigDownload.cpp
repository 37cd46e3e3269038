// Replacing the configuration document: download from the configuration
// server, installation of a downloaded document, reset to the default and
// loading from a named file.

#include "core/Config.h"
#include "core/Lib360Utils.h"
#include "core/Network.h"

#include <QFile>
#include <QSaveFile>
#include <QThreadPool>
#include <QtDebug>

int Config::checkDocument(const QByteArray &text)
{
    zd::core::XmlDocument document;
    const int result = readDocumentFromString(text, document);
    if (result != STATE_OK)
        return result;
    return document.documentElement().tagName() == QLatin1String("config") ? STATE_OK : STATE_WRONG_ROOT;
}

void Config::updateConfigFromNetwork()
{
    const QString url = getConfigUrl();
    if (url.isEmpty())
        return;
    if (!configDownloader) {
        configDownloader = new Network(kConfigDownloadTimeoutMs);
        configDownloader->setParent(this);
        connect(configDownloader, &Network::onDownloadComplete, this, &Config::onConfigDownloadComplete);
        connect(configDownloader, &Network::onError, this, &Config::onNetworkError);
        connect(configDownloader, &Network::onProgressChanged, this,
                [this](QUrl from, qlonglong received, qlonglong total) {
                    if (received <= kMaxConfigDownloadBytes && total <= kMaxConfigDownloadBytes)
                        return;
                    qWarning("Downloaded config from %s rejected: more than %lld bytes",
                             maskedUrl(from).toUtf8().constData(), static_cast<long long>(kMaxConfigDownloadBytes));
                    configDownloader->abortRequest(from); // reported through onNetworkError
                });
    }
    configDownloader->get(url);
    qDebug("Updating config from %s", maskedUrl(QUrl(url)).toUtf8().constData());
}

void Config::onConfigDownloadComplete(QUrl url, QByteArray data)
{
    // An error page, a cut-off transfer or a wrong document is a failed
    // download, not a new configuration.
    const int result = checkDocument(data);
    if (result != STATE_OK) {
        qWarning("Downloaded config from %s rejected. State=%d", maskedUrl(url).toUtf8().constData(), result);
        emit configUpdatedFromNetwork();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_acceptedDownloadMutex);
        m_acceptedDownload = data;
    }
    emit glItemUpdateConfig(data);
}

void Config::onNetworkError(int, QString, QUrl)
{
    emit configUpdatedFromNetwork();
}

bool Config::saveDownloadedConfig(const QByteArray &data)
{
    // The bytes just announced were checked on arrival: installing them
    // reads them only once more, when they are loaded.
    bool checked;
    {
        std::lock_guard<std::mutex> lock(m_acceptedDownloadMutex);
        checked = !m_acceptedDownload.isNull() && m_acceptedDownload == data;
        m_acceptedDownload = QByteArray();
    }
    const int result = checked ? int(STATE_OK) : checkDocument(data);
    if (result != STATE_OK) {
        qWarning("Downloaded config not installed. State=%d", result);
        emit configUpdatedFromNetwork();
        return false;
    }
    const QString path = configFilePath();
    bool written = false;
    QString error;
    {
        // Written aside and renamed over the old file, so a failure at any
        // point leaves the previous document whole.
        std::lock_guard<std::mutex> lock(loadMutex);
        QSaveFile file(path);
        // Unbuffered: a buffered save file commits even when its closing flush
        // failed on a full disk, leaving a truncated file under the name.
        written =
            file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(data) == data.size() && file.commit();
        if (!written)
            error = file.errorString();
    }
    if (!written) {
        qWarning().noquote() << "Config::saveDownloadedConfig"
                             << "Failed to write config file at:" << path << error;
        emit configUpdatedFromNetwork();
        return false;
    }
    reload();
    return true;
}

void Config::deleteDefaultConfig()
{
    const QString path = configFilePath();
    {
        std::lock_guard<std::mutex> lock(loadMutex);
        if (!QFile::remove(path))
            qWarning().noquote() << "Config::deleteDefaultConfig"
                                 << "Failed delete default config file at: " << path;
    }
    loadFile(":/config.xml");
}

void Config::resetConfigToDefault()
{
    QThreadPool::globalInstance()->start([this] { deleteDefaultConfig(); });
}

void Config::load(const QString &filename)
{
    const QString marker = QStringLiteral("file:///");
    const QStringList parts = filename.split(marker, Qt::KeepEmptyParts);
    QString path = parts.last();
#ifndef Q_OS_WIN
    // "file:///C:/x" names "C:/x"; here the slash the marker took belongs to the path.
    if (parts.size() > 1 && !path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
#endif
    Lib360Utils::instance()->setQSettingsVal(QStringLiteral("DEFAULT_CONFIG_PATH"), path);
    loadFile(path.toUtf8().constData());
}
