#include "sharing/YoutubePlaylistManager.h"

#include "cloudapi/CloudConfig.h"
#include "cloudapi/CloudRequest.h"
#include "cloudapi/SettingsManager.h"
#include "sharing/SocialNetworkManager.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

namespace {

// A picture address as QML may load it: https only ("http://" becomes
// "https://"); anything else is dropped.
QString httpsOnly(const QString &address)
{
    QString text = address;
    text.replace(QLatin1String("http://"), QLatin1String("https://"));
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() ? text : QString();
}

} // namespace

YoutubePlaylistManager *YoutubePlaylistManager::instance()
{
    static YoutubePlaylistManager made;
    return &made;
}

YoutubePlaylistManager::YoutubePlaylistManager(SettingsManager *store, QObject *parent)
    : QObject(parent)
    , m_store(store ? store : SettingsManager::instance())
{
    m_requestTimer.setSingleShot(true);
    connect(&m_requestTimer, &QTimer::timeout, this, &YoutubePlaylistManager::onTimeoutTriggered);
}

YoutubePlaylistManager::~YoutubePlaylistManager()
{
    m_requestTimer.stop();
    discardReply(m_reply, this);
    delete m_networkManager.data();
}

void YoutubePlaylistManager::getPlaylistHowTo()
{
    if (!m_configGiven)
        m_config = zd::sharing::VideoPlatformConfig::fromSettings(m_store);
    m_requestTimer.stop();
    discardReply(m_reply, this);
    if (m_networkManager)
        m_networkManager->deleteLater();
    m_networkManager = nullptr;

    if (m_config.howToPlaylistId.isEmpty()) {
        fail(tr("No how-to playlist is set up in this build (setting \"%1\").")
                 .arg(QString::fromLatin1(zd::sharing::VideoPlatformConfig::kHowToPlaylistKey)));
        return;
    }
    const QString token = m_tokenSource ? m_tokenSource() : SocialNetworkManager::instance()->googleAccessToken();
    if (m_config.youtubeApiKey.isEmpty() && token.isEmpty()) {
        fail(tr("The how-to videos need a YouTube API key (setting \"%1\") or a YouTube sign-in in the settings.")
                 .arg(QString::fromLatin1(zd::sharing::VideoPlatformConfig::kYoutubeApiKeyKey)));
        return;
    }
    QUrl url = m_config.youtubeApiUrl.resolved(QUrl(QStringLiteral("playlistItems")));
    if (!CloudConfig::baseUrlAllowed(url)) {
        qWarning().noquote() << "[YoutubePlaylistManager]: address refused, it must use https:" << url.host();
        fail(QString::fromLatin1(kNetworkErrorText));
        return;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("part"), QStringLiteral("contentDetails,snippet"));
    query.addQueryItem(QStringLiteral("playlistId"),
                       QString::fromLatin1(QUrl::toPercentEncoding(m_config.howToPlaylistId)));
    query.addQueryItem(QStringLiteral("maxResults"), QString::number(kMaxItems));
    url.setQuery(query);

    QNetworkRequest request = cloudRequest(url, m_config.youtubeApiKey.isEmpty() ? token : QString());
    if (!m_config.youtubeApiKey.isEmpty())
        request.setRawHeader("X-Goog-Api-Key", m_config.youtubeApiKey.toUtf8());
    request.setRawHeader("Accept", "application/json");
    m_networkManager = new QNetworkAccessManager(this);
    m_reply = m_networkManager->get(request);
    limitReplySize(m_reply.data());
    connect(m_reply.data(), &QNetworkReply::finished, this, &YoutubePlaylistManager::getReplyFinished);
    m_requestTimer.start(m_config.requestTimeoutMs);
}

void YoutubePlaylistManager::getReplyFinished()
{
    QNetworkReply *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != m_reply)
        return;
    m_requestTimer.stop();
    m_reply = nullptr;
    reply->deleteLater();
    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qDebug().noquote() << "\n\n******************************************\n"
                       << "void YoutubePlaylistManager::getReplyFinished()"
                       << "\nError:" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error())
                       << "\nCode:" << httpCode;
    if (reply->error() != QNetworkReply::NoError || replyTooLarge(reply) || httpCode < 200 || httpCode > 299) {
        fail(QString::fromLatin1(kNetworkErrorText));
        return;
    }
    m_playList = parseItems(reply->readAll(), m_config.youtubeWatchUrl);
    emit playListGot(m_playList);
}

QVariantList YoutubePlaylistManager::parseItems(const QByteArray &body, const QString &watchUrl)
{
    QVariantList list;
    const QJsonArray items = QJsonDocument::fromJson(body).object().value(QStringLiteral("items")).toArray();
    for (const QJsonValue &value : items) {
        if (list.size() >= kMaxItems)
            break;
        const QJsonObject snippet = value.toObject().value(QStringLiteral("snippet")).toObject();
        QVariantMap item;
        const QString videoId =
            snippet.value(QStringLiteral("resourceId")).toObject().value(QStringLiteral("videoId")).toString();
        if (!videoId.isEmpty())
            item[QStringLiteral("id")] = watchUrl + QString::fromLatin1(QUrl::toPercentEncoding(videoId));
        if (snippet.contains(QStringLiteral("title")))
            item[QStringLiteral("title")] = snippet.value(QStringLiteral("title")).toString();
        const QString picture = snippet.value(QStringLiteral("thumbnails"))
                                    .toObject()
                                    .value(QStringLiteral("maxres"))
                                    .toObject()
                                    .value(QStringLiteral("url"))
                                    .toString();
        item[QStringLiteral("url")] = httpsOnly(picture);
        list << item;
    }
    return list;
}

void YoutubePlaylistManager::onTimeoutTriggered()
{
    qWarning() << "[YoutubePlaylistManager]: no answer in time";
    discardReply(m_reply, this);
    if (m_networkManager) {
        m_networkManager->deleteLater();
        m_networkManager = nullptr;
    }
    fail(QString::fromLatin1(kNetworkErrorText));
}

void YoutubePlaylistManager::fail(const QString &message)
{
    // From the event loop: the screen shows its busy text after the call.
    QMetaObject::invokeMethod(
        this, [this, message] { emit playListError(message); }, Qt::QueuedConnection);
}
