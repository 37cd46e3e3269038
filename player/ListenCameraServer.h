#pragma once

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <memory>

class QTcpServer;
class QTcpSocket;
class RelayPump;

// Relays a camera's inbound TCP stream to the player: the camera connects
// to the internal port a router maps to this computer, the player reads
// "tcp://127.0.0.1:8888". Bytes flow one way, camera to player. GUI thread;
// the bytes themselves move on a thread of the relay's own (RelayPump).
//
// The mapped port is reachable from outside, so the camera side takes one
// connection at a time, and a stream in progress is never handed to a
// newcomer. A camera watched through the router's mapping is somewhere
// else on the internet, behind a router of its own, and arrives from that
// router's public address, which nobody announces; so besides the
// camera's announced address (and this computer) any public address is
// taken, while the other hosts of the private networks around this
// computer, which cannot be that camera, are refused. The player side takes one
// player at a time on the loopback address: another process connecting
// while the player is connected is refused, so that it cannot take the
// stream; a player reconnecting after its connection ended is taken even
// before the relay has seen the end. A stalled player does not make the
// relay buffer without bound: above a cap the camera socket is no longer
// read and TCP slows the camera down.
//
// The stream's bytes are handed from the camera's descriptor to the
// player's inside the kernel where the system allows (see SocketConduit):
// a relay that copied every byte out and back in again costs a high-rate
// stream as much processor time as decoding it. They move on a thread of
// their own: on the GUI thread every frame drawn in software held the
// stream back for as long as it took to draw.
class ListenCameraServer : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kPlayerPort = 8888;
    static constexpr int kPlayerConnectWaitMs = 30000;
    // Most bytes waiting to go to the player before the camera is paused
    // (the most a pipe takes without special rights).
    static constexpr qint64 kPlayerBufferCap = 1024 * 1024;
    // A connected camera that sent nothing for this long counts as gone
    // (a camera behind a router that lost its connection without closing
    // it): a new connection from the camera then replaces it.
    static constexpr int kCameraStaleMs = 15000;
    // After an accept error (out of descriptors) the camera server stops
    // accepting; it tries again after this long.
    static constexpr int kAcceptRetryMs = 1000;
    // Refused connections and accept errors logged per window: a storm of
    // connections to the mapped port must not flood the log.
    static constexpr int kRefusalLogBurst = 5;
    static constexpr int kRefusalLogWindowMs = 10000;

    explicit ListenCameraServer(QObject *parent = nullptr);
    ~ListenCameraServer() override;

    // The camera's own address (from the cloud or the port mapping); a
    // connected camera that the new address no longer admits is closed.
    // Public addresses are taken with or without one.
    void setExpectedPeer(const QHostAddress &address);
    QHostAddress expectedPeer() const { return m_expectedPeer; }
    // Also takes connections from any loopback address (tests, a camera
    // simulated on this computer).
    void setLoopbackAllowed(bool allowed) { m_loopbackAllowed = allowed; }
    // The player port the next start_listen opens (0: one of the system's
    // choosing); tests keep clear of the fixed one.
    void setPlayerPort(quint16 port) { m_playerPortWanted = port; }
    void setCameraStaleMs(int ms) { m_cameraStaleMs = ms; }

    // Ports listened on, 0 when that side does not listen.
    quint16 cameraPort() const;
    quint16 playerPort() const;
    bool hasCamera() const { return m_cameraFd >= 0; }
    // Where the camera connection taken comes from (null when none is).
    QHostAddress cameraPeer() const { return m_cameraPeer; }
    bool hasPlayer() const { return playerSocket != nullptr; }
    // Bytes accepted for the player but not yet taken by its socket.
    qint64 pendingPlayerBytes() const;
    bool cameraReadingPaused() const;
    // Bytes the camera sent that were dropped while no player was there.
    qint64 droppedBytes() const;

    // Stops listening and closes every connection now, so that the ports
    // are free before a deferred deletion gets to the relay.
    void close();

signals:
    void error();

public slots:
    void tcpError(QAbstractSocket::SocketError error);
    void start_listen(int port_no);
    void p_serverNewConnection();
    void m_serverNewConnection();

private:
    // ==== GUI thread ====
    // The camera server hands out plain descriptors (see DescriptorServer):
    // a camera's bytes never pass through a socket object's buffer.
    QTcpServer *cameraServer = nullptr;
    QTcpServer *playerServer = nullptr;
    QTcpSocket *playerSocket = nullptr;

    // ==== GUI thread: the camera's connection (lent to the pump) ====
    int m_cameraFd = -1;
    QHostAddress m_cameraPeer;

    // ==== GUI thread: peer checks and flow control ====
    bool acceptsCamera(const QHostAddress &peer);
    void takeCamera(int fd, const QHostAddress &peer);
    void dropCamera();
    void dropPlayer();
    void dropSocket(QTcpSocket *&socket);
    // What the pump reported: the camera left, or the player's connection failed.
    void takePumpEvents();

    QHostAddress m_expectedPeer;
    bool m_loopbackAllowed = false;
    bool m_toldLoopbackOnly = false;
    quint16 m_playerPortWanted = kPlayerPort;
    int m_cameraStaleMs = kCameraStaleMs;

    // ==== GUI thread: log rate limit of refusals ====
    bool refusalLogAllowed();
    void logUnloggedRefusals();
    QElapsedTimer m_refusalLogWindow;
    int m_refusalsLogged = 0;
    qint64 m_refusalsUnlogged = 0;

    // ==== The pump: its own thread; last, so that it stops first ====
    std::unique_ptr<RelayPump> m_pump;
};
