/*
 * Turns a protobuf message of whatever type into nested Qt maps and lists by reflection, so
 * nothing here depends on a particular message. parseMessage walks the fields that are set and
 * hands each to the singular or the repeated parser, which picks a conversion by the field's C++
 * type. Nested messages lead back into parseMessage, so the result mirrors the message tree, with
 * field names as keys. The functions share no state: the result is built from the message and the
 * map passed along.
 */
#include "camapi/FEAPIEvents.h"

#include <QDebug>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cstring>

namespace pb = google::protobuf;

namespace {

// Text ends at the first zero byte, as a C string would: the five bytes 'a', 'b', 0, 'c', 'd' give
// "ab". Without the cut the QString would carry the zero and what follows it.
QString cutAtZero(const std::string &bytes)
{
    const std::size_t end = bytes.find('\0');
    const std::size_t size = end == std::string::npos ? bytes.size() : end;
    return QString::fromUtf8(bytes.data(), int(size));
}

// Ties a C++ type to protobuf's tag for it at compile time. The general template has no body, so a
// type without a specialization below fails to compile.
template<typename T> struct ScalarKind;
template<> struct ScalarKind<bool> {
    static constexpr pb::FieldDescriptor::CppType kind = pb::FieldDescriptor::CPPTYPE_BOOL;
};
template<> struct ScalarKind<double> {
    static constexpr pb::FieldDescriptor::CppType kind = pb::FieldDescriptor::CPPTYPE_DOUBLE;
};
template<> struct ScalarKind<float> {
    static constexpr pb::FieldDescriptor::CppType kind = pb::FieldDescriptor::CPPTYPE_FLOAT;
};
template<> struct ScalarKind<pb::int32> {
    static constexpr pb::FieldDescriptor::CppType kind = pb::FieldDescriptor::CPPTYPE_INT32;
};
template<> struct ScalarKind<pb::uint32> {
    static constexpr pb::FieldDescriptor::CppType kind = pb::FieldDescriptor::CPPTYPE_UINT32;
};
template<> struct ScalarKind<pb::int64> {
    static constexpr pb::FieldDescriptor::CppType kind = pb::FieldDescriptor::CPPTYPE_INT64;
};
template<> struct ScalarKind<pb::uint64> {
    static constexpr pb::FieldDescriptor::CppType kind = pb::FieldDescriptor::CPPTYPE_UINT64;
};

// One overload per scalar type, so the list template can convert its element without knowing which
// type it has.
QVariant wrap(bool v)
{
    return QVariant(v);
}
QVariant wrap(double v)
{
    return QVariant(v);
}
QVariant wrap(float v)
{
    // fromValue keeps the variant a float instead of widening it to double.
    return QVariant::fromValue(v);
}
QVariant wrap(pb::int32 v)
{
    return QVariant(int(v));
}
QVariant wrap(pb::uint32 v)
{
    return QVariant(uint(v));
}
QVariant wrap(pb::int64 v)
{
    // The cast settles on a type QVariant can hold, whichever 64-bit type the platform uses for
    // pb::int64.
    return QVariant(qlonglong(v));
}
QVariant wrap(pb::uint64 v)
{
    return QVariant(qulonglong(v));
}

} // namespace

template<typename T> QVariantList FEAPIEvents::repeatedScalarToList(const Message &message, const Field *field)
{
    QVariantList list;
    // Checked before the typed access below, because protobuf treats access with the wrong type,
    // or to a singular field, as a fatal usage error. A mismatch gives an empty list instead.
    if (field->cpp_type() != ScalarKind<T>::kind || !field->is_repeated())
        return list;
    for (const T &v : message.GetReflection()->GetRepeatedFieldRef<T>(message, field))
        list.append(wrap(v));
    return list;
}

// The template's body is visible only in this source file, so these instantiations are what other
// sources can link to. A new scalar type needs a ScalarKind, a wrap and a line here.
template QVariantList FEAPIEvents::repeatedScalarToList<bool>(const Message &, const Field *);
template QVariantList FEAPIEvents::repeatedScalarToList<double>(const Message &, const Field *);
template QVariantList FEAPIEvents::repeatedScalarToList<float>(const Message &, const Field *);
template QVariantList FEAPIEvents::repeatedScalarToList<pb::int32>(const Message &, const Field *);
template QVariantList FEAPIEvents::repeatedScalarToList<pb::uint32>(const Message &, const Field *);
template QVariantList FEAPIEvents::repeatedScalarToList<pb::int64>(const Message &, const Field *);
template QVariantList FEAPIEvents::repeatedScalarToList<pb::uint64>(const Message &, const Field *);

// A null message gives an empty map, the same result as a message with nothing set.
QVariantMap FEAPIEvents::parseMessage(const Message *message)
{
    QVariantMap map;
    if (!message)
        return map;
    std::vector<const Field *> fields;
    // ListFields reports only fields that are present, and repeated fields only when they have
    // elements. An unset field therefore has no key at all: with an id of 5 and an empty list the
    // map holds just the id. Readers must take a missing key as unset, not as an error.
    message->GetReflection()->ListFields(*message, &fields);
    for (const Field *field : fields) {
        if (field->is_repeated())
            parseRepeatedField(map, *message, field);
        else
            parseSingularField(map, *message, field);
    }
    return map;
}

