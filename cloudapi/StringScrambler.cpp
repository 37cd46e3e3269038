/*
 * Turns bytes into the scrambled form and back. The payload is compressed if that is wanted,
 * prefixed with integrity data and a random byte, then chained byte by byte under the key behind a
 * clear version and flags byte. Unscrambling undoes these steps in reverse, and the text and
 * Base64 methods wrap the two byte methods. A key must be set first; each scramble or unscramble
 * leaves its outcome in m_lastError.
 */
#include "cloudapi/StringScrambler.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtDebug>
#include <QtEndian>

namespace {

// Text forms stop at the first zero byte, like the C strings they once were.
QString utf8UpToNul(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

quint16 checksum(const QByteArray &data)
{
    return qChecksum(data.constData(), uint(data.size()));
}

// zlib never expands more than about 1032:1; a length header claiming more
// than that is damage, and must not make us allocate gigabytes.
constexpr qint64 kMaxInflateRatio = 1032;

} // namespace

StringScrambler::StringScrambler() = default;

StringScrambler::StringScrambler(quint64 key)
{
    setKey(key);
}

void StringScrambler::setKey(quint64 key)
{
    m_key = key;
    splitKey();
}

void StringScrambler::splitKey()
{
    // Lowest byte first: key 0x0102 gives 02, 01 and six zero bytes. Stored values depend on this
    // order. Once filled, the vector counts as a key being set.
    m_keyBytes.clear();
    for (int j = 0; j < 8; ++j)
        m_keyBytes.append(quint8((m_key >> (8 * j)) & 0xff));
}

// Even empty input gives at least three bytes, so an empty result means that no key was set.
QByteArray StringScrambler::scrambleBytes(const QByteArray &plain)
{
    if (m_keyBytes.isEmpty()) {
        qWarning("No key set.");
        m_lastError = SCRAMBLE_NO_KEY;
        return QByteArray();
    }

    quint8 flags = 0;
    QByteArray payload = plain;
    if (m_compressionMode == COMPRESS_ALWAYS) {
        payload = qCompress(plain, 9);
        flags |= FLAG_COMPRESSED;
    } else if (m_compressionMode == COMPRESS_AUTO) {
        // qCompress puts a four-byte length in front, so short input usually grows and is then
        // kept as it is.
        const QByteArray compressed = qCompress(plain, 9);
        if (compressed.size() < plain.size()) {
            payload = compressed;
            flags |= FLAG_COMPRESSED;
        }
    }

    QByteArray integrity;
    if (m_integrityMode == INTEGRITY_CHECKSUM) {
        flags |= FLAG_CHECKSUM;
        // Taken over the payload as stored, after compression, so that the reader can check it
        // before inflating anything.
        const quint16 crc = checksum(payload);
        integrity.append(char(crc >> 8));
        integrity.append(char(crc & 0xff));
    } else if (m_integrityMode == INTEGRITY_SHA1) {
        flags |= FLAG_SHA1;
        integrity = QCryptographicHash::hash(payload, QCryptographicHash::Sha1);
    }

    QByteArray body;
    body.reserve(1 + integrity.size() + payload.size());
    // The chain carries this byte into every later one, so scrambling the same value twice usually
    // gives different bytes.
    body.append(char(QRandomGenerator::global()->generate() & 0xff));
    body.append(integrity);
    body.append(payload);

    QByteArray out;
    out.reserve(2 + body.size());
    out.append(char(kVersion));
    out.append(char(flags));
    // Each output byte also depends on the one before. With key bytes 05, 01 and body bytes 41, 42
    // (hex), the first output is 05^41^00 = 44 and the second 01^42^44 = 07.
    quint8 previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        const quint8 c = m_keyBytes[i % 8] ^ quint8(body[i]) ^ previous;
        out.append(char(c));
        previous = c;
    }
    m_lastError = SCRAMBLE_OK;
    return out;
}

QByteArray StringScrambler::scrambleText(const QString &text)
{
    return scrambleBytes(text.toUtf8());
}

QString StringScrambler::scrambleTextToBase64(const QString &text)
{
    return QString::fromLatin1(scrambleBytes(text.toUtf8()).toBase64());
}

QString StringScrambler::scrambleBytesToBase64(const QByteArray &plain)
{
    return QString::fromLatin1(scrambleBytes(plain).toBase64());
}

