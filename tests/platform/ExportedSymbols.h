#pragma once

// Names a shared library exports, as the dynamic linker sees them.

#include "support/TestSupport.h"

#include <QSet>
#include <QString>

namespace zdtest {

inline QSet<QString> exportedFunctions(const QString &library)
{
    QByteArray out;
    EXPECT_EQ(runTool("nm", {"-D", "--defined-only", library}, &out), 0);
    QSet<QString> names;
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() == 3)
            names.insert(QString::fromLatin1(parts[2]));
    }
    return names;
}

} // namespace zdtest
