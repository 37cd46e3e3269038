#pragma once

// How many objects one reply of the service may make. The reply size limit
// alone does not bound what a parsed reply costs: a 10-byte camera entry
// becomes hundreds of bytes as a message and kilobytes as a record, list map
// and stored profile entry, so a list under the size limit could still take
// gigabytes. The wire form is counted first, without building anything, and
// a reply past a bound is refused before it is parsed.

#include <QByteArray>

namespace google::protobuf {
class Message;
} // namespace google::protobuf

namespace zd::cloudapi {

struct ReplyBounds {
    // Own, shared and public cameras (and an account's camera summaries)
    // together, in one reply.
    int cameras = 1000;
    // People the cameras of one reply are shared with, all cameras together.
    int shares = 10000;
    // Every other element of a repeated field (plans, recording intervals,
    // permissions, addresses).
    int elements = 200000;
};

enum class ReplyParse {
    Parsed,
    Malformed,   // not the wire form of the message, or a required field missing
    OverBound,   // more cameras, shares or elements than the bounds allow
    OutOfMemory, // parsing needed more memory than the process could get
};

// Parses `body` into `message` when it is a complete message within
// `bounds`. Required fields are checked without the library's error text,
// which names every missing field and for a hostile list runs to hundreds of
// megabytes. `message` is left partly filled unless the answer is Parsed.
ReplyParse parseBoundedReply(google::protobuf::Message &message, const QByteArray &body, const ReplyBounds &bounds);

} // namespace zd::cloudapi
