#include "player/ListenCameraServer.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>

namespace {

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
{}

ListenCameraServer::~ListenCameraServer()
{
    qDebug().noquote() << Q_FUNC_INFO;
    close();
}

void ListenCameraServer::setExpectedPeer(const QHostAddress &address)
{
    m_expectedPeer = address.isNull() ? QHostAddress() : plainAddress(address);
    m_toldLoopbackOnly = false;
    // A connection taken under the old address would otherwise go on
    // streaming, and keep the camera's own connection out.
    if (cameraSocket && !acceptsCamera(plainAddress(cameraSocket->peerAddress()))) {
        qDebug().noquote() << Q_FUNC_INFO << "closed the camera connection from"
                           << plainAddress(cameraSocket->peerAddress()).toString()
                           << "(no longer the camera's address)";
        dropSocket(cameraSocket);
        m_cameraPaused = false;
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
    return playerSocket ? playerSocket->bytesToWrite() : 0;
}

void ListenCameraServer::close()
{
    if (cameraSocket) {
        QObject::disconnect(cameraSocket, nullptr, this, nullptr);
        cameraSocket->disconnectFromHost();
        cameraSocket->abort();
        cameraSocket->deleteLater();
        cameraSocket = nullptr;
    }
    if (playerSocket)
        dropSocket(playerSocket);
    for (QTcpServer **server : {&cameraServer, &playerServer}) {
        if (!*server)
            continue;
        QObject::disconnect(*server, nullptr, this, nullptr);
        (*server)->close();
        (*server)->deleteLater();
        *server = nullptr;
    }
    m_cameraPaused = false;
    logUnloggedRefusals();
}

void ListenCameraServer::tcpReady()
{
    // A call from inside a round (through the player's signals) becomes
    // one more round, so that no round finds a socket gone under it.
    if (m_forwarding) {
        m_forwardAgain = true;
        return;
    }
    m_forwarding = true;
    do {
        m_forwardAgain = false;
        forwardCameraBytes();
    } while (m_forwardAgain && cameraSocket);
    m_forwarding = false;
}

void ListenCameraServer::forwardCameraBytes()
{
    if (!cameraSocket)
        return;
    if (playerSocket && playerSocket->state() == QAbstractSocket::ConnectedState) {
        // Only what the player's buffer has room for: the rest stays in the
        // camera socket, whose capped read buffer then holds TCP back.
        // Bytes pass through one reused buffer; they go straight to the
        // player's descriptor while its socket has nothing queued, so that
        // neither side allocates or queues anything per read.
        if (m_chunk.empty())
            m_chunk.resize(kRelayChunk);
        qint64 room = kPlayerBufferCap - playerSocket->bytesToWrite();
        bool moved = false;
        while (room > 0 && cameraSocket && playerSocket && cameraSocket->bytesAvailable() > 0) {
            const qint64 n = cameraSocket->read(m_chunk.data(), qMin<qint64>(room, qint64(m_chunk.size())));
            if (n <= 0)
                break;
            moved = true;
            qint64 sent = 0;
            if (playerSocket->bytesToWrite() == 0) {
                const ssize_t r = ::send(int(playerSocket->socketDescriptor()), m_chunk.data(), size_t(n),
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                // A full or failing descriptor leaves the bytes to the
                // socket, which queues them or reports the failure itself.
                sent = r > 0 ? qint64(r) : 0;
            }
            if (sent < n)
                playerSocket->write(m_chunk.data() + sent, n - sent);
            room = kPlayerBufferCap - (playerSocket ? playerSocket->bytesToWrite() : 0);
        }
        if (moved)
            m_cameraLastData.start();
        // What the socket queued goes out now rather than at its next turn
        // of the event loop.
        if (playerSocket && playerSocket->bytesToWrite() > 0)
            playerSocket->flush();
        if (!cameraSocket)
            return;
        m_cameraPaused = cameraSocket->bytesAvailable() > 0;
    } else {
        if (m_chunk.empty())
            m_chunk.resize(kRelayChunk);
        qint64 n = 0;
        bool any = false;
        while ((n = cameraSocket->read(m_chunk.data(), qint64(m_chunk.size()))) > 0) {
            any = true;
            m_dropped += n;
        }
        if (any)
            m_cameraLastData.start();
        m_cameraPaused = false;
    }
    // A camera that closed its connection is let go once all it sent is on.
    if (cameraSocket->state() == QAbstractSocket::UnconnectedState && cameraSocket->bytesAvailable() == 0)
        dropSocket(cameraSocket);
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

    cameraServer = new QTcpServer(this);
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
            dropSocket(playerSocket);
        }
        playerSocket = socket;
        // An accepted connection is connected already: this does not wait.
        qDebug().noquote() << (socket->waitForConnected(kPlayerConnectWaitMs) ? "connected" : "not connected");
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        // Forwarded pieces go out as they come: with Nagle's algorithm a
        // short tail waits for the player's delayed acknowledgement.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Nothing travels from the player to the camera: what a player
        // sends is read and dropped so that it cannot pile up here.
        connect(socket, &QTcpSocket::readyRead, this, [socket] { socket->readAll(); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { onPlayerBytesWritten(); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket != playerSocket)
                return;
            dropSocket(playerSocket);
            // What waited for the player is dropped now (the player may
            // leave inside a round that had not yet marked the camera
            // paused).
            tcpReady();
        });
        if (m_cameraPaused)
            tcpReady();
    }
}

void ListenCameraServer::m_serverNewConnection()
{
    while (cameraServer && cameraServer->hasPendingConnections()) {
        QTcpSocket *socket = cameraServer->nextPendingConnection();
        const QHostAddress peer = plainAddress(socket->peerAddress());
        // A camera held back by a stalled player is quiet, not gone.
        const bool current = cameraSocket && cameraSocket->state() == QAbstractSocket::ConnectedState
            && (m_cameraPaused || !m_cameraLastData.hasExpired(m_cameraStaleMs));
        if (!acceptsCamera(peer) || current) {
            if (refusalLogAllowed())
                qDebug().noquote() << Q_FUNC_INFO << "refused a camera connection from" << peer.toString()
                                   << (current ? "(a camera is connected)" : "(not the camera's address)");
            dropSocket(socket);
            continue;
        }
        if (cameraSocket) {
            qDebug().noquote() << Q_FUNC_INFO << "the camera's new connection replaces a silent one";
            dropSocket(cameraSocket);
        }
        cameraSocket = socket;
        m_cameraLastData.start();
        m_cameraPaused = false;
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        socket->setReadBufferSize(kCameraReadBuffer);
        connect(socket, &QTcpSocket::readyRead, this, &ListenCameraServer::tcpReady);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket == cameraSocket)
                tcpReady();
        });
        if (socket->bytesAvailable() > 0)
            tcpReady();
    }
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

void ListenCameraServer::onPlayerBytesWritten()
{
    // Resume below half the cap so that the camera is not read in slivers.
    if (m_cameraPaused && playerSocket && playerSocket->bytesToWrite() <= kPlayerBufferCap / 2)
        tcpReady();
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
