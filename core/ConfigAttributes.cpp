#include "core/ConfigAttributes.h"

#include <QtDebug>
#include <cmath>

namespace zd::core::configread {

QString attr(const XmlNode &e, const char *name, const QString &def)
{
    return e.attribute(name, def);
}

float toFloat(const QString &text)
{
    bool ok = false;
    const float v = text.toFloat(&ok);
    return ok && std::isfinite(v) ? v : 0.0f;
}

double toDouble(const QString &text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok && std::isfinite(v) ? v : 0.0;
}

int toInt(const QString &text)
{
    // The whole text must be a decimal int, so "12px" gives 0 and not 12.
    return text.toInt(nullptr, 10);
}

float floatAttr(const XmlNode &e, const char *name, const char *def)
{
    return toFloat(attr(e, name, QLatin1String(def)));
}

double doubleAttr(const XmlNode &e, const char *name, const char *def)
{
    return toDouble(attr(e, name, QLatin1String(def)));
}

int intAttr(const XmlNode &e, const char *name, const char *def)
{
    return toInt(attr(e, name, QLatin1String(def)));
}

void position(const XmlNode &node, int &line, int &column)
{
    node.position(line, column);
}

void logUnknown(const XmlNode &node, const char *parent)
{
    int line, column;
    position(node, line, column);
    qDebug("Error:%d:%d: Unknown tag <%s> in <%s>", line, column, node.tagName().toUtf8().constData(), parent);
}

void reportOutOfRange(const XmlNode &e, const char *name, int given, int stored)
{
    int line, column;
    position(e, line, column);
    qDebug("Error:%d:%d: %s=%d out of range in <%s>, using %d", line, column, name, given,
           e.tagName().toUtf8().constData(), stored);
}

QString profileAttributeName(int i)
{
    return i == 0 ? QStringLiteral("profile") : QString::asprintf("%s_%d", "profile", i);
}

} // namespace zd::core::configread
