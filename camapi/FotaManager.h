#pragma once

// The one object through which the user interface asks a camera for its
// firmware-update status and starts an upgrade. In event mode (the camera
// on the local network) it drives the RPC worker TCPFotaUpdateManager,
// otherwise the cloud worker CloudFotaUpdateManager, each in a thread of
// its own. In event mode every request is bounded by a watchdog; when it
// fires the hung worker is abandoned (its call cancelled, its late answer
// ignored), a fresh one takes its place and the request is answered with
// FOTA_TIMEOUT_ERROR, so every request gets exactly one answer.

#include "core/ZDTypes.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <memory>
#include <vector>

class QThread;
class CloudFotaUpdateManager;
class SettingsManager;
class TCPFotaUpdateManager;
class ZDProfileManager;

namespace protobuf {
namespace socketrpc {
class CallCancel;
}
} // namespace protobuf

class FotaManager : public QObject {
    Q_OBJECT
public:
    static constexpr int kWatchdogMs = 5000;

    // The process-wide facade; made on first use on the GUI thread.
    static FotaManager *instance();

    // On the given registry and store (the process-wide ones when null).
    explicit FotaManager(ZDProfileManager *registry = nullptr, SettingsManager *store = nullptr,
                         QObject *parent = nullptr);
    ~FotaManager() override;

    // The camera's RPC port in event mode (tests and the demo camera move
    // it off the camera's own 5000).
    void setCameraPort(int port) { m_cameraPort = port; }
    // Replaces the calls' own receive bound (normally just under the
    // watchdog), from the next init; a longer one leaves a silent camera
    // to the watchdog. 0 restores the normal bound.
    void setCallBoundMs(int ms) { m_callBoundMs = ms; }
    bool hasWatchdog() const { return bool(m_watchdog); }
    bool isInitialised() const { return bool(m_thread); }

    Q_INVOKABLE void getFotaStatus(QString camId);
    Q_INVOKABLE void startUpgrade(QString camId);
    Q_INVOKABLE void init(bool eventMode);
    Q_INVOKABLE void deinit();

signals:
    void needGetStatus(QString camId);
    void needStartUpgrade(QString camId);
    void fotaStatusRecieved(ZDTypes::FotaRequestResult result, QVariantMap data);
    void upgradeStarted(ZDTypes::FotaRequestResult result, QString message);

public slots:
    void onFotaStatusRecieved(ZDTypes::FotaRequestResult result, QVariantMap data);
    void onUpgradeStarted(ZDTypes::FotaRequestResult result, QString message);
    void stopTimer();

private slots:
    void onTimeoutTriggered();

private:
    void reapRetired();

    ZDProfileManager *const m_registry; // not owned
    SettingsManager *const m_store;     // not owned

    // ---- GUI thread ----
    int m_cameraPort;
    int m_callBoundMs = 0;
    // Answers of an abandoned worker carry an older generation and are dropped.
    quint64 m_generation = 0;
    // The workers are owned through their thread: deleted when it ends.
    std::unique_ptr<QThread> m_thread;
    CloudFotaUpdateManager *m_cloudWorker = nullptr;
    TCPFotaUpdateManager *m_rpcWorker = nullptr;
    std::shared_ptr<protobuf::socketrpc::CallCancel> m_cancel;
    std::unique_ptr<QTimer> m_watchdog; // event mode only
    // Abandoned threads, kept until they have ended.
    std::vector<std::unique_ptr<QThread>> m_retired;
};
