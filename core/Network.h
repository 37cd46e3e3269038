#pragma once

// A small asynchronous HTTP GET client. One Network is created with a
// watchdog interval; each get() becomes a NetworkRequest with its own access
// manager, reply and watchdog, which follows redirections, reports progress
// and partial data and is deleted when it ends. Every request that is sent
// ends in exactly one onDownloadComplete or onError; every signal carries the
// address the request was made for, also after redirections.
//
// Network and its requests live on the thread that created them.

#include "core/Credentials.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>

class QNetworkAccessManager;

class NetworkRequest : public QObject {
    Q_OBJECT
public:
    enum Type {
        NETWORK_REQUEST_TYPE_GET = 0,
        NETWORK_REQUEST_TYPE_GET_RANGES = 1,
    };
    // Redirection hops a request follows before it fails.
    static constexpr int kMaxRedirects = 10;
    // The request's error while the watchdog reports a stall.
    static constexpr int kTimeoutError = 4;

    NetworkRequest(const QUrl &url, int type, int timeoutMs, const QVariant &userData);
    NetworkRequest(const QString &url, int type, int timeoutMs, const QVariant &userData);
    ~NetworkRequest() override;

    QNetworkReply *reply() const { return m_reply; }
    int type() const { return m_type; }
    int error() const { return m_error; }
    QUrl url() const { return m_url; }
    QVariant userData() const { return m_userData; }
    // The error text of a failed request ("Time out" for the watchdog).
    QString errorString() const;

    // Plain GETs keep their whole body in memory: one longer than this (0:
    // no bound) ends in an error as soon as it is announced or received.
    void setMaxBodyBytes(qint64 bytes) { m_maxBodyBytes = bytes; }
    // Issues the GET for `url`: the request's own address or a redirection target.
    void send(const QUrl &url);
    Q_INVOKABLE void abort();

    // Whether a redirection from `from` to `to` may be followed: only to
    // http or https, never from https down to http.
    static bool redirectAllowed(const QUrl &from, const QUrl &to);

signals:
    void finish(NetworkRequest *request);
    void progressChanged(NetworkRequest *request, qlonglong bytesReceived, qlonglong bytesTotal);
    void newDataAvailable(NetworkRequest *request);

private slots:
    void onTimeout();
    void onReplyFinish(QNetworkReply *_pReply = nullptr);
    void onReplyReadyRead();
    void onReplyProgressChanged(qlonglong bytesReceived, qlonglong bytesTotal);

private:
    void failWith(int error, const QString &text);

    QNetworkAccessManager *m_manager;
    QPointer<QNetworkReply> m_reply; // the completion handler may release it first
    QUrl m_url;
    QUrl m_currentUrl;
    QTimer m_timer;
    int m_type;
    int m_timeoutMs;
    int m_error = -1;
    QString m_errorText;
    qint64 m_bytesReceived = 0;
    qint64 m_lastSeenBytes = 0;
    qint64 m_maxBodyBytes = 0;
    QVariant m_userData;
    int m_redirects = 0;
};

class Network : public QObject {
    Q_OBJECT
public:
    explicit Network(int timeoutMs);
    Network(const QUrl &baseUrl, int timeoutMs);
    // Ends the requests still open without signalling: nobody is left to hear them.
    ~Network() override;

    void setTimeout(int timeoutMs) { m_timeoutMs = timeoutMs; }
    void setVerbose(bool verbose) { m_verbose = verbose; }
    // The largest body a plain get() may have (0: no bound): a peer that
    // never stops sending cannot fill the memory. Ranged requests hand their
    // data out as it comes and are not bounded here.
    void setMaxBodyBytes(qint64 bytes) { m_maxBodyBytes = bytes; }

    void get(const QString &url);
    void getRanges(const QString &url, qint64 start);
    void sendRequest(const QString &path, int type, bool useBaseUrl, const QVariant &userData);
    // Aborts the first open request whose address ends with `url`.
    void abortRequest(const QUrl &url);
    void abortAllRequests();
    int openRequestCount() const;

signals:
    void onError(int type, QString errorString, QUrl url);
    void onDownloadComplete(QUrl url, QByteArray result);
    void onDataPartAvailable(QUrl url, QByteArray dataPart);
    void onProgressChanged(QUrl url, qlonglong bytesReceived, qlonglong bytesTotal);
    void onRequestSend(NetworkRequest *pRequest);

protected:
    // A subclass may refuse a response; the base takes every one.
    virtual bool handleResponse(int type, NetworkRequest *request, const QByteArray &data);

private slots:
    void finished(NetworkRequest *pRequest);
    void onNewDataAvailable(NetworkRequest *pRequest);
    void progressChanged(NetworkRequest *pRequest, qlonglong iBytesReceived, qlonglong iBytesTotal);

private:
    QUrl m_baseUrl;
    QSet<NetworkRequest *> m_openRequests;
    bool m_verbose = false;
    mutable QRecursiveMutex m_mutex;
    int m_timeoutMs;
    qint64 m_maxBodyBytes = 0;
};
