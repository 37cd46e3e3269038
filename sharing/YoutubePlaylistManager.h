#pragma once

// The how-to videos of the "How to?" tab ("youtubeplaylist"): one page of a
// YouTube playlist's items, handed to QML as small maps of watch link,
// title and thumbnail. The API key goes in a header, a signed-in user's
// token in the Authorization header; links and pictures stay https.

#include "sharing/PlatformLink.h"

#include <QObject>
#include <QVariantList>
#include <functional>

class SettingsManager;

class YoutubePlaylistManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxItems = 50;
    static constexpr const char *kNetworkErrorText = "Network error. Please check your internet connection.";

    static YoutubePlaylistManager *instance();

    // Reads the platform from the store (the process-wide one when null) at
    // every request, unless given with setConfig.
    explicit YoutubePlaylistManager(SettingsManager *store = nullptr, QObject *parent = nullptr);
    ~YoutubePlaylistManager() override;

    void setConfig(const zd::sharing::VideoPlatformConfig &config) { m_link.setConfig(config); }
    // The signed-in YouTube account's access token, used when no API key is
    // set; by default the social sign-in's.
    void setTokenSource(std::function<QString()> source) { m_tokenSource = std::move(source); }

    Q_INVOKABLE void getPlaylistHowTo();
    QVariantList playList() const { return m_playList; }

    // The maps of one playlistItems answer, at most kMaxItems.
    static QVariantList parseItems(const QByteArray &body, const QString &watchUrl);

signals:
    void playListGot(QVariantList playList);
    void playListError(QString message);

private:
    void getReplyFinished();
    void fail(const QString &message);

    std::function<QString()> m_tokenSource;

    // ---- GUI thread ----
    zd::sharing::PlatformLink m_link;
    QVariantList m_playList;
};
