// The local relay of a camera's inbound stream, against real sockets on
// 127.0.0.1, and the camera player item playing through it.
#include "NetNamespace.h"
#include "PlayerHost.h"
#include "player/ListenCameraServer.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Byte i of the stream the test cameras send: position-dependent, so that
// a lost, repeated or reordered stretch shows.
char patternAt(qint64 i)
{
    const quint32 x = quint32(i) * 2654435761u;
    return char((x >> 24) ^ quint32(i >> 20));
}

// A camera pushing `total` pattern bytes, no more than 1 MB queued at once.
class Camera {
public:
    explicit Camera(quint16 port, const QString &from = QStringLiteral("127.0.0.1"))
    {
        const QHostAddress source(from);
        EXPECT_TRUE(m_socket.bind(source)) << m_socket.errorString().toStdString();
        m_socket.connectToHost(source.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::LocalHostIPv6
                                                                                  : QHostAddress::LocalHost,
                               port);
    }
    // A connection made elsewhere (in a network namespace).
    explicit Camera(int connectedFd) { EXPECT_TRUE(m_socket.setSocketDescriptor(connectedFd)); }
    QTcpSocket &socket() { return m_socket; }
    bool connected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    bool closed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    // Bytes the camera's kernel has taken so far.
    qint64 sent() const { return m_queued - m_socket.bytesToWrite(); }
    qint64 queued() const { return m_queued; }
    void push(qint64 total)
    {
        while (m_queued < total && m_socket.bytesToWrite() < 1024 * 1024) {
            QByteArray chunk(int(qMin<qint64>(256 * 1024, total - m_queued)), Qt::Uninitialized);
            for (int k = 0; k < chunk.size(); ++k)
                chunk[k] = patternAt(m_queued + k);
            m_socket.write(chunk);
            m_queued += chunk.size();
        }
        m_socket.flush();
    }

private:
    QTcpSocket m_socket;
    qint64 m_queued = 0;
};

// A player reading the relay with plain non-blocking reads (nothing is
// read behind the test's back), checking every byte against the pattern.
class Player {
public:
    explicit Player(quint16 port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~Player() { ::close(m_fd); }
    int fd() const { return m_fd; }
    bool connected() const { return m_connected; }
    // Reads what is there; false once the relay closed the connection.
    bool drain()
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n > 0) {
                for (ssize_t k = 0; k < n; ++k)
                    if (m_intact && buf[k] != patternAt(m_received + k)) {
                        m_intact = false;
                        m_firstBad = m_received + k;
                    }
                m_received += n;
                continue;
            }
            // End of stream, or a reset: the relay let this player go.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                m_eof = true;
            return !m_eof;
        }
    }
    qint64 received() const { return m_received; }
    bool intact() const { return m_intact; }
    qint64 firstBad() const { return m_firstBad; }
    bool eof() const { return m_eof; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_eof = false;
    qint64 m_received = 0;
    bool m_intact = true;
    qint64 m_firstBad = -1;
};

// A relay on ports of the system's choosing.
std::unique_ptr<ListenCameraServer> startRelay()
{
    auto relay = std::make_unique<ListenCameraServer>();
    relay->setPlayerPort(0);
    relay->start_listen(0);
    EXPECT_NE(relay->cameraPort(), 0);
    EXPECT_NE(relay->playerPort(), 0);
    return relay;
}

// Runs the event loop for `ms`.
void idle(int ms)
{
    QElapsedTimer t;
    t.start();
    zdtest::waitFor([&] { return t.hasExpired(ms); }, ms + 1000);
}

bool stream(Camera &camera, Player &player, qint64 total)
{
    return zdtest::waitFor(
        [&] {
            camera.push(total);
            player.drain();
            return player.received() >= total || !player.intact();
        },
        30000);
}

} // namespace

