/*
 * Carries calls from the GUI thread to a CloudApiManager on a thread of its own and hands its
 * answers back. Both directions are queued connections, so callMethod returns before the worker
 * has seen the call. The constructor wires everything before it starts the thread, and shutdown
 * ends that thread; a null m_workerThread marks that this has already happened.
 */
#include "cloudapi/CloudApiThread.h"

#include "cloudapi/ZDProfileManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>
#include <limits>

CloudApiThread *CloudApiThread::instance()
{
    // The lambda runs once, at the first call, so aboutToQuit is connected a single time. If no
    // application object exists by then, the thread ends only with the static object's destructor.
    static CloudApiThread *front = [] {
        static CloudApiThread made(CloudConfig::fromSettings(), ZDProfileManager::instance());
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, &made, &CloudApiThread::shutdown);
        return &made;
    }();
    return front;
}

CloudApiThread::CloudApiThread(const CloudConfig &config, ZDProfileManager *registry, QObject *parent)
    : QObject(parent)
    , m_workerThread(std::make_unique<QThread>())
{
    CloudApiManager::registerTypes();
    m_workerThread->setObjectName(QStringLiteral("CloudApiThread"));
    // Made without a parent, because moveToThread refuses an object that has one.
    auto *manager = new CloudApiManager(config, registry);
    manager->moveToThread(m_workerThread.get());
    m_manager = manager;
    connect(this, &CloudApiThread::needCallMethod, manager, &CloudApiManager::onCallMethod, Qt::QueuedConnection);
    connect(this, &CloudApiThread::needCancelMethod, manager, &CloudApiManager::onCancelMethod, Qt::QueuedConnection);
    connect(this, &CloudApiThread::needCancelCall, manager, &CloudApiManager::onCancelCall, Qt::QueuedConnection);
    connect(manager, &CloudApiManager::onMethodAnswered, this, &CloudApiThread::onMethodAnswered, Qt::QueuedConnection);
    // The worker, its timers, access managers and replies go on their own thread.
    connect(m_workerThread.get(), &QThread::finished, manager, &QObject::deleteLater);
    m_workerThread->start(QThread::InheritPriority);
}

CloudApiThread::~CloudApiThread()
{
    qDebug() << "virtual CloudApiThread::~CloudApiThread()";
    shutdown();
}

void CloudApiThread::shutdown()
{
    // Null after an earlier shutdown, so the destructor that follows aboutToQuit finds nothing
    // left to do.
    if (!m_workerThread)
        return;
    emit needCallMethod(CloudApiManager::M_DESTROY, QVariantMap());
    // Whatever the worker still has in flight is dropped by its destructor,
    // which runs on the worker thread as the thread finishes.
    m_workerThread->quit();
    if (!m_workerThread->wait(kShutdownWaitMs)) {
        // Never terminate a thread that may hold a lock; leaking it at exit is harmless.
        qWarning() << "[CloudApiThread]: worker thread did not end in time";
        (void)m_workerThread.release();
        return;
    }
    m_workerThread.reset();
}

// Numbers run from 1 to 2147483647 and then start at 1 again, so 0 stays free for unnumbered
// calls. The caller has to keep the returned number to recognise its answer.
int CloudApiThread::callMethod(CloudApiManager::METHOD_NAME name, QVariantMap data)
{
    if (m_eventAccepted) {
        m_eventAccepted = false;
        emit eventAcceptedChanged(false);
    }
    // Numbers repeat only after 2^31 - 1 calls.
    m_lastCall = m_lastCall == std::numeric_limits<int>::max() ? 1 : m_lastCall + 1;
    emit needCallMethod(name, data, m_lastCall);
    return m_lastCall;
}

void CloudApiThread::cancelMethod()
{
    emit needCancelMethod();
}

void CloudApiThread::cancelCall(int call)
{
    emit needCancelCall(call);
}

void CloudApiThread::onMethodAnswered(CloudApiManager::METHOD_NAME name, QVariantMap data, int call)
{
    emit methodAnswered(name, data, call);
}

void CloudApiThread::setEventAccepted(bool eventAccepted)
{
    // An unchanged value sends no signal, so a binding that writes the value back cannot loop.
    if (m_eventAccepted == eventAccepted)
        return;
    m_eventAccepted = eventAccepted;
    emit eventAcceptedChanged(eventAccepted);
}
