#pragma once

// The browser half of a sign-in to a platform, as installed programs do it
// (RFC 8252 with PKCE, RFC 7636): a one-time listener on 127.0.0.1 takes the
// browser's redirect, the authorisation address goes to the desktop's
// browser, and the code comes back only with the state this sign-in made.
// The code is useless without the verifier, which never leaves the program
// except in the token request that follows. A request to the listener
// without the sign-in's state gets an error page and changes nothing: the
// sign-in waits on for its own answer until its time-out.

#include "sharing/VideoPlatform.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace zd::sharing {

class LoopbackSignIn : public QObject {
    Q_OBJECT
public:
    // The request a redirect may be: header lines up to this size, read
    // within kRequestWaitMs.
    static constexpr int kMaxRequestBytes = 16 * 1024;
    static constexpr int kRequestWaitMs = 5000;

    explicit LoopbackSignIn(QObject *parent = nullptr);
    ~LoopbackSignIn() override;

    // Listens and opens the browser. False with *error (a user text) when
    // the sign-in cannot start; nothing is then left open. The wait for the
    // browser ends with `failed` after browserWaitMs.
    bool start(const OAuthProvider &provider, int browserWaitMs, QString *error);
    // Closes the listener; nothing more is reported.
    void cancel();
    bool active() const;

    QUrl authorizationUrl() const { return m_authorizationUrl; }
    // False when no browser took the address: the user must open it.
    bool browserOpened() const { return m_browserOpened; }
    QString redirectUri() const { return m_redirectUri; }
    QString codeVerifier() const { return QString::fromLatin1(m_verifier); }

    // base64url without padding of `bytes` random bytes.
    static QByteArray randomText(int bytes);
    // S256 challenge of a verifier.
    static QByteArray challengeOf(const QByteArray &verifier);

signals:
    // Once per start, one or the other.
    void codeReceived(const QString &code);
    void failed(const QString &message);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, int status, const QString &text);
    void finish();
    void fail(const QString &message);

    // ---- GUI thread ----
    OAuthProvider m_provider;
    std::unique_ptr<QTcpServer> m_server;
    QTimer m_browserWait;
    QUrl m_authorizationUrl;
    QString m_redirectUri;
    QByteArray m_state;
    QByteArray m_verifier;
    bool m_browserOpened = false;
};

} // namespace zd::sharing
