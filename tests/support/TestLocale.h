#pragma once

#include <QLocale>
#include <QString>
#include <QtGlobal>

namespace zdtest {

// A page test may run as if the system spoke another language: the locale
// ZD_TEST_LOCALE names ("de_DE") becomes the default one, which is what Qt
// hands a page that asks for the system's. Called before the engine starts;
// the C library needs no data of that locale.
inline void useLocaleOfEnvironment()
{
    const QString name = qEnvironmentVariable("ZD_TEST_LOCALE");
    if (!name.isEmpty())
        QLocale::setDefault(QLocale(name));
}

} // namespace zdtest
