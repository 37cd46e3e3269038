/*
 * Turns the bytes of an XML document into a pugixml tree, refuses what it does not accept, and
 * gives read access through small node handles. parse() converts to UTF-8, looks for forbidden
 * characters, estimates the memory from the text alone, lets pugixml build the tree and then walks
 * it in screen(). A failure at any of these steps goes through fail(), which records the place and
 * message and drops the tree. The parser leaves references such as &amp; as they are, so screen()
 * can check them and the accessors replace them on reading. Handles point into the tree, so they
 * must not be used after the document is destroyed or parsed again.
 */
#include "core/ConfigXml.h"

#include "core/Profile.h"
#include "core/Source.h"

#include <QRegularExpression>
#include <QTextCodec>
#include <QVector3D>

#include <pugixml.hpp>

#include <cstring>
#include <vector>

namespace zd::core {

namespace {

// What the parser builds per node and per attribute (pointer-sized fields of
// its node records), used to refuse a text before its tree is built.
constexpr std::size_t kNodeBytes = 64;
// Five fields of eight bytes.
constexpr std::size_t kAttributeBytes = 40;

// Elements that the readers turn into records of their own, with what such a
// record costs (the record, its lists and the registry's entries for it).
struct RecordCost {
    // Compared with strcmp in screen(), so case matters and the name must match in full.
    const char *tag;
    std::size_t bytes;
};
// screen() adds the cost once per matching element. A new element that readers turn into a large
// record needs an entry here, or the limit counts no more than its tree nodes.
const RecordCost kRecordCosts[] = {
    {"source", sizeof(Source) + 1024},
    {"profile", sizeof(Profile) + 1024},
    {"cyl_sensor", sizeof(CylSensor) + 512},
    {"url", 128},
    {"previewsource", 256},
    {"videosource", 64},
};

// Two flags are missing on purpose of the code below: without parse_escapes, references stay raw
// for badReference and decoded; without parse_ws_pcdata, text of blanks makes no node, which
// treeBound counts on. parse_doctype keeps the document type so that screen() can look into it.
// parse_fragment lets pugixml accept a text without a root or with text at the top level, so that
// screen() reports those cases itself.
const unsigned kParseOptions = pugi::parse_cdata | pugi::parse_wconv_attribute | pugi::parse_eol | pugi::parse_comments
    | pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment;

// An xml_node is just this pointer, so wrapping costs nothing. A null pointer gives a null node,
// whose type is node_null and whose accessors return empty values; the XmlNode methods lean on
// that instead of testing m_node.
pugi::xml_node wrap(pugi::xml_node_struct *node)
{
    return pugi::xml_node(node);
}

// Continuation bytes have the bit pattern 10xxxxxx, 0x80 to 0xBF.
bool isUtf8Continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes), or 0.
int utf8SequenceLength(const unsigned char *p, std::ptrdiff_t left)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    int length;
    unsigned min;
    unsigned cp;
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character;
    // leads above F4 would go past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        min = 0x80;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        min = 0x800;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Tested before the loop reads ahead, so a sequence cut off by the end of the text gives 0.
    if (left < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if (!isUtf8Continuation(p[i]))
            return 0;
        // Each byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // min catches overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are refused as
    // well, such as ED A0 80 for U+D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

// Stops at the first malformed sequence; an empty text is valid. ASCII bytes skip the full check,
// since they make up most of a usual document.
bool isValidUtf8(const QByteArray &text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.constData());
    const std::ptrdiff_t n = text.size();
    for (std::ptrdiff_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const int length = utf8SequenceLength(p + i, n - i);
        if (!length)
            return false;
        i += length;
    }
    return true;
}

QByteArray decodeWith(const char *codecName, const char *data, int size)
{
    QTextCodec *codec = QTextCodec::codecForName(codecName);
    // An unknown codec gives an empty array, which looks like an empty text. toUtf8 therefore
    // looks a declared name up first, so that it can report an error instead.
    return codec ? codec->toUnicode(data, size).toUtf8() : QByteArray();
}

// The encoding named by the declaration of an 8-bit text, or empty.
QByteArray declaredEncoding(const QByteArray &text)
{
    if (!text.startsWith("<?xml"))
        return QByteArray();
    const int end = text.indexOf("?>");
    // A declaration that has not ended within 1024 bytes is treated as naming no encoding, which
    // leads to UTF-8.
    if (end < 0 || end > 1024)
        return QByteArray();
    static const QRegularExpression pattern(QStringLiteral("\\sencoding\\s*=\\s*[\"']([^\"']*)[\"']"));
    // Latin-1 maps each byte to one character, so the search works whatever the real encoding is.
    // From <?xml version="1.0" encoding='koi8-r'?> it takes koi8-r.
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(text.constData(), end));
    return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
}

