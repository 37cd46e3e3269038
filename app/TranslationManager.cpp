/*
 * Switches the image folder and the translator to a language, then signals QML to read its texts
 * again.
 */
#include "app/TranslationManager.h"

#include <QCoreApplication>
#include <QQmlContext>

TranslationManager::TranslationManager(QObject *parent)
    : QObject(parent)
{}

void TranslationManager::selectLanguage(QQmlContext *context, QString language)
{
    m_language = language;
    if (context)
        context->setContextProperty(QStringLiteral("img_prefix"), QStringLiteral("images/") + language + '/');
    const QString file = QString::fromLatin1(kTranslationPrefix) + language + QStringLiteral(".qm");
    if (language == QLatin1String("ru")) {
        // A missing file leaves the translator empty: texts stay as written.
        m_translator.load(file);
        QCoreApplication::installTranslator(&m_translator);
        m_installed = true;
    } else if (language == QLatin1String("en")) {
        QCoreApplication::removeTranslator(&m_translator);
        m_installed = false;
    }
    // Emitted last, so that bindings evaluated on this signal already find the new image prefix
    // and translator in place.
    emit languageChanged();
}
