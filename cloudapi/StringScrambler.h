#pragma once

// The program's reversible scrambled-value format: version byte 3, a flags
// byte and a body chained under an eight-byte key. It keeps values from lying
// in the settings store as readable text and detects a wrong key or damaged
// data; it is not encryption.

#include <QByteArray>
#include <QString>
#include <QVector>

class StringScrambler {
public:
    enum CompressionMode {
        COMPRESS_AUTO = 0, // keep the compressed form only when strictly shorter
        COMPRESS_ALWAYS = 1,
        COMPRESS_NEVER = 2,
    };
    enum IntegrityMode {
        INTEGRITY_NONE = 0,
        INTEGRITY_CHECKSUM = 1, // CRC-16 (ISO 3309), 2 bytes
        INTEGRITY_SHA1 = 2,     // 20 bytes
    };
    enum ScrambleError {
        SCRAMBLE_OK = 0,
        SCRAMBLE_NO_KEY = 1,
        SCRAMBLE_BAD_VERSION = 2,      // also: input too short to be a scrambled value
        SCRAMBLE_INTEGRITY_FAILED = 3, // also: payload that does not decompress
    };

    enum Flags : quint8 {
        FLAG_COMPRESSED = 0x01,
        FLAG_CHECKSUM = 0x02,
        FLAG_SHA1 = 0x04,
    };
    static constexpr quint8 kVersion = 3;

    StringScrambler();
    explicit StringScrambler(quint64 key);

    void setKey(quint64 key);
    quint64 key() const { return m_key; }
    void splitKey();
    bool hasKey() const { return !m_keyBytes.isEmpty(); }

    CompressionMode compressionMode() const { return m_compressionMode; }
    void setCompressionMode(CompressionMode mode) { m_compressionMode = mode; }
    IntegrityMode integrityMode() const { return m_integrityMode; }
    void setIntegrityMode(IntegrityMode mode) { m_integrityMode = mode; }
    ScrambleError lastError() const { return m_lastError; }

    QByteArray scrambleBytes(const QByteArray &plain);
    QByteArray scrambleText(const QString &text);
    QString scrambleTextToBase64(const QString &text);
    QString scrambleBytesToBase64(const QByteArray &plain);

    QByteArray unscrambleBytes(const QByteArray &scrambled);
    QString unscrambleBytesToText(const QByteArray &scrambled);
    QString unscrambleBase64Text(const QString &base64);
    QByteArray unscrambleBase64ToBytes(const QString &base64);

private:
    quint64 m_key = 0;
    QVector<quint8> m_keyBytes;
    CompressionMode m_compressionMode = COMPRESS_AUTO;
    IntegrityMode m_integrityMode = INTEGRITY_CHECKSUM;
    ScrambleError m_lastError = SCRAMBLE_OK;
};
