#include "cloudapi/SettingsManager.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariantMap>
#include <QtEndian>

#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Keeps the keys of this store apart from any other use of the same text.
constexpr char kKeyLabel[] = "Zelvo Desk settings value key";

// Stored values must read the same whatever Qt the program runs with.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_5_5;

// Source names are store keys as they stand. Names that the store would split
// into groups ("/", "\") or refuse (the empty name), or that look like an
// escaped name, are kept as "b64:" + URL-safe Base64 so they survive a
// restart.
const QLatin1String kEscapedPrefix("b64:");

QString stateKeyForName(const QString &name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.startsWith(kEscapedPrefix))
        return kEscapedPrefix + QString::fromLatin1(name.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
    return name;
}

QString nameForStateKey(const QString &key)
{
    if (key.startsWith(kEscapedPrefix))
        return QString::fromUtf8(
            QByteArray::fromBase64(key.mid(kEscapedPrefix.size()).toLatin1(), QByteArray::Base64UrlEncoding));
    return key;
}

// The store holds account data: readable by the user alone. Creating the
// file before the store writes it means it never exists with wider rights
// (the store's atomic save keeps an existing file's permissions).
void restrictToOwner(const QString &path)
{
    if (path.isEmpty())
        return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

SettingsManager *SettingsManager::instance()
{
    static SettingsManager manager;
    return &manager;
}

SettingsManager::SettingsManager(QObject *parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(QString::fromLatin1(kOrganization), QString::fromLatin1(kApplication)))
{
    restrictToOwner(m_settings->fileName());
    loadSourceStates();
}

SettingsManager::~SettingsManager() = default;

QString SettingsManager::fileName() const
{
    return m_settings->fileName();
}

QString SettingsManager::encodeKey(const QString &key)
{
    return QString::fromLatin1(key.toUtf8().toBase64());
}

quint64 SettingsManager::keyFromText(const QString &keyText)
{
    if (keyText.isEmpty())
        return 0;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(kKeyLabel, int(sizeof kKeyLabel));
    hash.addData(keyText.toUtf8());
    return qFromLittleEndian<quint64>(hash.result().constData());
}

quint64 SettingsManager::legacyKeyFromText(const QString &keyText)
{
    // Only plain digits count: "+12" or " 12 " are not numbers here.
    if (keyText.isEmpty())
        return 0;
    for (const QChar c : keyText) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    bool ok = false;
    const uint v = keyText.toUInt(&ok, 10);
    return ok ? quint64(v) : 0;
}

void SettingsManager::flush()
{
    m_settings->sync();
    restrictToOwner(m_settings->fileName());
}

void SettingsManager::setValue(const QString &key, const QVariant &value)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_settings->setValue(encodeKey(key), value);
    flush();
}

QVariant SettingsManager::getValue(const QString &key)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_settings->value(encodeKey(key));
}

bool SettingsManager::containsValue(const QString &key)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_settings->contains(encodeKey(key));
}

bool SettingsManager::setEncryptedValue(const QString &key, const QVariant &value, const QString &keyText)
{
    if (keyText.isEmpty()) {
        qWarning("Refusing to store %s under an empty key text", qPrintable(encodeKey(key)));
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(kStreamVersion);
        out << value;
    }
    m_scrambler.setKey(keyFromText(keyText));
    m_scrambler.setIntegrityMode(StringScrambler::INTEGRITY_SHA1);
    const QByteArray scrambled = scrambleValue(bytes);
    m_scrambler.setIntegrityMode(StringScrambler::INTEGRITY_CHECKSUM);
    if (scrambled.isEmpty())
        return false;
    m_settings->setValue(encodeKey(key), scrambled);
    flush();
    return true;
}

