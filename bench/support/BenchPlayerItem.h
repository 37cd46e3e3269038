#pragma once

// What the benchmarks of the player item share: each runs the item in a
// process of its own, as the program does.

#include "bench/support/BenchSupport.h"
#include "player/GLItem.h"
#include "player/GLItem_ZD.h"

#include <QQuickView>
#include <QSurfaceFormat>
#include <QUrl>
#include <QtGlobal>
#include <cstdio>

namespace zd::bench {

// Before the application object: the program's render loop, not the one the
// test environment forces, and the compatibility profile.
inline void preparePlayerProcess()
{
    qunsetenv("QSG_RENDER_LOOP");
    QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
    fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
    QSurfaceFormat::setDefaultFormat(fmt);
}

// Warnings and worse go to standard error, the rest nowhere.
inline void printWarningsOnly()
{
    qInstallMessageHandler([](QtMsgType t, const QMessageLogContext &, const QString &m) {
        if (t >= QtWarningMsg)
            std::fprintf(stderr, "%s\n", qPrintable(m));
    });
}

// The player item alone in `view` at 1200x700, shown; ends the benchmark
// (named `who` in the message) when there is none.
inline GLItem *showPlayerItem(QQuickView &view, const char *who)
{
    GLItem::registerQmlType();
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1200, 700);
    view.setSource(QUrl("data:text/plain,import ZuvevoruZida 1.0%0AGLItem {}"));
    auto *item = qobject_cast<GLItem *>(view.rootObject());
    if (!item)
        fail("%s: no player item", who);
    view.show();
    return item;
}

// The camera player item (the program's QML "GLItem") alone in `view` at
// 1200x700, shown; ends the benchmark when there is none.
inline GLItem_ZD *showCameraItem(QQuickView &view, const char *who)
{
    GLItem_ZD::registerQmlType();
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(1200, 700);
    view.setSource(QUrl("data:text/plain,import ZuvevoruZida 1.0%0AGLItem {}"));
    auto *item = qobject_cast<GLItem_ZD *>(view.rootObject());
    if (!item)
        fail("%s: no camera player item", who);
    view.show();
    return item;
}

} // namespace zd::bench