// Turns the document's bytes into UTF-8, or says why it cannot.
bool toUtf8(const QByteArray &in, XmlDocument::Encoding encoding, QByteArray &out, QString &why)
{
    const auto *b = reinterpret_cast<const unsigned char *>(in.constData());
    const int n = in.size();
    auto startsWith = [&](std::initializer_list<int> bytes) {
        if (n < int(bytes.size()))
            return false;
        int i = 0;
        for (int v : bytes) {
            if (b[i++] != v)
                return false;
        }
        return true;
    };
    const char *wide = nullptr;
    int skip = 0;
    // This test must come before the one for UTF-16LE, whose mark FF FE is the start of this one.
    if (startsWith({0xFF, 0xFE, 0x00, 0x00})) {
        wide = "UTF-32LE";
        skip = 4;
    } else if (startsWith({0x00, 0x00, 0xFE, 0xFF})) {
        wide = "UTF-32BE";
        skip = 4;
    } else if (startsWith({0xFE, 0xFF})) {
        wide = "UTF-16BE";
        skip = 2;
    } else if (startsWith({0xFF, 0xFE})) {
        wide = "UTF-16LE";
        skip = 2;
    } else if (n >= 2 && b[0] == 0 && b[1] != 0) {
        // No byte order mark, but a document usually starts with '<', which is 00 3C in big-endian
        // UTF-16.
        wide = "UTF-16BE";
    } else if (n >= 2 && b[0] != 0 && b[1] == 0) {
        // The little-endian case, where '<' is 3C 00.
        wide = "UTF-16LE";
    }
    // A wide encoding found in the bytes wins over both the encoding argument and the declaration.
    if (wide) {
        out = decodeWith(wide, in.constData() + skip, n - skip);
        return true;
    }

    QByteArray utf8 = startsWith({0xEF, 0xBB, 0xBF}) ? in.mid(3) : in;
    // With another value of encoding the declaration is not looked at, and the text is taken as
    // UTF-8.
    if (encoding == XmlDocument::Encoding::Detect) {
        const QByteArray name = declaredEncoding(utf8).toLower();
        // A 16- or 32-bit encoding named on text that is plainly 8-bit is
        // taken as UTF-8, as is ASCII, which UTF-8 contains.
        const bool asUtf8 = name.isEmpty() || name == "utf-8" || name == "utf8" || name.startsWith("utf-16")
            || name.startsWith("utf-32") || name == "us-ascii" || name == "ascii";
        if (!asUtf8) {
            if (!QTextCodec::codecForName(name)) {
                why = QStringLiteral("unsupported encoding %1").arg(QString::fromLatin1(name));
                return false;
            }
            // The declaration inside the result still names the old encoding although the bytes
            // are now UTF-8. parse() passes encoding_utf8 to pugixml, so that name has no effect.
            out = decodeWith(name.constData(), utf8.constData(), utf8.size());
            return true;
        }
    }
    // Bytes that are no UTF-8 read as replacement characters, as a text
    // decoder would show them.
    out = isValidUtf8(utf8) ? utf8 : QString::fromUtf8(utf8).toUtf8();
    return true;
}

// Offset of the first character that XML does not allow, or -1.
std::ptrdiff_t firstForbiddenCharacter(const QByteArray &text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.constData());
    const std::ptrdiff_t n = text.size();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        // NUL is among the characters caught here. The checks after parsing work on C strings,
        // where a NUL would end a value early and hide the rest from them.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return i;
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF).
        if (c == 0xEF && i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF))
            return i;
    }
    return -1;
}

