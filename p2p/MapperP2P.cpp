/*
 * Runs port mapping jobs one after another on a worker thread and brings their results back to the
 * mapper's own thread as signals. Public calls queue a job through post, workerLoop takes it, and
 * a queued call then lowers m_pending and emits the result. A mapping run tries each adapter and
 * gateway pair until one gateway is discovered, maps a port and reports an external address that
 * can be reached. The device and the recorded mapping stay behind for a later removal, and the
 * destructor queues a last removal before it joins the thread.
 */
#include "p2p/MapperP2P.h"

#include "platform/netif/NetworkInterfaces.h"

#include <QDebug>
#include <QPointer>

#include <arpa/inet.h>

namespace {

const char kProtocol[] = "TCP";
const char kDescription[] = "Zelvo Desktop";

} // namespace

// The thread member is declared last in the class, so the mutex, the queue and the flags exist
// before workerLoop first touches them.
MapperP2P::MapperP2P(QObject *parent)
    : QObject(parent)
    , m_source(&MapperP2P::systemAdapterPairs)
    , m_thread([this] { workerLoop(); })
{}

MapperP2P::~MapperP2P()
{
    // A run still searching ports gives up at its next request; the
    // recorded mapping is removed before the thread ends.
    m_cancel = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.clear();
        // The waiting jobs are dropped and this one takes their place. Since workerLoop returns
        // only on an empty queue, the removal still runs although m_stopping is set under the same
        // lock.
        m_jobs.push_back([this] { removeMapping(); });
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void MapperP2P::setAdapterSource(AdapterSource source)
{
    // Written without a lock, so it must not change while a run reads it. The queue's mutex, taken
    // when the next job is posted, makes the new value visible to the worker.
    m_source = std::move(source);
}

void MapperP2P::setDeviceLimits(const UPNPDevice::Limits &limits)
{
    m_limits = limits;
}

// Counts the job before it is queued. busyChanged is emitted only when the count goes from 0 to 1,
// and again when a finished job brings it back to 0, so queued runs cause no flicker in between.
void MapperP2P::post(std::function<void()> job)
{
    ++m_pending;
    if (m_pending == 1)
        emit busyChanged();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void MapperP2P::workerLoop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs with the mutex released, so that post can queue further jobs during a slow router
        // exchange.
        job();
    }
}

void MapperP2P::mapExternalIp(QString cameraAddress)
{
    post([this, cameraAddress] {
        const QVariantMap result = runMapping(cameraAddress);
        // Queued to the GUI thread; dropped with the mapper if it is gone.
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                // m_pending is a plain int, so it is lowered here on the mapper's thread and not
                // on the worker.
                if (--m_pending == 0)
                    emit busyChanged();
                emit externalIpMapped(result);
            },
            Qt::QueuedConnection);
    });
}

void MapperP2P::deletePort()
{
    post([this] {
        removeMapping();
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (--m_pending == 0)
                    emit busyChanged();
                emit portDeleted();
            },
            Qt::QueuedConnection);
    });
}

bool MapperP2P::isPrivateAddress(const QString &address)
{
    std::uint32_t a = 0;
    if (!zd::netif::parseDotted(address.toStdString(), &a))
        a = 0;
    return (a >= 0x0A000000u && a <= 0x0AFFFFFFu) || (a >= 0xAC100000u && a <= 0xAC1FFFFFu)
        || (a >= 0xC0A80000u && a <= 0xC0A8FFFFu);
}

MapperP2P::AdapterPairs MapperP2P::systemAdapterPairs()
{
    // Per adapter its first IPv4 address and its first default gateway.
    AdapterPairs pairs;
    QStringList seen;
    for (const zd::netif::InterfaceAddress &e : zd::netif::ipv4Interfaces()) {
        const QString name = QString::fromStdString(e.name);
        if (seen.contains(name))
            continue;
        // The name is marked before the zero check, so an adapter whose first entry lacks an
        // address or gateway is left out even if a later entry has both.
        seen << name;
        if (e.address == 0 || e.gateway == 0)
            continue;
        pairs.append({QString::fromStdString(zd::netif::dotted(e.address)),
                      QString::fromStdString(zd::netif::dotted(e.gateway))});
        qDebug().noquote() << "Found pair. IP:" << pairs.last().first << ", Gateway:" << pairs.last().second;
    }
    return pairs;
}

void MapperP2P::removeMapping()
{
    if (!m_device || m_mappedHost.isEmpty() || m_mappedExternalPort == 0)
        return;
    m_device->deletePortMapping(std::string(), m_mappedExternalPort, kProtocol);
    qDebug() << "Port deleted";
    // The record stays, so a later removal repeats the request.
}

