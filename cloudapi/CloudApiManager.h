#pragma once

// The cloud REST worker: turns one call at a time into one HTTPS request to
// the cloud service, waits for the reply and answers with a map. It lives on
// the worker thread of CloudApiThread, which is the QML-facing front.
//
// A call is answered exactly once (onMethodAnswered) unless it is dropped
// because another call is in flight, cancelled, or cut off by M_DESTROY. An
// answer is a success only for a 2xx reply whose body parsed completely.
// The caller may number a call: its answer carries the number, and a cancel
// naming it ends that call only, never another caller's.

#include "cloudapi/CloudConfig.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class ZDProfileManager;

class CloudApiManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(METHOD_NAME state READ state WRITE setState NOTIFY stateChanged)
public:
    enum METHOD_NAME {
        M_NO_WORKING = 0,
        M_CREATE_ACCOUNT = 1,
        M_UPDATE_CAMERA = 2,
        M_GET_CAMERA_LIST = 3,
        M_GET_PUBLIC_CAMERA_LIST = 4,
        M_GET_CAMERA_SETTINGS = 5,
        M_SET_CAMERA_SETTINGS = 6,
        M_NEW_PASSWORD = 7,
        M_DELETE_CAMERA = 8,
        M_RESET_PASSWORD = 9,
        M_GET_CALCULATION = 10,
        M_CREATE_SUBSCRIPTION = 11,
        M_GET_PLANS = 12,
        M_GET_INTERVAL_LIST = 13,
        M_REMOVE_PLAN = 14,
        M_CHANGE_PASSWORD = 15,
        M_GET_USER = 16,
        M_UPDATE_STORAGE = 17,
        M_GET_PAYMENT_METHOD = 18,
        M_GET_STATUS = 19,
        M_GET_P2P_URL = 20,
        M_GET_RESTREAM_SERVER = 21,
        M_GET_ACCESS_TOKEN = 22,
        M_SET_DEVICE_INFO = 23,
        M_DESTROY = 24,
        M_SHARE_CAMERA = 25,
        M_UPDATE_SHARE_CAMERA = 26,
        M_REMOVE_EMAIL_SHARE_CAMERA = 27,
        M_UNLINK_SHARED_CAMERA = 28,
        M_CONNECT_P2P = 29,
    };
    Q_ENUM(METHOD_NAME)

    enum METHOD_RESULT {
        M_SUCCESS = 0,
        M_ERROR = 1,
        M_TIMEOUT_ERROR = 2,
    };
    Q_ENUM(METHOD_RESULT)

    // The worker's own messages, put into an answer as they are written here:
    // the screens translate them where they show them, under this context.
    static constexpr const char *kNoConnectionText =
        QT_TRANSLATE_NOOP("CloudApiManager", "Please check your Internet connection");
    static constexpr const char *kUnknownErrorText = QT_TRANSLATE_NOOP("CloudApiManager", "Unknown error");
    static constexpr const char *kBadLoginText = QT_TRANSLATE_NOOP("CloudApiManager", "Incorrect Username or Password");
    static constexpr const char *kNoMemoryText =
        QT_TRANSLATE_NOOP("CloudApiManager", "Not enough memory for the answer of the service");
    // A request the service refused for its size (413, 414): what the user
    // typed into it, a name or an address, is what made it so long.
    static constexpr const char *kTooLongText =
        QT_TRANSLATE_NOOP("CloudApiManager", "A name or address you entered is too long for the service");

    // The registry is the process-wide one when null; it must outlive the worker.
    explicit CloudApiManager(const CloudConfig &config = CloudConfig(), ZDProfileManager *registry = nullptr,
                             QObject *parent = nullptr);
    ~CloudApiManager() override;

    METHOD_NAME state() const { return m_state; }

    // Registers both enums as meta types, so they cross threads in queued signals.
    static void registerTypes();

signals:
    void onMethodAnswered(CloudApiManager::METHOD_NAME name, QVariantMap data = QVariantMap(), int call = 0);
    void stateChanged(CloudApiManager::METHOD_NAME state);

public slots:
    // `call` is the caller's number for the call (0: not numbered).
    void onCallMethod(CloudApiManager::METHOD_NAME name, QVariantMap data = QVariantMap(), int call = 0);
    void getReplyFinished();
    void setState(CloudApiManager::METHOD_NAME state);
    void onCancelMethod();
    // Cancels the call in flight only when it is the one numbered `call` (not 0).
    void onCancelCall(int call);

private slots:
    void onTimeoutTriggered();
    void onRefreshFinished();
    void onRefreshTimeout();

private:
    struct Request {
        QByteArray verb;
        QString path;
        bool bearer = true;
        QByteArray body;
    };
    // False with an answer in *refusal when the arguments cannot make a safe request.
    bool buildRequest(METHOD_NAME name, const QVariantMap &data, Request *request, QVariantMap *refusal) const;
    void send(const Request &request);
    void resetNetworkManager();
    void startRefresh();
    void resend();
    void handleReply(QNetworkReply *reply);
    // Fills the answer of a 2xx reply; false when the body is not what the
    // method expects (the registry is then left alone).
    bool handleSuccess(METHOD_NAME name, const QByteArray &body, QVariantMap *answer);
    void endCall(const QVariantMap &answer);
    void dropReply();
    void dropRefresh();
    ZDProfileManager *registry() const;

    const CloudConfig m_config;
    ZDProfileManager *const m_registry; // not owned

    // ---- worker thread only ----
    QPointer<QNetworkAccessManager> m_networkManager; // child; replaced for every request
    QPointer<QNetworkReply> m_reply;                  // the request in flight
    QPointer<QNetworkReply> m_refreshReply;           // the refresh grant in flight
    std::unique_ptr<QTimer> m_timeoutTimer;
    std::unique_ptr<QTimer> m_refreshTimer;
    METHOD_NAME m_state = M_NO_WORKING;
    QVariantMap m_savedData;
    int m_call = 0; // the caller's number of the call in flight (kept across its re-send)
    bool m_refreshAttempted = false;
    // The registry's account when the call began (kept across its re-send).
    quint64 m_accountGeneration = 0;
    quint64 m_listTicket = 0; // the registry's list-request number of the call
};

Q_DECLARE_METATYPE(CloudApiManager::METHOD_NAME)
Q_DECLARE_METATYPE(CloudApiManager::METHOD_RESULT)