struct TreeBound {
    std::size_t nodes = 0;
    std::size_t bytes = 0;
};

// Upper bounds of the nodes of the parser's tree of this text and of the
// memory the tree takes: every node but text starts with '<' not followed
// by '/', every text node follows a '>' (or starts the document) and holds
// something other than blanks, and every attribute has its '='.
TreeBound treeBound(const QByteArray &text)
{
    const char *p = text.constData();
    const std::ptrdiff_t n = text.size();
    // Starts at one because text at the very start has no '>' before it to be counted by.
    std::size_t nodes = 1; // text at the very start
    std::size_t attributes = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '<') {
            // Closing tags are skipped, as they make no node of their own.
            if (i + 1 < n && p[i + 1] != '/')
                ++nodes;
        } else if (c == '=') {
            // Signs in text or comments are counted too, which can only raise the bound.
            ++attributes;
        } else if (c == '>') {
            std::ptrdiff_t j = i + 1;
            while (j < n && (p[j] == ' ' || p[j] == '\t' || p[j] == '\n' || p[j] == '\r'))
                ++j;
            if (j < n && p[j] != '<')
                ++nodes;
            // The loop's ++i then lands on j, so a '<' found there is still counted and the blanks
            // are not scanned twice.
            i = j - 1;
        }
    }
    // For <a b="1">x</a>, 14 bytes long, there are 3 nodes (the start, the element and the text)
    // and 1 attribute: 3 * 64 + 40 + 14 = 246 bytes. The text size is added for the parser's own
    // copy.
    return {nodes, nodes * kNodeBytes + attributes * kAttributeBytes + std::size_t(n)};
}

// Small texts get the fixed floor, larger ones a multiple of their size, so the allowance grows
// with the input.
std::size_t memoryLimit(std::size_t textSize)
{
    return std::max(XmlDocument::kMemoryFloor, XmlDocument::kMemoryRatio * textSize);
}

