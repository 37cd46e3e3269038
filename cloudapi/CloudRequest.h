#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <google/protobuf/arena.h>

// What every request to the cloud shares: a redirect is answered, never
// followed (a form with a password or a token must not be sent on to
// another address), and a bearer token when the call needs one (left out
// when it holds a byte that could end the header line).
QNetworkRequest cloudRequest(const QUrl &address, const QString &bearerToken = QString());

// Every reply is read into memory whole and then parsed by libraries that
// take whatever they are given: no answer of the service comes near this
// size, so a body past it is cut off as unusable.
constexpr qint64 kMaxReplyBytes = 16 * 1024 * 1024;

// Aborts `reply` once its body is known to pass `maxBytes` (kMaxReplyBytes
// unless a smaller bound suits the answer). Its finished() then comes with
// replyTooLarge() true (also when the last bytes arrived before the abort
// took effect).
void limitReplySize(QNetworkReply *reply, qint64 maxBytes = kMaxReplyBytes);
bool replyTooLarge(const QNetworkReply *reply);

// Where a reply's message is parsed: a camera list is tens of thousands of
// small objects, which an arena makes and frees in a few large blocks.
google::protobuf::ArenaOptions replyArenaOptions(qsizetype bodySize);

// Forgets the reply in flight without its outcome: `receiver` hears nothing
// more of it, it is aborted if still running and deleted later.
void discardReply(QPointer<QNetworkReply> &reply, QObject *receiver);
