#pragma once

// The camera command worker: lives in a thread of its own and carries out
// one camera command at a time as one blocking socket-RPC call, then sends
// back one answer map. It never reads the account registry: the front
// (CamManager) puts a copy of the camera's address and access code, the
// factory code and the ports into each request under kAccessKey.

#include "camapi/rpc/CallCancel.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <string>

namespace google {
namespace protobuf {
class Message;
class Service;
class MethodDescriptor;
} // namespace protobuf
} // namespace google

class CamAlg : public QObject {
    Q_OBJECT
public:
    enum METHOD_NAME {
        M_GET_WIFI_NETWORKS = 0,
        M_CONNECT_NETWORK = 1,
        M_LOGIN_TO_CLOUD = 2,
        M_CREATE_PASSWORD = 3,
        M_GET_FOTA_STATUS = 4,
        M_STOP_RESCAN_NETWORKS = 5,
        M_START_LIVE_STREAM = 6,
        M_ADB_KILLED_ON_START = 7,
        M_GET_CAMERA = 8,
        M_GET_IR = 9,
        M_UPDATE_SETTINGS_CAMERA = 10,
        M_SET_IR = 11,
        M_GET_SYSTEM = 12,
        M_GET_NO_ADDED_CAMERA = 13,
    };
    Q_ENUM(METHOD_NAME)

    enum METHOD_RESULT {
        M_SUCCESS = 0,
        M_ERROR = 1,
        M_NO_RESPONSE = 2,
    };
    Q_ENUM(METHOD_RESULT)

    // Request key under which the front hands over what it looked up:
    // {"ip", "password"} of the account's camera for "id" (empty when the
    // account has none), "factoryPassword", "lanPort", "usbPort" and
    // "timeoutMs" (the front's watchdog for the method) and optionally
    // "receiveMs" (the calls' receive bound).
    static constexpr const char *kAccessKey = "cameraAccess";
    static constexpr int kLanPort = 5000;
    static constexpr int kUsbPort = 49555;
    static constexpr const char *kUsbHost = "127.0.0.1";

    explicit CamAlg(QObject *parent = nullptr);
    ~CamAlg() override;

    // Lets another thread abandon this worker's calls and pauses.
    void setCancel(std::shared_ptr<protobuf::socketrpc::CallCancel> cancel);

    // What a user is told of a failed call: the transport's texts for an
    // answer it cannot read ("Uninitialized RPC Response Proto") become
    // words a user can act on; anything else is the camera's own text.
    static QString failureText(const QString &callError);

public slots:
    void simpleMethodRequestSlot(CamAlg::METHOD_NAME method, QVariantMap dataMap);

signals:
    void simpleMethodResponseSignal(CamAlg::METHOD_NAME name, QVariantMap data);
    void needStopTimer();

private:
    struct CallResult {
        bool failed = false;
        QString errorText;
    };

    // One call of `rpc` of `service` to the current host and port.
    CallResult call(google::protobuf::Service *stubService, const char *rpc, const google::protobuf::Message &request,
                    google::protobuf::Message *response);
    template<typename Stub>
    CallResult callOn(const char *rpc, const google::protobuf::Message &request, google::protobuf::Message *response);
    // "No response" gives {"result": 2}; any other failure {"result": 1,
    // "message": failureText}. False when the call succeeded.
    bool failureAnswer(const CallResult &result, QVariantMap *answer) const;
    // Ends a call: stops the front's watchdog and fills the failure answer,
    // or "result" 0. True when the call succeeded.
    bool finishCall(const CallResult &result, QVariantMap *answer);
    void answer(METHOD_NAME name, const QVariantMap &data);
    void useHostRule(const QVariantMap &data);
    bool pause(int ms);

    void getWifiNetworks(const QVariantMap &data);
    void connectWifiNetwork(const QVariantMap &data);
    void getCameraId(const QVariantMap &data);
    void setPassword(const QVariantMap &data);
    void getFotaStatus(const QVariantMap &data);
    void startLiveStream(const QVariantMap &data);
    void getCamera(const QVariantMap &data);
    void getLightSettings(const QVariantMap &data);
    void updateCamera(const QVariantMap &data);
    void setLightSettings(const QVariantMap &data);
    void getSystemStatus(const QVariantMap &data);
    void getNotAddedCamera(const QVariantMap &data);

    // ---- worker thread (set before the thread starts, then only there) ----
    std::shared_ptr<protobuf::socketrpc::CallCancel> m_cancel;
    METHOD_NAME m_currentMethod = M_GET_WIFI_NETWORKS;
    QString m_password;
    QString m_host;
    int m_port = kLanPort;
    QString m_cameraId;
    QVariantMap m_access;
};

Q_DECLARE_METATYPE(CamAlg::METHOD_NAME)
Q_DECLARE_METATYPE(CamAlg::METHOD_RESULT)
