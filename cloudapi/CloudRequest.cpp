#include "cloudapi/CloudRequest.h"

#include <QDebug>

namespace {

// The token comes from the service's answer and goes into a header line as
// it stands: only visible ASCII, so that no byte of it can end the line.
bool fitsInAHeader(const QString &token)
{
    for (const QChar c : token) {
        if (c.unicode() < 0x21 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

} // namespace

QNetworkRequest cloudRequest(const QUrl &address, const QString &bearerToken)
{
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (bearerToken.isEmpty())
        return request;
    if (fitsInAHeader(bearerToken))
        request.setRawHeader("Authorization", "Bearer " + bearerToken.toLatin1());
    else
        qWarning() << "[CloudRequest]: access token holds bytes a header cannot carry, not sent";
    return request;
}

namespace {
const char *const kTooLargeProperty = "zdReplyTooLarge";
} // namespace

void limitReplySize(QNetworkReply *reply, qint64 maxBytes)
{
    // The network layer stops reading once this much waits unread, so a
    // flood never piles up ahead of the check; with room past the limit, so
    // that a reply over it always reaches the check.
    reply->setReadBufferSize(2 * maxBytes);
    // A request with a body (a POST, a PUT) starts only in a later turn of
    // the event loop, and a limit set before that never reaches the network
    // thread, which then reads all the peer sends: set it again once the
    // request has started.
    QMetaObject::invokeMethod(
        reply, [reply, maxBytes] { reply->setReadBufferSize(2 * maxBytes); }, Qt::QueuedConnection);
    const auto check = [reply, maxBytes] {
        if (replyTooLarge(reply))
            return;
        if (reply->bytesAvailable() <= maxBytes
            && reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() <= maxBytes)
            return;
        reply->setProperty(kTooLargeProperty, true);
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, check);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, check);
}

bool replyTooLarge(const QNetworkReply *reply)
{
    return reply->property(kTooLargeProperty).toBool();
}

google::protobuf::ArenaOptions replyArenaOptions(qsizetype bodySize)
{
    google::protobuf::ArenaOptions options;
    // The parsed form takes a few times the bytes of the wire form.
    options.start_block_size = size_t(qBound<qsizetype>(4096, 4 * bodySize, 4 * 1024 * 1024));
    options.max_block_size = 4 * 1024 * 1024;
    return options;
}

void discardReply(QPointer<QNetworkReply> &reply, QObject *receiver)
{
    if (QNetworkReply *r = reply.data()) {
        reply = nullptr;
        QObject::disconnect(r, nullptr, receiver, nullptr);
        if (r->isRunning())
            r->abort();
        r->deleteLater();
    }
}
