#pragma once

// Turns any protobuf message into a QVariantMap through its reflection, so
// that its content can go to QML or a log without code per message type.
// Keys are the field names; only set fields appear, enums as their numbers,
// texts up to their first zero byte, nested messages as maps.

#include <QVariantList>
#include <QVariantMap>

namespace google {
namespace protobuf {
class Message;
class FieldDescriptor;
} // namespace protobuf
} // namespace google

class FEAPIEvents {
public:
    using Message = google::protobuf::Message;
    using Field = google::protobuf::FieldDescriptor;

    static QVariantMap parseMessage(const Message *message);
    static void parseSingularField(QVariantMap &map, const Message &message, const Field *field);
    static void parseRepeatedField(QVariantMap &map, const Message &message, const Field *field);

    static QVariantList repeatedEnumToList(const Message &message, const Field *field);
    static QVariantList repeatedStringToList(const Message &message, const Field *field);
    static QVariantList repeatedMessageToList(const Message &message, const Field *field);
    template<typename T> static QVariantList repeatedScalarToList(const Message &message, const Field *field);
};