TEST(LocalRelay, CameraBeforePlayerLosesItsFirstBytesThenStreamsInOrder)
{
    auto relay = startRelay();
    Camera camera(relay->cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return camera.connected() && relay->hasCamera(); }));
    camera.socket().write(QByteArray(1000, '\xee'));
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->droppedBytes() == 1000; }));

    Player player(relay->playerPort());
    ASSERT_TRUE(player.connected());
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasPlayer(); }));
    const qint64 total = 6 * 1024 * 1024;
    ASSERT_TRUE(stream(camera, player, total));
    EXPECT_TRUE(player.intact()) << "first wrong byte at " << player.firstBad();
    EXPECT_EQ(player.received(), total);
    EXPECT_EQ(relay->droppedBytes(), 1000);
}

TEST(LocalRelay, TakesOneCameraAtATime)
{
    ::LogCapture log;
    auto relay = startRelay();
    relay->setCameraStaleMs(1500);
    Player player(relay->playerPort());
    Camera first(relay->cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));
    ASSERT_TRUE(stream(first, player, 512 * 1024));

    // A second connection while the first streams is closed, and the first
    // goes on.
    Camera second(relay->cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return second.closed(); }));
    EXPECT_TRUE(log.containsText("refused a camera connection from 127.0.0.1 (a camera is connected)"));
    ASSERT_TRUE(stream(first, player, 1024 * 1024));
    EXPECT_TRUE(player.intact());
    EXPECT_TRUE(first.connected());

    // A camera silent for longer than the stale time is taken for gone: the
    // camera's new connection replaces it and the old one is closed.
    idle(2000);
    Camera third(relay->cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return first.closed(); }, 15000));
    EXPECT_TRUE(third.connected());
    third.socket().write(QByteArray("xyz"));
    ASSERT_TRUE(zdtest::waitFor([&] {
        player.drain();
        return player.received() == 1024 * 1024 + 3;
    }));

    // Once the camera leaves, the next connection is taken.
    third.socket().disconnectFromHost();
    ASSERT_TRUE(zdtest::waitFor([&] { return !relay->hasCamera(); }));
    Camera fourth(relay->cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera(); }));
    EXPECT_TRUE(fourth.connected());
}

TEST(LocalRelay, TakesCamerasOnlyFromTheExpectedAddress)
{
    struct Case {
        const char *expected; // "" for none announced
        bool loopbackAllowed;
        const char *from;
        bool taken;
    };
    const Case cases[] = {
        {"127.0.0.1", false, "127.0.0.2", false},
        {"127.0.0.1", false, "127.0.0.1", true},
        {"::ffff:127.0.0.2", false, "127.0.0.2", true},
        {"192.0.2.7", false, "127.0.0.1", false},
        {"192.0.2.7", true, "127.0.0.2", true},
        // With no address announced, only this computer can connect.
        {"", false, "127.0.0.3", true},
        {"", false, "::1", true},
        {"::1", false, "::1", true},
        // Both loopback addresses are this computer.
        {"127.0.0.1", false, "::1", true},
        {"192.0.2.7", false, "::1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.expected) + " from " + c.from);
        ::LogCapture log;
        auto relay = startRelay();
        relay->setExpectedPeer(QHostAddress(QString::fromLatin1(c.expected)));
        relay->setLoopbackAllowed(c.loopbackAllowed);
        Player player(relay->playerPort());
        Camera camera(relay->cameraPort(), QString::fromLatin1(c.from));
        if (c.taken) {
            ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));
            ASSERT_TRUE(stream(camera, player, 64 * 1024));
            EXPECT_TRUE(player.intact());
        } else {
            ASSERT_TRUE(zdtest::waitFor([&] { return camera.closed(); }));
            EXPECT_FALSE(relay->hasCamera());
            EXPECT_TRUE(
                log.containsText(QStringLiteral("refused a camera connection from %1 (not the camera's address)")
                                     .arg(QString::fromLatin1(c.from))));
        }
    }
}

