#pragma once

// Where the cloud service is and how the program identifies itself to it,
// plus the small text rules every cloud client shares.

#include "cloudapi/ReplyBounds.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

class SettingsManager;

struct CloudConfig {
    // Deployment defaults; the settings store may override each of them.
    static constexpr const char *kDefaultBaseUrl = "https://cloud.zelvo.example/";
    static constexpr const char *kDefaultClientId = "7_m3vq9tpz2hx6jr8dbn4wk1yfe5cgs0lu7ma2xq6tzp9dhr3nkv";
    static constexpr const char *kDefaultClientSecret = "2k8w6dhr1ma9zt3vqb5nx7lpe0jfu4ygs6crq2hw8tbm1kdz3v";
    // Plain keys of the settings store.
    static constexpr const char *kBaseUrlKey = "cloudBaseUrl";
    static constexpr const char *kClientIdKey = "cloudClientId";
    static constexpr const char *kClientSecretKey = "cloudClientSecret";
    // Bounds of one camera-list reply (positive whole numbers).
    static constexpr const char *kMaxCamerasKey = "cloudMaxCameras";
    static constexpr const char *kMaxSharesKey = "cloudMaxShares";

    QString clientId = QString::fromLatin1(kDefaultClientId);
    QString clientSecret = QString::fromLatin1(kDefaultClientSecret);
    int callTimeoutMs = 30000;    // one REST call
    int refreshTimeoutMs = 10000; // the refresh-token grant
    int pollTimeoutMs = 20000;    // one background camera-list fetch
    int fotaTimeoutMs = 20000;    // one firmware status or upgrade request
    zd::cloudapi::ReplyBounds replyBounds;

    // The values of the store (the process-wide one when null), with the
    // defaults for every value it lacks or refuses.
    static CloudConfig fromSettings(SettingsManager *store = nullptr);

    // The service's base address, ending in "/". It can only be set through
    // setBaseUrl, so it is always one that baseUrlAllowed accepts.
    QUrl baseUrl() const { return m_baseUrl; }
    // Sets the base address when it is allowed (ends in "/" appended when
    // missing); false keeps the previous one.
    bool setBaseUrl(const QString &url);
    // Passwords and tokens travel only over TLS: https always, plain http
    // only to this machine.
    static bool baseUrlAllowed(const QUrl &url);

private:
    QUrl m_baseUrl = QUrl(QString::fromLatin1(kDefaultBaseUrl));
};

namespace zd::cloudapi::text {

// RFC 3986 percent-encoding of the UTF-8 text: A-Z a-z 0-9 - . _ ~ kept,
// every other byte as %XX with upper-case digits.
QByteArray enc(const QString &value);

// A camera id or number of hours that goes into a request path: decimal
// digits only, at most 4294967295. Anything else is refused, so that caller
// text can never change the path.
bool parseUnsigned(const QString &text, quint32 *value);

// "Too many requests. Please try after " with the minutes and seconds of the
// "Retry-After" value (0 when absent, negative or not a number).
QString rateLimitText(const QByteArray &retryAfter);

} // namespace zd::cloudapi::text
