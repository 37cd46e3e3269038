#pragma once

// Two alternating copies of one array of the configuration's settings store,
// "<key>" and "_<key>", with version numbers in the group "node_versions". A
// save always goes to the older copy, and only commit() names it the newer
// one, so a save that stops half-way leaves the previous complete copy as
// the one a reader should take.

#include <QSettings>
#include <QString>

class SettingsBackup : public QSettings {
public:
    explicit SettingsBackup(const QString &key);
    ~SettingsBackup() override;

    QString writeKey() const { return m_writeKey; }
    QString readKey() const { return m_readKey; }

    // Marks the write key's copy as the newest and flushes the store.
    void commit();

    int nv() const { return m_nv; }

private:
    QString m_key;
    QString m_writeKey;
    QString m_readKey;
    int m_nv = 0;
    int m_v = 0;
    int m__v = 0;
};
