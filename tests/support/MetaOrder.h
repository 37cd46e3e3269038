#pragma once

// The methods a class adds to its meta-object, of one kind, as moc writes
// their signatures ("name(types)") in index order. A table of a class's
// fixed members is the start of this list; later additions follow it.

#include <QMetaMethod>
#include <QMetaObject>
#include <QStringList>
#include <gtest/gtest.h>

inline QStringList ownMethods(const QMetaObject *mo, QMetaMethod::MethodType type)
{
    QStringList out;
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.methodType() == type)
            out << QString::fromLatin1(m.methodSignature());
    }
    return out;
}

// Each table is the start of the class's own methods of its kind.
inline void expectFixedMembers(const QMetaObject *mo, const QStringList &signalTable, const QStringList &slotTable,
                               const QStringList &methodTable)
{
    const auto expectStart = [mo](QMetaMethod::MethodType type, const QStringList &table) {
        EXPECT_EQ(ownMethods(mo, type).mid(0, table.size()).join(QLatin1Char('\n')).toStdString(),
                  table.join(QLatin1Char('\n')).toStdString());
    };
    expectStart(QMetaMethod::Signal, signalTable);
    expectStart(QMetaMethod::Slot, slotTable);
    expectStart(QMetaMethod::Method, methodTable);
}