// A camera watched through the router's mapping sits behind a router of
// its own and arrives from that router's public address, never from the
// address it has at home; another host of this computer's private network
// is no such camera.
TEST(LocalRelay, RemoteCameraArrivesFromItsRoutersPublicAddress)
{
    const QString why = zdtest::NetNamespace::unavailableReason();
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    zdtest::NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error().toStdString();
    const QString publicAddress = QStringLiteral("203.0.113.7");
    ASSERT_TRUE(ns.addAddress(9) && ns.addOutsideAddress(publicAddress)) << ns.error().toStdString();
    ::LogCapture log;
    auto relay = startRelay();
    relay->setExpectedPeer(QHostAddress(QStringLiteral("192.168.1.20")));
    Player player(relay->playerPort());

    Camera neighbour(ns.connectFromInside(ns.address(9), ns.address(1), relay->cameraPort()));
    ASSERT_TRUE(zdtest::waitFor([&] { return neighbour.closed(); }));
    EXPECT_FALSE(relay->hasCamera());
    EXPECT_TRUE(log.containsText(
        QStringLiteral("refused a camera connection from %1 (not the camera's address)").arg(ns.address(9))));

    Camera remote(ns.connectFromInside(publicAddress, ns.address(1), relay->cameraPort()));
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));
    ASSERT_TRUE(stream(remote, player, 256 * 1024));
    EXPECT_TRUE(player.intact());
}

// Another local process connecting while the player is connected is
// refused and the player keeps its stream; a player that reconnects after
// its connection ended is taken, also before the relay saw that end.
TEST(LocalRelay, OnePlayerAtATimeAndAReconnectingPlayerIsTaken)
{
    auto relay = startRelay();
    Camera camera(relay->cameraPort());
    auto player = std::make_unique<Player>(relay->playerPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));
    ASSERT_TRUE(stream(camera, *player, 100000));

    Player intruder(relay->playerPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return !intruder.drain(); })) << "the second connection is closed";
    EXPECT_EQ(intruder.received(), 0);
    ASSERT_TRUE(stream(camera, *player, 100000)) << "the player keeps the stream";
    EXPECT_TRUE(player->drain());

    // The player's end closes and its new connection comes in the same turn
    // of the relay's event loop.
    player.reset();
    Player again(relay->playerPort());
    camera.socket().write(QByteArray(10, 'z'));
    ASSERT_TRUE(zdtest::waitFor([&] {
        again.drain();
        return again.received() == 10;
    }));
}

// A player that stops reading holds the camera back instead of making the
// relay buffer without bound; once it reads again, every byte arrives.
TEST(LocalRelay, StalledPlayerPausesTheCamera)
{
    auto relay = startRelay();
    Player player(relay->playerPort(), 64 * 1024);
    Camera camera(relay->cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));
    camera.socket().setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);

    const qint64 total = 160 * 1024 * 1024;
    qint64 mostPending = 0;
    qint64 lastSent = -1;
    QElapsedTimer still;
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            camera.push(total);
            mostPending = qMax(mostPending, relay->pendingPlayerBytes());
            if (camera.sent() != lastSent) {
                lastSent = camera.sent();
                still.start();
            }
            return relay->cameraReadingPaused() && still.hasExpired(1000);
        },
        60000))
        << "the camera was never held back; it sent " << camera.sent();
    EXPECT_LT(camera.sent(), total);
    EXPECT_LE(mostPending, ListenCameraServer::kPlayerBufferCap);
    EXPECT_GE(mostPending, ListenCameraServer::kPlayerBufferCap / 2);

    // The camera leaves while the relay still holds some of its bytes; the
    // player reads again and gets every byte the camera sent, in order.
    const qint64 all = camera.queued();
    camera.socket().disconnectFromHost();
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            player.drain();
            mostPending = qMax(mostPending, relay->pendingPlayerBytes());
            return player.received() >= all || !player.intact();
        },
        60000))
        << "received " << player.received() << " of " << all;
    EXPECT_TRUE(player.intact()) << "first wrong byte at " << player.firstBad();
    EXPECT_EQ(player.received(), all);
    EXPECT_LE(mostPending, ListenCameraServer::kPlayerBufferCap);
    EXPECT_TRUE(zdtest::waitFor([&] { return !relay->hasCamera(); }));
}

