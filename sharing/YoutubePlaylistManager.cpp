/*
 * Fetches one page of playlist items over HTTP and turns the JSON answer into the list QML shows.
 * getPlaylistHowTo checks the settings and credentials and starts the request; getReplyFinished
 * takes the reply, keeps what parseItems makes of it and emits playListGot. Each failure, the
 * constructor's time-out included, goes through fail and ends as one playListError. A failure
 * leaves the last good list in m_playList.
 */
#include "sharing/YoutubePlaylistManager.h"

#include "cloudapi/SettingsManager.h"
#include "sharing/SocialNetworkManager.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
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
    , m_link(this, "[YoutubePlaylistManager]:", zd::sharing::PlatformLink::Managers::OnePerRequest,
             store ? store : SettingsManager::instance())
{
    // The handler is set once here; getPlaylistHowTo later renews just the duration, as the
    // settings may have changed by then.
    m_link.setTimeout(m_link.config().requestTimeoutMs, [this] {
        qWarning() << "[YoutubePlaylistManager]: no answer in time";
        fail(QString::fromLatin1(kNetworkErrorText));
    });
}

YoutubePlaylistManager::~YoutubePlaylistManager() = default;

void YoutubePlaylistManager::getPlaylistHowTo()
{
    const zd::sharing::VideoPlatformConfig &config = m_link.refreshConfig();
    // Dropped before the checks, so that a call that ends early does not leave an earlier request
    // to answer after its error.
    m_link.drop();

    if (config.howToPlaylistId.isEmpty()) {
        fail(tr("No how-to playlist is set up in this build (setting \"%1\").")
                 .arg(QString::fromLatin1(zd::sharing::VideoPlatformConfig::kHowToPlaylistKey)));
        return;
    }
    const QString token = m_tokenSource ? m_tokenSource() : SocialNetworkManager::instance()->googleAccessToken();
    // Either credential is enough. With both present the API key wins, and the user's token is not
    // put into the request.
    if (config.youtubeApiKey.isEmpty() && token.isEmpty()) {
        fail(tr("The how-to videos need a YouTube API key (setting \"%1\") or a YouTube sign-in in the settings.")
                 .arg(QString::fromLatin1(zd::sharing::VideoPlatformConfig::kYoutubeApiKeyKey)));
        return;
    }
    // Relative resolution replaces whatever follows the last slash: a base path "/v3/" gives
    // "/v3/playlistItems", while "/v3" would give "/playlistItems". The configured address
    // therefore needs its closing slash.
    QUrl url = config.youtubeApiUrl.resolved(QUrl(QStringLiteral("playlistItems")));
    if (!m_link.addressAllowed(url)) {
        fail(QString::fromLatin1(kNetworkErrorText));
        return;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("part"), QStringLiteral("contentDetails,snippet"));
    // Encoded by hand because QUrlQuery leaves a plus sign as it is, and servers commonly read
    // that as a space: "a+b" has to travel as "a%2Bb".
    query.addQueryItem(QStringLiteral("playlistId"),
                       QString::fromLatin1(QUrl::toPercentEncoding(config.howToPlaylistId)));
    query.addQueryItem(QStringLiteral("maxResults"), QString::number(kMaxItems));
    url.setQuery(query);

    QNetworkRequest request =
        zd::sharing::PlatformLink::jsonRequest(url, config.youtubeApiKey.isEmpty() ? token : QString());
    if (!config.youtubeApiKey.isEmpty())
        request.setRawHeader("X-Goog-Api-Key", config.youtubeApiKey.toUtf8());
    m_link.setTimeoutMs(config.requestTimeoutMs);
    QNetworkReply *reply = m_link.get(request);
    connect(reply, &QNetworkReply::finished, this, &YoutubePlaylistManager::getReplyFinished);
}

void YoutubePlaylistManager::getReplyFinished()
{
    // Relies on sender(), so this must run as the slot of a reply's finished signal. A null result
    // means there is nothing to handle, and neither signal is emitted.
    QNetworkReply *reply = m_link.takeFinished(sender());
    if (!reply)
        return;
    const zd::sharing::PlatformAnswer answer = zd::sharing::PlatformAnswer::read(reply);
    qDebug().noquote() << "\n\n******************************************\n"
                       << "void YoutubePlaylistManager::getReplyFinished()"
                       << "\nError:" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(answer.error)
                       << "\nCode:" << answer.httpCode;
    if (!answer.ok()) {
        fail(QString::fromLatin1(kNetworkErrorText));
        return;
    }
    // A body that is not JSON, or has no "items" array, parses to an empty list and is still
    // announced with playListGot, not as an error.
    m_playList = parseItems(answer.body, m_link.config().youtubeWatchUrl);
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
        // An item without a video id stays in the list, just without an "id" entry, so QML has to
        // cope with its absence.
        if (!videoId.isEmpty())
            item[QStringLiteral("id")] = watchUrl + QString::fromLatin1(QUrl::toPercentEncoding(videoId));
        if (snippet.contains(QStringLiteral("title")))
            item[QStringLiteral("title")] = snippet.value(QStringLiteral("title")).toString();
        // Just the "maxres" size is looked up. A video without it gets an empty "url", because the
        // missing objects read as empty ones.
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

void YoutubePlaylistManager::fail(const QString &message)
{
    // From the event loop: the screen shows its busy text after the call.
    QMetaObject::invokeMethod(
        this, [this, message] { emit playListError(message); }, Qt::QueuedConnection);
}
