#pragma once

// The background camera-list poller. UpdateCameraListThread is the facade
// the registry drives on the GUI thread; UpdateCameraListManager is its worker
// on a thread of its own, fetching "api/users/me/cameras" with the account's
// bearer token. Only a 2xx reply whose body parses as a camera list reaches
// the registry; every fetch, good or bad, ends in one report.

#include "cloudapi/CloudConfig.h"
#include "cloudapi/RegistryWorkers.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QThread;
class QTimer;
class ZDProfileManager;

class UpdateCameraListManager : public QObject {
    Q_OBJECT
public:
    explicit UpdateCameraListManager(const CloudConfig &config, ZDProfileManager *registry, QObject *parent = nullptr);
    ~UpdateCameraListManager() override;

signals:
    void onMethodAnswered();

public slots:
    void onCallMethod();
    void getReplyFinished();
    void stopUpdateCameraList();

private slots:
    void onTimeoutTriggered();

private:
    void dropReply();

    ZDProfileManager *const m_registry; // not owned
    const QUrl m_baseUrl;               // the service's base address + "api/"
    const zd::cloudapi::ReplyBounds m_bounds;

    // ---- worker thread only ----
    std::unique_ptr<QTimer> m_timer;
    QPointer<QNetworkAccessManager> m_networkManager; // child; replaced before every fetch
    QPointer<QNetworkReply> m_reply;
    quint64 m_accountGeneration = 0; // the registry's when the fetch was sent
    quint64 m_listTicket = 0;        // the registry's list-request number of the fetch
};

class UpdateCameraListThread : public CameraListPoller {
    Q_OBJECT
public:
    static constexpr int kShutdownWaitMs = 5000;

    // The registry receives the lists and gives the token; it must outlive the poller.
    UpdateCameraListThread(const CloudConfig &config, ZDProfileManager *registry, QObject *parent = nullptr);
    ~UpdateCameraListThread() override;

    void getCameraList() override;
    void stopCameraList() override;

signals:
    void needCameraList();
    void needStopUpdateCameraList();

public slots:
    void onGetCameraList();

private:
    // ---- GUI thread ----
    std::unique_ptr<QThread> m_thread;
    // Lives on m_thread and is deleted there when the thread finishes.
    QPointer<UpdateCameraListManager> m_manager;
    bool m_stopped = false;
};
