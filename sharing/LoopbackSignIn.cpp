/*
 * Runs a browser sign-in from one start to one result. start opens a listener on a free local
 * port, makes a fresh state and verifier, and sends the browser to an address that carries the
 * state and the verifier's hash. Each connection collects its request in a property of its own
 * socket until the header is complete, then gets one page as answer. A request with the right
 * state ends the sign-in through finish and codeReceived, or through fail, which the browser timer
 * uses too. The redirect address and verifier stay readable after success, for the token request.
 */
#include "sharing/LoopbackSignIn.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDesktopServices>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace zd::sharing {

namespace {

const char kBufferProperty[] = "zdRequest";

// Uses "-" and "_" in place of "+" and "/" and drops the "=" padding, so the text can stand in a
// query unchanged. 32 bytes give 43 characters.
QByteArray base64url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// An error code of the platform as it may appear in a message: its own
// characters only, and short.
QString errorCode(const QString &text)
{
    // Drops what does not fit instead of refusing the whole text: "access_denied" stays as it is,
    // "a b<c" becomes "abc". The result can be empty.
    QString out;
    for (const QChar c : text.left(64))
        if (c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('.'))
            out += c;
    return out;
}

} // namespace

LoopbackSignIn::LoopbackSignIn(QObject *parent)
    : QObject(parent)
{
    m_browserWait.setSingleShot(true);
    connect(&m_browserWait, &QTimer::timeout, this, [this] {
        fail(tr("Signing in to %1 did not come back from the browser in time. Please try again.").arg(m_provider.name));
    });
}

LoopbackSignIn::~LoopbackSignIn() = default;

// Takes each byte from the system's generator, not a seeded one, since the state and the verifier
// must not be guessable.
QByteArray LoopbackSignIn::randomText(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator *generator = QRandomGenerator::system();
    for (char &c : raw)
        c = char(generator->bounded(256));
    return base64url(raw);
}

QByteArray LoopbackSignIn::challengeOf(const QByteArray &verifier)
{
    return base64url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
}

bool LoopbackSignIn::active() const
{
    return m_server != nullptr;
}

// Ends a sign-in still under way first, without a signal for it. Since the redirect address holds
// the port, listening must come before the query is built.
bool LoopbackSignIn::start(const OAuthProvider &provider, int browserWaitMs, QString *error)
{
    cancel();
    m_provider = provider;
    QString refused;
    if (!provider.addressesAllowed(&refused)) {
        qWarning().noquote() << "[LoopbackSignIn]:" << provider.name << refused << "address refused: it must use https";
        *error = tr("Signing in to %1 is not possible: its %2 address must use https.").arg(provider.name, refused);
        return false;
    }
    // Kept local until it listens, so that active() stays false when no port can be opened. Port 0
    // lets the system choose a free one.
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        *error = tr("Signing in to %1 needs a port on this computer, and none could be opened.").arg(provider.name);
        return false;
    }
    connect(server.get(), &QTcpServer::newConnection, this, &LoopbackSignIn::onNewConnection);
    m_server = std::move(server);
    m_redirectUri = QStringLiteral("http://127.0.0.1:%1/").arg(m_server->serverPort());
    m_state = randomText(24);
    m_verifier = randomText(48); // 64 characters, within RFC 7636's 43 to 128

    // Starts from the provider's own address, so parameters it already holds are kept.
    QUrlQuery query(provider.authUrl);
    query.addQueryItem(QStringLiteral("client_id"), provider.clientId);
    query.addQueryItem(QStringLiteral("redirect_uri"), m_redirectUri);
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("scope"), provider.scope);
    query.addQueryItem(QStringLiteral("state"), QString::fromLatin1(m_state));
    query.addQueryItem(QStringLiteral("code_challenge"), QString::fromLatin1(challengeOf(m_verifier)));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    query.addQueryItem(QStringLiteral("access_type"), QStringLiteral("offline"));
    query.addQueryItem(QStringLiteral("prompt"), QStringLiteral("consent"));
    // Every value fully encoded: a scope's blanks and a URI's ":" and "/" included.
    QUrlQuery encoded;
    for (const auto &item : query.queryItems(QUrl::FullyDecoded))
        encoded.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(item.first)),
                             QString::fromLatin1(QUrl::toPercentEncoding(item.second)));
    m_authorizationUrl = provider.authUrl;
    m_authorizationUrl.setQuery(encoded.query(QUrl::FullyEncoded), QUrl::StrictMode);

    m_browserWait.start(browserWaitMs);
    qInfo().noquote() << "[LoopbackSignIn]: waiting for the browser's way back to" << provider.name << "sign-in on port"
                      << m_server->serverPort();
    // A browser that does not open is no failure: the listener and the timer run on, and
    // authorizationUrl() still gives the address to open by hand.
    m_browserOpened = QDesktopServices::openUrl(m_authorizationUrl);
    if (!m_browserOpened)
        qInfo().noquote() << "[LoopbackSignIn]: no browser took the sign-in address; the user opens it";
    return true;
}

void LoopbackSignIn::cancel()
{
    m_browserWait.stop();
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    // A secret of an ended sign-in is of no use to anyone.
    m_state.clear();
    m_verifier.clear();
}