// The GUI thread kept from its event loop (a frame drawn in software, a
// long layout) holds the stream back no longer: it goes on meanwhile.
TEST(LocalRelay, StreamsWhileTheGuiThreadIsBusy)
{
    auto relay = startRelay();
    Player player(relay->playerPort());
    const int camera = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay->cameraPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(camera, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));

    // From here on the event loop does not turn until every byte is through.
    const qint64 total = 8 * 1024 * 1024;
    std::thread sender([&] {
        std::vector<char> chunk(64 * 1024);
        for (qint64 sent = 0; sent < total;) {
            const size_t n = size_t(qMin<qint64>(qint64(chunk.size()), total - sent));
            for (size_t k = 0; k < n; ++k)
                chunk[k] = patternAt(sent + qint64(k));
            for (size_t done = 0; done < n;) {
                const ssize_t w = ::send(camera, chunk.data() + done, n - done, MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                done += size_t(w);
            }
            sent += qint64(n);
        }
    });
    QElapsedTimer waited;
    waited.start();
    while (player.received() < total && player.intact() && !player.eof() && !waited.hasExpired(30000)) {
        pollfd readable{player.fd(), POLLIN, 0};
        ::poll(&readable, 1, 100);
        player.drain();
    }
    // A sender stuck in a full socket gets out.
    ::shutdown(camera, SHUT_RDWR);
    sender.join();
    ::close(camera);
    EXPECT_EQ(player.received(), total);
    EXPECT_TRUE(player.intact()) << "first wrong byte at " << player.firstBad();
}

TEST(LocalRelay, DestroyingFreesBothPortsAndClosesConnections)
{
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "mid-stream" : "never saw a camera");
        ::LogCapture log;
        auto relay = startRelay();
        const quint16 cameraPort = relay->cameraPort();
        const quint16 playerPort = relay->playerPort();
        std::unique_ptr<Camera> camera;
        std::unique_ptr<Player> player;
        if (connected) {
            camera = std::make_unique<Camera>(cameraPort);
            player = std::make_unique<Player>(playerPort);
            ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));
            ASSERT_TRUE(stream(*camera, *player, 4 * 1024 * 1024));
        }
        relay.reset();
        EXPECT_TRUE(log.contains("virtual ListenCameraServer::~ListenCameraServer()"));
        if (connected) {
            EXPECT_TRUE(zdtest::waitFor([&] { return camera->closed() && !player->drain(); }));
        }
        QTcpServer again;
        EXPECT_TRUE(again.listen(QHostAddress::Any, cameraPort)) << again.errorString().toStdString();
        QTcpServer againPlayer;
        EXPECT_TRUE(againPlayer.listen(QHostAddress::LocalHost, playerPort));
    }
}

TEST(LocalRelay, LogsWhereItListensAndWhatItCannotOpen)
{
    ::LogCapture log;
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    ListenCameraServer relay;
    relay.setPlayerPort(0);
    relay.start_listen(holder.serverPort());
    EXPECT_EQ(relay.cameraPort(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("void ListenCameraServer::start_listen(int) Cannot listen to port %1")
                                 .arg(holder.serverPort())));
    for (const int bad : {70000, 65536, -1}) {
        relay.start_listen(bad);
        EXPECT_EQ(relay.cameraPort(), 0);
        EXPECT_TRUE(log.contains(
            QStringLiteral("void ListenCameraServer::start_listen(int) Cannot listen to port %1").arg(bad)));
    }

    // A second start gives up the first one's ports.
    const int port = zdtest::unusedLoopbackPort();
    relay.start_listen(port);
    ASSERT_EQ(relay.cameraPort(), port);
    EXPECT_TRUE(log.contains(QStringLiteral("void ListenCameraServer::start_listen(int) %1").arg(port)));
    relay.start_listen(port);
    EXPECT_EQ(relay.cameraPort(), port);
}

