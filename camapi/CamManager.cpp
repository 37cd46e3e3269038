#include "camapi/CamManager.h"

#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QRandomGenerator>
#include <QThread>

namespace rpc = protobuf::socketrpc;

CamManager *CamManager::instance()
{
    static CamManager *front = [] {
        static CamManager made;
        // The camera's own port unless the store names another (a simulated camera).
        bool ok = false;
        const int lanPort = made.m_store->getValue(QLatin1String(kLanPortKey)).toInt(&ok);
        if (ok && lanPort > 0 && lanPort <= 65535)
            made.setCameraPorts(lanPort, made.m_usbPort);
        if (QCoreApplication *app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, &made, &CamManager::shutDown);
        return &made;
    }();
    return front;
}

CamManager::CamManager(ZDProfileManager *registry, SettingsManager *store, QObject *parent)
    : QObject(parent)
    , m_registry(registry ? registry : ZDProfileManager::instance())
    , m_store(store ? store : SettingsManager::instance())
{
    qRegisterMetaType<CamAlg::METHOD_NAME>("CamAlg::METHOD_NAME");
    qRegisterMetaType<CamAlg::METHOD_RESULT>("CamAlg::METHOD_RESULT");
    qRegisterMetaType<CAMMANAGER_STATE>("CAMMANAGER_STATE");
    m_watchdog.setSingleShot(true);
    connect(&m_watchdog, &QTimer::timeout, this, &CamManager::onTimeoutTriggered);
    // A new camera added from the network has no set-up screen that asks it
    // for its description: its code is settled when the account's list,
    // read again, holds it.
    connect(m_registry, &ZDProfileManager::cameraListUpdated, this, [this] {
        const QVariantMap pending = pendingAccessCode();
        if (pending.value(QStringLiteral("newCam")).toBool()
            && m_registry->ownBlePasswords().contains(pending.value(QStringLiteral("code")).toString()))
            clearPendingCode("stored with the new camera");
    });
    startWorker();
}

CamManager::~CamManager()
{
    shutDown();
}

void CamManager::shutDown()
{
    m_shutDown = true;
    m_watchdog.stop();
    // Cancelling ends a call or pause in flight, so the waits are short.
    retireWorker();
    for (std::unique_ptr<QThread> &thread : m_retired)
        thread->wait();
    m_retired.clear();
}

void CamManager::startWorker()
{
    const quint64 generation = ++m_generation;
    m_cancel = std::make_shared<rpc::CallCancel>();
    m_thread = std::make_unique<QThread>();
    m_worker = new CamAlg;
    m_worker->setCancel(m_cancel);
    m_worker->moveToThread(m_thread.get());
    connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
    connect(this, &CamManager::simpleMethodRequestSignal, m_worker, &CamAlg::simpleMethodRequestSlot,
            Qt::QueuedConnection);
    connect(
        m_worker, &CamAlg::simpleMethodResponseSignal, this,
        [this, generation](CamAlg::METHOD_NAME name, QVariantMap data) {
            if (generation == m_generation)
                simpleMethodResponseSlot(name, data);
        },
        Qt::QueuedConnection);
    connect(
        m_worker, &CamAlg::needStopTimer, this,
        [this, generation] {
            if (generation == m_generation)
                stopTimer();
        },
        Qt::QueuedConnection);
    m_thread->start(QThread::InheritPriority);
}

void CamManager::retireWorker()
{
    if (!m_thread)
        return;
    disconnect(this, &CamManager::simpleMethodRequestSignal, m_worker, nullptr);
    m_cancel->cancel();
    QThread *thread = m_thread.get();
    // Connected before the thread is asked to end, so a thread that ends at
    // once is still taken off the retired list.
    connect(thread, &QThread::finished, this, [this, thread] {
        for (auto it = m_retired.begin(); it != m_retired.end(); ++it) {
            if (it->get() == thread) {
                (*it)->wait();
                m_retired.erase(it);
                return;
            }
        }
    });
    thread->quit();
    m_retired.push_back(std::move(m_thread));
    m_worker = nullptr;
}

void CamManager::setState(CAMMANAGER_STATE state)
{
    m_state = state;
    emit camManagerStateChanged(m_state);
}

void CamManager::setCameraPorts(int lanPort, int usbPort)
{
    m_lanPort = lanPort;
    m_usbPort = usbPort;
}

