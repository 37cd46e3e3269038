#pragma once

#include <QAbstractSocket>
#include <QObject>

class QTcpServer;
class QTcpSocket;

// Relays a camera's inbound TCP stream to the player: the camera connects
// to the internal port a router maps to this computer, the player reads
// "tcp://127.0.0.1:8888". Bytes flow one way, camera to player. GUI thread.
class ListenCameraServer : public QObject {
    Q_OBJECT
public:
    explicit ListenCameraServer(QObject *parent = nullptr);
    ~ListenCameraServer() override;

signals:
    void error();

public slots:
    void tcpReady();
    void tcpError(QAbstractSocket::SocketError error);
    void start_listen(int port_no);
    void p_serverNewConnection();
    void m_serverNewConnection();

private:
    // ==== GUI thread ====
    QTcpServer *cameraServer = nullptr;
    QTcpSocket *cameraSocket = nullptr;
    QTcpServer *playerServer = nullptr;
    QTcpSocket *playerSocket = nullptr;
};
