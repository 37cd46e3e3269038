#pragma once

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

namespace zdtest {

// Gives this test process a settings folder of its own for as long as it
// lives. The test runner starts many test processes at once under one home,
// and two of them writing the same settings file (the address of the
// simulated cloud each one serves, say) read each other's values half way
// through. Programs a test starts inherit the folder, so what the test
// writes for them they still read. Made before anything opens its settings.
class PrivateConfigHome {
public:
    PrivateConfigHome()
    {
        if (m_dir.isValid())
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()));
    }

private:
    QTemporaryDir m_dir;
};

} // namespace zdtest