void FEAPIEvents::parseSingularField(QVariantMap &map, const Message &message, const Field *field)
{
    const pb::Reflection *r = message.GetReflection();
    const QString key = QString::fromLatin1(field->name().c_str());
    switch (field->cpp_type()) {
    case Field::CPPTYPE_INT32: map.insert(key, int(r->GetInt32(message, field))); break;
    case Field::CPPTYPE_INT64: map.insert(key, qlonglong(r->GetInt64(message, field))); break;
    case Field::CPPTYPE_UINT32: map.insert(key, uint(r->GetUInt32(message, field))); break;
    case Field::CPPTYPE_UINT64: map.insert(key, qulonglong(r->GetUInt64(message, field))); break;
    case Field::CPPTYPE_DOUBLE: map.insert(key, r->GetDouble(message, field)); break;
    case Field::CPPTYPE_FLOAT: map.insert(key, QVariant::fromValue(r->GetFloat(message, field))); break;
    case Field::CPPTYPE_BOOL: map.insert(key, r->GetBool(message, field)); break;
    // Enums travel as their number, not their name.
    case Field::CPPTYPE_ENUM: map.insert(key, r->GetEnumValue(message, field)); break;
    // Protobuf gives string and bytes fields the same C++ type, so both arrive here and become
    // text.
    case Field::CPPTYPE_STRING: map.insert(key, cutAtZero(r->GetString(message, field))); break;
    // The recursion step: the nested message becomes a map of its own under this key, as deep as
    // the message goes.
    case Field::CPPTYPE_MESSAGE: map.insert(key, parseMessage(&r->GetMessage(message, field))); break;
    default:
        // An unknown type is logged and its key left out; the other fields are still converted.
        qCritical() << "FEAPIEvents::parseSingularField Found unsupported message CPP_TYPE: " << int(field->cpp_type());
        break;
    }
}

// Same choice by type as for singular fields, but each key receives a list in the message's
// element order.
void FEAPIEvents::parseRepeatedField(QVariantMap &map, const Message &message, const Field *field)
{
    const QString key = QString::fromLatin1(field->name().c_str());
    switch (field->cpp_type()) {
    case Field::CPPTYPE_INT32: map.insert(key, repeatedScalarToList<pb::int32>(message, field)); break;
    case Field::CPPTYPE_INT64: map.insert(key, repeatedScalarToList<pb::int64>(message, field)); break;
    case Field::CPPTYPE_UINT32: map.insert(key, repeatedScalarToList<pb::uint32>(message, field)); break;
    case Field::CPPTYPE_UINT64: map.insert(key, repeatedScalarToList<pb::uint64>(message, field)); break;
    case Field::CPPTYPE_DOUBLE: map.insert(key, repeatedScalarToList<double>(message, field)); break;
    case Field::CPPTYPE_FLOAT: map.insert(key, repeatedScalarToList<float>(message, field)); break;
    case Field::CPPTYPE_BOOL: map.insert(key, repeatedScalarToList<bool>(message, field)); break;
    case Field::CPPTYPE_ENUM: map.insert(key, repeatedEnumToList(message, field)); break;
    case Field::CPPTYPE_STRING: map.insert(key, repeatedStringToList(message, field)); break;
    // A protobuf map field is stored as repeated entry messages, so it also comes through here, as
    // a list of one map per entry.
    case Field::CPPTYPE_MESSAGE: map.insert(key, repeatedMessageToList(message, field)); break;
    default:
        qCritical() << "FEAPIEvents::parseRepeatedField Found unsupported CPP_TYPE: " << int(field->cpp_type());
        break;
    }
}

QVariantList FEAPIEvents::repeatedEnumToList(const Message &message, const Field *field)
{
    QVariantList list;
    // As in the scalar version, the type is checked before reflection is used, since a wrong
    // accessor would end the process.
    if (field->cpp_type() != Field::CPPTYPE_ENUM || !field->is_repeated())
        return list;
    const pb::Reflection *r = message.GetReflection();
    for (int i = 0; i < r->FieldSize(message, field); ++i)
        list.append(r->GetRepeatedEnumValue(message, field, i));
    return list;
}

QVariantList FEAPIEvents::repeatedStringToList(const Message &message, const Field *field)
{
    QVariantList list;
    if (field->cpp_type() != Field::CPPTYPE_STRING || !field->is_repeated())
        return list;
    const pb::Reflection *r = message.GetReflection();
    for (int i = 0; i < r->FieldSize(message, field); ++i)
        list.append(cutAtZero(r->GetRepeatedString(message, field, i)));
    return list;
}

QVariantList FEAPIEvents::repeatedMessageToList(const Message &message, const Field *field)
{
    QVariantList list;
    if (field->cpp_type() != Field::CPPTYPE_MESSAGE || !field->is_repeated())
        return list;
    const pb::Reflection *r = message.GetReflection();
    for (int i = 0; i < r->FieldSize(message, field); ++i)
        list.append(parseMessage(&r->GetRepeatedMessage(message, field, i)));
    // Each element was appended as one map, so the list has as many items as the field, even where
    // an element is empty.
    return list;
}
