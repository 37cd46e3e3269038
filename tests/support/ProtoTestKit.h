/*
 * Renders descriptors as text, one line per declaration, so that a test compares a whole schema at
 * once and a mismatch points at the differing line. describeFile() drives describeMessage() and
 * describeEnum(), which append to one stream and indent by depth, while prototypeProblems() walks
 * the messages through allMessages(). These helpers keep no state between calls; LogCapture does,
 * as it installs a handler for the whole process and finds itself again through a static pointer.
 * runProtoc() blocks its caller until the child ends or a time limit passes.
 */
#pragma once

// Helpers for testing generated protobuf schemas: a canonical text form of a
// registered file's descriptors (compared against tables written by hand),
// byte helpers, a capture of the runtime's log, and Debian's protoc as the
// peer that encodes and decodes bodies.

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace zdtest {
namespace proto {

namespace pb = google::protobuf;

// Taking ints lets a caller write values above 127 without a cast; only the low eight bits of each
// are kept. Zero bytes are stored like the others, so use the string's size, not a C string
// length.
inline std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

inline std::string hex(const std::string &data)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    // Unsigned, because a plain char above 127 may be negative and would index before the table.
    // 0xAF gives digits[10] and digits[15], "AF".
    for (unsigned char c : data) {
        if (!s.empty())
            s.push_back(' ');
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// The varints stored under a field number among a message's unknown fields.
inline std::vector<uint64_t> unknownVarints(const pb::Message &m, int number)
{
    std::vector<uint64_t> values;
    const pb::UnknownFieldSet &set = m.GetReflection()->GetUnknownFields(m);
    for (int i = 0; i < set.field_count(); ++i) {
        const pb::UnknownField &f = set.field(i);
        // The type is checked as well as the number: varint() may be called only on a varint
        // entry, and one number can occur with several wire types. Repeats are kept in the order
        // they were parsed.
        if (f.number() == number && f.type() == pb::UnknownField::TYPE_VARINT)
            values.push_back(f.varint());
    }
    return values;
}

// Strings are quoted so that an empty stated default stays visible, and enums print the value's
// name. A message field has no default and gives an empty text.
inline std::string defaultText(const pb::FieldDescriptor *f)
{
    std::ostringstream s;
    switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: s << f->default_value_int32(); break;
    case pb::FieldDescriptor::CPPTYPE_INT64: s << f->default_value_int64(); break;
    case pb::FieldDescriptor::CPPTYPE_UINT32: s << f->default_value_uint32(); break;
    case pb::FieldDescriptor::CPPTYPE_UINT64: s << f->default_value_uint64(); break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: s << f->default_value_float(); break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: s << f->default_value_double(); break;
    case pb::FieldDescriptor::CPPTYPE_BOOL: s << (f->default_value_bool() ? "true" : "false"); break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: s << f->default_value_enum()->name(); break;
    case pb::FieldDescriptor::CPPTYPE_STRING: s << '"' << f->default_value_string() << '"'; break;
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
    return s.str();
}

inline const char *labelText(const pb::FieldDescriptor *f)
{
    switch (f->label()) {
    case pb::FieldDescriptor::LABEL_REQUIRED: return "required";
    case pb::FieldDescriptor::LABEL_REPEATED: return "repeated";
    default: return "optional";
    }
}

// Values are listed as declared, not sorted by number, so aliases and a changed order both show in
// the text.
inline void describeEnum(const pb::EnumDescriptor *e, int depth, std::ostringstream &s)
{
    const std::string pad(2 * depth, ' ');
    s << pad << "enum " << e->name() << '\n';
    for (int i = 0; i < e->value_count(); ++i)
        s << pad << "  " << e->value(i)->name() << " = " << e->value(i)->number() << '\n';
}

// Fields in declaration order, then nested messages, then nested enums.
// Anything a peer would notice is spelled out: number, label, type, name,
// a stated default, packing and field options.
inline void describeMessage(const pb::Descriptor *d, int depth, std::ostringstream &s)
{
    const std::string pad(2 * depth, ' ');
    s << pad << "message " << d->name() << '\n';
    // In proto3, a top-level message's "repeated int32 ids = 3" becomes "  3 repeated int32 ids
    // packed".
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor *f = d->field(i);
        s << pad << "  " << f->number() << ' ' << labelText(f) << ' ';
        // The full name tells apart types that share a short name in different packages or
        // parents; scalars print their schema keyword.
        if (f->message_type())
            s << f->message_type()->full_name();
        else if (f->enum_type())
            s << f->enum_type()->full_name();
        else
            s << f->type_name();
        s << ' ' << f->name();
        // True only for a default written in the schema, not for the implicit zero or empty value.
        if (f->has_default_value())
            s << " = " << defaultText(f);
        // Asked of the descriptor, not of the options, because proto3 packs repeated numeric
        // fields without any option being written.
        if (f->is_packed())
            s << " packed";
        if (f->options().ByteSizeLong() != 0)
            s << " [" << f->options().ShortDebugString() << ']';
        s << '\n';
    }
    // Only their presence is marked, not their content: a table written without this line fails as
    // soon as one of them appears.
    if (d->options().ByteSizeLong() != 0 || d->extension_range_count() || d->extension_count() || d->oneof_decl_count())
        s << pad << "  (options, extensions or oneofs)\n";
    // A map field shows up here too, since protobuf represents it as a repeated field of a nested
    // entry message.
    for (int i = 0; i < d->nested_type_count(); ++i)
        describeMessage(d->nested_type(i), depth + 1, s);
    for (int i = 0; i < d->enum_type_count(); ++i)
        describeEnum(d->enum_type(i), depth + 1, s);
}

// Everything follows declaration order, so moving a declaration changes the text even where the
// wire format stays the same.
inline std::string describeFile(const pb::FileDescriptor *file)
{
    std::ostringstream s;
    s << "file " << file->name() << " package " << file->package() << " syntax "
      << pb::FileDescriptor::SyntaxName(file->syntax()) << '\n';
    for (int i = 0; i < file->dependency_count(); ++i)
        s << "import " << file->dependency(i)->name() << '\n';
    if (file->options().ByteSizeLong() != 0)
        s << "options " << file->options().ShortDebugString() << '\n';
    for (int i = 0; i < file->message_type_count(); ++i)
        describeMessage(file->message_type(i), 0, s);
    for (int i = 0; i < file->enum_type_count(); ++i)
        describeEnum(file->enum_type(i), 0, s);
    for (int i = 0; i < file->service_count(); ++i) {
        const pb::ServiceDescriptor *sv = file->service(i);
        s << "service " << sv->name() << '\n';
        for (int m = 0; m < sv->method_count(); ++m) {
            const pb::MethodDescriptor *md = sv->method(m);
            s << "  " << md->index() << ' ' << md->name() << '(' << md->input_type()->full_name() << ") "
              << md->output_type()->full_name() << '\n';
        }
    }
    if (file->extension_count())
        s << "(extensions)\n";
    return s.str();
}

// Every message of a file, nested ones included, in declaration order.
inline void collectMessages(const pb::Descriptor *d, std::vector<const pb::Descriptor *> &out)
{
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        collectMessages(d->nested_type(i), out);
}

// A parent comes before its children: A holding B and C, followed by D, gives A, B, C, D.
inline std::vector<const pb::Descriptor *> allMessages(const pb::FileDescriptor *file)
{
    std::vector<const pb::Descriptor *> out;
    for (int i = 0; i < file->message_type_count(); ++i)
        collectMessages(file->message_type(i), out);
    return out;
}

// Messages of a file whose generated class is missing from the generated
// factory, or whose default instance has a field set.
inline std::vector<std::string> prototypeProblems(const pb::FileDescriptor *file)
{
    std::vector<std::string> problems;
    for (const pb::Descriptor *d : allMessages(file)) {
        const pb::Message *proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
        // Comparing pointers is enough, as a descriptor pool holds one descriptor per type. `file`
        // must therefore come from the generated pool.
        if (!proto || proto->GetDescriptor() != d) {
            problems.push_back(d->full_name() + ": no generated class");
            // Without a prototype there is nothing to reflect on, so the second check is skipped.
            continue;
        }
        std::vector<const pb::FieldDescriptor *> set;
        // ListFields() reports just the fields that count as set, so an untouched default instance
        // yields none.
        proto->GetReflection()->ListFields(*proto, &set);
        if (!set.empty())
            problems.push_back(d->full_name() + ": default instance has fields set");
    }
    return problems;
}

// Collects what the protobuf runtime logs while it lives.
class LogCapture {
public:
    LogCapture()
    {
        // Set before the handler goes in, so the first message already finds its target; the
        // destructor undoes the two in the opposite order. Let only one capture live at a time, as
        // there is a single pointer.
        s_current = this;
        m_previous = pb::SetLogHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        pb::SetLogHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    // The reference is valid only while the capture lives; copy the lines to keep them longer.
    const std::vector<std::string> &messages() const { return m_messages; }

private:
    static void handle(pb::LogLevel, const char *, int, const std::string &message)
    {
        if (s_current)
            s_current->m_messages.push_back(message);
    }
    static inline LogCapture *s_current = nullptr;
    pb::LogHandler *m_previous = nullptr;
    std::vector<std::string> m_messages;
};

// Debian's protoc, run on the schema folder as a peer would use it.
struct ProtocResult {
    // Stays -1 when the program did not start, ran out of time or crashed; in the first two cases
    // err says which.
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline ProtocResult runProtoc(const QString &protoc, const QStringList &args, const std::string &input = std::string())
{
    ProtocResult r;
    QProcess p;
    p.start(protoc, args);
    if (!p.waitForStarted(10000)) {
        r.err = "cannot start " + protoc.toStdString();
        return r;
    }
    p.write(input.data(), static_cast<qint64>(input.size()));
    // End of input is signalled once the pending bytes are written; a protoc that reads a message
    // from standard input waits for it.
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        r.err = "protoc timed out";
        return r;
    }
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    // Assigned with an explicit size, as an encoded message may contain zero bytes.
    r.out.assign(out.constData(), static_cast<size_t>(out.size()));
    r.err.assign(err.constData(), static_cast<size_t>(err.size()));
    // QProcess gives a meaningful exit code only after a normal exit.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

} // namespace proto
} // namespace zdtest
