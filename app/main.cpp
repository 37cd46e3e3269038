#include "app/AppInfo.h"
#include "app/MainWindow.h"
#include "app/Shell.h"
#include "platform/memory/AllocatorSetup.h"
#include "platform/memory/LeakCheck.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickView>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    zd::platform::limitAllocatorArenas();
    // Help needs no display: the application object aborts without one.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("%s\n", qPrintable(Shell::programUsage()));
            return 0;
        }
    }
    Shell::initMediaLibrary();
    zd::platform::keepGlDriverLoaded();
    QApplication app(argc, argv);
    AppInfo::applyToApplication();
    // Before anything reads a setting: the options may move the stores and
    // set values the services read when they are made.
    Shell::ProgramOptions options;
    QString error;
    if (!Shell::parseProgramOptions(app.arguments().mid(1), &options, &error)) {
        std::fprintf(stderr, "zelvodesk: %s\n%s\n", qPrintable(error), qPrintable(Shell::programUsage()));
        return 2;
    }
    Shell::applyLogVerbosity(options);
    if (options.help) {
        std::printf("%s\n", qPrintable(Shell::programUsage()));
        return 0;
    }
    if (!Shell::applyProgramOptions(options, &error)) {
        std::fprintf(stderr, "zelvodesk: %s\n", qPrintable(error));
        return 2;
    }
    installShellHooks();
    Shell::registerEarlyTypes();

    // The services stop their threads when the application quits; the view
    // (and the player in it) goes after the loop, while the application
    // object still exists.
    QQuickView view;
    QObject::connect(view.engine(), &QQmlEngine::quit, &app, &QCoreApplication::quit);
    if (!Shell::openMainWindow(view))
        return 1;
    return app.exec();
}