QVariantMap CamManager::accessFor(const QVariantMap &qmap, int timeoutMs) const
{
    QVariantMap access;
    if (qmap.contains(QStringLiteral("id")))
        access = m_registry->getCameraIpAndPassword(qmap.value(QStringLiteral("id")).toString());
    QString factory = m_store->getValue(QLatin1String(kFactoryPasswordKey)).toString();
    if (factory.isEmpty())
        factory = QLatin1String(kFactoryPasswordDefault);
    access.insert(QStringLiteral("factoryPassword"), factory);
    access.insert(QStringLiteral("lanPort"), m_lanPort);
    access.insert(QStringLiteral("usbPort"), m_usbPort);
    access.insert(QStringLiteral("timeoutMs"), timeoutMs);
    if (m_receiveBoundMs > 0)
        access.insert(QStringLiteral("receiveMs"), m_receiveBoundMs);
    return access;
}

void CamManager::callMethod(CamAlg::METHOD_NAME method)
{
    callMethod(method, QVariantMap());
}

void CamManager::callMethod(CamAlg::METHOD_NAME method, QVariantMap qmap)
{
    if (m_shutDown)
        return;
    // One call at a time, whatever state it shows: a live-stream start
    // leaves the state idle, and stopping a rescan must not open the gate
    // while a call is still out.
    if (m_callOpen) {
        answerBusy(method, qmap);
        return;
    }
    if (m_eventAccepted)
        setEventAccepted(false);

    int interval = 5000;
    switch (method) {
    case CamAlg::M_GET_WIFI_NETWORKS: setState(GET_NETWORKS); break;
    case CamAlg::M_CONNECT_NETWORK:
        setState(CONNECT_NETWORK);
        interval = 30000;
        break;
    case CamAlg::M_LOGIN_TO_CLOUD:
        setState(CONNECT_CLOUD);
        interval = 30000;
        break;
    case CamAlg::M_CREATE_PASSWORD: setState(CREATED_NEW_PASSWORD); break;
    case CamAlg::M_GET_FOTA_STATUS: setState(GET_FOTA_STATUS); break;
    case CamAlg::M_STOP_RESCAN_NETWORKS: setState(NOWORKING); return;
    case CamAlg::M_GET_CAMERA: setState(GET_SETTINGS); break;
    case CamAlg::M_GET_IR: setState(GET_IR); break;
    case CamAlg::M_UPDATE_SETTINGS_CAMERA: setState(UPDATE_CAMERA); break;
    case CamAlg::M_SET_IR: setState(SET_IR); break;
    case CamAlg::M_GET_SYSTEM: setState(GET_SYSTEM); break;
    default: break; // the live stream start and the rest leave the state as it is
    }
    if (method == CamAlg::M_CREATE_PASSWORD)
        storePendingCode(qmap);
    m_currentMethod = method;
    m_currentRequest = qmap;
    m_callOpen = true;
    m_watchdog.start(interval);
    qmap.insert(QLatin1String(CamAlg::kAccessKey), accessFor(qmap, interval));
    emit simpleMethodRequestSignal(method, qmap);
}

void CamManager::answerBusy(CamAlg::METHOD_NAME method, const QVariantMap &qmap)
{
    // Stopping a rescan sends nothing and is never answered.
    if (method == CamAlg::M_STOP_RESCAN_NETWORKS)
        return;
    // The same call is already out (a second click): its answer reaches
    // every screen, this caller's too.
    if (method == m_currentMethod && qmap == m_currentRequest) {
        qDebug() << "[CamManager]: the same call is already out:" << method;
        return;
    }
    qDebug() << "[CamManager]: busy, refusing" << method << "while" << m_currentMethod << "is out";
    // Answered from the event loop, as a camera's answer would be, so the
    // caller has finished its own steps (a busy notice) when it comes.
    QMetaObject::invokeMethod(
        this,
        [this, method] {
            if (m_shutDown)
                return;
            // The refusal must reach a screen, and must not use up the
            // hand-over of the answer of the call that is out.
            const bool accepted = m_eventAccepted;
            setEventAccepted(false);
            emit methodAnswered(method,
                                {{QStringLiteral("result"), int(CamAlg::M_ERROR)},
                                 {QStringLiteral("message"),
                                  tr("The camera is still busy with another request. Try again when it "
                                     "has answered.")},
                                 {QStringLiteral("busy"), true}});
            setEventAccepted(accepted);
        },
        Qt::QueuedConnection);
}

