#include "core/Credentials.h"

#include <QRegularExpression>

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
    // A live-ingest address carries its stream key as the path after the
    // application name ("rtmp://host/app/KEY"), sometimes as a query too.
    static const QRegularExpression ingest(QStringLiteral("^(rtmps?://[^/?#]*/[^/?#]*)(/[^?#]*)?(\\?[^#]*)?"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = ingest.match(masked);
    if (m.hasMatch() && (m.capturedLength(2) > 1 || m.capturedLength(3) > 0)) {
        QString tail = m.capturedLength(2) > 1 ? QStringLiteral("/***") : QString();
        if (m.capturedLength(3) > 0)
            tail += QStringLiteral("?***");
        masked = m.captured(1) + tail + masked.mid(m.capturedEnd(0));
    }
    return masked;
}
