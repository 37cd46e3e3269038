#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>

// What every request to the cloud shares: a redirect is answered, never
// followed (a form with a password or a token must not be sent on to
// another address), and a bearer token when the call needs one.
QNetworkRequest cloudRequest(const QUrl &address, const QString &bearerToken = QString());

// Forgets the reply in flight without its outcome: `receiver` hears nothing
// more of it, it is aborted if still running and deleted later.
void discardReply(QPointer<QNetworkReply> &reply, QObject *receiver);
