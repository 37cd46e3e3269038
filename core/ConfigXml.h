#pragma once

// The reader of configuration documents. A document is parsed once, by a
// parser that does not recurse, and screened before any element reader sees
// it: nesting deeper than kMaxDepth, document type declarations with an
// internal subset, references to any entity but the five predefined ones,
// duplicate attributes, text outside the root element and documents whose
// tree would not fit the memory budget are refused. Documents come from
// disk, from the configuration server and from a camera's stream, so every
// step is linear in the size of the text.

#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

#include <cstddef>
#include <memory>

class QVector3D;

namespace pugi {
struct xml_node_struct;
class xml_document;
} // namespace pugi

namespace zd::core {

class XmlDocument;

// One node of a parsed document: a cheap handle, valid while its document
// lives. A null handle answers every question with "nothing".
class XmlNode {
public:
    enum class Kind { Null, Element, Text, CData, Comment, ProcessingInstruction, Declaration, DocumentType };

    XmlNode() = default;

    Kind kind() const;
    bool isNull() const { return m_node == nullptr; }
    bool isElement() const;
    bool isComment() const;
    // Text, CDATA and comments: what a DOM calls character data.
    bool isCharacterData() const;

    // The element's name; empty for every other kind of node.
    QString tagName() const;
    bool hasAttribute(const char *name) const;
    QString attribute(const char *name, const QString &defaultValue = QString()) const;
    // The attributes whose names begin with `prefix`, by name, in one pass
    // over the element (an element may carry very many attributes).
    QHash<QString, QString> attributesStartingWith(const char *prefix) const;
    // Every attribute, in document order.
    QVector<QPair<QString, QString>> attributes() const;
    // The target of a processing instruction; empty for other nodes.
    QString target() const;
    // The text of a text, CDATA, comment or processing-instruction node.
    QString value() const;
    // All text and CDATA below this node, in document order.
    QString text() const;

    XmlNode firstChild() const;
    XmlNode nextSibling() const;
    // Null for the root element and the document's other children.
    XmlNode parent() const;
    XmlNode firstChildElement(const char *name) const;

    // Where the node starts: 1-based line and column, counted in characters
    // whatever the document's encoding; CR, LF and CRLF each end a line.
    void position(int &line, int &column) const;

    pugi::xml_node_struct *handle() const { return m_node; }

private:
    friend class XmlDocument;
    XmlNode(pugi::xml_node_struct *node, const XmlDocument *document)
        : m_node(node)
        , m_document(document)
    {}

    pugi::xml_node_struct *m_node = nullptr;
    const XmlDocument *m_document = nullptr;
};

class XmlDocument {
public:
    // How the bytes are to be decoded: found from a byte-order mark, the
    // byte pattern and the declaration, or known to be UTF-8 already (text
    // that was a QString, whose declaration no longer describes it).
    enum class Encoding { Detect, Utf8 };

    struct Error {
        int line = 0;
        int column = 0;
        QString message;
    };

    static constexpr int kMaxDepth = 64;
    // The tree and the records read from it may take this many times the
    // size of the text, or kMemoryFloor when that is more.
    static constexpr std::size_t kMemoryRatio = 4;
    static constexpr std::size_t kMemoryFloor = 32u * 1024 * 1024;
    // Every node the readers visit costs time (a stray element costs a log
    // line), so their number is bounded too; real documents have thousands.
    static constexpr std::size_t kMaxNodes = 500000;

    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument &) = delete;
    XmlDocument &operator=(const XmlDocument &) = delete;

    // Parses and screens the text; false when it is refused, with error()
    // telling where and why.
    bool parse(const QByteArray &text, Encoding encoding = Encoding::Detect);
    const Error &error() const { return m_error; }

    // The root element (null when nothing was parsed) and the first of the
    // document's own children (declaration, comments, root...).
    XmlNode documentElement() const;
    XmlNode firstChild() const;

    // Line and column of a byte offset into the parsed text.
    void position(std::ptrdiff_t offset, int &line, int &column) const;

private:
    bool fail(std::ptrdiff_t offset, const QString &message);
    bool screen();

    std::unique_ptr<pugi::xml_document> m_document;
    QByteArray m_text; // UTF-8; positions are counted in it
    std::size_t m_treeBytes = 0;
    Error m_error;
    // Reports come in document order, so positions are counted onwards from
    // the last one instead of from the start of the text each time.
    mutable struct Cursor {
        std::ptrdiff_t offset = 0;
        std::ptrdiff_t lineStart = 0;
        int line = 1;
        int column = 1;
    } m_cursor;
};

// The "%g %g %g" text of a vector, as the document and the settings store
// write up vectors and axes.
QString vectorText(const QVector3D &v);

} // namespace zd::core