// The same rule as firstForbiddenCharacter, for characters written as numbers: without it &#0;
// could bring in what the raw text may not contain.
bool isXmlChar(unsigned cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD)
        || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Reads the reference that starts at s[0] == '&'. Returns its length (up to
// and including ';') and the character it stands for, or 0 when it is not a
// character reference or one of the five predefined entities.
int readReference(const char *s, unsigned &cp)
{
    if (s[1] == '#') {
        int i = 2;
        // XML allows a lowercase x only, so "&#X41;" ends up as not a reference.
        const bool hex = s[2] == 'x';
        if (hex)
            ++i;
        const int first = i;
        unsigned long long v = 0;
        for (;; ++i) {
            const char c = s[i];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                break;
            // The range is checked after each digit, so v cannot overflow however many digits
            // follow.
            v = v * (hex ? 16 : 10) + unsigned(digit);
            if (v > 0x10FFFF)
                return 0;
        }
        // i == first means no digits, as in "&#;".
        if (i == first || s[i] != ';' || !isXmlChar(unsigned(v)))
            return 0;
        // For "&#x41;" the digits give 65 and i stops at 5, the ';', so the returned length is 6.
        cp = unsigned(v);
        return i + 1;
    }
    // The names include the ';', so "&lt" without it does not match. strncmp stops at the end of
    // s, so a short rest is not read past.
    static const struct {
        const char *name;
        unsigned cp;
    } predefined[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
    for (const auto &e : predefined) {
        const std::size_t length = std::strlen(e.name);
        if (std::strncmp(s + 1, e.name, length) == 0) {
            cp = e.cp;
            return int(length) + 1;
        }
    }
    return 0;
}

// Offset in s of the first reference that is not allowed, or -1.
std::ptrdiff_t badReference(const char *s)
{
    // A bare '&' counts as bad too: "a&b" gives 1.
    for (const char *p = std::strchr(s, '&'); p; p = std::strchr(p + 1, '&')) {
        unsigned cp;
        if (!readReference(p, cp))
            return p - s;
    }
    return -1;
}

// The reverse of utf8SequenceLength: U+20AC becomes E2 82 AC. Callers pass characters that
// readReference has accepted, so surrogates do not arrive here.
void appendUtf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The text of a screened value with its references replaced.
QString decoded(const char *raw)
{
    const char *amp = std::strchr(raw, '&');
    if (!amp)
        return QString::fromUtf8(raw);
    std::string out(raw, amp);
    for (const char *p = amp; *p;) {
        unsigned cp;
        // Output is not scanned again, so "&amp;lt;" becomes the text "&lt;" and not '<'. An '&'
        // that starts no reference is copied as it stands.
        const int length = *p == '&' ? readReference(p, cp) : 0;
        if (length) {
            appendUtf8(out, cp);
            p += length;
        } else {
            out += *p++;
        }
    }
    return QString::fromUtf8(out.data(), int(out.size()));
}

// The attribute names of one element, for finding one given twice: open
// addressing over the names in place, so an element with very many
// attributes costs linear time and a pointer or two per attribute.
class NameSet {
public:
    // Lets screen() check the memory against the limit before reset() allocates it.
    static std::size_t bytesFor(std::size_t count) { return capacityFor(count) * sizeof(const char *); }

    // Must be called before insert() with at least the number of names to come. Old names are
    // dropped, and the set keeps just pointers, so the names must stay alive while it is in use.
    void reset(std::size_t count) { m_slots.assign(capacityFor(count), nullptr); }
    // False when the name is in the set already.
    bool insert(const char *name)
    {
        // The capacity is a power of two, so this mask does the work of a modulo.
        const std::size_t mask = m_slots.size() - 1;
        // Steps to the next slot on a collision. The loop ends because at most half the slots are
        // filled, so a free one is always met.
        for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
            if (!m_slots[i]) {
                m_slots[i] = name;
                return true;
            }
            if (std::strcmp(m_slots[i], name) == 0)
                return false;
        }
    }

private:
    static std::size_t capacityFor(std::size_t count)
    {
        // Nine names need at least 18 slots, so 16 is doubled to 32.
        std::size_t capacity = 16;
        while (capacity < 2 * count)
            capacity *= 2;
        return capacity;
    }
    // FNV-1a over the bytes of the name.
    static std::size_t hash(const char *s)
    {
        std::size_t h = 14695981039346656037ull;
        for (; *s; ++s)
            h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
        return h;
    }

    std::vector<const char *> m_slots;
};

// Where a node's markup starts, relative to what the parser points at: the
// name of an element or instruction, the value of other nodes.
std::ptrdiff_t markupOffset(const pugi::xml_node &node)
{
    // Negative when pugixml cannot tell the offset; position() later takes that as the start of
    // the text.
    const std::ptrdiff_t at = node.offset_debug();
    if (at < 0)
        return at;
    switch (node.type()) {
    case pugi::node_element: return at - 1; // "<"
    case pugi::node_pi:
    case pugi::node_declaration: return at - 2; // "<?"
    case pugi::node_comment: return at - 4;     // "<!--"
    case pugi::node_cdata: return at - 9;       // "<![CDATA["
    default: return at;
    }
}

} // namespace

// ---------------------------------------------------------------- XmlNode

XmlNode::Kind XmlNode::kind() const
{
    switch (wrap(m_node).type()) {
    case pugi::node_element: return Kind::Element;
    case pugi::node_pcdata: return Kind::Text;
    case pugi::node_cdata: return Kind::CData;
    case pugi::node_comment: return Kind::Comment;
    case pugi::node_pi: return Kind::ProcessingInstruction;
    case pugi::node_declaration: return Kind::Declaration;
    case pugi::node_doctype: return Kind::DocumentType;
    // Covers both the null handle and the document node.
    default: return Kind::Null;
    }
}

bool XmlNode::isElement() const
{
    return wrap(m_node).type() == pugi::node_element;
}

bool XmlNode::isComment() const
{
    return wrap(m_node).type() == pugi::node_comment;
}

// Comments count here, although text() leaves them out.
bool XmlNode::isCharacterData() const
{
    const auto type = wrap(m_node).type();
    return type == pugi::node_pcdata || type == pugi::node_cdata || type == pugi::node_comment;
}

