/*
 * Probes the addresses of one subnet for cameras, many at a time. startScanning() takes the fixed
 * range or the first scannable interface, lists its hosts and gives the first of them to a set of
 * slots. A slot runs one probe at a time on the thread pool, and the answer is queued back to the
 * scanner's own thread, where onAnswer() reports it, tries another code on the same host or moves
 * the slot on. Workers get copies and never touch a slot. A token ties an answer to its probe, so
 * late answers fall away. The slot that runs out of hosts last ends the scan.
 */
#include "devices/NetworkScanner.h"

#include "camapi/CamManager.h"
#include "camapi/proto/camera.pb.h"
#include "camapi/rpc/OneCall.h"
#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QRunnable>

namespace rpc = protobuf::socketrpc;

namespace {

// Brings both notations to one form for comparing: "0A-1B" becomes "0a:1b". Missing leading zeros
// are not filled in.
QString normalisedMac(QString mac)
{
    return mac.trimmed().toLower().replace(QLatin1Char('-'), QLatin1Char(':'));
}

} // namespace

// Blocks for the length of the call, so it runs on a pool thread. An outcome that is neither a
// camera nor a refusal keeps the result that Outcome starts with.
Requester::Outcome Requester::probe(const QString &ip, int port, const QString &password, int timeoutMs,
                                    int connectTimeoutMs, const std::shared_ptr<rpc::CallCancel> &cancel)
{
    ZelvoRPC::GetCameraRequest request;
    request.set_password(password.toStdString());
    ZelvoRPC::GetCameraResponse response;
    rpc::CallLimits limits = rpc::boundedBy(timeoutMs, cancel);
    // At least 1 ms, and never longer than the connect limit boundedBy() set for the call.
    limits.connectTimeoutMs = qBound(1, connectTimeoutMs, limits.connectTimeoutMs);
    const rpc::CallOutcome call =
        rpc::callOnce(ip.toStdString(), port, limits, &ZelvoRPC::CameraService_Stub::getCamera, request, &response);

    Outcome outcome;
    if (!call.failed) {
        // An answer without a camera id does not count as a camera.
        if (response.has_camera() && response.camera().has_cameraid()) {
            outcome.result = SUCCESS;
            outcome.title = QString::fromStdString(response.camera().title());
            outcome.cameraId = response.camera().cameraid();
        }
    } else if (call.errorText == rpc::kAccessDenied) {
        // A refusal still shows that a camera service answers at this address, so it is told apart
        // from other failures.
        outcome.result = ACCESS_DENIED;
    }
    return outcome;
}

NetworkScanner *NetworkScanner::instance()
{
    static NetworkScanner *made = [] {
        // Made once, on the first call, and owned by the application object, which should
        // therefore exist by then.
        auto *scanner = new NetworkScanner(ZDProfileManager::instance(), QCoreApplication::instance());
        // The environment may name the only interfaces a scan may use
        // (comma-separated); the test environment names none, so that no
        // test ever probes the machine's real network.
        if (qEnvironmentVariableIsSet(kInterfacesVariable)) {
            // Empty parts are dropped, so a variable that is set but empty allows no interface at
            // all.
            const QStringList allowed =
                QString::fromLocal8Bit(qgetenv(kInterfacesVariable)).split(QLatin1Char(','), Qt::SkipEmptyParts);
            // The interfaces are read afresh at each scan and only the list of allowed names is
            // fixed here, so an allowed interface that comes up later is found.
            scanner->setInterfaceSource([allowed] {
                std::vector<zd::netif::InterfaceAddress> entries;
                for (const zd::netif::InterfaceAddress &e : zd::netif::ipv4Interfaces())
                    if (allowed.contains(QString::fromStdString(e.name)))
                        entries.push_back(e);
                return entries;
            });
        }
        SettingsManager *store = SettingsManager::instance();
        const QString code = store->getValue(QLatin1String(CamManager::kFactoryPasswordKey)).toString();
        if (!code.isEmpty())
            scanner->setFactoryPassword(code);
        // The port the program calls LAN cameras on is the one probed.
        bool ok = false;
        const int port = store->getValue(QLatin1String(CamManager::kLanPortKey)).toInt(&ok);
        // A missing, unreadable or out-of-range port leaves the scanner's own default in place.
        if (ok && port > 0 && port <= 65535)
            scanner->setCameraPort(port);
        // Once set, a range that cannot be read scans nothing rather than
        // the real network.
        const QString range = store->getValue(QLatin1String(kScanRangeKey)).toString();
        if (!range.isEmpty())
            scanner->setScanRange(range);
        return scanner;
    }();
    return made;
}

