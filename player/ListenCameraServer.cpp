#include "player/ListenCameraServer.h"

#include "platform/splice/SocketConduit.h"
#include "player/RelayPump.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A server that keeps each accepted connection as a plain descriptor
// instead of wrapping it in a socket object, which would read the stream
// into a buffer of its own. newConnection still announces them.
class DescriptorServer : public QTcpServer {
public:
    using QTcpServer::QTcpServer;
    ~DescriptorServer() override
    {
        for (const int fd : m_accepted)
            ::close(fd);
    }
    // The next accepted descriptor (the caller owns it), -1 when none waits.
    int take()
    {
        if (m_accepted.empty())
            return -1;
        const int fd = m_accepted.front();
        m_accepted.erase(m_accepted.begin());
        return fd;
    }

protected:
    void incomingConnection(qintptr fd) override { m_accepted.push_back(int(fd)); }

private:
    std::vector<int> m_accepted;
};

QHostAddress peerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

// Peers of a dual-stack server may show as IPv4-mapped IPv6 addresses.
QHostAddress plainAddress(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// An address on the internet: none of the private, shared, link-local or
// unique-local ranges (Qt's isGlobal counts the private ones as global).
bool isPublic(const QHostAddress &address)
{
    if (!address.isGlobal() || address.isLinkLocal() || address.isSiteLocal() || address.isUniqueLocalUnicast())
        return false;
    for (const char *range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10"})
        if (address.isInSubnet(QHostAddress::parseSubnet(QLatin1String(range))))
            return false;
    return true;
}

} // namespace

ListenCameraServer::ListenCameraServer(QObject *parent)
    : QObject(parent)
    , m_pump(std::make_unique<RelayPump>(std::size_t(kPlayerBufferCap), [this] {
        QMetaObject::invokeMethod(
            this, [this] { takePumpEvents(); }, Qt::QueuedConnection);
    }))
{}

ListenCameraServer::~ListenCameraServer()
{
    qDebug().noquote() << Q_FUNC_INFO;
    close();
    // Before anything it might report to goes.
    m_pump.reset();
}

void ListenCameraServer::setExpectedPeer(const QHostAddress &address)
{
    m_expectedPeer = address.isNull() ? QHostAddress() : plainAddress(address);
    m_toldLoopbackOnly = false;
    // A connection taken under the old address would otherwise go on
    // streaming, and keep the camera's own connection out.
    if (hasCamera() && !acceptsCamera(m_cameraPeer)) {
        qDebug().noquote() << Q_FUNC_INFO << "closed the camera connection from" << m_cameraPeer.toString()
                           << "(no longer the camera's address)";
        dropCamera();
    }
}

quint16 ListenCameraServer::cameraPort() const
{
    return cameraServer && cameraServer->isListening() ? cameraServer->serverPort() : 0;
}

quint16 ListenCameraServer::playerPort() const
{
    return playerServer && playerServer->isListening() ? playerServer->serverPort() : 0;
}

qint64 ListenCameraServer::pendingPlayerBytes() const
{
    return qint64(m_pump->pending());
}

bool ListenCameraServer::cameraReadingPaused() const
{
    return hasCamera() && m_pump->cameraPaused();
}

qint64 ListenCameraServer::droppedBytes() const
{
    return m_pump->droppedBytes();
}

void ListenCameraServer::close()
{
    dropCamera();
    dropPlayer();
    for (QTcpServer **server : {&cameraServer, &playerServer}) {
        if (!*server)
            continue;
        QObject::disconnect(*server, nullptr, this, nullptr);
        (*server)->close();
        (*server)->deleteLater();
        *server = nullptr;
    }
    logUnloggedRefusals();
}

void ListenCameraServer::takePumpEvents()
{
    const RelayPump::Events events = m_pump->takeEvents();
    if (events.failedPlayer >= 0 && playerSocket && int(playerSocket->socketDescriptor()) == events.failedPlayer) {
        qDebug().noquote() << Q_FUNC_INFO << "the player's connection failed:" << std::strerror(events.playerError);
        dropPlayer();
    }
    if (events.cameraDone)
        dropCamera();
}

void ListenCameraServer::tcpError(QAbstractSocket::SocketError)
{
    if (refusalLogAllowed())
        qDebug().noquote() << Q_FUNC_INFO << (cameraServer ? cameraServer->errorString() : QString());
    // The server stopped accepting; a shortage of descriptors passes, and
    // the camera must still get in then.
    if (QTcpServer *server = cameraServer)
        QTimer::singleShot(kAcceptRetryMs, server, [server] {
            // A closed server waiting for its deferred deletion has no
            // socket left to resume.
            if (server->isListening())
                server->resumeAccepting();
        });
}

void ListenCameraServer::start_listen(int port_no)
{
    // Servers of an earlier start would hold both ports.
    close();

    playerServer = new QTcpServer(this);
    if (playerServer->listen(QHostAddress::LocalHost, m_playerPortWanted))
        connect(playerServer, &QTcpServer::newConnection, this, &ListenCameraServer::p_serverNewConnection);
    else
        qDebug().noquote() << Q_FUNC_INFO
                           << QStringLiteral("Cannot listen to player port %1: %2")
                                  .arg(m_playerPortWanted)
                                  .arg(playerServer->errorString());

    cameraServer = new DescriptorServer(this);
    const bool portOk = port_no >= 0 && port_no <= 65535;
    if (portOk && cameraServer->listen(QHostAddress::Any, quint16(port_no))) {
        qDebug().noquote() << Q_FUNC_INFO << port_no;
        connect(cameraServer, &QTcpServer::newConnection, this, &ListenCameraServer::m_serverNewConnection);
        connect(cameraServer, &QTcpServer::acceptError, this, &ListenCameraServer::tcpError);
    } else {
        qDebug().noquote() << Q_FUNC_INFO << QStringLiteral("Cannot listen to port %1").arg(port_no);
    }
}

namespace {

// Whether the peer of a connected socket is still there: a player that
// closed its end may not have been noticed yet when its reconnection comes.
bool peerStillConnected(const QTcpSocket *socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return false;
    char byte;
    const ssize_t n = ::recv(int(socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

} // namespace

void ListenCameraServer::p_serverNewConnection()
{
    while (playerServer && playerServer->hasPendingConnections()) {
        QTcpSocket *socket = playerServer->nextPendingConnection();
        if (playerSocket && peerStillConnected(playerSocket)) {
            // Another local process must not take the stream from the
            // player: one player connection at a time.
            if (refusalLogAllowed())
                qWarning().noquote() << Q_FUNC_INFO << "a second player connection refused";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (playerSocket) {
            qDebug().noquote() << Q_FUNC_INFO << "a player reconnects after its earlier connection ended";
            dropPlayer();
        }
        playerSocket = socket;
        // An accepted connection is connected already: this does not wait.
        qDebug().noquote() << (socket->waitForConnected(kPlayerConnectWaitMs) ? "connected" : "not connected");
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        // Forwarded pieces go out as they come: with Nagle's algorithm a
        // short tail waits for the player's delayed acknowledgement.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        zd::splice::useLoopbackCongestionControl(int(socket->socketDescriptor()));
        // Nothing travels from the player to the camera: what a player
        // sends is read and dropped so that it cannot pile up here.
        connect(socket, &QTcpSocket::readyRead, this, [socket] { socket->readAll(); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket == playerSocket)
                dropPlayer();
        });
        // The pump writes to the descriptor itself; the socket object never
        // writes.
        m_pump->setPlayer(int(socket->socketDescriptor()));
    }
}

void ListenCameraServer::m_serverNewConnection()
{
    int fd;
    while (cameraServer && (fd = static_cast<DescriptorServer *>(cameraServer)->take()) >= 0) {
        const QHostAddress peer = plainAddress(peerOf(fd));
        // A camera held back by a stalled player is quiet, not gone.
        const bool current = hasCamera() && !m_pump->cameraEnded()
            && (m_pump->cameraPaused() || m_pump->cameraQuietMs() <= m_cameraStaleMs);
        if (!acceptsCamera(peer) || current) {
            if (refusalLogAllowed())
                qDebug().noquote() << Q_FUNC_INFO << "refused a camera connection from" << peer.toString()
                                   << (current ? "(a camera is connected)" : "(not the camera's address)");
            ::close(fd);
            continue;
        }
        if (hasCamera()) {
            qDebug().noquote() << Q_FUNC_INFO << "the camera's new connection replaces a silent one";
            dropCamera();
        }
        takeCamera(fd, peer);
    }
}

void ListenCameraServer::takeCamera(int fd, const QHostAddress &peer)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    m_cameraFd = fd;
    m_cameraPeer = peer;
    m_pump->setCamera(fd);
}

void ListenCameraServer::dropCamera()
{
    if (!hasCamera())
        return;
    m_pump->setCamera(-1);
    ::close(m_cameraFd);
    m_cameraFd = -1;
    m_cameraPeer = QHostAddress();
}

void ListenCameraServer::dropPlayer()
{
    if (!playerSocket)
        return;
    // Before the socket closes the descriptor the pump writes to.
    m_pump->setPlayer(-1);
    dropSocket(playerSocket);
}

bool ListenCameraServer::acceptsCamera(const QHostAddress &peer)
{
    // Only the two loopback addresses count as one: Qt's tolerant default
    // would also take an IPv4-compatible IPv6 address (::a.b.c.d) for the
    // camera's IPv4 address. Mapped addresses were made plain already.
    const auto sameHost =
        QHostAddress::ConversionMode(QHostAddress::ConvertV4MappedToIPv4 | QHostAddress::ConvertLocalHost);
    if (!m_expectedPeer.isNull() && peer.isEqual(m_expectedPeer, sameHost))
        return true;
    if (peer.isLoopback() && (m_loopbackAllowed || m_expectedPeer.isNull()))
        return true;
    // A remote camera comes through its own router's public address.
    if (isPublic(peer))
        return true;
    if (m_expectedPeer.isNull() && !m_toldLoopbackOnly) {
        m_toldLoopbackOnly = true;
        qDebug().noquote() << "ListenCameraServer: the camera's address is not known, so only public addresses and "
                              "this computer are taken";
    }
    return false;
}

void ListenCameraServer::dropSocket(QTcpSocket *&socket)
{
    QTcpSocket *s = socket;
    socket = nullptr;
    QObject::disconnect(s, nullptr, this, nullptr);
    s->abort();
    s->deleteLater();
}

bool ListenCameraServer::refusalLogAllowed()
{
    if (!m_refusalLogWindow.isValid() || m_refusalLogWindow.hasExpired(kRefusalLogWindowMs)) {
        logUnloggedRefusals();
        m_refusalLogWindow.start();
        m_refusalsLogged = 0;
    }
    if (m_refusalsLogged < kRefusalLogBurst) {
        ++m_refusalsLogged;
        return true;
    }
    ++m_refusalsUnlogged;
    return false;
}

void ListenCameraServer::logUnloggedRefusals()
{
    if (m_refusalsUnlogged == 0)
        return;
    qDebug().noquote() << "ListenCameraServer:" << m_refusalsUnlogged
                       << "more camera connections refused or failed, not logged one by one";
    m_refusalsUnlogged = 0;
}
