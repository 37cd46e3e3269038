#pragma once

// Points the settings store, the XDG folders and HOME at a fresh temporary
// folder for each test, so tests see an empty store and never share one.

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_saved = {qgetenv("HOME"), qgetenv("XDG_CONFIG_HOME"), qgetenv("XDG_CACHE_HOME")};
        qputenv("HOME", m_dir.filePath("home").toUtf8());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath("home/.config").toUtf8());
        qputenv("XDG_CACHE_HOME", m_dir.filePath("home/.cache").toUtf8());
        QDir().mkpath(m_dir.filePath("home/.config"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.filePath("store"));
    }
    void TearDown() override
    {
        qputenv("HOME", m_saved[0]);
        qputenv("XDG_CONFIG_HOME", m_saved[1]);
        qputenv("XDG_CACHE_HOME", m_saved[2]);
    }
    // The store's file, as the program writes it.
    QString storeFile() const { return m_dir.filePath("store/Velmora/Vevudize.conf"); }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    static QSettings store() { return QSettings(QStringLiteral("Velmora"), QStringLiteral("Vevudize")); }

    QTemporaryDir m_dir;
    QList<QByteArray> m_saved;
};