QString XmlNode::tagName() const
{
    // Instructions and declarations have a name in pugixml as well; the test keeps them from
    // passing as elements.
    return isElement() ? QString::fromUtf8(wrap(m_node).name()) : QString();
}

bool XmlNode::hasAttribute(const char *name) const
{
    return isElement() && wrap(m_node).attribute(name);
}

// The default is returned when the attribute is missing or the node is not an element. An
// attribute that is present but empty returns an empty string.
QString XmlNode::attribute(const char *name, const QString &defaultValue) const
{
    if (!isElement())
        return defaultValue;
    const pugi::xml_attribute a = wrap(m_node).attribute(name);
    return a ? decoded(a.value()) : defaultValue;
}

// A hash is enough because screen() has refused elements with a repeated name, so no entry
// overwrites another.
QHash<QString, QString> XmlNode::attributesStartingWith(const char *prefix) const
{
    QHash<QString, QString> out;
    const std::size_t length = std::strlen(prefix);
    for (const pugi::xml_attribute &a : wrap(m_node).attributes()) {
        if (std::strncmp(a.name(), prefix, length) == 0)
            out.insert(QString::fromUtf8(a.name()), decoded(a.value()));
    }
    return out;
}

// Keeps document order, so a copy made from it lists the attributes as they were written.
QVector<QPair<QString, QString>> XmlNode::attributes() const
{
    QVector<QPair<QString, QString>> out;
    for (const pugi::xml_attribute &a : wrap(m_node).attributes())
        out.append(qMakePair(QString::fromUtf8(a.name()), decoded(a.value())));
    return out;
}

QString XmlNode::target() const
{
    return kind() == Kind::ProcessingInstruction ? QString::fromUtf8(wrap(m_node).name()) : QString();
}

QString XmlNode::value() const
{
    const pugi::xml_node node = wrap(m_node);
    switch (node.type()) {
    case pugi::node_pcdata: return decoded(node.value());
    // An '&' in these three is literal, so the value is not passed through decoded(). A
    // declaration falls to the default; its content is found in attributes().
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi: return QString::fromUtf8(node.value());
    default: return QString();
    }
}

// Joins the text and CDATA of all descendants in document order; comments are left out.
QString XmlNode::text() const
{
    QString out;
    const pugi::xml_node top = wrap(m_node);
    // Depth is bounded by the screening, but the walk needs no stack anyway.
    pugi::xml_node node = top.first_child();
    while (node) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata)
            out += XmlNode(node.internal_object(), m_document).value();
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // Climbing stops at top even when top has siblings, so the walk cannot leave the subtree.
        while (node != top && !node.next_sibling())
            node = node.parent();
        if (node == top)
            break;
        node = node.next_sibling();
    }
    return out;
}

XmlNode XmlNode::firstChild() const
{
    return XmlNode(wrap(m_node).first_child().internal_object(), m_document);
}

XmlNode XmlNode::nextSibling() const
{
    return XmlNode(wrap(m_node).next_sibling().internal_object(), m_document);
}

XmlNode XmlNode::parent() const
{
    const pugi::xml_node up = wrap(m_node).parent();
    return up.type() == pugi::node_document ? XmlNode() : XmlNode(up.internal_object(), m_document);
}

XmlNode XmlNode::firstChildElement(const char *name) const
{
    return XmlNode(wrap(m_node).child(name).internal_object(), m_document);
}

// Both numbers stay 0 for a null handle, which tells "unknown" from a real place.
void XmlNode::position(int &line, int &column) const
{
    line = 0;
    column = 0;
    if (m_node && m_document)
        m_document->position(markupOffset(wrap(m_node)), line, column);
}

// ---------------------------------------------------------------- XmlDocument

XmlDocument::XmlDocument() = default;
// Defined here, where pugixml.hpp is included, since a unique_ptr needs the complete type to
// delete it.
XmlDocument::~XmlDocument() = default;

// Needs m_text to be filled already, because the offset counts bytes of the UTF-8 text and not of
// the input. It returns false so that callers can report and leave in one statement.
bool XmlDocument::fail(std::ptrdiff_t offset, const QString &message)
{
    position(offset, m_error.line, m_error.column);
    m_error.message = message;
    m_document.reset();
    return false;
}

