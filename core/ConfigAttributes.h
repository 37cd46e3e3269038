#pragma once

// What the readers of the configuration document's elements share: the
// document's rules for attribute values, walking an element's children and
// the messages that point at a place in the text. Private to core/.

#include "core/ConfigXml.h"

#include <QString>

namespace zd::core::configread {

QString attr(const XmlNode &e, const char *name, const QString &def = QString());
// Numbers follow the document's rule: a text that is no number reads as 0.
// Non-finite values count as no number too, so nothing downstream divides by
// or sizes with an infinity.
float toFloat(const QString &text);
double toDouble(const QString &text);
int toInt(const QString &text);
float floatAttr(const XmlNode &e, const char *name, const char *def = "");
double doubleAttr(const XmlNode &e, const char *name, const char *def = "");
int intAttr(const XmlNode &e, const char *name, const char *def = "");
void position(const XmlNode &node, int &line, int &column);
void logUnknown(const XmlNode &node, const char *parent);
// Reports a stepping value that its bounding setter had to bring inside.
void reportOutOfRange(const XmlNode &e, const char *name, int given, int stored);
// The attribute naming the profile of quality i: "profile", "profile_1", ...
QString profileAttributeName(int i);

// Calls f(tag, node) for each child in document order; comments are
// skipped, anything else is handed over with its tag (empty for text).
template<typename F> void forEachChild(const XmlNode &parent, F f)
{
    for (XmlNode n = parent.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (n.isComment())
            continue;
        f(n.tagName(), n);
    }
}

} // namespace zd::core::configread
