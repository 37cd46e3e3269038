/*
 * Hands firmware-status and upgrade requests to a worker in its own thread and relays the answers
 * as signals. init builds thread and worker, the request methods emit a signal that reaches the
 * worker queued, and the answers come back queued to the facade's thread, where all members are
 * used. deinit retires the thread without waiting for it, and the generation counter tells the
 * current worker's answers from those of a retired one. Requests made before init reach no worker,
 * since nothing is connected yet.
 */
#include "camapi/FotaManager.h"

#include "camapi/CamManager.h"
#include "camapi/TCPFotaUpdateManager.h"
#include "camapi/rpc/CallCancel.h"
#include "cloudapi/CloudFotaUpdateManager.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

// The lambda runs once, so the quit connection is made once, and only if the application object
// exists at first use. deinit at aboutToQuit cancels a blocked call early, which leaves the
// destructor little to wait for.
FotaManager *FotaManager::instance()
{
    static FotaManager *facade = [] {
        static FotaManager made;
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, &made, &FotaManager::deinit);
        return &made;
    }();
    return facade;
}

FotaManager::FotaManager(ZDProfileManager *registry, SettingsManager *store, QObject *parent)
    : QObject(parent)
    , m_registry(registry ? registry : ZDProfileManager::instance())
    , m_store(store ? store : SettingsManager::instance())
    , m_cameraPort(TCPFotaUpdateManager::kCameraPort)
{
    // The result type crosses threads in queued signals, which need it registered.
    qRegisterMetaType<ZDTypes::FotaRequestResult>("ZDTypes::FotaRequestResult");
    // The same simulated-camera port the command front uses.
    bool ok = false;
    // Text that is no number, 0 or 70000 is passed over and kCameraPort stays.
    const int port = m_store->getValue(QLatin1String(CamManager::kLanPortKey)).toInt(&ok);
    if (ok && port > 0 && port <= 65535)
        m_cameraPort = port;
}

FotaManager::~FotaManager()
{
    deinit();
    // deinit has just moved the current thread into m_retired, so this loop covers it too.
    // Destroying a QThread that still runs aborts the program, hence the wait.
    for (std::unique_ptr<QThread> &thread : m_retired)
        thread->wait();
}

void FotaManager::init(bool eventMode)
{
    qDebug() << "void FotaManager::init(bool)"
             << " Is event mode: " << (eventMode ? "true" : "false");
    if (m_thread)
        deinit();
    const quint64 generation = ++m_generation;
    m_thread = std::make_unique<QThread>();
    QObject *worker = nullptr;
    // Captures the generation by value and compares it when an answer arrives. A worker made at
    // generation 1 is retired by deinit (2) and replaced by init (3), so its late answer compares
    // 1 with 3 and is dropped.
    auto current = [this, generation] { return generation == m_generation; };
    if (eventMode) {
        // Shared with the worker, so the facade can cancel a call that blocks the worker's thread.
        // Each init makes a new one, because the old one stays cancelled with its worker.
        m_cancel = std::make_shared<protobuf::socketrpc::CallCancel>();
        m_rpcWorker = new TCPFotaUpdateManager(m_registry);
        m_rpcWorker->setPort(m_cameraPort);
        m_rpcWorker->setCancel(m_cancel);
        // The call gives up just before the watchdog would.
        m_rpcWorker->setReceiveBoundMs(m_callBoundMs > 0 ? m_callBoundMs : kWatchdogMs - 500);
        worker = m_rpcWorker;
        // The connection type is decided when the signal is emitted, so these slots run in the
        // worker's thread although they are connected before the move.
        connect(this, &FotaManager::needGetStatus, m_rpcWorker, &TCPFotaUpdateManager::goGetFotaStatus);
        connect(this, &FotaManager::needStartUpgrade, m_rpcWorker, &TCPFotaUpdateManager::goStartUpgrade);
        connect(m_rpcWorker, &TCPFotaUpdateManager::onFotaStatusRecieved, this,
                [this, current](ZDTypes::FotaRequestResult r, QVariantMap d) {
                    if (current())
                        onFotaStatusRecieved(r, d);
                });
        connect(m_rpcWorker, &TCPFotaUpdateManager::onUpgradeStarted, this,
                [this, current](ZDTypes::FotaRequestResult r, QString m) {
                    if (current())
                        onUpgradeStarted(r, m);
                });
        connect(m_rpcWorker, &TCPFotaUpdateManager::needStopTimer, this, [this, current] {
            if (current())
                stopTimer();
        });
        m_watchdog = std::make_unique<QTimer>();
        m_watchdog->setSingleShot(true);
        m_watchdog->setInterval(kWatchdogMs);
        connect(m_watchdog.get(), &QTimer::timeout, this, &FotaManager::onTimeoutTriggered);
    } else {
        m_cloudWorker = new CloudFotaUpdateManager(CloudConfig::fromSettings(), m_registry);
        worker = m_cloudWorker;
        connect(this, &FotaManager::needGetStatus, m_cloudWorker, &CloudFotaUpdateManager::goGetFotaStatus);
        connect(this, &FotaManager::needStartUpgrade, m_cloudWorker, &CloudFotaUpdateManager::goStartUpgrade);
        connect(m_cloudWorker, &CloudFotaUpdateManager::onFotaStatusRecieved, this,
                [this, current](ZDTypes::FotaRequestResult r, QVariantMap d) {
                    if (current())
                        onFotaStatusRecieved(r, d);
                });
        connect(m_cloudWorker, &CloudFotaUpdateManager::onUpgradeStarted, this,
                [this, current](ZDTypes::FotaRequestResult r, QString m) {
                    if (current())
                        onUpgradeStarted(r, m);
                });
    }
    worker->moveToThread(m_thread.get());
    // The worker has no other owner; its deferred deletion is carried out as its thread ends.
    connect(m_thread.get(), &QThread::finished, worker, &QObject::deleteLater);
    m_thread->start(QThread::InheritPriority);
}

