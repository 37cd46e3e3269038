#include "app/Shell.h"

#include "app/AppInfo.h"
#include "app/MainWindow.h"
#include "app/QmlRegistration.h"
#include "player/GLItem.h"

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

void registerEarlyTypes()
{
    GLItem::registerQmlType();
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
    if (QScreen *screen = view.screen()) {
        // Centred on the screen's own size, not offset by the screen's
        // position: a screen smaller than the window gives a negative place.
        const QRect s = screen->geometry();
        const QRect w = view.geometry();
        const int x = (s.width() - w.width()) / 2;
        const int y = (s.height() - w.height()) / 2;
        view.setPosition(x, y);
    }
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.show();
    view.setMinimumSize(view.size());
    return true;
}

} // namespace Shell
