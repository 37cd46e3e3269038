#pragma once

#include <QString>
#include <QUrl>

// Addresses as they may appear in a log line, with their credentials replaced
// by "***". Addresses without user info come back unchanged.

// A parsed address: "user:***@" when it carries a password, "***@" for a bare
// user part (often a token).
QString maskedUrl(const QUrl &url);

// Raw address text, as handed to the media library ("rtsp://***@host/..."):
// the whole user info goes, since such text is not parsed and a password may
// itself hold '@' or ':'. Any query or fragment becomes "?***" / "#***"; an
// address of the rtmp family (every scheme beginning "rtmp") also has its
// stream key, the path after the application name, masked as "/***".
QString maskedAddress(const QString &address);