NetworkScanner::NetworkScanner(ZDProfileManager *registry, QObject *parent)
    : QObject(parent)
    , m_registry(registry)
    , m_interfaces(&zd::netif::ipv4Interfaces)
    , m_hardware([](const QString &ip) {
        // The lookup takes a numeric address, so text that does not parse gives an empty string,
        // which candidatesFor() treats as no match.
        std::uint32_t a = 0;
        return zd::netif::parseDotted(ip.toStdString(), &a) ? QString::fromStdString(zd::netif::hardwareAddressOf(a))
                                                            : QString();
    })
    , m_factoryPassword(QString::fromLatin1(CamManager::kFactoryPasswordDefault))
{
    qRegisterMetaType<Requester::SCAN_RESULT>("Requester::SCAN_RESULT");
    // The same number caps the slots in startScanning(), so one probe per slot fits the pool.
    m_pool.setMaxThreadCount(kMaxProbes);
    // A probe is a connect and one small call: it needs a few KiB of stack,
    // and the system's 8 MiB default made starting 256 of them at once the
    // slowest part of a scan (each new thread's stack mapped and guarded
    // while the others run).
    m_pool.setStackSize(256 * 1024);
}

NetworkScanner::~NetworkScanner()
{
    // Cancelling comes first, as the wait below would otherwise last until the running probes
    // reach their own limits.
    stopScanning();
    // Cancelled probes end at once; nothing they say is taken any more.
    m_pool.waitForDone();
}

// Lists the whole block, its first and last address included. A prefix of 24 gives the mask
// 0xFFFFFF00 and 256 entries whose last byte runs from 0 to 255.
QStringList NetworkScanner::hostsOf(const zd::netif::InterfaceAddress &entry)
{
    // A subnet wider than kWidestPrefix is cut to the block of that size around the entry's
    // address, which limits the length of the list.
    const int prefix = qBound(kWidestPrefix, entry.prefixLength, 32);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    const std::uint32_t first = entry.address & mask;
    // 64 bits, since prefix 0 would count 2^32 addresses, one more than 32 bits can hold.
    const std::uint64_t count = std::uint64_t(1) << (32 - prefix);
    QStringList hosts;
    hosts.reserve(int(count));
    for (std::uint64_t i = 0; i < count; ++i)
        hosts << QString::fromStdString(zd::netif::dotted(first + std::uint32_t(i)));
    return hosts;
}

// Accepts an address, one slash and a prefix from 0 to 32. On failure *range is left as it was.
bool NetworkScanner::parseRange(const QString &text, zd::netif::InterfaceAddress *range)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('/'));
    bool ok = false;
    // Without exactly two parts toInt() is not called, so ok stays false and the text is refused
    // below.
    const int prefix = parts.size() == 2 ? parts.at(1).toInt(&ok) : -1;
    std::uint32_t address = 0;
    if (!ok || prefix < 0 || prefix > 32 || !zd::netif::parseDotted(parts.at(0).toStdString(), &address))
        return false;
    zd::netif::InterfaceAddress e;
    e.name = "range";
    e.address = address;
    e.prefixLength = prefix;
    e.netmask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    e.up = e.running = true;
    *range = e;
    return true;
}

