#include "cloudapi/CloudRequest.h"

QNetworkRequest cloudRequest(const QUrl &address, const QString &bearerToken)
{
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!bearerToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearerToken.toLocal8Bit());
    return request;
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