void LoopbackSignIn::onNewConnection()
{
    // One signal may stand for several waiting connections, so all are taken. m_server is tested
    // on each round because the sign-in can end and take the listener with it.
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket *socket = m_server->nextPendingConnection();
        // Outlives the listener, so that the answer page still goes out.
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Counts from the moment of acceptance, so a client that sends its header byte by byte
        // gains no time. With the socket as context, the timer does nothing once the socket is
        // deleted.
        QTimer::singleShot(kRequestWaitMs, socket, [socket] { socket->abort(); });
    }
}

// Runs once for each piece that arrives, since a header may come split over several reads; the
// pieces are joined until the blank line shows.
void LoopbackSignIn::onReadyRead(QTcpSocket *socket)
{
    QByteArray request = socket->property(kBufferProperty).toByteArray();
    // Reads at most one byte past the bound, which is enough to tell a header that is too long:
    // 16384 bytes without a blank line are kept, 16385 abort the connection.
    request += socket->read(kMaxRequestBytes + 1 - request.size());
    const int end = request.indexOf("\r\n\r\n");
    if (end < 0) {
        if (request.size() > kMaxRequestBytes)
            socket->abort();
        else
            socket->setProperty(kBufferProperty, request);
        return;
    }
    socket->setProperty(kBufferProperty, QByteArray());
    // From here on the socket gets exactly one answer; bytes that follow the header must not start
    // a second one.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    const QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
    // A usable first line has three parts, as in "GET /?state=x&code=y HTTP/1.1".
    if (line.size() != 3 || line.at(0) != "GET" || !line.at(1).startsWith('/')) {
        answer(socket, 400, tr("This address only takes the sign-in's way back."));
        return;
    }
    const QUrl target(QStringLiteral("http://127.0.0.1") + QString::fromLatin1(line.at(1)), QUrl::StrictMode);
    if (!target.isValid() || target.path() != QLatin1String("/")) {
        // The browser's own requests (an icon) are not the sign-in's answer.
        answer(socket, 404, tr("Not found."));
        return;
    }
    // A connection taken earlier can outlive its sign-in. Without this test, a request with no
    // state would equal the cleared m_state and pass the comparison below.
    if (!m_server || m_state.isEmpty()) {
        answer(socket, 410, tr("This sign-in has ended. Please start it again in Zelvo Desk."));
        return;
    }
    const QUrlQuery query(target);
    const QString state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    const QString error = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
    const QString name = m_provider.name;
    if (state.toLatin1() != m_state) {
        // Any program on this computer can reach the listener: a request
        // without this sign-in's state is not the browser's way back, and
        // must not end the sign-in. The right one may still come, until the
        // browser wait ends.
        qWarning().noquote() << "[LoopbackSignIn]:" << name << "answer with a state of another sign-in refused";
        answer(socket, 400, tr("This answer does not belong to the sign-in of Zelvo Desk."));
        return;
    }
    // Tested after the state, so that a refusal from elsewhere cannot end the sign-in. The page is
    // written before fail, whose cancel closes the listener but not this socket.
    if (!error.isEmpty()) {
        const QString codeText = errorCode(error);
        qInfo().noquote() << "[LoopbackSignIn]:" << name << "refused the sign-in:" << codeText;
        answer(socket, 200, tr("Signing in to %1 did not complete. You can close this page.").arg(name));
        fail(codeText == QLatin1String("access_denied")
                 ? tr("Signing in to %1 was not allowed in the browser.").arg(name)
                 : tr("Signing in to %1 failed in the browser (%2). Please try again.").arg(name, codeText));
        return;
    }
    if (code.isEmpty()) {
        answer(socket, 400, tr("The answer holds no authorisation code."));
        fail(
            tr("Signing in to %1 failed: the browser brought back no authorisation code. Please try again.").arg(name));
        return;
    }
    answer(socket, 200, tr("You are signed in to %1. You can close this page and go back to Zelvo Desk.").arg(name));
    // Comes before the signal, so that a receiver finds active() false and can start another
    // sign-in that nothing here then closes.
    finish();
    emit codeReceived(code);
}

void LoopbackSignIn::answer(QTcpSocket *socket, int status, const QString &text)
{
    const char *reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 410 ? "Gone" : "Bad Request";
    // The text can hold the provider's name, so it is escaped. Content-Length counts the UTF-8
    // bytes of the page, not its characters.
    const QByteArray page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Zelvo Desk</title></head>"
                            "<body><p>"
        + text.toHtmlEscaped().toUtf8() + "</p></body></html>";
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    reply += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n";
    reply += "Content-Length: " + QByteArray::number(page.size()) + "\r\n\r\n" + page;
    socket->write(reply);
    // Closes after the written bytes have gone out; the disconnected signal then deletes the
    // socket.
    socket->disconnectFromHost();
}

// Differs from cancel in keeping m_verifier. Clearing m_state makes a late request on an open
// connection get the 410 page.
void LoopbackSignIn::finish()
{
    // The verifier stays for the token request; the listener goes.
    m_browserWait.stop();
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    m_state.clear();
}

// The signal comes last, so that a receiver may call start at once without the new sign-in being
// cancelled here.
void LoopbackSignIn::fail(const QString &message)
{
    cancel();
    emit failed(message);
}

} // namespace zd::sharing
