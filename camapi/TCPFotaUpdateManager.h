#pragma once

// Asks a camera on the local network for its firmware-update status and
// tells it to start an upgrade, one socket-RPC call per request. It is the
// worker of the firmware-update facade in event mode and lives in the
// facade's worker thread; each request ends in exactly one answer signal.

#include "camapi/rpc/CallCancel.h"
#include "core/ZDTypes.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <memory>

class ZDProfileManager;

namespace google {
namespace protobuf {
class Closure;
class RpcController;
} // namespace protobuf
} // namespace google
namespace ZelvoRPC {
class FotaService_Stub;
}
namespace protobuf {
namespace socketrpc {
struct CallOutcome;
}
} // namespace protobuf

class TCPFotaUpdateManager : public QObject {
    Q_OBJECT
public:
    enum PendingCall { NO_CALL = 0, STATUS_CALL = 1, UPGRADE_CALL = 2 };

    static constexpr int kCameraPort = 5000;

    // The registry gives the camera's address and code (the process-wide
    // one when null); it is read under its own lock from this worker's thread.
    explicit TCPFotaUpdateManager(ZDProfileManager *registry = nullptr, QObject *parent = nullptr);
    ~TCPFotaUpdateManager() override;

    // Set before the object moves to its thread.
    void setPort(int port) { m_port = port; }
    void setCancel(std::shared_ptr<protobuf::socketrpc::CallCancel> cancel) { m_cancel = std::move(cancel); }
    void setReceiveBoundMs(int ms) { m_receiveBoundMs = ms; }

    // Any thread: the kind of the call in flight.
    PendingCall pendingCall() const { return PendingCall(m_pending.load()); }

signals:
    void onFotaStatusRecieved(ZDTypes::FotaRequestResult result, QVariantMap data);
    void onUpgradeStarted(ZDTypes::FotaRequestResult result, QString message);
    void needStopTimer();

public slots:
    void goGetFotaStatus(QString camId);
    void goStartUpgrade(QString camId);

private:
    struct Target {
        std::string host;
        std::string password;
    };
    Target targetOf(const QString &camId) const;
    // One blocking call of `method` with the camera's code; stops the
    // facade's watchdog when it returns.
    template<typename Request, typename Response>
    protobuf::socketrpc::CallOutcome
    callCamera(const QString &camId,
               void (ZelvoRPC::FotaService_Stub::*method)(google::protobuf::RpcController *, const Request *,
                                                          Response *, google::protobuf::Closure *),
               Response *response);

    ZDProfileManager *const m_registry; // not owned
    int m_port = kCameraPort;
    int m_receiveBoundMs = 4500;
    std::shared_ptr<protobuf::socketrpc::CallCancel> m_cancel;

    // ---- written on the worker thread, read by the facade's watchdog ----
    std::atomic<int> m_pending{NO_CALL};
};
