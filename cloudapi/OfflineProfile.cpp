/*
 * Turns a camera list into an encrypted record in the store, filed under the login, and back
 * again. save() serialises the list, seals it and writes it with all that load() needs to derive
 * the key again. load() goes through the checks in order of format, key parameters, password and
 * seal, and changes the caller's list and the kept key only when all have passed.
 */
#include "cloudapi/OfflineProfile.h"

#include "cloudapi/LocalProfileKey.h"
#include "cloudapi/SettingsManager.h"

#include <QDataStream>
#include <QDebug>
#include <QVariantList>
#include <QVariantMap>

namespace {

constexpr int kProfileFormat = 1;
// Pinned so that a record stays readable when the program is built with a newer Qt; save() and
// load() must use the same one.
constexpr QDataStream::Version kProfileStreamVersion = QDataStream::Qt_5_15;

// The login is sealed in as associated data, so both directions must build exactly these bytes.
QByteArray profileAssociatedData(const QString &login)
{
    return QByteArrayLiteral("zelvo offline profile 1\n") + login.toUtf8();
}

} // namespace

OfflineProfile::OfflineProfile(SettingsManager *store)
    : m_store(store)
{}

OfflineProfile::~OfflineProfile() = default;

void OfflineProfile::forgetKey()
{
    m_key.reset();
}

void OfflineProfile::save(const QString &login, const QString &password, const QList<CameraRecord> &cameras)
{
    // The derivation is slow, so a key already held is used again and the password argument is
    // then not looked at. This is why forgetKey() must be called when the login or password
    // changes.
    if (!m_key)
        m_key = LocalProfileKey::create(password);
    if (!m_key) {
        qWarning() << "Local profile not saved: no key could be made";
        return;
    }
    QVariantList camList;
    camList.reserve(cameras.size());
    for (const CameraRecord &r : cameras)
        camList.append(r.toMap());
    QByteArray plain;
    {
        QDataStream out(&plain, QIODevice::WriteOnly);
        out.setVersion(kProfileStreamVersion);
        out << QVariantMap{{QStringLiteral("camList"), camList}};
    }
    QByteArray nonce;
    const QByteArray sealed = m_key->seal(plain, profileAssociatedData(login), &nonce);
    // The serialised list is plain text, so it is overwritten once sealed.
    plain.fill('\0');
    if (sealed.isEmpty()) {
        qWarning() << "Local profile not saved: encryption failed";
        return;
    }
    m_store->setValue(login,
                      QVariantMap{{QStringLiteral("format"), kProfileFormat},
                                  {QStringLiteral("iterations"), m_key->iterations()},
                                  {QStringLiteral("salt"), m_key->salt()},
                                  {QStringLiteral("verifier"), m_key->verifier()},
                                  {QStringLiteral("nonce"), nonce},
                                  {QStringLiteral("data"), sealed}});
}

bool OfflineProfile::load(const QString &login, const QString &password, int maxCameras, QList<CameraRecord> *cameras)
{
    if (login.isEmpty() || !m_store->containsValue(login))
        return false;
    const QVariantMap record = m_store->getValue(login).toMap();
    // A missing format reads as 0 and is refused too.
    if (record.value(QStringLiteral("format")).toInt() != kProfileFormat) {
        qWarning() << "Local profile refused: unknown format";
        return false;
    }
    // Uses the record's own salt and count, not the current defaults, so a record written with
    // another permitted count still opens.
    std::unique_ptr<LocalProfileKey> key =
        LocalProfileKey::derive(password, record.value(QStringLiteral("salt")).toByteArray(),
                                record.value(QStringLiteral("iterations")).toInt());
    if (!key) {
        qWarning() << "Local profile refused: damaged key parameters";
        return false;
    }
    // Checked before opening, so that a wrong password is told apart from damaged data.
    if (!key->matchesVerifier(record.value(QStringLiteral("verifier")).toByteArray())) {
        qDebug() << "Local profile refused: the password does not match";
        return false;
    }
    QByteArray plain;
    if (!key->open(record.value(QStringLiteral("data")).toByteArray(),
                   record.value(QStringLiteral("nonce")).toByteArray(), profileAssociatedData(login), &plain)) {
        qWarning() << "Local profile refused: the stored data was changed or damaged";
        return false;
    }
    QVariantMap content;
    {
        QDataStream in(plain);
        in.setVersion(kProfileStreamVersion);
        in >> content;
        // The seal proves the bytes are unchanged, not that they parse as a map.
        if (in.status() != QDataStream::Ok) {
            qWarning() << "Local profile refused: unreadable camera list";
            return false;
        }
    }
    plain.fill('\0');
    cameras->clear();
    for (const QVariant &entry : content.value(QStringLiteral("camList")).toList()) {
        // With 20 stored and a limit of 16, the first 16 are taken; a limit of 0 gives an empty
        // list and still succeeds.
        if (cameras->size() >= maxCameras)
            break;
        CameraRecord r;
        r.fromMap(entry.toMap());
        cameras->append(r);
    }
    // The next save() seals under this key, with the same salt and no second derivation.
    m_key = std::move(key);
    return true;
}