// The fixed player port taken by another program: the camera side still
// listens, its bytes are dropped, and no player is taken.
TEST(LocalRelayFixedPort, TakenPlayerPortLeavesTheCameraSideListening)
{
    ::LogCapture log;
    QTcpServer holder;
    holder.listen(QHostAddress::LocalHost, ListenCameraServer::kPlayerPort); // may be taken already
    ListenCameraServer relay;
    relay.start_listen(0);
    EXPECT_NE(relay.cameraPort(), 0);
    EXPECT_EQ(relay.playerPort(), 0);
    EXPECT_TRUE(log.containsText("void ListenCameraServer::start_listen(int) Cannot listen to player port 8888"));
    Camera camera(relay.cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return relay.hasCamera(); }));
    camera.socket().write(QByteArray(500, 'a'));
    ASSERT_TRUE(zdtest::waitFor([&] { return relay.droppedBytes() == 500; }));
    EXPECT_FALSE(relay.hasPlayer());
}

// The remote-viewing screen's steps: the internal port, the camera's
// address, connect; the player plays "tcp://127.0.0.1:8888" while ffmpeg
// pushes the dual-fisheye clip to the internal port as the camera would.
TEST(LocalRelayFixedPort, CameraItemPlaysTheRelayedStream)
{
    zdtest::player::PlayerHost host(QByteArray(), true);
    ASSERT_TRUE(host.ok()) << host.errors().toStdString();
    GLItem_ZD *item = host.cameraItem();
    ASSERT_TRUE(item);
    const quint16 port = quint16(zdtest::unusedLoopbackPort());
    item->setInternalPort(port);
    item->setCameraPeerAddress(QStringLiteral("127.0.0.1"));
    item->connectToLocalHost();
    ASSERT_TRUE(item->relay());
    // Connecting again gives the old relay's ports to the new one at once.
    item->connectToLocalHost();
    ListenCameraServer *relay = item->relay();
    ASSERT_TRUE(relay);
    ASSERT_EQ(relay->cameraPort(), port);
    ASSERT_EQ(relay->playerPort(), ListenCameraServer::kPlayerPort);
    EXPECT_EQ(relay->expectedPeer(), QHostAddress(QStringLiteral("127.0.0.1")));

    // The player first: the camera's lens profile travels in the first
    // picture of its stream, and what comes before a player is dropped.
    QSignalSpy detected(item, &GLItem::profileDetected);
    item->setUrl(QStringLiteral("tcp://127.0.0.1:8888"));
    item->restartRender();
    item->onVideoShow(true);
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasPlayer(); }, 15000));

    QProcess camera;
    camera.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    camera.start("ffmpeg",
                 {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i",
                  zdtest::mediaPath("sei/sei_profile.ts"), "-c", "copy", "-f", "mpegts",
                  QStringLiteral("tcp://127.0.0.1:%1").arg(port)});
    ASSERT_TRUE(camera.waitForStarted(5000));
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera(); }, 15000));
    ASSERT_TRUE(zdtest::waitFor([&] { return zdtest::player::indexOf(host.events, 2, 2) >= 0; }, 30000));
    ASSERT_TRUE(zdtest::waitFor([&] { return detected.size() >= 1; }, 15000));
    EXPECT_TRUE(relay->hasPlayer());
    ASSERT_TRUE(host.waitFrames(3));
    const QImage shot = host.grab();
    int dark = 0, samples = 0;
    for (int y = 0; y < shot.height(); y += 10)
        for (int x = 0; x < shot.width(); x += 10, ++samples)
            if (qGray(shot.pixel(x, y)) < 8)
                ++dark;
    // The inside of the sphere covers the view.
    EXPECT_LT(dark, samples / 20);

    // Another connection while the camera streams is refused.
    Camera intruder(port);
    ASSERT_TRUE(zdtest::waitFor([&] { return intruder.closed(); }));
    EXPECT_EQ(camera.state(), QProcess::Running);

    // Leaving the player closes the relay; the camera's pushing ends.
    item->closeServer();
    EXPECT_EQ(item->relay(), nullptr);
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress::LocalHost, ListenCameraServer::kPlayerPort));
    EXPECT_TRUE(camera.waitForFinished(15000));
}

