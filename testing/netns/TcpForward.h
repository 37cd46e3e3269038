#pragma once

// Forwards TCP connections made to an address of this computer on to a
// port on loopback, both ways: the peers of a test's network namespace
// reach a simulated service that listens on 127.0.0.1 only. GUI thread.

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace zdtest {

class TcpForward : public QObject {
public:
    // Listens on `address` (a port of the system's choosing) for `target`.
    bool listen(const QHostAddress &address, quint16 target)
    {
        m_target = target;
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { take(); });
        return m_server.listen(address, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

private:
    void take()
    {
        while (QTcpSocket *in = m_server.nextPendingConnection()) {
            // The loopback leg belongs to the outside one and goes with it.
            auto *out = new QTcpSocket(in);
            // Writes made before the loopback leg connects wait in its buffer.
            QObject::connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
            QObject::connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
            QObject::connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
            QObject::connect(out, &QTcpSocket::errorOccurred, in, [in] { in->disconnectFromHost(); });
            QObject::connect(in, &QTcpSocket::disconnected, in, [in] { in->deleteLater(); });
            out->connectToHost(QHostAddress::LocalHost, m_target);
            if (in->bytesAvailable() > 0)
                out->write(in->readAll());
        }
    }

    QTcpServer m_server;
    quint16 m_target = 0;
};

} // namespace zdtest
