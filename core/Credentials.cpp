#include "core/Credentials.h"

#include <QRegularExpression>
#include <algorithm>

namespace {

enum class KeepUser { No, WhenPassword };

QString maskUserInfo(const QString &address, KeepUser keep)
{
    // scheme://userinfo@host... ; the user info ends at the last '@' before
    // the path, since passwords may themselves contain '@'.
    static const QRegularExpression re(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)([^/?#]*)@"));
    const QRegularExpressionMatch m = re.match(address);
    if (!m.hasMatch())
        return address;
    QString masked = QStringLiteral("***");
    if (keep == KeepUser::WhenPassword) {
        const QString userInfo = m.captured(2);
        const int colon = userInfo.indexOf(QLatin1Char(':'));
        if (colon >= 0 && colon + 1 < userInfo.size())
            masked = userInfo.left(colon) + QStringLiteral(":***");
    }
    return m.captured(1) + masked + QLatin1Char('@') + address.mid(m.capturedEnd(0));
}

} // namespace

QString maskedUrl(const QUrl &url)
{
    // The text form encodes any '@' of the user info, so the last one is the separator.
    return maskUserInfo(url.toString(), KeepUser::WhenPassword);
}

QString maskedAddress(const QString &address)
{
    QString masked = maskUserInfo(address, KeepUser::No);
    // scheme://authority, then a first path segment, then the rest.
    static const QRegularExpression parts(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://[^/?#]*(/[^/?#]*)?"));
    const QRegularExpressionMatch m = parts.match(masked);
    if (!m.hasMatch())
        return masked; // a file path
    // A query or a fragment carries keys and tokens whatever the scheme
    // ("srt://h?passphrase=", an ingest's "?key="). A live ingest of the
    // rtmp family (rtmp, rtmps, rtmpt, rtmpe, rtmpte, rtmpts, ...) also
    // carries its stream key as the path after the application name, and a
    // key may itself hold '?', '#' or '&'.
    const bool ingest = m.captured(1).startsWith(QLatin1String("rtmp"), Qt::CaseInsensitive);
    const QString rest = masked.mid(m.capturedEnd(0));
    const int query = rest.indexOf(QLatin1Char('?'));
    const int fragment = rest.indexOf(QLatin1Char('#'));
    const int path = std::min(query < 0 ? rest.size() : query, fragment < 0 ? rest.size() : fragment);
    QString tail;
    if (path > 0)
        tail = ingest ? QStringLiteral("/***") : rest.left(path);
    if (query >= 0 && (fragment < 0 || query < fragment))
        tail += QStringLiteral("?***");
    if (fragment >= 0)
        tail += QStringLiteral("#***");
    return masked.left(m.capturedEnd(0)) + tail;
}