QByteArray StringScrambler::unscrambleBytes(const QByteArray &scrambled)
{
    if (m_keyBytes.isEmpty()) {
        qWarning("No key set.");
        m_lastError = SCRAMBLE_NO_KEY;
        return QByteArray();
    }
    // Too short to hold version, flags and the random byte: not a scrambled
    // value. Reported, so a caller never reads a previous call's outcome.
    if (scrambled.size() < 3 || quint8(scrambled[0]) != kVersion) {
        qWarning("Invalid version or not a cyphertext.");
        m_lastError = SCRAMBLE_BAD_VERSION;
        return QByteArray();
    }

    // The value's own flags decide how it is read, not the modes set on this object, so values
    // written under other modes stay readable.
    const quint8 flags = quint8(scrambled[1]);
    QByteArray plain;
    plain.resize(scrambled.size() - 2);
    quint8 previous = 0;
    for (int i = 0; i + 2 < scrambled.size(); ++i) {
        const quint8 c = quint8(scrambled[i + 2]);
        plain[i] = char(m_keyBytes[i % 8] ^ c ^ previous);
        // The chain runs over the scrambled bytes, so the input byte is carried on, not the
        // restored one: 01^07^44 gives back 42.
        previous = c;
    }
    plain.remove(0, 1); // the random byte

    if (flags & FLAG_CHECKSUM) {
        if (plain.size() < 2) {
            m_lastError = SCRAMBLE_INTEGRITY_FAILED;
            return QByteArray();
        }
        const quint16 stored = quint16((quint8(plain[0]) << 8) | quint8(plain[1]));
        plain.remove(0, 2);
        if (checksum(plain) != stored) {
            m_lastError = SCRAMBLE_INTEGRITY_FAILED;
            return QByteArray();
        }
    } else if (flags & FLAG_SHA1) {
        if (plain.size() < 20) {
            m_lastError = SCRAMBLE_INTEGRITY_FAILED;
            return QByteArray();
        }
        const QByteArray stored = plain.left(20);
        plain.remove(0, 20);
        if (QCryptographicHash::hash(plain, QCryptographicHash::Sha1) != stored) {
            m_lastError = SCRAMBLE_INTEGRITY_FAILED;
            return QByteArray();
        }
    }

    if (flags & FLAG_COMPRESSED) {
        // Layout of qCompress: 4-byte big-endian length, then the zlib stream.
        if (plain.size() < 4) {
            m_lastError = SCRAMBLE_INTEGRITY_FAILED;
            return QByteArray();
        }
        const quint32 expected = qFromBigEndian<quint32>(plain.constData());
        // qCompress turns empty input into four zero bytes. That is a valid empty value, and only
        // lastError tells it from a failure.
        if (expected == 0 && plain.size() == 4) {
            m_lastError = SCRAMBLE_OK;
            return QByteArray();
        }
        // A 100-byte payload may claim at most 103200 bytes. The check must come before
        // qUncompress, which allocates by the claimed length.
        if (expected == 0 || qint64(expected) > qint64(plain.size()) * kMaxInflateRatio) {
            m_lastError = SCRAMBLE_INTEGRITY_FAILED;
            return QByteArray();
        }
        const QByteArray inflated = qUncompress(plain);
        // qUncompress returns an empty array for a damaged stream, which cannot match because
        // expected is not zero here.
        if (inflated.size() != int(expected)) {
            m_lastError = SCRAMBLE_INTEGRITY_FAILED;
            return QByteArray();
        }
        plain = inflated;
    }

    m_lastError = SCRAMBLE_OK;
    return plain;
}

QString StringScrambler::unscrambleBytesToText(const QByteArray &scrambled)
{
    // A failure also comes out as an empty string; lastError tells the two apart.
    return utf8UpToNul(unscrambleBytes(scrambled));
}

QString StringScrambler::unscrambleBase64Text(const QString &base64)
{
    // fromBase64 skips characters outside its alphabet instead of failing, so damaged text is
    // noticed only by the checks in unscrambleBytes.
    return utf8UpToNul(unscrambleBytes(QByteArray::fromBase64(base64.toLatin1())));
}

QByteArray StringScrambler::unscrambleBase64ToBytes(const QString &base64)
{
    return unscrambleBytes(QByteArray::fromBase64(base64.toLatin1()));
}
