/*
 * Counts what a reply would build before the protobuf library builds it. parseBoundedReply runs a
 * Counter over the raw bytes, and the library parses the same bytes only if that walk ends Within.
 * The walk follows the message descriptors, recursing into known submessages and charging repeated
 * fields to three running totals shared by all nesting levels. The first total to pass its bound
 * ends the walk.
 */
#include "cloudapi/ReplyBounds.h"

#include "zelvo.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <new>

namespace zd::cloudapi {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// The library's own nesting limit: a reply nested deeper does not parse.
constexpr int kMaxDepth = 100;

enum class Tally { Within, Malformed, OverBound };

class Counter {
public:
    explicit Counter(const ReplyBounds &bounds)
        : m_bounds(bounds)
    {}

    // Walks the fields of one message of `type` up to the end of its bytes
    // (the stream's limit, or the body's end at the top), descending into
    // the fields whose type the schema knows.
    Tally walk(CodedInputStream &in, const Descriptor *type, int depth)
    {
        if (depth > kMaxDepth)
            return Tally::Malformed;
        for (;;) {
            const uint32_t tag = in.ReadTag();
            if (tag == 0) {
                // ReadTag gives 0 at the end of the data but also for a zero or broken tag, so the
                // position decides which it was. The top level has no pushed limit, hence the
                // comparison with the body size there.
                const bool atEnd = depth == 0 ? in.CurrentPosition() == m_size : in.BytesUntilLimit() == 0;
                return atEnd ? Tally::Within : Tally::Malformed;
            }
            const FieldDescriptor *field = type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
            const bool delimited = WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
            if (field && field->is_repeated() && !count(field, delimited))
                return Tally::OverBound;
            // Unknown fields, single scalars, strings and bytes hold nothing to descend into. What
            // goes on below is a submessage or a packed run.
            if (!field || !delimited || (field->type() != FieldDescriptor::TYPE_MESSAGE && !field->is_packable())) {
                if (!WireFormatLite::SkipField(&in, tag))
                    return Tally::Malformed;
                continue;
            }
            uint32_t length = 0;
            // Compared in 64 bits: a length above the int range would turn negative in the int
            // casts below.
            if (!in.ReadVarint32(&length) || int64_t(length) > int64_t(m_size) - in.CurrentPosition())
                return Tally::Malformed;
            // An upper estimate: the varints 1 and 300 packed together take three bytes and count
            // as 3, not 2.
            if (field->type() != FieldDescriptor::TYPE_MESSAGE) {
                // A packed run holds at most one element per byte.
                if (!tallyElements(length))
                    return Tally::OverBound;
                in.Skip(int(length));
                continue;
            }
            const CodedInputStream::Limit limit = in.PushLimit(int(length));
            const Tally inner = walk(in, field->message_type(), depth + 1);
            if (inner != Tally::Within)
                return inner;
            // Brings back the enclosing message's limit, without which the end test for that
            // message would fail.
            in.PopLimit(limit);
        }
    }

    void setSize(int size) { m_size = size; }

private:
    // One element of a repeated field; a packed run is counted by its length.
    bool count(const FieldDescriptor *field, bool delimited)
    {
        // A packed run passes here uncharged because walk charges it by length; charging it here
        // too would count it twice.
        if (field->type() != FieldDescriptor::TYPE_MESSAGE)
            return delimited && field->is_packable() ? true : tallyElements(1);
        const Descriptor *type = field->message_type();
        // With a bound of 1000 the 1000th entry passes and the next is refused. A camera in a
        // field that is not repeated never gets here.
        if (type == nimbora::Camera::descriptor() || type == nimbora::PublicCamera::descriptor()
            || type == nimbora::User_Cameras::descriptor())
            return ++m_cameras <= m_bounds.cameras;
        if (type == nimbora::Camera_Share::descriptor())
            return ++m_shares <= m_bounds.shares;
        return tallyElements(1);
    }
    bool tallyElements(int64_t n) { return (m_elements += n) <= m_bounds.elements; }

    const ReplyBounds m_bounds;
    int64_t m_cameras = 0;
    int64_t m_shares = 0;
    int64_t m_elements = 0;
    int m_size = 0;
};

} // namespace

ReplyParse parseBoundedReply(google::protobuf::Message &message, const QByteArray &body, const ReplyBounds &bounds)
{
    {
        CodedInputStream in(reinterpret_cast<const uint8_t *>(body.constData()), body.size());
        Counter counter(bounds);
        counter.setSize(body.size());
        switch (counter.walk(in, message.GetDescriptor(), 0)) {
        case Tally::Within: break;
        case Tally::Malformed: return ReplyParse::Malformed;
        case Tally::OverBound: return ReplyParse::OverBound;
        }
    }
    try {
        // ParsePartialFromArray accepts a message that lacks required fields, so IsInitialized has
        // to be asked separately.
        if (!message.ParsePartialFromArray(body.constData(), body.size()) || !message.IsInitialized())
            return ReplyParse::Malformed;
    } catch (const std::bad_alloc &) {
        return ReplyParse::OutOfMemory;
    }
    return ReplyParse::Parsed;
}

} // namespace zd::cloudapi
