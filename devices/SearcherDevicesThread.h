#pragma once

// Finds the cameras attached over USB: the adb front lists the attached
// devices, each one's RPC port is forwarded to 127.0.0.1 and probed with
// one getWifiNetworks call with the factory code, and the phone id of each
// device that answers like a camera is read. A screen takes the whole list
// (devicesGot) or asks for one phone id (cameraFound).
//
// The chain runs on the GUI thread, driven by the adb front's answers; only
// the blocking probe goes to a worker thread. Every wait is bounded: a tool
// run that never ends or a device that never answers costs its time-out,
// and the search goes on.

#include "devices/AdbManager.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class SearcherDevicesThread : public QObject {
    Q_OBJECT
public:
    // Longest wait for one tool chain (listing, forward, phone id).
    static constexpr int kToolWaitMs = 20000;
    // Bound of the probe call (connect and answer together).
    static constexpr int kProbeWaitMs = 5000;
    // Devices looked at in one search; more are not attached to one computer.
    static constexpr int kMaxDevices = 16;

    static SearcherDevicesThread *instance();
    explicit SearcherDevicesThread(AdbManager *adb, QObject *parent = nullptr);
    ~SearcherDevicesThread() override;

    // The whole list (devicesGot).
    Q_INVOKABLE void getDevices();
    // One camera by its phone id (cameraFound).
    Q_INVOKABLE void getDevices(QString phoneId);
    // Stops the tool; the running search ends at once with what it found.
    Q_INVOKABLE void stopSearching();

    bool searching() const { return m_step != Step::Idle; }

    // ---- tests and wiring ----
    void setFactoryPassword(const QString &code) { m_factoryPassword = code; }
    void setProbePort(int port) { m_probePort = port; }
    void setWaits(int toolMs, int probeMs)
    {
        m_toolWaitMs = toolMs;
        m_probeWaitMs = probeMs;
    }

signals:
    void devicesGot(QVariantList data);
    void cameraFound(bool camFound, QVariant data = QVariant());

private:
    // Recovering: a tool run overran its wait and is being stopped (the
    // adb front lets a running child finish before the next request).
    enum class Step { Idle, Listing, Forwarding, Probing, ReadingPhoneId, Recovering };
    enum class ProbeResult { NotCamera, Registered, NotRegistered };

    void start(bool wantOne, const QString &phoneId);
    void onAdbFinished();
    void onPhoneId();
    void onTimeout();
    void nextDevice();
    void probe();
    void onProbed(quint64 token, ProbeResult result);
    void finish();
    void wait(Step step, int ms);

    AdbManager *m_adb; // not owned
    QString m_factoryPassword;
    int m_probePort = 49555;
    int m_toolWaitMs = kToolWaitMs;
    int m_probeWaitMs = kProbeWaitMs;
    QThreadPool m_pool;

    // ---- GUI thread ----
    Step m_step = Step::Idle;
    QTimer m_timer;
    bool m_wantOne = false;
    QString m_wantedPhoneId;
    // A request made while a search runs: started when it ends.
    bool m_queued = false;
    bool m_queuedWantOne = false;
    QString m_queuedPhoneId;
    QStringList m_devices;
    int m_index = 0;
    QVariantList m_results;
    QVariantMap m_current;
    quint64 m_probeToken = 0;
    // What follows the recovery from a silent tool run.
    std::function<void()> m_afterRecovery;
};
