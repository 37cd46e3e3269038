#pragma once

// Opens a TCP port on the user's router towards this computer by UPnP, for
// the remote view: a camera outside the local network connects through it
// to the player's relay. The router exchanges block, so every run goes to
// a worker thread of the mapper's own and its result comes back as a
// signal; the QML screen that holds the mapper never waits.

#include "p2p/UPNPDevice.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class MapperP2P : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    using AdapterPairs = QList<QPair<QString, QString>>; // (adapter address, gateway address)
    using AdapterSource = std::function<AdapterPairs()>;

    static constexpr int kFirstInternalPort = 2000;
    static constexpr int kFirstExternalPort = 49152;
    static constexpr int kLeaseSeconds = 43200;
    // AddPortMapping requests one gateway gets before the run moves on.
    static constexpr int kMaxRequestsPerGateway = 64;

    explicit MapperP2P(QObject *parent = nullptr);
    // Removes the recorded mapping (bounded by the transfer time-outs).
    ~MapperP2P() override;

    // Starts a mapping run; its result arrives as externalIpMapped with
    // "result" (bool) and on success "host", "external_port",
    // "internal_port" (decimal text) and "camera_address", the address the
    // camera is expected to connect from, as given here; on failure
    // "reason", why the last gateway tried could not serve (for the log).
    // A run asked for while one is running follows it.
    Q_INVOKABLE void mapExternalIp(QString cameraAddress = QString());
    // Removes the recorded mapping; portDeleted follows.
    Q_INVOKABLE void deletePort();

    bool busy() const { return m_pending > 0; }

    static bool isPrivateAddress(const QString &address);
    // Why a router's external address cannot be reached from outside (a
    // private, loopback, unspecified, multicast, link-local, shared or
    // reserved one, or no IPv4 address at all); empty when it can.
    static QString unusableExternalAddress(const QString &address);
    // The computer's (first IPv4 address, default gateway) pairs.
    static AdapterPairs systemAdapterPairs();

    // Tests: where the pairs come from, and the client's bounds and port.
    void setAdapterSource(AdapterSource source);
    void setDeviceLimits(const UPNPDevice::Limits &limits);

signals:
    void externalIpMapped(QVariantMap result);
    void portDeleted();
    void busyChanged();

private:
    void post(std::function<void()> job);
    void workerLoop();
    // ---- worker thread ----
    QVariantMap runMapping(const QString &cameraAddress);
    void removeMapping();
    // Searches a free external port on the current device; 0 when none.
    int mapPort(const QString &internalClient, int *internalPort);

    // ---- set before the first run (GUI thread), then read by the worker ----
    AdapterSource m_source;
    UPNPDevice::Limits m_limits;

    // ---- GUI thread ----
    int m_pending = 0;

    // ---- guarded by m_mutex (GUI thread and worker) ----
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::atomic<bool> m_cancel{false};

    // ---- worker thread ----
    std::unique_ptr<UPNPDevice> m_device;
    QString m_mappedHost;
    int m_mappedExternalPort = 0;

    std::thread m_thread;
};