bool XmlDocument::parse(const QByteArray &bytes, Encoding encoding)
{
    m_document.reset();
    m_error = Error();
    // The cursor holds an offset into the old text and must be reset along with it.
    m_cursor = Cursor();
    m_text.clear();

    QString why;
    if (!toUtf8(bytes, encoding, m_text, why))
        return fail(0, why);
    const std::ptrdiff_t forbidden = firstForbiddenCharacter(m_text);
    if (forbidden >= 0)
        return fail(forbidden, QStringLiteral("character not allowed in a document"));
    const TreeBound bound = treeBound(m_text);
    // Kept in a member because screen() adds the cost of the records to it.
    m_treeBytes = bound.bytes;
    // Refused before load_buffer allocates anything for the tree.
    if (bound.nodes > kMaxNodes || m_treeBytes > memoryLimit(std::size_t(m_text.size())))
        return fail(0, QStringLiteral("document too large to read"));

    m_document = std::make_unique<pugi::xml_document>();
    // load_buffer parses a copy, so m_text stays unchanged for position() to count lines in.
    const pugi::xml_parse_result result =
        m_document->load_buffer(m_text.constData(), std::size_t(m_text.size()), kParseOptions, pugi::encoding_utf8);
    if (!result)
        return fail(result.offset, QString::fromUtf8(result.description()));
    // The tree is kept only if this returns true.
    return screen();
}

// Checks what pugixml lets through: one root, nesting depth, repeated attributes, references,
// document types and the total memory. It walks the tree in document order without recursion, so
// deep nesting cannot exhaust the stack before the depth check refuses it.
bool XmlDocument::screen()
{
    const pugi::xml_node document = *m_document;
    std::size_t recordBytes = 0;
    int roots = 0;
    int depth = 0; // of `node`: 0 for the document's own children
    const std::size_t limit = memoryLimit(std::size_t(m_text.size()));
    NameSet names;
    pugi::xml_node node = document.first_child();
    while (node) {
        switch (node.type()) {
        case pugi::node_element: {
            if (depth == 0 && ++roots > 1)
                return fail(markupOffset(node), QStringLiteral("more than one root element"));
            // depth is 0 for the root, so the root counts as level 1.
            if (depth + 1 > kMaxDepth)
                return fail(markupOffset(node), QStringLiteral("elements nested too deeply"));
            for (const RecordCost &cost : kRecordCosts) {
                if (std::strcmp(node.name(), cost.tag) == 0)
                    recordBytes += cost.bytes;
            }
            // Few attributes are compared pairwise, many through a set, so an
            // element with a huge number of them costs linear time.
            std::size_t count = 0;
            for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
                ++count;
            const bool many = count > 8;
            if (many) {
                // The set is extra memory on top of the tree and the records so far, so it is
                // checked before it is allocated.
                if (m_treeBytes + recordBytes + NameSet::bytesFor(count) > limit)
                    return fail(markupOffset(node), QStringLiteral("document too large to read"));
                names.reset(count);
            }
            for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
                bool duplicate = false;
                if (many) {
                    duplicate = !names.insert(a.name());
                } else {
                    // With at most eight attributes this is 28 comparisons at worst, and needs no
                    // allocation.
                    for (pugi::xml_attribute b = node.first_attribute(); b != a && !duplicate; b = b.next_attribute())
                        duplicate = std::strcmp(a.name(), b.name()) == 0;
                }
                if (duplicate)
                    return fail(markupOffset(node),
                                QStringLiteral("attribute %1 given twice").arg(QString::fromUtf8(a.name())));
                // The value is still raw, so this finds a literal '<'; one written as &lt; passes.
                if (std::strchr(a.value(), '<'))
                    return fail(markupOffset(node),
                                QStringLiteral("'<' in the value of attribute %1").arg(QString::fromUtf8(a.name())));
                if (badReference(a.value()) >= 0)
                    return fail(markupOffset(node),
                                QStringLiteral("undeclared entity in attribute %1").arg(QString::fromUtf8(a.name())));
            }
            break;
        }
        case pugi::node_pcdata: {
            // Blanks between top-level nodes make no text node with these parse options, so text
            // found here has real content.
            if (depth == 0)
                return fail(markupOffset(node), QStringLiteral("text outside the root element"));
            // bad counts from the start of the text, so the sum points at the reference itself.
            const std::ptrdiff_t bad = badReference(node.value());
            if (bad >= 0)
                return fail(markupOffset(node) + bad, QStringLiteral("undeclared entity"));
            break;
        }
        case pugi::node_cdata:
            if (depth == 0)
                return fail(markupOffset(node), QStringLiteral("text outside the root element"));
            break;
        case pugi::node_doctype:
            // Only a declaration that names the type passes: an internal
            // subset could declare entities, whose expansion has no bound.
            if (std::strchr(node.value(), '['))
                return fail(markupOffset(node),
                            std::strstr(node.value(), "<!ENTITY")
                                ? QStringLiteral("entity declarations are not allowed")
                                : QStringLiteral("document type declarations with an internal subset are not allowed"));
            break;
        default: break;
        }
        if (node.type() == pugi::node_element && node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        // After the last child of a level the walk climbs to the nearest ancestor with a next
        // sibling, lowering depth at each step. Reaching the document node means all is visited;
        // it is replaced by a null node, which ends both loops.
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node == document)
                node = pugi::xml_node();
        }
        if (node)
            node = node.next_sibling();
    }
    // Also the result for an empty text or one with nothing but comments; the place reported is
    // the end of the text.
    if (roots == 0)
        return fail(std::ptrdiff_t(m_text.size()), QStringLiteral("no root element"));
    // The tree bound alone passed in parse(). Here the records that readers would build are added,
    // so a text of many short elements with costly records is refused before any are made.
    if (m_treeBytes + recordBytes > limit)
        return fail(0, QStringLiteral("document too large to read"));
    return true;
}

