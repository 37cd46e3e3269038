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

    // The key text becomes the scrambler key: a decimal number up to
    // 4294967295 made only of digits, anything else key 0.
    void setEncryptedValue(const QString &key, const QVariant &value, const QString &keyText);
    QVariant getEncryptedValue(const QString &key, const QString &keyText);

    QByteArray scrambleValue(const QByteArray &plain);
    QByteArray unscrambleValue(const QByteArray &scrambled);

    SourceState getSourceState(const QString &name);
    void saveSourceState(const SourceState &state);
    void loadSourceStates();

    static quint64 keyFromText(const QString &keyText);
    static QString encodeKey(const QString &key);
    QString fileName() const;

private:
    void flush();

    std::unique_ptr<QSettings> m_settings;
    StringScrambler m_scrambler;
    QMap<QString, SourceState> m_sourceStates;
    // Values are written from the GUI thread while the player's drawer reads
    // source states from its own thread.
    std::recursive_mutex m_mutex;
};