void NetworkScanner::startScanning()
{
    if (scanning()) {
        qDebug() << "NetworkScanner: a scan is running already";
        return;
    }
    reset();
    m_range.clear();
    const zd::netif::InterfaceAddress *chosen = nullptr;
    zd::netif::InterfaceAddress fixed;
    // Declared outside the branches because chosen points into this vector or at fixed until the
    // hosts are listed.
    std::vector<zd::netif::InterfaceAddress> entries;
    if (!m_fixedRange.isEmpty()) {
        if (parseRange(m_fixedRange, &fixed))
            chosen = &fixed;
        else
            qWarning().noquote() << "NetworkScanner: the scan range" << m_fixedRange << "is not A.B.C.D/N";
    } else if (m_interfaces) {
        entries = m_interfaces();
    }
    for (const zd::netif::InterfaceAddress &e : entries) {
        // The first interface that passes is the one scanned, and further ones are only logged.
        if (!zd::netif::isScannable(e) || e.prefixLength <= 0)
            continue;
        if (chosen) {
            qDebug() << "DETECTED MORE ONE SUBNET";
            continue;
        }
        chosen = &e;
        qDebug().noquote() << "Current ip " << QString::fromStdString(zd::netif::dotted(e.address))
                           << "; current mask of subnet " << QString::fromStdString(zd::netif::dotted(e.netmask));
    }
    // A fixed range that could not be read ends here too: the interfaces were not asked, so
    // entries is empty.
    if (!chosen) {
        emit cantScanThisNetwork();
        return;
    }
    m_hosts = hostsOf(*chosen);
    // Shows the prefix after the same cut as in hostsOf(), so the text names what is really
    // scanned.
    m_range = QStringLiteral("%1/%2").arg(m_hosts.first()).arg(qBound(kWidestPrefix, chosen->prefixLength, 32));
    if (m_registry) {
        // Copied once per scan, with the hardware addresses already in the form candidatesFor()
        // compares.
        for (const CameraRecord &r : m_registry->ownCamerasCopy())
            m_own.append({r.id, r.settings.bluetoothPassword, r.settings.about.IpAddress,
                          normalisedMac(r.settings.about.MacAddress)});
    }
    // A small subnet needs no more slots than it has hosts: a prefix of 30 gives four.
    const int slotCount = qMin(kMaxProbes, m_hosts.size());
    // Sized once before the first launch, because timers and answers find their slot by index.
    m_slots.resize(std::size_t(slotCount));
    for (int i = 0; i < slotCount; ++i) {
        Slot &s = m_slots[std::size_t(i)];
        s.timer = std::make_unique<QTimer>();
        s.timer->setSingleShot(true);
        connect(s.timer.get(), &QTimer::timeout, this, [this, i] { onTimeout(i); });
        // reset() left m_lastHost at -1, so the first slot takes host 0.
        s.ip = m_hosts.at(++m_lastHost);
        ++m_active;
        launch(i);
    }
}

// Starts one probe for the slot's current host. Called for a new host and again for each further
// code tried on the same one.
void NetworkScanner::launch(int index)
{
    Slot &s = m_slots[std::size_t(index)];
    // A new number for each probe: an answer still on its way from an earlier probe of this slot
    // no longer matches.
    s.token = m_nextToken++;
    s.cancel = std::make_shared<rpc::CallCancel>();
    // A negative attempt means the factory code. From 0 on it is an index into the candidates.
    const QString password = s.attempt < 0 ? m_factoryPassword : s.candidates.at(s.attempt).password;
    const QString ip = s.ip;
    const int port = m_port;
    const int timeoutMs = m_timeoutMs;
    const int connectTimeoutMs = m_connectTimeoutMs;
    const quint64 token = s.token;
    auto cancel = s.cancel;
    QPointer<NetworkScanner> self(this);
    s.timer->start(m_timeoutMs);
    m_pool.start([self, index, token, ip, port, password, timeoutMs, connectTimeoutMs, cancel] {
        const Requester::Outcome outcome = Requester::probe(ip, port, password, timeoutMs, connectTimeoutMs, cancel);
        // Nobody waits for a cancelled probe, so its answer is not even queued.
        if (cancel->isCancelled())
            return;
        // The destructor waits for the pool before the object goes, so the scanner still exists at
        // this point. The queued call may run later, which is why it checks the pointer again.
        QMetaObject::invokeMethod(
            self.data(),
            [self, index, token, outcome] {
                if (self)
                    self->onAnswer(index, token, outcome);
            },
            Qt::QueuedConnection);
    });
}

QList<NetworkScanner::Candidate> NetworkScanner::candidatesFor(const QString &ip) const
{
    // The records that name this host: by the address they were last seen
    // at, or by the hardware address the host answers from.
    QList<Candidate> found;
    QString mac;
    bool macLooked = false;
    for (const Candidate &c : m_own) {
        // A record without a code offers nothing to try.
        if (c.password.isEmpty())
            continue;
        bool names = c.ip == ip;
        if (!names && !c.mac.isEmpty()) {
            // The hardware address is looked up at most once per host, and only when a record's
            // own address did not already match.
            if (!macLooked && m_hardware) {
                mac = normalisedMac(m_hardware(ip));
                macLooked = true;
            }
            names = !mac.isEmpty() && mac == c.mac;
        }
        if (names)
            found.append(c);
    }
    return found;
}

