#pragma once

// Where the two video platforms are and how the program identifies itself
// to them. Every value is a setting of the services' store: the client ids
// and secrets default to empty (a sign-in without a client id is refused
// before anything is opened), the addresses to the platforms' own.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

class SettingsManager;

namespace zd::sharing {

struct OAuthProvider {
    QString name;     // as the user reads it: "YouTube", "Facebook"
    QString clientId; // empty: not set up
    QString clientSecret;
    QUrl authUrl;    // the authorisation endpoint the browser opens
    QUrl tokenUrl;   // code and refresh-token grants
    QUrl accountUrl; // the signed-in account's description
    QString scope;

    bool configured() const { return !clientId.isEmpty(); }
    // Every address is https, or plain http to this machine, and carries no
    // user part. False with the name of the first one refused.
    bool addressesAllowed(QString *refused = nullptr) const;
};

struct VideoPlatformConfig {
    // Plain keys of the settings store.
    static constexpr const char *kGoogleClientIdKey = "googleClientId";
    static constexpr const char *kGoogleClientSecretKey = "googleClientSecret";
    static constexpr const char *kGoogleAuthUrlKey = "googleAuthUrl";
    static constexpr const char *kGoogleTokenUrlKey = "googleTokenUrl";
    static constexpr const char *kGoogleAccountUrlKey = "googleAccountUrl";
    static constexpr const char *kYoutubeApiUrlKey = "youtubeApiUrl";
    static constexpr const char *kYoutubeApiKeyKey = "youtubeApiKey";
    static constexpr const char *kYoutubeWatchUrlKey = "youtubeWatchUrl";
    static constexpr const char *kHowToPlaylistKey = "howToPlaylistId";
    static constexpr const char *kFacebookAppIdKey = "facebookAppId";
    static constexpr const char *kFacebookAppSecretKey = "facebookAppSecret";
    static constexpr const char *kFacebookAuthUrlKey = "facebookAuthUrl";
    static constexpr const char *kFacebookTokenUrlKey = "facebookTokenUrl";
    static constexpr const char *kFacebookAccountUrlKey = "facebookAccountUrl";
    static constexpr const char *kBrowserWaitKey = "socialBrowserWaitMs";
    static constexpr const char *kFacebookGraphUrlKey = "facebookGraphUrl";
    static constexpr const char *kFacebookVideoUrlKey = "facebookVideoUrl";
    static constexpr const char *kFacebookWebUrlKey = "facebookWebUrl";
    static constexpr const char *kYoutubeUploadUrlKey = "youtubeUploadUrl";
    static constexpr const char *kYoutubeIngestUrlKey = "youtubeIngestUrl";

    OAuthProvider google;
    OAuthProvider facebook;
    // The YouTube Data API ("…/youtube/v3/"), its key (sent as a header,
    // never in the address), the watch-link prefix and the how-to playlist.
    QUrl youtubeApiUrl;
    QString youtubeApiKey;
    QString youtubeWatchUrl;
    QString howToPlaylistId;
    // Uploads: the file-sharing side's Graph API ("…/"), its video upload
    // host ("…/") and the web address its links start with ("…/"); the
    // video side's upload address. Live: the ingestion address a new
    // stream's key is appended to ("rtmp://…/").
    QUrl facebookGraphUrl;
    QUrl facebookVideoUrl;
    QString facebookWebUrl;
    QUrl youtubeUploadUrl;
    QString youtubeIngestUrl;

    int requestTimeoutMs = 10000; // one request to a platform
    int browserWaitMs = 300000;   // the browser's way back with the code
    // A video upload may take hours: it is given up only once no byte has
    // moved for this long, the wait for its answer after the last included.
    int uploadIdleMs = 60000;

    // The platforms' own addresses, no client.
    static VideoPlatformConfig defaults();
    // The store's values (the process-wide store when null) over the defaults.
    static VideoPlatformConfig fromSettings(SettingsManager *store = nullptr);
};

// An application/x-www-form-urlencoded body: names and values
// percent-encoded, in order.
QByteArray formBody(const QList<QPair<QString, QString>> &fields);

// Posts an upload-stage record (value, percentage, text) to the program's
// event queue.
void postUploadEvent(int value, double progress, const QString &text);

} // namespace zd::sharing
