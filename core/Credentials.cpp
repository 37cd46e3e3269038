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
    return maskUserInfo(address, KeepUser::No);
}
