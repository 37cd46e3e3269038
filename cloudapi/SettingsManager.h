#pragma once

// The services' persistent key-value store ("Velmora, Inc" / "Zelvo Desk"):
// plain values under Base64 keys, scrambled values, and the remembered view
// state of each video source.

#include "cloudapi/StringScrambler.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <mutex>

class QSettings;

struct SourceState {
    QString name;
    float x = 0.0f;
    float y = 0.0f;
    float phi = 4.71f;
    float theta = 1.57f;
    float scale = 0.8f;
    float x_up = 0.0f;
    float y_up = 0.0f;
    float z_up = 0.0f;
};

class SettingsManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kOrganization = "Velmora, Inc";
    static constexpr const char *kApplication = "Zelvo Desk";
    static constexpr const char *kSourceStateGroup = "SourceStateZelvo";

    static SettingsManager *instance();

    // Opens the store; normally only instance() constructs one.
    explicit SettingsManager(QObject *parent = nullptr);
    ~SettingsManager() override;

    Q_INVOKABLE void setValue(const QString &key, const QVariant &value);
    Q_INVOKABLE QVariant getValue(const QString &key);
    Q_INVOKABLE bool containsValue(const QString &key);

    // The scrambler's key is derived from the key text (keyFromText); an
    // empty key text is refused: nothing is stored and false returned.
    // Values are written with SHA-1 integrity data, which is what marks
    // them as written under a derived key.
    bool setEncryptedValue(const QString &key, const QVariant &value, const QString &keyText);
    // Reads a value written under a derived key, or one written before
    // under the key the text's decimal number gave (legacyKeyFromText); the
    // latter is rewritten in the current form as it is read.
    QVariant getEncryptedValue(const QString &key, const QString &keyText);

    QByteArray scrambleValue(const QByteArray &plain);
    QByteArray unscrambleValue(const QByteArray &scrambled);

    SourceState getSourceState(const QString &name);
    void saveSourceState(const SourceState &state);
    void loadSourceStates();

    // The first eight bytes (little-endian) of a SHA-256 over a fixed label
    // and the key text's UTF-8, so that every key text gives its own key;
    // 0 for the empty text, which no value is written under.
    static quint64 keyFromText(const QString &keyText);
    // The key of values written before: the key text as a decimal number up
    // to 4294967295 made only of digits, anything else key 0.
    static quint64 legacyKeyFromText(const QString &keyText);
    static QString encodeKey(const QString &key);
    QString fileName() const;

private:
    void flush();
    // The variant in a restored payload; invalid when it does not decode.
    QVariant decodeValue(const QString &key, const QByteArray &bytes) const;

    std::unique_ptr<QSettings> m_settings;
    StringScrambler m_scrambler;
    QMap<QString, SourceState> m_sourceStates;
    // Values are written from the GUI thread while the player's drawer reads
    // source states from its own thread.
    std::recursive_mutex m_mutex;
};