// ---- Robustness: re-entry, peer changes, accept storms ----

namespace {

// The process's open descriptors and what each one is ("socket:[...]",
// "pipe:[...]", "anon_inode:[eventfd]", a file's path).
std::map<int, std::string> openDescriptors()
{
    std::map<int, std::string> open;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (const dirent *e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (e->d_name[0] == '.' || fd == own)
                continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            open[fd] = n > 0 ? std::string(target, size_t(n)) : std::string("?");
        }
        ::closedir(d);
    }
    return open;
}

// The descriptors that are TCP sockets of this network, IPv4 or IPv6: the
// only kind the relay opens and closes for a connection. The libraries'
// own threads open and close descriptors of other kinds (an event
// descriptor for a new thread, a bus connection) at moments of their own.
std::map<int, std::string> openTcpDescriptors()
{
    std::map<int, std::string> open = openDescriptors();
    for (auto it = open.begin(); it != open.end();) {
        int domain = 0, type = 0;
        socklen_t size = sizeof domain;
        const bool tcp = ::getsockopt(it->first, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0
            && (domain == AF_INET || domain == AF_INET6) && (size = sizeof type) > 0
            && ::getsockopt(it->first, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
        it = tcp ? std::next(it) : open.erase(it);
    }
    return open;
}

// What differs between two descriptor tables, one line each.
std::string descriptorChanges(const std::map<int, std::string> &before, const std::map<int, std::string> &after)
{
    std::string out;
    for (const auto &[fd, what] : after)
        if (before.count(fd) == 0 || before.at(fd) != what)
            out += "  opened " + std::to_string(fd) + " " + what + "\n";
    for (const auto &[fd, what] : before)
        if (after.count(fd) == 0 || after.at(fd) != what)
            out += "  closed " + std::to_string(fd) + " " + what + "\n";
    return out;
}

// Lets the deferred deletions of dropped sockets run, as the main loop
// would between events.
void settle()
{
    idle(200);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

// A player stalls and the camera is held back; then the player goes away,
// or a new one takes over. Either way the camera is read again at once,
// and what waits for a player stays under the cap.
TEST(LocalRelay, CameraResumesWhenAStalledPlayerLeavesOrReconnects)
{
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "reconnected" : "left");
        auto relay = startRelay();
        auto stalled = std::make_unique<Player>(relay->playerPort(), 16 * 1024);
        Camera camera(relay->cameraPort());
        ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));
        const qint64 total = 200 * 1024 * 1024;
        ASSERT_TRUE(zdtest::waitFor(
            [&] {
                camera.push(total);
                return relay->cameraReadingPaused();
            },
            60000));
        const qint64 sentWhenPaused = camera.sent();

        std::unique_ptr<Player> fresh;
        stalled.reset();
        if (replaced)
            fresh = std::make_unique<Player>(relay->playerPort());
        qint64 mostPending = 0;
        const qint64 more = 16 * 1024 * 1024;
        ASSERT_TRUE(zdtest::waitFor(
            [&] {
                camera.push(total);
                if (fresh)
                    fresh->drain();
                mostPending = qMax(mostPending, relay->pendingPlayerBytes());
                // What the camera sent may still sit in the sockets' buffers:
                // wait for the relay's side of it too.
                return camera.sent() > sentWhenPaused + more
                    && (fresh ? fresh->received() > more : relay->droppedBytes() > more);
            },
            60000))
            << "the camera sent " << camera.sent() - sentWhenPaused << " more bytes";
        EXPECT_LE(mostPending, ListenCameraServer::kPlayerBufferCap);
        EXPECT_TRUE(relay->hasCamera());
        EXPECT_EQ(relay->hasPlayer(), replaced);
        if (!replaced) {
            EXPECT_GT(relay->droppedBytes(), more);
        }
    }
}

