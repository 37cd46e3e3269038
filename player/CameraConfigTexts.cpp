/*
 * Builds small XML configurations as byte arrays, each describing one source: a camera address, a
 * live output, a file to convert or a demo address. Each builder makes a local ConfigText, whose
 * constructor leaves the source element's start tag open, then adds attributes, any child elements
 * and the address, and closes the rest. Calls must follow document order, because the writer only
 * appends: source attributes first, then finishSource(), then whatever belongs beside the sources
 * list, then finish().
 */
#include "player/CameraConfigTexts.h"

#include "core/ZDTypes.h"

#include <QXmlStreamWriter>

namespace zd::cameraplayer {

namespace {

// One line, no declaration: the parser takes the text as it comes, and the
// writer escapes every attribute value and every address or path.
class ConfigText {
public:
    ConfigText()
        : m_writer(&m_text)
    {
        m_writer.setAutoFormatting(false);
        m_writer.writeStartElement(QStringLiteral("config"));
        // An empty element needs no writeEndElement(), so the sources list opened below becomes
        // its sibling, not its child.
        m_writer.writeEmptyElement(QStringLiteral("oculus"));
        m_writer.writeAttribute(QStringLiteral("enabled"), QStringLiteral("false"));
        m_writer.writeStartElement(QStringLiteral("sources"));
        m_writer.writeStartElement(QStringLiteral("source"));
    }

    QXmlStreamWriter &writer() { return m_writer; }

    // Adds to the start tag written last, so it must run before a child element or text closes
    // that tag.
    void attributes(std::initializer_list<std::pair<const char *, QString>> list)
    {
        for (const auto &a : list)
            m_writer.writeAttribute(QLatin1String(a.first), a.second);
    }

    // The tag stays open for the attributes until the next write. Once this has been called inside
    // the source, the source itself can take no more attributes.
    void emptyElement(const char *name, std::initializer_list<std::pair<const char *, QString>> list)
    {
        m_writer.writeEmptyElement(QLatin1String(name));
        attributes(list);
    }

    // Closes the source (with its address as the last child) and the sources list.
    void finishSource(const QString &url)
    {
        m_writer.writeTextElement(QStringLiteral("url"), url);
        m_writer.writeEndElement(); // source
        m_writer.writeEndElement(); // sources
    }

    // Call once, after finishSource(): the single end call here closes whichever element is
    // innermost, which must be config by then.
    QByteArray finish()
    {
        m_writer.writeEndElement(); // config
        return m_text;
    }

private:
    // Declared before the writer, which is constructed with its address and must be destroyed
    // first.
    QByteArray m_text;
    QXmlStreamWriter m_writer;
};

const QString kSourceName = QStringLiteral("Zelvo Desk");

} // namespace

QString orientationProfile(int orientation)
{
    switch (orientation) {
    case ZDTypes::CEILING: return QStringLiteral("brenn_ceiling");
    case ZDTypes::TABLE: return QStringLiteral("brenn_desk");
    case ZDTypes::WALL_LENS_UP_DOWN: return QStringLiteral("brenn_wall_h1");
    case ZDTypes::WALL_LENS_SIDES: return QStringLiteral("brenn_wall_v1");
    default: return QStringLiteral("auto");
    }
}

// The key is written as given; no check is made that it is one orientationProfile() returns.
QByteArray cameraConfigText(const QString &url, const QString &orientationKey)
{
    ConfigText t;
    t.attributes({{"name", kSourceName},
                  {"sync", QStringLiteral("true")},
                  {"orientation", orientationKey},
                  {"profile", QStringLiteral("_e")},
                  {"stream", QStringLiteral("true")}});
    t.finishSource(url);
    return t.finish();
}

QByteArray liveOutputConfigText(const QString &url)
{
    ConfigText t;
    t.attributes({{"name", kSourceName},
                  {"orientation", QStringLiteral("auto")},
                  {"profile", QStringLiteral("_e")},
                  {"stream", QStringLiteral("true")}});
    t.finishSource(url);
    return t.finish();
}

QByteArray conversionConfigText(const QString &inputFile, const QString &orientationKey)
{
    ConfigText t;
    t.attributes({{"name", kSourceName},
                  {"orientation", orientationKey},
                  {"profile", QStringLiteral("_e")},
                  {"stream", QStringLiteral("true")},
                  {"dynamic_stitch", QStringLiteral("true")},
                  {"color", QStringLiteral("true")}});
    // Both settings elements are children of the source, so they come after its attributes and
    // before finishSource() closes it.
    t.emptyElement("dynamic_settings",
                   {{"sector_step", QStringLiteral("1")},
                    {"process_scheme", QStringLiteral("1")},
                    {"max_sector_matches", QStringLiteral("50")},
                    {"stitch_interval", QStringLiteral("200")}});
    t.emptyElement("correction_params",
                   {{"relationLimit", QStringLiteral("5")},
                    {"dampingValue", QStringLiteral("30")},
                    {"threshold", QStringLiteral("85")},
                    {"type", QStringLiteral("0")},
                    {"vignetting_param", QStringLiteral("1")},
                    {"interframe", QStringLiteral("0.5")},
                    {"stitch_interval", QStringLiteral("200")}});
    t.finishSource(inputFile);
    return t.finish();
}

QByteArray demoConfigText(const QString &url)
{
    ConfigText t;
    t.attributes({{"name", kSourceName},
                  {"sync", QStringLiteral("true")},
                  {"orientation", QStringLiteral("edge")},
                  {"stream", QStringLiteral("true")},
                  {"up", QStringLiteral("0 0 1")},
                  {"profile", QStringLiteral("SingleSphere")}});
    t.finishSource(url);
    // The sources list is closed by now, so the profiles element lands beside it, directly under
    // config.
    QXmlStreamWriter &w = t.writer();
    w.writeStartElement(QStringLiteral("profiles"));
    w.writeStartElement(QStringLiteral("profile"));
    w.writeAttribute(QStringLiteral("dynamic_stitch"), QStringLiteral("false"));
    w.writeAttribute(QStringLiteral("name"), QStringLiteral("SingleSphere"));
    w.writeAttribute(QStringLiteral("scale"), QStringLiteral("0.001"));
    w.writeTextElement(QStringLiteral("up"), QStringLiteral("-1 0 0"));
    // The camera is an empty element, so the next end call closes the profile around it.
    t.emptyElement("camera",
                   {{"type", QStringLiteral("pano")},
                    {"sphere_type", QStringLiteral("single")},
                    {"phi", QStringLiteral("0")},
                    {"theta", QStringLiteral("90")}});
    w.writeEndElement(); // profile
    w.writeEndElement(); // profiles
    return t.finish();
}

} // namespace zd::cameraplayer
