#include "app/Placeholders.h"

#include <QDebug>
#include <QMutex>
#include <QSet>

PlaceholderService::PlaceholderService(const char *name, QObject *parent)
    : QObject(parent)
    , m_name(QString::fromLatin1(name))
{
    setObjectName(m_name);
    static QMutex lock;
    static QSet<QString> said;
    QMutexLocker locker(&lock);
    if (!said.contains(m_name)) {
        said.insert(m_name);
        qInfo().noquote() << m_name + QStringLiteral(": not available in this build");
    }
}