// The camera closed while the relay still held some of its bytes for a
// stalled player; the player reads again. Forwarding the held bytes to it
// lets the relay let the camera go while it is still forwarding.
TEST(LocalRelay, StalledPlayerAfterTheCameraLeftWhilePausedGetsItsLastBytes)
{
    auto relay = startRelay();
    auto stalled = std::make_unique<Player>(relay->playerPort(), 16 * 1024);
    Camera camera(relay->cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));

    // Small steps, each taken by the relay before the next, so that the
    // relay pauses with only a little of the camera's data on hand and
    // still sees the camera leave.
    const QByteArray step(32 * 1024, 'c');
    qint64 written = 0;
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            if (camera.socket().bytesToWrite() == 0 && !relay->cameraReadingPaused())
                written += camera.socket().write(step);
            return relay->cameraReadingPaused();
        },
        60000));
    camera.socket().disconnectFromHost();
    ASSERT_TRUE(zdtest::waitFor([&] { return camera.closed(); }));
    idle(300);
    ASSERT_TRUE(relay->hasCamera());
    ASSERT_TRUE(relay->cameraReadingPaused());

    const qint64 before = stalled->received();
    ASSERT_TRUE(zdtest::waitFor([&] {
        stalled->drain();
        return !relay->hasCamera();
    }));
    ASSERT_TRUE(zdtest::waitFor([&] {
        stalled->drain();
        return stalled->received() == written;
    })) << "received "
        << stalled->received() << " of " << written;
    EXPECT_GT(stalled->received(), before);
    EXPECT_FALSE(relay->cameraReadingPaused());
}

// The camera's address announced anew (the camera came back from another
// address): a connection from the old one is no longer the camera's.
TEST(LocalRelay, ChangedCameraAddressLetsGoOfTheOldConnection)
{
    auto relay = startRelay();
    relay->setExpectedPeer(QHostAddress(QStringLiteral("127.0.0.1")));
    Player player(relay->playerPort());
    Camera old(relay->cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));
    ASSERT_TRUE(stream(old, player, 64 * 1024));

    // The same address again, or as an IPv4-mapped one, changes nothing.
    relay->setExpectedPeer(QHostAddress(QStringLiteral("::ffff:127.0.0.1")));
    idle(200);
    EXPECT_TRUE(old.connected());
    ASSERT_TRUE(stream(old, player, 128 * 1024));

    relay->setExpectedPeer(QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(zdtest::waitFor([&] { return old.closed(); }));
    EXPECT_FALSE(relay->hasCamera());
    Camera moved(relay->cameraPort(), QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera(); }));
    moved.socket().write(QByteArray(10, 'm'));
    ASSERT_TRUE(zdtest::waitFor([&] {
        player.drain();
        return player.received() == 128 * 1024 + 10;
    }));
}

// Hundreds of connections from elsewhere: each is closed at once, no
// descriptor stays open, the log gets a few lines rather than one each,
// and the camera still gets in.
TEST(LocalRelay, AcceptStormLeaksNothingAndDoesNotFloodTheLog)
{
    ::LogCapture log;
    auto relay = startRelay();
    relay->setExpectedPeer(QHostAddress(QStringLiteral("127.0.0.1")));
    settle();
    const std::map<int, std::string> fdsBefore = openDescriptors();
    const std::map<int, std::string> tcpBefore = openTcpDescriptors();
    ASSERT_FALSE(tcpBefore.empty()) << "the relay's listening sockets are not seen";

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay->cameraPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
    int refused = 0;
    for (int batch = 0; batch < 12; ++batch) {
        std::vector<int> fds;
        for (int k = 0; k < 25; ++k) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            fds.push_back(fd);
        }
        // Each one is closed by the relay: end of stream or a reset.
        std::vector<bool> closed(fds.size(), false);
        ASSERT_TRUE(zdtest::waitFor([&] {
            bool all = true;
            for (size_t k = 0; k < fds.size(); ++k) {
                char c;
                if (!closed[k]) {
                    const ssize_t n = ::read(fds[k], &c, 1);
                    closed[k] = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                all = all && closed[k];
            }
            return all;
        }));
        refused += int(fds.size());
        for (const int fd : fds)
            ::close(fd);
    }
    settle();
    std::map<int, std::string> tcpAfter;
    const bool noneLeft = zdtest::waitFor([&] {
        tcpAfter = openTcpDescriptors();
        return tcpAfter == tcpBefore;
    });
    EXPECT_TRUE(noneLeft) << "TCP descriptors:\n"
                          << descriptorChanges(tcpBefore, tcpAfter) << "all descriptors:\n"
                          << descriptorChanges(fdsBefore, openDescriptors());
    EXPECT_FALSE(relay->hasCamera());
    const int lines = log.matching(QStringLiteral("refused a camera connection")).size();
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 10) << "for " << refused << " connections";

    Camera camera(relay->cameraPort());
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera(); }));
}

