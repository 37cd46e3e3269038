#pragma once

// Finds cameras on the computer's local IPv4 network: every address of one
// subnet (at most the /22 around the computer's own address) gets a
// getCamera call on the camera's RPC port, a whole /24 at once (at most 256
// at a time), each bounded by its own 5000 ms timer and its connection by a
// bound fit for a LAN, where a host that is there answers within
// milliseconds: a silent address costs that bound, not seconds. Probes run
// on a thread pool; a probe whose timer expires is cancelled and its late
// answer ignored. A scan range set in the settings (the demo's simulated
// network) replaces the interfaces' subnets altogether.
//
// Trust: a host counts as a camera only when it answers with a complete
// camera description. The factory code is what a new camera answers to;
// an own camera's code is tried only on the host its record names (its
// last address, or the hardware address the record carries), and the
// record is re-pointed only when the answer carries its own camera id.

#include "platform/netif/NetworkInterfaces.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

namespace protobuf {
namespace socketrpc {
class CallCancel;
}
} // namespace protobuf

class ZDProfileManager;

// The outcome of one LAN probe (known to QML for its enumeration).
class Requester : public QObject {
    Q_OBJECT
public:
    enum SCAN_RESULT {
        SUCCESS = 0,
        ACCESS_DENIED = 1,
        NO_RESPONSE = 2,
    };
    Q_ENUM(SCAN_RESULT)

    struct Outcome {
        SCAN_RESULT result = NO_RESPONSE;
        QString title;
        quint32 cameraId = 0;
    };

    // One getCamera call (blocking; any thread), connected within
    // connectTimeoutMs and answered within timeoutMs. SUCCESS only with a
    // complete camera description; an answer that is neither that nor a
    // refusal counts as NO_RESPONSE (not a camera).
    static Outcome probe(const QString &ip, int port, const QString &password, int timeoutMs, int connectTimeoutMs,
                         const std::shared_ptr<protobuf::socketrpc::CallCancel> &cancel);
};

class NetworkScanner : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxProbes = 256;
    static constexpr int kProbeTimeoutMs = 5000;
    static constexpr int kConnectTimeoutMs = 1000;
    static constexpr int kCameraPort = 5000;
    // Settings key of a fixed scan range ("A.B.C.D/N"), used in place of
    // the interfaces' subnets; a range that cannot be read scans nothing.
    static constexpr const char *kScanRangeKey = "lanScanRange";
    // Widest range scanned around the computer's own address.
    static constexpr int kWidestPrefix = 22;
    // Environment variable naming the interfaces the program's scanner may
    // use (comma-separated); unset: every usable one.
    static constexpr const char *kInterfacesVariable = "ZD_SCAN_INTERFACES";

    using InterfaceSource = std::function<std::vector<zd::netif::InterfaceAddress>()>;
    using HardwareAddressSource = std::function<QString(const QString &ip)>;

    static NetworkScanner *instance();
    explicit NetworkScanner(ZDProfileManager *registry = nullptr, QObject *parent = nullptr);
    ~NetworkScanner() override;

    Q_INVOKABLE void startScanning();
    Q_INVOKABLE void stopScanning();
    bool scanning() const { return m_active > 0; }
    // What the last scan covered ("192.168.1.0/24"; empty when there was
    // nothing to scan) and on which port, for the screen's account of it.
    Q_INVOKABLE QString scannedRange() const { return m_range; }
    Q_INVOKABLE int cameraPort() const { return m_port; }

    // The addresses a scan of this interface entry covers, ascending.
    static QStringList hostsOf(const zd::netif::InterfaceAddress &entry);

    // ---- tests and wiring ----
    void setInterfaceSource(InterfaceSource source) { m_interfaces = std::move(source); }
    void setHardwareAddressSource(HardwareAddressSource source) { m_hardware = std::move(source); }
    void setCameraPort(int port) { m_port = port; }
    void setProbeTimeoutMs(int ms) { m_timeoutMs = ms; }
    void setConnectTimeoutMs(int ms) { m_connectTimeoutMs = ms; }
    // "A.B.C.D/N" in place of the interfaces; an empty text: the interfaces.
    void setScanRange(const QString &range) { m_fixedRange = range; }
    // The range such a text names (widest /22 as for an interface), or
    // false when it is not one.
    static bool parseRange(const QString &text, zd::netif::InterfaceAddress *range);
    void setFactoryPassword(const QString &code) { m_factoryPassword = code; }

signals:
    void cantScanThisNetwork();
    void camDetected(QVariantMap data);
    void scanningFinished();

private:
    struct Candidate {
        quint32 id = 0;
        QString password;
        QString ip;
        QString mac;
    };
    struct Slot {
        QString ip;
        // -1: the factory code; otherwise the index into `candidates`.
        int attempt = -1;
        QList<Candidate> candidates;
        quint64 token = 0;
        std::shared_ptr<protobuf::socketrpc::CallCancel> cancel;
        std::unique_ptr<QTimer> timer;
    };

    void launch(int slot);
    void onAnswer(int slot, quint64 token, Requester::Outcome outcome);
    void onTimeout(int slot);
    void moveOn(int slot);
    void abandon(Slot &slot);
    void finish();
    void reset();
    QList<Candidate> candidatesFor(const QString &ip) const;

    ZDProfileManager *m_registry; // not owned
    InterfaceSource m_interfaces;
    HardwareAddressSource m_hardware;
    int m_port = kCameraPort;
    int m_timeoutMs = kProbeTimeoutMs;
    int m_connectTimeoutMs = kConnectTimeoutMs;
    QString m_fixedRange;
    QString m_factoryPassword;
    QThreadPool m_pool;

    // ---- GUI thread ----
    QString m_range;
    QStringList m_hosts;
    int m_lastHost = -1;
    int m_active = 0;
    quint64 m_nextToken = 1;
    QList<Candidate> m_own;
    std::vector<Slot> m_slots;
};

Q_DECLARE_METATYPE(Requester::SCAN_RESULT)