void CamManager::simpleMethodResponseSlot(CamAlg::METHOD_NAME name, QVariantMap data)
{
    m_callOpen = false;
    m_watchdog.stop();
    setState(NOWORKING);
    if (name == CamAlg::M_LOGIN_TO_CLOUD && data.value(QStringLiteral("result")).toInt() == CamAlg::M_SUCCESS)
        m_signedInCameraId = data.value(QStringLiteral("cameraId")).toString();
    // The record is settled before the screens hear of the answer, so they
    // read the code the camera holds.
    if (name == CamAlg::M_CREATE_PASSWORD)
        settlePendingCode(name, data);
    emit methodAnswered(name, data);
    // The set-up screen adds the new camera with its code as it handles this
    // answer; only then is the code safely kept.
    if (name == CamAlg::M_GET_NO_ADDED_CAMERA)
        settlePendingCode(name, data);
}

namespace {
// The scrambler's key of the pending code.
const QString kPendingKeyText = QStringLiteral("4120");
} // namespace

QVariantMap CamManager::pendingAccessCode() const
{
    return m_store->getEncryptedValue(QLatin1String(kPendingCodeKey), kPendingKeyText).toMap();
}

void CamManager::storePendingCode(const QVariantMap &qmap)
{
    const bool newCam = qmap.value(QStringLiteral("newCam")).toBool();
    const QString cameraId = newCam ? m_signedInCameraId : qmap.value(QStringLiteral("id")).toString();
    m_store->setEncryptedValue(QLatin1String(kPendingCodeKey),
                               QVariantMap{{QStringLiteral("cameraId"), cameraId},
                                           {QStringLiteral("code"), qmap.value(QStringLiteral("newPassword"))},
                                           {QStringLiteral("newCam"), newCam}},
                               kPendingKeyText);
}

void CamManager::clearPendingCode(const char *why)
{
    if (pendingAccessCode().isEmpty())
        return;
    qInfo() << "[CamManager]: pending access code" << why;
    m_store->setEncryptedValue(QLatin1String(kPendingCodeKey), QVariantMap(), kPendingKeyText);
}

void CamManager::settlePendingCode(CamAlg::METHOD_NAME name, const QVariantMap &data)
{
    const QVariantMap pending = pendingAccessCode();
    if (pending.isEmpty())
        return;
    const QString code = pending.value(QStringLiteral("code")).toString();
    const bool success = data.value(QStringLiteral("result")).toInt() == CamAlg::M_SUCCESS;
    if (name == CamAlg::M_CREATE_PASSWORD) {
        if (!success) {
            clearPendingCode("rolled back: the camera did not confirm it");
            return;
        }
        if (pending.value(QStringLiteral("newCam")).toBool())
            return; // kept until the new camera is in the account's list
        // An account camera: its record takes the code the camera now has.
        m_registry->updateSettingsForEventMode({{QStringLiteral("id"), pending.value(QStringLiteral("cameraId"))},
                                                {QStringLiteral("bluetoothPassword"), code}});
        m_registry->saveCurrentProfile();
        clearPendingCode("stored with the camera");
        return;
    }
    if (success && m_registry->ownBlePasswords().contains(code))
        clearPendingCode("stored with the new camera");
}

void CamManager::stopTimer()
{
    m_watchdog.stop();
}

void CamManager::setEventAccepted(bool eventAccepted)
{
    if (m_eventAccepted == eventAccepted)
        return;
    m_eventAccepted = eventAccepted;
    emit eventAcceptedChanged(m_eventAccepted);
}

void CamManager::onTimeoutTriggered()
{
    qDebug() << "TIMEOUT TRIGGERED";
    retireWorker();
    startWorker();
    m_callOpen = false;
    setState(NOWORKING);
    const QVariantMap noResponse{{QStringLiteral("result"), int(CamAlg::M_NO_RESPONSE)}};
    if (m_currentMethod == CamAlg::M_CREATE_PASSWORD)
        settlePendingCode(m_currentMethod, noResponse);
    emit methodAnswered(m_currentMethod, noResponse);
}

QString CamManager::generatePassword()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString code;
    for (int i = 0; i < 8; ++i)
        code.append(QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]));
    return code;
}
