#include "app/AppInfo.h"
#include "app/MainWindow.h"
#include "app/QmlRegistration.h"
#include "player/GLItem.h"

#include <QApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    AppInfo::applyToApplication();
    installShellHooks();

    QQuickView view;
    QObject::connect(view.engine(), &QQmlEngine::quit, &app, &QCoreApplication::quit);
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    registerQmlTypes(view.rootContext());
    GLItem::registerQmlType();
    view.setSource(QUrl(AppInfo::kMainQml));
    if (view.status() == QQuickView::Error) {
        for (const QQmlError &e : view.errors())
            qCritical("%s", qPrintable(e.toString()));
        return 1;
    }
    mainWindow = &view;
    view.setTitle(AppInfo::kWindowTitle);
    view.setPosition(0, 0);
    if (QScreen *screen = view.screen()) {
        const QRect avail = screen->availableGeometry();
        view.setPosition(avail.center() - QPoint(view.width() / 2, view.height() / 2));
    }
    view.show();
    view.setMinimumSize(view.size());
    return app.exec();
}
