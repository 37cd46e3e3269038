#include "app/Shell.h"

#include "app/AppInfo.h"
#include "app/MainWindow.h"
#include "app/QmlRegistration.h"
#include "cloudapi/SettingsManager.h"
#include "player/GLItem_ZD.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <QSettings>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace Shell {

void initMediaLibrary()
{
    avformat_network_init();
}

QPoint centredPosition(const QSize &screen, const QSize &window)
{
    return QPoint((screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2);
}

QString programUsage()
{
    return QStringLiteral("usage: zelvodesk [--settings-dir DIR] [--setting KEY=VALUE]... [--verbose]");
}

bool parseProgramOptions(const QStringList &arguments, ProgramOptions *options, QString *error)
{
    ProgramOptions parsed;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        QString name = arg;
        QString value;
        bool hasValue = false;
        const int eq = arg.indexOf(QLatin1Char('='));
        if (arg.startsWith(QLatin1String("--")) && eq > 2) {
            name = arg.left(eq);
            value = arg.mid(eq + 1);
            hasValue = true;
        }
        if (name == QLatin1String("--help") && !hasValue) {
            parsed.help = true;
            continue;
        }
        if (name == QLatin1String("--verbose") && !hasValue) {
            parsed.verbose = true;
            continue;
        }
        if (name != QLatin1String("--settings-dir") && name != QLatin1String("--setting")) {
            *error = QStringLiteral("unknown option: %1").arg(arg);
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("%1 needs a value").arg(name);
                return false;
            }
            // "--settings-dir --help" is a forgotten value, not a folder named "--help".
            if (arguments.at(i + 1).startsWith(QLatin1String("--"))) {
                *error = QStringLiteral("%1 needs a value, not: %2").arg(name, arguments.at(i + 1));
                return false;
            }
            value = arguments.at(++i);
        }
        if (name == QLatin1String("--settings-dir")) {
            if (value.isEmpty()) {
                *error = QStringLiteral("--settings-dir needs a folder");
                return false;
            }
            parsed.settingsDir = value;
            continue;
        }
        const int split = value.indexOf(QLatin1Char('='));
        const QString key = split < 0 ? QString() : value.left(split);
        if (key.trimmed().isEmpty() || key.trimmed() != key) {
            *error = QStringLiteral("--setting needs KEY=VALUE, not: %1").arg(value);
            return false;
        }
        parsed.settings.append(qMakePair(key, value.mid(split + 1)));
    }
    *options = parsed;
    return true;
}

bool applyProgramOptions(const ProgramOptions &options, QString *error)
{
    if (!options.settingsDir.isEmpty()) {
        const QString dir = QDir(options.settingsDir).absolutePath();
        const bool existed = QFileInfo(dir).isDir();
        // A store that cannot be written would lose every setting silently.
        if (!QDir().mkpath(dir) || !QFileInfo(dir).isWritable()) {
            *error = QStringLiteral("cannot keep settings in %1").arg(dir);
            return false;
        }
        // A folder the user already has keeps its mode (the stores' own files
        // are owner-only anyway).
        if (!existed)
            QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Both scopes: no store falls back to the machine-wide files either.
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, dir);
            QSettings::setPath(format, QSettings::SystemScope, dir);
        }
    }
    for (const QPair<QString, QString> &setting : options.settings)
        SettingsManager::instance()->setValue(setting.first, setting.second);
    return true;
}

namespace {

QtMessageHandler quietPrevious = nullptr;

// The category rules stop debug lines only while the logging registry
// lives: the destructors of function-local services run after it and would
// print their traces at every quit.
void quietMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    quietPrevious(type, context, message);
}

} // namespace

void applyLogVerbosity(const ProgramOptions &options)
{
    // A playing view logs several lines a second; a user running the program
    // from a terminal wants to see what went wrong, not the pipeline's chatter.
    // Help is printed on standard output after this.
    if (options.verbose || options.help || qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        return;
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    quietPrevious = qInstallMessageHandler(quietMessageHandler);
    // The media library's notes (encoder banners, trials of encoders this
    // machine lacks) tell a user nothing to do; the program reports the
    // failures that matter itself.
    av_log_set_level(AV_LOG_QUIET);
    // Standard output carries only the raw diagnostics of the media, encoder,
    // stitching and lens code (dumps of parameter sets, every encoder step):
    // they reach the terminal with --verbose. Warnings and errors go to
    // standard error and stay.
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

void registerEarlyTypes()
{
    GLItem_ZD::registerQmlType();
    registerVideoEditorType();
}

bool openMainWindow(QQuickView &view)
{
    registerQmlTypes(view.rootContext(), &view);
    view.setSource(QUrl(AppInfo::kMainQml));
    if (view.status() == QQuickView::Error) {
        for (const QQmlError &e : view.errors())
            qCritical("%s", qPrintable(e.toString()));
        return false;
    }
    mainWindow = &view;
    view.setPosition(0, 0);
    view.setTitle(AppInfo::kWindowTitle);
    // Centred on the screen's own size, not offset by the screen's position.
    if (QScreen *screen = view.screen())
        view.setPosition(centredPosition(screen->geometry().size(), view.geometry().size()));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.show();
    view.setMinimumSize(view.size());
    return true;
}

} // namespace Shell
