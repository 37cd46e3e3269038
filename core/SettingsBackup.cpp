#include "core/SettingsBackup.h"

#include "core/Lib360Utils.h"

#include <QtDebug>
#include <limits>

namespace {
const QString kVersionsGroup = QStringLiteral("node_versions");
}

SettingsBackup::SettingsBackup(const QString &key)
    : QSettings(QString::fromLatin1(Lib360Utils::kOrganization), QString::fromLatin1(Lib360Utils::kApplication))
    , m_key(key)
{
    const QString other = QLatin1Char('_') + key;
    beginGroup(kVersionsGroup);
    m_v = value(key, 0).toInt();
    m__v = value(other, 0).toInt();
    endGroup();
    if (m_v < m__v) {
        m_readKey = other;
        m_writeKey = key;
    } else {
        m_readKey = key;
        m_writeKey = other;
    }
    m_nv = qMax(m_v, m__v);
}

SettingsBackup::~SettingsBackup() = default;

void SettingsBackup::commit()
{
    qDebug("commit nv=%d v=%d _v=%d %s", m_nv, m_v, m__v, m_writeKey.toUtf8().constData());
    beginGroup(kVersionsGroup);
    if (m_nv == std::numeric_limits<int>::max()) {
        // A damaged store can hold the largest version already; counting on
        // would wrap below the other copy and leave readers on the old one.
        setValue(m_readKey, 0);
        setValue(m_writeKey, 1);
    } else {
        setValue(m_writeKey, m_nv + 1);
    }
    endGroup();
    sync();
}
