#pragma once

// The one front through which the user interface sends camera commands.
// It lets one command in at a time (the busy state), hands it to the worker
// CamAlg in the worker's own thread, bounds it with a watchdog and turns it
// into exactly one methodAnswered. A call made while another is out is
// answered at once with {"result": M_ERROR, "busy": true, "message"},
// unless it is the very call that is out, whose answer serves both. A
// watchdog expiry abandons the worker: its call is cancelled, its thread
// left to finish on its own, and a fresh worker takes the next command;
// whatever the old one still answers is ignored.
//
// The account's camera address and code are looked up here, on the GUI
// thread, and travel to the worker as a copy inside the request.

#include "camapi/CamAlg.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <memory>
#include <vector>

class QThread;
class ZDProfileManager;
class SettingsManager;

class CamManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(CAMMANAGER_STATE camManagerState READ camManagerState NOTIFY camManagerStateChanged)
    Q_PROPERTY(bool eventAccepted READ eventAccepted WRITE setEventAccepted NOTIFY eventAcceptedChanged)
public:
    enum CAMMANAGER_STATE {
        NOWORKING = 0,
        GET_DEVICES = 1,
        GET_NETWORKS = 2,
        CONNECT_NETWORK = 3,
        CONNECT_CLOUD = 4,
        KILLING_ADB = 5,
        CREATED_NEW_PASSWORD = 6,
        SET_CAMERA_NAME = 7,
        GET_FOTA_STATUS = 8,
        GET_SETTINGS = 9,
        GET_IR = 10,
        UPDATE_CAMERA = 11,
        SET_IR = 12,
        GET_SYSTEM = 13,
    };
    Q_ENUM(CAMMANAGER_STATE)

    // Settings key of the code a camera answers before it has one of its own.
    static constexpr const char *kFactoryPasswordKey = "cameraFactoryPassword";
    // Plain key of the LAN port the process-wide front calls (default the camera's own).
    static constexpr const char *kLanPortKey = "cameraLanPort";
    static constexpr const char *kFactoryPasswordDefault = "qubex";
    // Store key of a new access code on its way to a camera: written before
    // the camera is asked to take it, so a code the camera took is never
    // known nowhere; removed when the camera refuses or does not answer,
    // and when the account's record holds the code.
    static constexpr const char *kPendingCodeKey = "pendingAccessCode";

    // The process-wide front; made on first use, which must be on the GUI
    // thread. Its worker ends when the application quits.
    static CamManager *instance();

    // On the given registry and settings store (the process-wide ones when
    // null). GUI thread.
    explicit CamManager(ZDProfileManager *registry = nullptr, SettingsManager *store = nullptr,
                        QObject *parent = nullptr);
    ~CamManager() override;

    CAMMANAGER_STATE camManagerState() const { return m_state; }
    bool eventAccepted() const { return m_eventAccepted; }

    Q_INVOKABLE void callMethod(CamAlg::METHOD_NAME method, QVariantMap qmap);
    Q_INVOKABLE void callMethod(CamAlg::METHOD_NAME method);
    Q_INVOKABLE QString generatePassword();
    // {"cameraId", "code"} of the code on its way to a camera; empty when none.
    Q_INVOKABLE QVariantMap pendingAccessCode() const;

    // The camera's ports (LAN and the USB forward); tests and the demo
    // camera move them off the camera's own 5000 and 49555.
    void setCameraPorts(int lanPort, int usbPort);
    // Replaces the calls' own receive bound (normally just under the
    // watchdog); a bound above the watchdog leaves a silent camera to the
    // watchdog. 0 restores the normal bound.
    void setReceiveBoundMs(int ms) { m_receiveBoundMs = ms; }

    // Cancels the call in flight and ends the worker threads; later calls
    // are dropped. Also run by the destructor.
    void shutDown();

signals:
    void simpleMethodRequestSignal(CamAlg::METHOD_NAME method, QVariantMap qmap);
    void methodAnswered(CamAlg::METHOD_NAME name, QVariantMap data);
    void listDevices(QVariantList list);
    void camManagerStateChanged(CAMMANAGER_STATE camManagerState);
    void eventAcceptedChanged(bool eventAccepted);

public slots:
    void simpleMethodResponseSlot(CamAlg::METHOD_NAME name, QVariantMap data);
    void stopTimer();
    void setEventAccepted(bool eventAccepted);

private slots:
    void onTimeoutTriggered();

private:
    void setState(CAMMANAGER_STATE state);
    void startWorker();
    void retireWorker();
    QVariantMap accessFor(const QVariantMap &qmap, int timeoutMs) const;
    void storePendingCode(const QVariantMap &qmap);
    void settlePendingCode(CamAlg::METHOD_NAME name, const QVariantMap &data);
    void clearPendingCode(const char *why);
    void answerBusy(CamAlg::METHOD_NAME method, const QVariantMap &qmap);

    ZDProfileManager *m_registry; // not owned
    SettingsManager *m_store;     // not owned

    // ---- GUI thread ----
    CAMMANAGER_STATE m_state = NOWORKING;
    CamAlg::METHOD_NAME m_currentMethod = CamAlg::M_GET_WIFI_NETWORKS;
    QVariantMap m_currentRequest; // as the caller gave it
    bool m_eventAccepted = false;
    // A call was sent and has not been answered (by the worker or the
    // watchdog) yet; the watchdog runs until then.
    bool m_callOpen = false;
    QTimer m_watchdog;
    int m_lanPort = CamAlg::kLanPort;
    int m_usbPort = CamAlg::kUsbPort;
    int m_receiveBoundMs = 0;
    // The camera id of the last cloud sign-in a camera answered: the camera
    // a new code is then set on.
    QString m_signedInCameraId;
    bool m_shutDown = false;
    // Answers of a worker from an earlier generation are ignored.
    quint64 m_generation = 0;
    // The worker is owned through its thread: deleted when the thread ends.
    std::unique_ptr<QThread> m_thread;
    CamAlg *m_worker = nullptr;
    std::shared_ptr<protobuf::socketrpc::CallCancel> m_cancel;
    // Abandoned workers' threads, kept until they have ended.
    std::vector<std::unique_ptr<QThread>> m_retired;
};

Q_DECLARE_METATYPE(CamManager::CAMMANAGER_STATE)
