#pragma once

// The start every player child of the window benchmarks shares: the
// program's render loop and profile set before the application exists, only
// warnings printed, the configuration loaded and its first source taken, and
// the item alone in a shown 1200x700 view. Torn down in the reverse order,
// view first and application last, when the child returns.

#include "bench/support/BenchPlayerItem.h"
#include "core/Config.h"

#include <QApplication>
#include <QByteArray>
#include <QQuickView>

namespace zd::bench {

class PlayerChild {
    // Made first, in this order: the render loop and profile are set before
    // the application, and the application before any window.
    struct Prepared {
        Prepared() { preparePlayerProcess(); }
    } m_prepared;
    QApplication m_app;

public:
    // `configDoc` empty: no configuration and no source (an idle window).
    // `who` names the child in a failure.
    PlayerChild(int &argc, char **argv, const QByteArray &configDoc, const char *who)
        : m_app(argc, argv)
    {
        printWarningsOnly();
        if (!configDoc.isEmpty()) {
            Config::instance()->loadFromString(configDoc.constData());
            source = Config::instance()->sourceAt(0);
        }
        item = showPlayerItem(view, who);
    }

    SourcePtr source;
    QQuickView view;
    GLItem *item = nullptr;
};

} // namespace zd::bench
