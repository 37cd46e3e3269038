#pragma once

// A loopback HTTP/1.1 server for tests, on 127.0.0.1 with a free port. It
// runs on the event loop of the thread that creates it; each route answers
// with a fixed response, optionally slowly, cut short, ranged, or never.
// Every connection is closed after its response.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace zdtest {

class HttpTestServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray reason = "OK";
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Answer "Range: bytes=N-" requests with 206 and the body from N on.
        bool ranges = false;
        // Accept the request and never answer.
        bool silent = false;
        // Send the body in pieces of this size, one every chunkIntervalMs.
        int chunkSize = 0;
        int chunkIntervalMs = 0;
        // Announce the full length, send only this many body bytes, then close.
        int truncateAt = -1;
        // After the body (or the part of it that truncateAt lets through),
        // keep the connection open without sending anything more.
        bool stallAfterBody = false;
        // No Content-Length: the body ends where the connection does.
        bool noContentLength = false;
    };

    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    // A plain server, or with a certificate and key an HTTPS one.
    explicit HttpTestServer(QObject *parent = nullptr);
    HttpTestServer(const QSslCertificate &certificate, const QSslKey &key, QObject *parent = nullptr);
    ~HttpTestServer() override;

    bool ok() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    // "http(s)://127.0.0.1:<port>" followed by `path`.
    QString url(const QString &path) const;

    void setRoute(const QByteArray &path, const Response &response);
    void setBody(const QByteArray &path, const QByteArray &body, const QByteArray &contentType = "text/plain");
    void setRedirect(const QByteArray &path, const QString &location, int status = 302);

    QList<Request> requests() const { return m_requests; }
    int requestCount(const QByteArray &path) const;

private:
    // Hands out sockets that are already negotiating TLS when a
    // certificate was given.
    class Listener : public QTcpServer {
    public:
        QSslCertificate certificate;
        QSslKey key;

    protected:
        void incomingConnection(qintptr descriptor) override;
    };

    void start();
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Request &request);

    Listener m_server;
    QHash<QByteArray, Response> m_routes;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QList<Request> m_requests;
};

} // namespace zdtest
