/*
 * Supplies the addresses and client identity used to reach the two platforms, together with small
 * helpers for form bodies, address checks and upload records. fromSettings() starts from
 * defaults() and replaces only the fields for which the store holds a usable value. The result is
 * a plain value with no tie to the store, so a changed setting takes effect only when the
 * configuration is built again.
 */
#include "sharing/VideoPlatform.h"

#include "cloudapi/CloudConfig.h"
#include "cloudapi/SettingsManager.h"
#include "media/events/EventQueue.h"

namespace zd::sharing {

// Encoding keeps separators inside a value from splitting the body: ("a", "x y") and ("b", "1&2")
// give "a=x%20y&b=1%262". An empty list gives an empty body.
QByteArray formBody(const QList<QPair<QString, QString>> &fields)
{
    QByteArray out;
    for (const auto &field : fields) {
        // Even an empty field adds "=", so from the second field on the output is never empty and
        // the "&" is not missed.
        if (!out.isEmpty())
            out += '&';
        out += QUrl::toPercentEncoding(field.first) + '=' + QUrl::toPercentEncoding(field.second);
    }
    return out;
}

void postUploadEvent(int value, double progress, const QString &text)
{
    // Handed over to the queue by pointer; nothing here touches the event after post().
    auto *event = new Callback(EventQueue::Upload, value);
    event->progress = progress;
    event->message = text;
    EventQueue::instance()->post(event);
}

// Checks in the order listed and stops at the first refusal. The output text is written only on
// refusal and may be null when the caller needs just the answer.
bool OAuthProvider::addressesAllowed(QString *refused) const
{
    const std::pair<const char *, QUrl> addresses[] = {
        {"authorization", authUrl}, {"token", tokenUrl}, {"account", accountUrl}};
    for (const auto &address : addresses) {
        if (!CloudConfig::baseUrlAllowed(address.second)) {
            if (refused)
                *refused = QString::fromLatin1(address.first);
            return false;
        }
    }
    return true;
}

// Client ids, secrets, the API key and the playlist are left empty, so configured() is false until
// the settings supply an id.
VideoPlatformConfig VideoPlatformConfig::defaults()
{
    VideoPlatformConfig c;
    c.google.name = QStringLiteral("YouTube");
    c.google.authUrl = QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
    c.google.tokenUrl = QUrl(QStringLiteral("https://oauth2.googleapis.com/token"));
    c.google.accountUrl = QUrl(QStringLiteral("https://openidconnect.googleapis.com/v1/userinfo"));
    // One space-separated list built from adjacent literals; the space at the end of a piece keeps
    // two scopes from running together. Facebook's list below uses commas.
    c.google.scope = QStringLiteral("openid email https://www.googleapis.com/auth/youtube.upload "
                                    "https://www.googleapis.com/auth/youtube "
                                    "https://www.googleapis.com/auth/youtube.force-ssl");
    c.facebook.name = QStringLiteral("Facebook");
    c.facebook.authUrl = QUrl(QStringLiteral("https://www.facebook.com/dialog/oauth"));
    c.facebook.tokenUrl = QUrl(QStringLiteral("https://graph.facebook.com/oauth/access_token"));
    c.facebook.accountUrl = QUrl(QStringLiteral("https://graph.facebook.com/me?fields=name,email"));
    c.facebook.scope = QStringLiteral("email,public_profile");
    c.youtubeApiUrl = QUrl(QStringLiteral("https://www.googleapis.com/youtube/v3/"));
    // Kept as text because the video id is simply appended to it.
    c.youtubeWatchUrl = QStringLiteral("https://www.youtube.com/watch?v=");
    // The final slash matters: relative paths such as "me/photos" are resolved against this
    // address.
    c.facebookGraphUrl = QUrl(QStringLiteral("https://graph.facebook.com/"));
    c.facebookVideoUrl = QUrl(QStringLiteral("https://graph-video.facebook.com/"));
    c.facebookWebUrl = QStringLiteral("https://www.facebook.com/");
    c.youtubeUploadUrl = QUrl(QStringLiteral("https://www.googleapis.com/upload/youtube/v3/videos"));
    c.youtubeIngestUrl = QStringLiteral("rtmp://a.rtmp.youtube.com/live2/");
    return c;
}

VideoPlatformConfig VideoPlatformConfig::fromSettings(SettingsManager *store)
{
    if (!store)
        store = SettingsManager::instance();
    VideoPlatformConfig c = defaults();
    // A blank setting counts as unset, so a default cannot be cleared by storing an empty text.
    auto text = [store](const char *key, QString *target) {
        const QString value = store->getValue(QString::fromLatin1(key)).toString().trimmed();
        if (!value.isEmpty())
            *target = value;
    };
    // Strict parsing does not repair a malformed address: it becomes an invalid URL that replaces
    // the default.
    auto url = [store](const char *key, QUrl *target) {
        const QString value = store->getValue(QString::fromLatin1(key)).toString().trimmed();
        if (!value.isEmpty())
            *target = QUrl(value, QUrl::StrictMode);
    };
    text(kGoogleClientIdKey, &c.google.clientId);
    text(kGoogleClientSecretKey, &c.google.clientSecret);
    url(kGoogleAuthUrlKey, &c.google.authUrl);
    url(kGoogleTokenUrlKey, &c.google.tokenUrl);
    url(kGoogleAccountUrlKey, &c.google.accountUrl);
    url(kYoutubeApiUrlKey, &c.youtubeApiUrl);
    text(kYoutubeApiKeyKey, &c.youtubeApiKey);
    text(kYoutubeWatchUrlKey, &c.youtubeWatchUrl);
    text(kHowToPlaylistKey, &c.howToPlaylistId);
    text(kFacebookAppIdKey, &c.facebook.clientId);
    text(kFacebookAppSecretKey, &c.facebook.clientSecret);
    url(kFacebookAuthUrlKey, &c.facebook.authUrl);
    url(kFacebookTokenUrlKey, &c.facebook.tokenUrl);
    url(kFacebookAccountUrlKey, &c.facebook.accountUrl);
    url(kFacebookGraphUrlKey, &c.facebookGraphUrl);
    url(kFacebookVideoUrlKey, &c.facebookVideoUrl);
    text(kFacebookWebUrlKey, &c.facebookWebUrl);
    url(kYoutubeUploadUrlKey, &c.youtubeUploadUrl);
    text(kYoutubeIngestUrlKey, &c.youtubeIngestUrl);
    bool ok = false;
    const int wait = store->getValue(QString::fromLatin1(kBrowserWaitKey)).toInt(&ok);
    // Text that is not a number, zero and negative values all keep the default of 300000 ms. The
    // other two time limits are not read from the store.
    if (ok && wait > 0)
        c.browserWaitMs = wait;
    return c;
}

} // namespace zd::sharing