void NetworkScanner::onAnswer(int index, quint64 token, Requester::Outcome outcome)
{
    if (index < 0 || std::size_t(index) >= m_slots.size())
        return;
    Slot &s = m_slots[std::size_t(index)];
    // The token is 0 after a timeout and a newer number after a relaunch, so a late answer matches
    // neither.
    if (s.token != token)
        return; // a probe already given up on, or a scan since stopped
    s.timer->stop();
    s.token = 0;
    if (outcome.result == Requester::SUCCESS) {
        if (s.attempt < 0) {
            qDebug().noquote() << "Cam detected: " << s.ip << " , result: " << 0;
            // Sent only when the factory code was accepted. A camera opened with its own record's
            // code is not announced, but has its address updated instead.
            emit camDetected({{QStringLiteral("result"), int(Requester::SUCCESS)},
                              {QStringLiteral("ip"), s.ip},
                              {QStringLiteral("title"), outcome.title}});
        } else if (outcome.cameraId == s.candidates.at(s.attempt).id) {
            const Candidate &own = s.candidates.at(s.attempt);
            qDebug().noquote() << "Cam detected: " << s.ip << " , its our cam, updating IP";
            // The registry is called only when the address has changed.
            if (m_registry && own.ip != s.ip)
                m_registry->setCameraIp(own.id, s.ip);
        } else {
            // Another camera took that code: not the record's camera.
            outcome.result = Requester::ACCESS_DENIED;
        }
    } else if (outcome.result == Requester::ACCESS_DENIED) {
        qDebug().noquote() << "Cam detected: " << s.ip << " , result: " << 1;
    }
    // Tested again instead of using else, because a foreign camera that accepted a record's code
    // was turned into a refusal just above.
    if (outcome.result == Requester::ACCESS_DENIED) {
        if (s.attempt < 0)
            s.candidates = candidatesFor(s.ip);
        // With two candidates the attempt goes from -1 to 0 and then 1. After a third refusal 2 is
        // not below 2, and the camera is reported as locked.
        if (s.attempt + 1 < s.candidates.size()) {
            ++s.attempt;
            qDebug().noquote() << "NetworkScanner: trying the code of own camera" << s.candidates.at(s.attempt).id
                               << "on" << s.ip;
            // The slot keeps its host and stays counted in m_active, so neither is touched here.
            launch(index);
            return;
        }
        emit camDetected({{QStringLiteral("result"), int(Requester::ACCESS_DENIED)}, {QStringLiteral("ip"), s.ip}});
    }
    moveOn(index);
}

// Ends the slot's probe without waiting for its worker. Calling it twice does no harm, and
// stopScanning() followed by reset() does so.
void NetworkScanner::abandon(Slot &s)
{
    if (s.timer)
        s.timer->stop();
    if (s.cancel)
        s.cancel->cancel();
    s.token = 0;
}

void NetworkScanner::onTimeout(int index)
{
    if (index < 0 || std::size_t(index) >= m_slots.size())
        return;
    Slot &s = m_slots[std::size_t(index)];
    // The answer was handled before this timeout, and the slot has no probe to give up.
    if (s.token == 0)
        return;
    qDebug().noquote() << "NetworkScanner: no answer from" << s.ip << "in time";
    abandon(s);
    moveOn(index);
}

void NetworkScanner::moveOn(int index)
{
    Slot &s = m_slots[std::size_t(index)];
    // The next host begins with the factory code again, without the candidates of the last one.
    s.attempt = -1;
    s.candidates.clear();
    if (m_lastHost + 1 >= m_hosts.size()) {
        // Slots run dry one after another while others still wait for answers. Only the last to
        // stop ends the scan.
        if (--m_active == 0)
            finish();
        return;
    }
    s.ip = m_hosts.at(++m_lastHost);
    launch(index);
}

void NetworkScanner::finish()
{
    qDebug() << "Scaning finished!";
    // Cleared before the signal, so a receiver that starts a new scan at once does not have it
    // wiped afterwards.
    reset();
    emit scanningFinished();
}

// Ends a scan early. scanningFinished is not sent, as that signal belongs to a scan that went
// through its hosts.
void NetworkScanner::stopScanning()
{
    for (Slot &s : m_slots)
        abandon(s);
    reset();
}

void NetworkScanner::reset()
{
    for (Slot &s : m_slots) {
        abandon(s);
        // The reset may run inside that timer's own signal.
        if (s.timer) {
            // Cut off at once, since the timer lives on until the event loop deletes it and its
            // index would point into cleared or new slots.
            s.timer->disconnect(this);
            s.timer.release()->deleteLater();
        }
    }
    m_slots.clear();
    m_hosts.clear();
    m_own.clear();
    // One before the first host, to suit the increment that comes before each use.
    m_lastHost = -1;
    m_active = 0;
}