QVariant SettingsManager::decodeValue(const QString &key, const QByteArray &bytes) const
{
    if (bytes.isEmpty())
        return QVariant();
    QDataStream in(bytes);
    in.setVersion(kStreamVersion);
    QVariant value;
    try {
        // Qt sizes containers by the count the stream claims; a damaged or
        // forged count can ask for more memory than exists.
        in >> value;
    } catch (const std::bad_alloc &) {
        qWarning("Stored value %s claims more data than it holds", qPrintable(encodeKey(key)));
        return QVariant();
    }
    if (in.status() != QDataStream::Ok)
        return QVariant();
    return value;
}

QVariant SettingsManager::getEncryptedValue(const QString &key, const QString &keyText)
{
    if (keyText.isEmpty())
        return QVariant();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const QByteArray stored = m_settings->value(encodeKey(key)).toByteArray();
    if (stored.size() < 2)
        return QVariant();
    // The flags byte lies in the clear: SHA-1 integrity data marks a value
    // written under a derived key; values written before carry a checksum.
    if (quint8(stored[1]) & StringScrambler::FLAG_SHA1) {
        m_scrambler.setKey(keyFromText(keyText));
        return decodeValue(key, unscrambleValue(stored));
    }
    m_scrambler.setKey(legacyKeyFromText(keyText));
    const QVariant value = decodeValue(key, unscrambleValue(stored));
    // Read once in the old form, kept from now on in the new one.
    if (value.isValid() && setEncryptedValue(key, value, keyText))
        qInfo("Stored value %s rewritten under its derived key", qPrintable(encodeKey(key)));
    return value;
}

QByteArray SettingsManager::scrambleValue(const QByteArray &plain)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        return m_scrambler.scrambleBytes(plain);
    } catch (...) {
        return QByteArray();
    }
}

QByteArray SettingsManager::unscrambleValue(const QByteArray &scrambled)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        return m_scrambler.unscrambleBytes(scrambled);
    } catch (...) {
        return QByteArray();
    }
}

SourceState SettingsManager::getSourceState(const QString &name)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = m_sourceStates.constFind(name);
    if (it != m_sourceStates.constEnd())
        return *it;
    SourceState s;
    s.name = name;
    return s;
}

void SettingsManager::saveSourceState(const SourceState &state)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_sourceStates[state.name] = state;
    QVariantMap map;
    map.insert(QStringLiteral("theta"), state.theta);
    map.insert(QStringLiteral("phi"), state.phi);
    map.insert(QStringLiteral("scale"), state.scale);
    map.insert(QStringLiteral("x"), state.x);
    map.insert(QStringLiteral("y"), state.y);
    map.insert(QStringLiteral("x_up"), state.x_up);
    map.insert(QStringLiteral("y_up"), state.y_up);
    map.insert(QStringLiteral("z_up"), state.z_up);
    m_settings->beginGroup(QString::fromLatin1(kSourceStateGroup));
    m_settings->setValue(stateKeyForName(state.name), map);
    m_settings->endGroup();
    flush();
}

void SettingsManager::loadSourceStates()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_settings->beginGroup(QString::fromLatin1(kSourceStateGroup));
    const QStringList keys = m_settings->childKeys();
    for (const QString &key : keys) {
        const QVariantMap map = m_settings->value(key).toMap();
        SourceState s;
        s.name = nameForStateKey(key);
        // A number missing from the stored map reads as 0, not as the default.
        s.x = map.value(QStringLiteral("x")).toFloat();
        s.y = map.value(QStringLiteral("y")).toFloat();
        s.phi = map.value(QStringLiteral("phi")).toFloat();
        s.theta = map.value(QStringLiteral("theta")).toFloat();
        s.scale = map.value(QStringLiteral("scale")).toFloat();
        s.x_up = map.value(QStringLiteral("x_up")).toFloat();
        s.y_up = map.value(QStringLiteral("y_up")).toFloat();
        s.z_up = map.value(QStringLiteral("z_up")).toFloat();
        m_sourceStates.insert(s.name, s);
    }
    m_settings->endGroup();
}