XmlNode XmlDocument::documentElement() const
{
    // No tree exists before parse() or after a failure, and the caller then gets a null handle.
    if (!m_document)
        return XmlNode();
    return XmlNode(m_document->document_element().internal_object(), this);
}

// May be a declaration, comment or document type ahead of the root. Copying a whole document
// starts here and not at documentElement().
XmlNode XmlDocument::firstChild() const
{
    if (!m_document)
        return XmlNode();
    return XmlNode(m_document->first_child().internal_object(), this);
}

// Counts lines and columns from the place of the last call, which makes calls with rising offsets
// cheap. The method is const but moves m_cursor, so calls on one document must not overlap between
// threads.
void XmlDocument::position(std::ptrdiff_t offset, int &line, int &column) const
{
    const auto *p = reinterpret_cast<const unsigned char *>(m_text.constData());
    // Turns the negative offset of an unknown place into the start of the text and keeps the loop
    // inside it.
    offset = std::max<std::ptrdiff_t>(0, std::min<std::ptrdiff_t>(offset, m_text.size()));
    Cursor &c = m_cursor;
    // Going back within the current line restarts at the line's start; going back further restarts
    // at the beginning of the text.
    if (offset < c.offset) {
        if (offset >= c.lineStart) {
            c.offset = c.lineStart;
            c.column = 1;
        } else {
            c = Cursor();
        }
    }
    for (std::ptrdiff_t i = c.offset; i < offset; ++i) {
        const unsigned char ch = p[i];
        if (ch == '\n' && i > 0 && p[i - 1] == '\r') {
            c.lineStart = i + 1; // the second half of a CRLF
        } else if (ch == '\n' || ch == '\r') {
            // In "a\r\nb" the '\r' raises the line and the '\n' just moves lineStart, so 'b' at
            // offset 3 is column 1 of the next line. A lone '\r' or '\n' also ends a line.
            ++c.line;
            c.column = 1;
            c.lineStart = i + 1;
        } else if (!isUtf8Continuation(ch)) {
            // Continuation bytes are skipped, so columns count characters and not bytes.
            ++c.column;
        }
    }
    c.offset = offset;
    line = c.line;
    column = c.column;
}

QString vectorText(const QVector3D &v)
{
    return QString::asprintf("%g %g %g", double(v.x()), double(v.y()), double(v.z()));
}

} // namespace zd::core