// Searches by the router's answers. 718 means the external port is taken, so 49152 becomes 49153
// with the internal port unchanged. Another error sets the internal port equal to the external one
// and asks again; if they were already equal, the search ends. The caller reads the internal port
// finally used from the pointer.
int MapperP2P::mapPort(const QString &internalClient, int *internalPort)
{
    const std::string client = internalClient.toStdString();
    int external = kFirstExternalPort;
    for (int request = 0; request < kMaxRequestsPerGateway && !m_cancel; ++request) {
        const unsigned code = m_device->addPortMapping(kDescription, std::string(), *internalPort, external, client,
                                                       kLeaseSeconds, kProtocol)
            & 0xFFFF;
        if (code == 0)
            return external;
        if (code == 718) {
            if (external == 65535) {
                qDebug() << "Map error: " << code;
                return 0;
            }
            ++external;
            continue;
        }
        // Some routers map only to the same port number inside.
        if (*internalPort == external)
            return 0;
        *internalPort = external;
    }
    if (!m_cancel)
        qDebug() << "Map error: no free port after" << kMaxRequestsPerGateway << "requests";
    return 0;
}

QString MapperP2P::unusableExternalAddress(const QString &address)
{
    std::uint32_t a = 0;
    if (address.isEmpty())
        return QStringLiteral("the router gave no external address");
    if (!zd::netif::parseDotted(address.toStdString(), &a))
        return QStringLiteral("the router's external address is not an IPv4 address");
    const QString quoted = QStringLiteral("the router's external address %1 ").arg(address);
    if (isPrivateAddress(address))
        return quoted + QStringLiteral("is private: a further router stands between it and the internet");
    struct Range {
        std::uint32_t first;
        int prefix;
        const char *why;
    };
    static const Range ranges[] = {
        {0x00000000u, 8, "is no address of a host"},
        {0x7F000000u, 8, "is a loopback address"},
        {0xA9FE0000u, 16, "is link-local: the router has no address from its provider"},
        {0x64400000u, 10, "is in the shared range of a provider's NAT: nothing outside can reach it"},
        {0xE0000000u, 4, "is a multicast address"},
        {0xF0000000u, 4, "is a reserved or broadcast address"},
    };
    for (const Range &r : ranges)
        if ((a >> (32 - r.prefix)) == (r.first >> (32 - r.prefix)))
            return quoted + QLatin1String(r.why);
    return {};
}

QVariantMap MapperP2P::runMapping(const QString &cameraAddress)
{
    QString reason = QStringLiteral("no gateway could map a port");
    // Captures the reason by reference, so it reports the text set last before the call.
    auto failed = [&reason] {
        qWarning().noquote() << "Port mapping failed:" << reason;
        return QVariantMap{{QStringLiteral("result"), false}, {QStringLiteral("reason"), reason}};
    };
    const AdapterPairs pairs = m_source ? m_source() : AdapterPairs();
    if (pairs.isEmpty()) {
        qDebug() << "Error. Default gateway not found.";
        reason = QStringLiteral("no default gateway");
        return failed();
    }
    for (const auto &pair : pairs) {
        if (m_cancel) {
            reason = QStringLiteral("cancelled");
            return failed();
        }
        std::uint32_t gateway = 0;
        if (pair.first.isEmpty() || pair.first == QLatin1String("0.0.0.0") || pair.second == QLatin1String("0.0.0.0")
            || !zd::netif::parseDotted(pair.second.toStdString(), &gateway))
            continue;
        // The mapping of an earlier run goes first, because the old device object holds the
        // control address the request needs.
        if (m_device) {
            removeMapping();
            m_device.reset();
        }
        m_device = std::make_unique<UPNPDevice>(m_limits);
        // The parsed address is in host order, while discover stores it as a socket address in
        // network order.
        if (m_device->discover(htonl(gateway)) != 0) {
            reason =
                QStringLiteral("gateway %1: %2").arg(pair.second, QString::fromStdString(m_device->failureReason()));
            qDebug().noquote() << "UPnP:" << reason;
            continue;
        }
        if (!m_device->getNATRSIPStatus()) {
            qDebug() << "Error, NatDisabled!";
            reason = QStringLiteral("gateway %1: NAT is disabled or its status unreadable").arg(pair.second);
            continue;
        }
        int internalPort = kFirstInternalPort;
        const int external = mapPort(pair.first, &internalPort);
        if (external == 0) {
            reason = QStringLiteral("gateway %1 mapped no port").arg(pair.second);
            continue;
        }
        const QString host = QString::fromStdString(m_device->getExternalIPAddress());
        // A camera outside must be able to reach the address: anything but
        // a public unicast one means remote view cannot work behind it.
        const QString unusable = unusableExternalAddress(host);
        if (!unusable.isEmpty()) {
            reason = QStringLiteral("gateway %1: %2").arg(pair.second, unusable);
            qDebug().noquote() << "UPnP:" << reason;
            // This mapping is not recorded yet, so removeMapping would not know of it and it has
            // to be deleted here.
            m_device->deletePortMapping(std::string(), external, kProtocol);
            continue;
        }
        // Recorded only after every check has passed; deletePort, the next run and the destructor
        // remove what stands here.
        m_mappedHost = host;
        m_mappedExternalPort = external;
        qDebug().noquote() << "Result external address: " << host << ":" << external;
        return {{QStringLiteral("result"), true},
                {QStringLiteral("host"), host},
                {QStringLiteral("external_port"), QString::number(external)},
                {QStringLiteral("internal_port"), QString::number(internalPort)},
                {QStringLiteral("camera_address"), cameraAddress}};
    }
    // The reason is that of the last gateway that failed; pairs skipped for their addresses leave
    // it as it was.
    return failed();
}
