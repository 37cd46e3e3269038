#include "app/AppInfo.h"
#include "app/MainWindow.h"
#include "app/Shell.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickView>

int main(int argc, char *argv[])
{
    Shell::initMediaLibrary();
    QApplication app(argc, argv);
    AppInfo::applyToApplication();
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