// Out of file descriptors for a moment: the camera server's accept fails,
// and once descriptors are free again the camera can still connect. A
// relay closed meanwhile (its deletion deferred) is left alone.
TEST(LocalRelay, CameraSideAcceptsAgainAfterRunningOutOfDescriptors)
{
    for (const bool closeMeanwhile : {false, true}) {
        SCOPED_TRACE(closeMeanwhile ? "closed meanwhile" : "left open");
        ::LogCapture log;
        auto relay = startRelay();
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(relay->cameraPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Whatever the event loop starts on its first rounds is running
        // before descriptors run out.
        idle(300);
        const int early = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);

        // No descriptor below the limit is free: the next accept fails.
        const int lowestFree = ::dup(0);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(lowestFree);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        const bool failed = zdtest::waitFor(
            [&] { return log.containsText("void ListenCameraServer::tcpError(QAbstractSocket::SocketError)"); }, 5000);
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_TRUE(failed);

        const char bytes[100] = {};
        ASSERT_EQ(::write(early, bytes, sizeof bytes), ssize_t(sizeof bytes));
        if (closeMeanwhile) {
            relay->close();
            idle(2 * ListenCameraServer::kAcceptRetryMs);
            EXPECT_EQ(relay->droppedBytes(), 0);
        } else {
            // The connection that came during the shortage gets in.
            EXPECT_TRUE(zdtest::waitFor([&] { return relay->droppedBytes() == 100; }))
                << log.lines().join("\n").toStdString();
        }
        ::close(early);
    }
}

// The camera's address arriving late through the item reaches its relay,
// and the item going away while its relay holds a stalled player's bytes
// closes both sides and gives both ports back.
TEST(LocalRelayFixedPort, CameraItemGoingAwayMidStreamClosesTheRelay)
{
    auto host = std::make_unique<zdtest::player::PlayerHost>(QByteArray(), true);
    ASSERT_TRUE(host->ok()) << host->errors().toStdString();
    GLItem_ZD *item = host->cameraItem();
    ASSERT_TRUE(item);
    const quint16 port = quint16(zdtest::unusedLoopbackPort());
    item->setInternalPort(port);
    item->connectToLocalHost();
    ListenCameraServer *relay = item->relay();
    ASSERT_TRUE(relay);
    ASSERT_EQ(relay->playerPort(), ListenCameraServer::kPlayerPort);

    Player player(ListenCameraServer::kPlayerPort, 16 * 1024);
    Camera local(port);
    ASSERT_TRUE(zdtest::waitFor([&] { return relay->hasCamera() && relay->hasPlayer(); }));
    item->setCameraPeerAddress(QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(zdtest::waitFor([&] { return local.closed(); }));

    Camera camera(port, QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(zdtest::waitFor([&] { return camera.connected() && relay->hasCamera(); }));
    ASSERT_TRUE(zdtest::waitFor(
        [&] {
            camera.push(200 * 1024 * 1024);
            return relay->cameraReadingPaused();
        },
        60000));
    host.reset();
    EXPECT_TRUE(zdtest::waitFor([&] { return camera.closed() && !player.drain(); }));
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress::Any, port)) << again.errorString().toStdString();
    QTcpServer againPlayer;
    EXPECT_TRUE(againPlayer.listen(QHostAddress::LocalHost, ListenCameraServer::kPlayerPort));
}
