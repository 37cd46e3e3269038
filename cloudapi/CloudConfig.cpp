/*
 * Builds the client configuration from the settings store and holds the text checks the cloud
 * clients share. fromSettings starts from the defaults and replaces a value only when the stored
 * one is usable. A base address goes through setBaseUrl, which completes it and asks
 * baseUrlAllowed before it changes anything.
 */
#include "cloudapi/CloudConfig.h"

#include "cloudapi/SettingsManager.h"

#include <QDebug>
#include <QHostAddress>

CloudConfig CloudConfig::fromSettings(SettingsManager *store)
{
    if (!store)
        store = SettingsManager::instance();
    CloudConfig config;
    const QString base = store->getValue(QString::fromLatin1(kBaseUrlKey)).toString();
    if (!base.isEmpty() && !config.setBaseUrl(base)) {
        // Only where it points: the rest of a refused address may hold credentials.
        const QUrl refused(base.trimmed(), QUrl::TolerantMode);
        qWarning().noquote() << "[CloudConfig]: cloud base address refused, it must use https and hold no user:"
                             << refused.scheme() + QStringLiteral("://") + refused.host();
    }
    const QString id = store->getValue(QString::fromLatin1(kClientIdKey)).toString();
    if (!id.isEmpty())
        config.clientId = id;
    const QString secret = store->getValue(QString::fromLatin1(kClientSecretKey)).toString();
    if (!secret.isEmpty())
        config.clientSecret = secret;
    // Text such as "abc", "0" or "-5", or a number too large for an int, leaves the default bound
    // in place.
    const auto bound = [store](const char *key, int *value) {
        bool ok = false;
        const int v = store->getValue(QString::fromLatin1(key)).toString().toInt(&ok);
        if (ok && v > 0)
            *value = v;
    };
    bound(kMaxCamerasKey, &config.replyBounds.cameras);
    bound(kMaxSharesKey, &config.replyBounds.shares);
    return config;
}

bool CloudConfig::setBaseUrl(const QString &url)
{
    QString text = url.trimmed();
    // Clients append to this address: a path of /v1 becomes /v1/, so adding api/ gives /v1/api/
    // and not /v1api/.
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    const QUrl parsed(text, QUrl::StrictMode);
    if (!baseUrlAllowed(parsed))
        return false;
    m_baseUrl = parsed;
    return true;
}

bool CloudConfig::baseUrlAllowed(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    // A host name does not parse as an address and gives a null one, so it is refused without a
    // lookup; only loopback literals pass.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

namespace zd::cloudapi::text {

QByteArray enc(const QString &value)
{
    // QUrl's default set of kept characters is exactly RFC 3986's unreserved set.
    return QUrl::toPercentEncoding(value);
}

bool parseUnsigned(const QString &text, quint32 *value)
{
    // Ten digits are the length of 4294967295, and even 9999999999 fits a quint64, so the sum
    // below cannot overflow. 4294967296 passes this test and is refused by the range check after
    // the loop.
    if (text.isEmpty() || text.size() > 10)
        return false;
    quint64 v = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        v = v * 10 + quint64(c.unicode() - '0');
    }
    if (v > 0xffffffffULL)
        return false;
    *value = quint32(v);
    return true;
}

QString rateLimitText(const QByteArray &retryAfter)
{
    bool ok = false;
    // The header may also hold an HTTP date, which is not a number and so counts as 0.
    int seconds = retryAfter.trimmed().toInt(&ok, 10);
    if (!ok || seconds < 0)
        seconds = 0;
    // 125 seconds give "2 minutes 5 seconds"; 45 seconds give only the seconds part.
    const int minutes = seconds / 60;
    const int rest = seconds % 60;
    QString text = QStringLiteral("Too many requests. Please try after ");
    if (minutes != 0)
        text += QString::number(minutes) + QStringLiteral(" minutes ");
    if (rest != 0)
        text += QString::number(rest) + QStringLiteral(" seconds");
    return text;
}

} // namespace zd::cloudapi::text
