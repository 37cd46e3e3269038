#pragma once

#include <QObject>
#include <QString>
#include <QTranslator>

class QQmlContext;

// Switches the language of the user interface at run time. Bindings that
// append `emptyString` to a translated text are evaluated again after every
// switch.
class TranslationManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString emptyString READ emptyString NOTIFY languageChanged)
public:
    // The resource folder of the compiled translations and their file prefix.
    static constexpr const char *kTranslationPrefix = ":/qm-resources/translations/zelvodesk_";

    explicit TranslationManager(QObject *parent = nullptr);

    QString emptyString() const { return QString(); }
    QString language() const { return m_language; }
    bool translatorInstalled() const { return m_installed; }

    // Sets "img_prefix" on `context` to "images/<language>/"; "ru" installs
    // the Russian translation, "en" removes it, any other code leaves the
    // translator as it is. Always emits languageChanged.
    Q_INVOKABLE void selectLanguage(QQmlContext *context, QString language);

signals:
    void languageChanged();

private:
    // ---- GUI thread ----
    QTranslator m_translator;
    QString m_language = QStringLiteral("en");
    bool m_installed = false;
};
