#include "app/Shell.h"

#include "app/AppInfo.h"
#include "app/MainWindow.h"
#include "app/QmlRegistration.h"
#include "player/GLItem_ZD.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>

extern "C" {
#include <libavformat/avformat.h>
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
