/*
 * Accepts loopback connections, gathers the bytes of each until a whole request is in, records it
 * and writes the response registered for its path, or a 404. Control runs from the listener, which
 * starts TLS when a certificate is present, through onNewConnection() and onReadyRead() to
 * respond(). All of it is driven by Qt signals, so the creating thread must keep its event loop
 * turning. Unfinished input is kept per socket in m_pending, finished requests in m_requests. A
 * route is looked up when its request completes, so it must be set before then.
 */
#include "support/HttpTestServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace zdtest {

HttpTestServer::HttpTestServer(QObject *parent)
    : QObject(parent)
{
    start();
}

HttpTestServer::HttpTestServer(const QSslCertificate &certificate, const QSslKey &key, QObject *parent)
    : QObject(parent)
{
    // Set before listening starts: a null certificate is what makes incomingConnection() and url()
    // choose plain HTTP.
    m_server.certificate = certificate;
    m_server.key = key;
    start();
}

void HttpTestServer::start()
{
    connect(&m_server, &QTcpServer::newConnection, this, &HttpTestServer::onNewConnection);
    m_server.listen(QHostAddress::LocalHost, 0);
}

void HttpTestServer::Listener::incomingConnection(qintptr descriptor)
{
    if (certificate.isNull()) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    // Encryption is started before the socket is queued, so onNewConnection() treats both kinds
    // alike and its reads yield decrypted bytes.
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->startServerEncryption();
    addPendingConnection(socket);
}

HttpTestServer::~HttpTestServer()
{
    m_server.close();
    // Before the members go: a closing socket would report to handlers that use them.
    const QList<QTcpSocket *> sockets = findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
}

QString HttpTestServer::url(const QString &path) const
{
    const QString scheme = m_server.certificate.isNull() ? QStringLiteral("http") : QStringLiteral("https");
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(port()).arg(path);
}

void HttpTestServer::setRoute(const QByteArray &path, const Response &response)
{
    // Replaces an earlier route of the same path; requests already answered are not affected.
    m_routes.insert(path, response);
}

void HttpTestServer::setBody(const QByteArray &path, const QByteArray &body, const QByteArray &contentType)
{
    Response r;
    r.body = body;
    r.headers.append({"Content-Type", contentType});
    setRoute(path, r);
}

void HttpTestServer::setRedirect(const QByteArray &path, const QString &location, int status)
{
    Response r;
    r.status = status;
    r.reason = "Found";
    r.headers.append({"Location", location.toUtf8()});
    r.body = "moved";
    setRoute(path, r);
}

int HttpTestServer::requestCount(const QByteArray &path) const
{
    int n = 0;
    for (const Request &r : m_requests)
        n += r.path == path;
    return n;
}

void HttpTestServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // The destructor looks for sockets among the direct children of this object, so each one
        // is moved here from the listener.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The key is a bare pointer: left in place, a later socket at the same address would
            // inherit the old bytes.
            m_pending.remove(socket);
            socket->deleteLater();
        });
    }
}

void HttpTestServer::onReadyRead(QTcpSocket *socket)
{
    // One request is answered per connection; whatever follows it is read and dropped.
    if (!m_pending.contains(socket) && socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray &buffer = m_pending[socket];
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes off
    // below.
    const QList<QByteArray> lines = buffer.left(end).split('\n');

    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.path = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    // A request with a body is answered once the whole body is in.
    const int bodyLength = request.headers.value("content-length").toInt();
    // The body starts four bytes after `end`: with the blank line found at 40 and a Content-Length
    // of 5, 49 bytes are needed. Without that header the length is 0 and the request is complete
    // at once.
    if (buffer.size() - (end + 4) < bodyLength)
        return;
    // Copied out before the entry is removed, since `buffer` refers to the array inside m_pending.
    request.body = buffer.mid(end + 4, bodyLength);
    m_pending.remove(socket);
    socket->setProperty("answered", true);
    m_requests.append(request);
    respond(socket, request);
}

void HttpTestServer::respond(QTcpSocket *socket, const Request &request)
{
    // The match is on the whole request target, so a query string is part of the key.
    auto it = m_routes.constFind(request.path);
    Response r;
    if (it == m_routes.constEnd()) {
        r.status = 404;
        r.reason = "Not Found";
        r.body = "<html><body>Not Found</body></html>";
    } else {
        r = *it;
    }
    // The request has been recorded by now, so a test can still count one that gets no answer.
    if (r.silent)
        return;

    QByteArray body = r.body;
    int status = r.status;
    QByteArray reason = r.reason;
    QList<QPair<QByteArray, QByteArray>> headers = r.headers;
    const QByteArray range = request.headers.value("range");
    if (r.ranges && range.startsWith("bytes=") && range.endsWith('-')) {
        // "bytes=100-" has 10 characters, so mid(6, 3) gives "100". For a body of 500 bytes the
        // reply then carries 400, marked "bytes 100-499/500".
        const qint64 start = range.mid(6, range.size() - 7).toLongLong();
        const qint64 total = body.size();
        body = body.mid(int(start));
        status = 206;
        reason = "Partial Content";
        headers.append({"Content-Range",
                        "bytes " + QByteArray::number(start) + '-' + QByteArray::number(total - 1) + '/'
                            + QByteArray::number(total)});
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    for (const auto &h : headers)
        head += h.first + ": " + h.second + "\r\n";
    if (!r.noContentLength)
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    // Takes precedence over chunkSize; 0 sends the headers alone. disconnectFromHost() lets the
    // data already written go out before it closes.
    if (r.truncateAt >= 0) {
        socket->write(body.left(r.truncateAt));
        if (!r.stallAfterBody)
            socket->disconnectFromHost();
        return;
    }
    if (r.chunkSize <= 0) {
        socket->write(body);
        if (!r.stallAfterBody)
            socket->disconnectFromHost();
        return;
    }
    // Paced body: one piece per tick, then close (or stall).
    auto *timer = new QTimer(socket);
    // Shared because a lambda's copied captures are constant inside it. With 10 bytes and pieces
    // of 4, three ticks send 4, 4 and 2, and a fourth closes or stalls.
    auto offset = std::make_shared<int>(0);
    const bool stall = r.stallAfterBody;
    const int chunk = r.chunkSize;
    QPointer<QTcpSocket> guard(socket);
    connect(timer, &QTimer::timeout, socket, [guard, timer, offset, body, chunk, stall] {
        if (!guard)
            return;
        if (*offset >= body.size()) {
            timer->stop();
            if (!stall)
                guard->disconnectFromHost();
            return;
        }
        guard->write(body.mid(*offset, chunk));
        *offset += chunk;
    });
    timer->start(r.chunkIntervalMs);
}

} // namespace zdtest
