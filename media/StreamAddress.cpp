#include "media/StreamAddress.h"

#include <QRegularExpression>

namespace media {

QString maskAddress(const QString &address)
{
    // scheme://userinfo@host... ; the user info ends at the last '@' before
    // the path, since passwords may themselves contain '@'.
    static const QRegularExpression re(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)([^/?#]*)@"));
    const QRegularExpressionMatch m = re.match(address);
    if (!m.hasMatch())
        return address;
    return m.captured(1) + QStringLiteral("***@") + address.mid(m.capturedEnd(0));
}

} // namespace media