void FotaManager::deinit()
{
    if (!m_thread)
        return;
    qDebug() << "void FotaManager::deinit()";
    // Raised first, so that answers already queued to the facade count as stale.
    ++m_generation;
    if (m_watchdog)
        m_watchdog->stop();
    m_watchdog.reset();
    if (m_rpcWorker)
        disconnect(this, nullptr, m_rpcWorker, nullptr);
    if (m_cloudWorker)
        disconnect(this, nullptr, m_cloudWorker, nullptr);
    // A blocked call is cancelled rather than its thread killed: the thread
    // then ends by itself and is reaped when it has.
    if (m_cancel)
        m_cancel->cancel();
    m_cancel.reset();
    QThread *thread = m_thread.get();
    // Connected before quit so that the end of the thread cannot be missed, and queued so that the
    // reaping runs in the facade's thread and not in the one that is ending.
    connect(thread, &QThread::finished, this, &FotaManager::reapRetired, Qt::QueuedConnection);
    thread->quit();
    m_retired.push_back(std::move(m_thread));
    // Only the pointers are dropped here; the objects live on until their thread finishes.
    m_rpcWorker = nullptr;
    m_cloudWorker = nullptr;
}

void FotaManager::reapRetired()
{
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        // A thread can report itself finished while it is still winding down, so it is waited for
        // before it is destroyed. Threads still running stay for a later finished signal.
        if ((*it)->isFinished()) {
            (*it)->wait();
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
}

void FotaManager::getFotaStatus(QString camId)
{
    // Started before the request goes out; a second request restarts the full interval. In cloud
    // mode there is no watchdog.
    if (m_watchdog)
        m_watchdog->start();
    emit needGetStatus(camId);
}

void FotaManager::startUpgrade(QString camId)
{
    if (m_watchdog)
        m_watchdog->start();
    emit needStartUpgrade(camId);
}

void FotaManager::onFotaStatusRecieved(ZDTypes::FotaRequestResult result, QVariantMap data)
{
    emit fotaStatusRecieved(result, data);
}

void FotaManager::onUpgradeStarted(ZDTypes::FotaRequestResult result, QString message)
{
    emit upgradeStarted(result, message);
}

void FotaManager::stopTimer()
{
    if (m_watchdog && m_watchdog->isActive())
        m_watchdog->stop();
}

void FotaManager::onTimeoutTriggered()
{
    // Read before deinit, which clears m_rpcWorker.
    const int pending = m_rpcWorker ? int(m_rpcWorker->pendingCall()) : 0;
    // No call in flight: its answer is already on its way, and replacing
    // the worker now would drop it.
    if (pending == TCPFotaUpdateManager::NO_CALL)
        return;
    // The new worker stands ready before the timeout is reported, so a slot that asks again at
    // once reaches it.
    deinit();
    init(true);
    if (pending == TCPFotaUpdateManager::STATUS_CALL)
        emit fotaStatusRecieved(ZDTypes::FOTA_TIMEOUT_ERROR, {});
    else if (pending == TCPFotaUpdateManager::UPGRADE_CALL)
        emit upgradeStarted(ZDTypes::FOTA_TIMEOUT_ERROR, QString());
}
