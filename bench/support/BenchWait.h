#pragma once

// Waiting for the program's answer the way the program itself waits: in an
// event loop that sleeps until the next event. processEvents(flags, ms) in a
// loop returns at once when nothing is pending and spins a core, which on two
// cores slows both sides of a benchmark and flatters the side that waits.

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace zd::bench {

// Runs the event loop until `done` holds (checked whenever the loop has no
// more pending events and would sleep) or `limitMs` passes. Returns done().
inline bool waitUntil(const std::function<bool()> &done, int limitMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    const QMetaObject::Connection check =
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
            if (done())
                loop.quit();
        });
    limit.start(limitMs);
    loop.exec();
    QObject::disconnect(check);
    return done();
}

} // namespace zd::bench
