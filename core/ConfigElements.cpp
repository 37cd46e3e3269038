// Readers and writers of the configuration document's elements.

#include "core/Config.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QtDebug>
#include <algorithm>
#include <cmath>

namespace {

using zd::core::vectorText;
using zd::core::XmlNode;

QString attr(const XmlNode &e, const char *name, const QString &def = QString())
{
    return e.attribute(name, def);
}

// Numbers follow the document's rule: a text that is no number reads as 0.
// Non-finite values count as no number too, so nothing downstream divides by
// or sizes with an infinity.
float toFloat(const QString &text)
{
    bool ok = false;
    const float v = text.toFloat(&ok);
    // Qt parses "nan" and "inf" successfully, so ok alone would let them through; the finite check
    // turns them into 0 as well.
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
    // The whole text has to be a decimal number that fits an int: "12px", "1.5" and "0x10" give 0,
    // while "010" gives 10. Callers that must tell a bad text from a real 0 call QString::toInt
    // themselves with an ok flag, as boundedInt and parseSource do.
    return text.toInt(nullptr, 10);
}

float floatAttr(const XmlNode &e, const char *name, const char *def = "")
{
    return toFloat(attr(e, name, QLatin1String(def)));
}

double doubleAttr(const XmlNode &e, const char *name, const char *def = "")
{
    return toDouble(attr(e, name, QLatin1String(def)));
}

int intAttr(const XmlNode &e, const char *name, const char *def = "")
{
    return toInt(attr(e, name, QLatin1String(def)));
}

void position(const XmlNode &node, int &line, int &column)
{
    node.position(line, column);
}

// Logs and nothing more: the caller skips the child and goes on with the next one, so an unknown
// element does not fail the load. Text nodes reach this too, since forEachChild hands them over,
// and they show up as an unknown tag with an empty name.
void logUnknown(const XmlNode &node, const char *parent)
{
    int line, column;
    position(node, line, column);
    qDebug("Error:%d:%d: Unknown tag <%s> in <%s>", line, column, node.tagName().toUtf8().constData(), parent);
}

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

// Reports a stepping value that its bounding setter had to bring inside.
void reportOutOfRange(const XmlNode &e, const char *name, int given, int stored)
{
    int line, column;
    position(e, line, column);
    qDebug("Error:%d:%d: %s=%d out of range in <%s>, using %d", line, column, name, given,
           e.tagName().toUtf8().constData(), stored);
}

// Reads the two stepping values of the stitcher through the setters that
// keep them inside their bounds; each is read only when the element has it.
void readSteps(const XmlNode &e, DynamicStitchSettings &d, const char *matchesDefault, const char *stepDefault)
{
    // A null default means "leave the record alone unless the attribute is there", which is how
    // parseSource calls this. parseDynamicSettings passes "4" and "1", so there a missing
    // attribute is read as that number and still goes through the setter.
    if (matchesDefault || e.hasAttribute("max_sector_matches")) {
        const int matches = intAttr(e, "max_sector_matches", matchesDefault ? matchesDefault : "");
        // The setter has already stored a value inside its bounds when it returns false, so the
        // report can print both the number given and the number now in use.
        if (!d.setMaxSectorMatches(matches))
            reportOutOfRange(e, "max_sector_matches", matches, d.max_sector_matches);
    }
    if (stepDefault || e.hasAttribute("sector_step")) {
        const int step = intAttr(e, "sector_step", stepDefault ? stepDefault : "");
        if (!d.setSectorStep(step))
            reportOutOfRange(e, "sector_step", step, d.sector_step);
    }
}

// An integer attribute of dynamic_settings applied only when it is valid and
// inside the range the stitching code can work with.
void boundedInt(const XmlNode &e, const char *name, int min, int max, int &field)
{
    if (!e.hasAttribute(name))
        return;
    // Parsed here rather than with intAttr, which would turn a bad text into 0 and overwrite the
    // field with it. A text that is no number leaves the field as it was, without a message.
    bool ok = false;
    const int v = attr(e, name).toInt(&ok, 10);
    if (!ok)
        return;
    // An outside value is dropped and not clamped. With the range 1 to 1024, a sectorsCount of
    // 5000 is logged and the field keeps the value it had, not 1024.
    if (v < min || v > max) {
        int line, column;
        position(e, line, column);
        qDebug("Error:%d:%d: %s=%d out of range [%d, %d] in <%s>, keeping %d", line, column, name, v, min, max,
               e.tagName().toUtf8().constData(), field);
        return;
    }
    field = v;
}

void boundedFloat(const XmlNode &e, const char *name, float min, float max, float &field)
{
    if (!e.hasAttribute(name))
        return;
    bool ok = false;
    const float v = attr(e, name).toFloat(&ok);
    if (!ok)
        return;
    // Written as a negated "inside" test because comparisons with NaN are false: "nan" parses with
    // ok set, and a test of v < min || v > max would let it pass into the field. Infinities fail
    // the range test in the ordinary way.
    if (!(v >= min && v <= max)) {
        int line, column;
        position(e, line, column);
        qDebug("Error:%d:%d: %s=%g out of range [%g, %g] in <%s>, keeping %g", line, column, name, double(v),
               double(min), double(max), e.tagName().toUtf8().constData(), double(field));
        return;
    }
    field = v;
}

// The distortion and colour children, alike for fisheye and sensor lenses.
template<typename Lens> bool readLensChild(const QString &tag, const XmlNode &e, Lens &s)
{
    // The return value says whether the tag was consumed. The lens parsers call this as a
    // condition in their else-if chain with an empty body, so a true ends the chain and a false
    // lets it go on to their own tags and finally to logUnknown.
    if (tag == QLatin1String("distorsion")) {
        s.k1 = floatAttr(e, "k1");
        s.k2 = floatAttr(e, "k2");
        s.k3 = floatAttr(e, "k3");
        return true;
    }
    if (tag == QLatin1String("color")) {
        // Colour values left out read as 1, unlike the distortion coefficients above, which have
        // no such default. appendProfileElement relies on this when it omits vignetting_param for
        // values close to 1.
        s.r = floatAttr(e, "r", "1");
        s.g = floatAttr(e, "g", "1");
        s.b = floatAttr(e, "b", "1");
        s.s1 = floatAttr(e, "s1", "1");
        s.s2 = floatAttr(e, "s2", "1");
        s.l = floatAttr(e, "l", "1");
        s.vignetting_param = floatAttr(e, "vignetting_param", "1.0");
        return true;
    }
    return false;
}

// Fills a polyfit record in place. With lineFit set, as for a semisphere, the straight-line
// coefficients are read too; a cyl_sensor passes false and keeps the values its record was
// constructed with.
void readPolyfit(const XmlNode &e, ColorCorrectionPolyfit &p, bool lineFit)
{
    p.setCoefficients(attr(e, "coefficents_r"), 0);
    p.setCoefficients(attr(e, "coefficents_g"), 1);
    p.setCoefficients(attr(e, "coefficents_b"), 2);
    // The fallback for an attribute has to be a text, so the record's own default is printed first
    // and parsed back when the attribute is missing. Six significant digits survive that trip:
    // 0.12345678 would come back as 0.123457.
    const QString offset = QString::number(double(p.defaultOffset), 'g', 6);
    p.offset_r = toFloat(attr(e, "offset_r", offset));
    p.offset_g = toFloat(attr(e, "offset_g", offset));
    p.offset_b = toFloat(attr(e, "offset_b", offset));
    p.r_norm = doubleAttr(e, "r_norm", "-1");
    p.g_norm = doubleAttr(e, "g_norm", "-1");
    p.b_norm = doubleAttr(e, "b_norm", "-1");
    if (lineFit) {
        p.a_R = floatAttr(e, "a_R", "-0.00138265");
        p.b_R = floatAttr(e, "b_R", "1.00117");
        p.a_G = floatAttr(e, "a_G", "-0.00177127");
        p.b_G = floatAttr(e, "b_G", "0.997967");
        p.a_B = floatAttr(e, "a_B", "-0.00149518");
        p.b_B = floatAttr(e, "b_B", "0.99991");
        p.k_line = floatAttr(e, "k_line", "0.6");
        p.offset_line = floatAttr(e, "offset_line", "1065");
    }
    p.am_p = intAttr(e, "am_p", "-1");
    p.min_d = doubleAttr(e, "min_d", "-1");
    p.max_d = doubleAttr(e, "max_d", "-1");
    p.rads = doubleAttr(e, "rads", "-1");
    p.scale = doubleAttr(e, "scale", "-1");
    // Here the fallback is the value already in the record, so a missing attribute leaves the
    // scale as constructed, up to the rounding to six digits.
    p.poly_scale_r = toFloat(attr(e, "poly_scale_r", QString::number(double(p.poly_scale_r), 'g', 6)));
    p.poly_scale_g = toFloat(attr(e, "poly_scale_g", QString::number(double(p.poly_scale_g), 'g', 6)));
    p.poly_scale_b = toFloat(attr(e, "poly_scale_b", QString::number(double(p.poly_scale_b), 'g', 6)));
}

// Six significant digits, so 1234.5678 is written as "1234.57" and 1234567 as "1.23457e+06". A
// value with more digits does not come back bit for bit when the document is read again.
QString floatText(float v)
{
    return QString::number(double(v), 'g', 6);
}

// parseSource and writeSources both take the attribute name from here, which keeps the reading and
// writing side in step.
QString profileAttributeName(int i)
{
    return i == 0 ? QStringLiteral("profile") : QString::asprintf("%s_%d", "profile", i);
}

} // namespace

// ---------------------------------------------------------------- values

int Config::parseBool(const QString &text)
{
    // The answer has three values: 1, 0, and -1 for a text that is neither word, including a
    // missing attribute or "True" with a capital. Callers use -1 to leave a setting at its
    // default, and the tristate writer in writeSources leaves the attribute out for it.
    if (text == QLatin1String("true"))
        return 1;
    if (text == QLatin1String("false"))
        return 0;
    return -1;
}

QList<int> Config::parseIntList(const QString &text)
{
    QList<int> out;
    if (text.isEmpty())
        return out;
    static const QRegularExpression separators(QStringLiteral("[ ;,]"));
    // Empty parts are kept and become -1, so a position in the text stays a position in the list.
    // Each separator character splits on its own: "1, 2" has a comma and a blank and gives 1, -1,
    // 2, while "1 2" gives 1, 2.
    for (const QString &part : text.split(separators, Qt::KeepEmptyParts)) {
        bool ok = false;
        const int v = part.toInt(&ok, 10);
        out.append(ok ? v : -1);
    }
    return out;
}

int Config::parseConnectOrder(const QString &text)
{
    if (text == QLatin1String("udp_tcp"))
        return CONNECT_UDP_TCP;
    if (text == QLatin1String("tcp"))
        return CONNECT_TCP;
    if (text == QLatin1String("udp"))
        return CONNECT_UDP;
    // An unknown or missing text ends here as well, so TCP before UDP is the order used unless one
    // of the three texts above matches exactly.
    return CONNECT_TCP_UDP;
}

QVector3D Config::parseUpVector(const QString &text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList parts = text.split(blanks, Qt::SkipEmptyParts);
    // Fewer than three numbers give the null vector, and a blank text does so without a message.
    // "0 1" is logged and ignored as a whole, while "0 1 0 9" gives (0, 1, 0): parts after the
    // third are not looked at. A part that is no number counts as 0.
    if (parts.size() < 3) {
        if (!parts.isEmpty())
            qDebug("Error: vector \"%s\" needs three numbers, ignored", text.toUtf8().constData());
        return QVector3D();
    }
    return QVector3D(toFloat(parts.at(0)), toFloat(parts.at(1)), toFloat(parts.at(2)));
}

// ---------------------------------------------------------------- root

int Config::parseConfig(const zd::core::XmlDocument &document, Records &records)
{
    // The four oculus values start from fixed settings on each call, so a document without an
    // oculus element does not inherit them from the one before. The other switches are assigned in
    // this method only where their element appears, so leaving an element out does not reset its
    // switch here.
    oculusEnabled = false;
    oculusUndistorted = 0;
    oculusControl = 0;
    oculusOffset = 0.2f;

    const XmlNode root = document.documentElement();
    if (root.tagName() != QLatin1String("config")) {
        qDebug("Root element must be <config>");
        return STATE_WRONG_ROOT;
    }

    // Elements take effect in document order. When an element that sets a switch appears twice,
    // the later one wins, while sources from several sources elements add up in the same list.
    forEachChild(root, [&](const QString &tag, const XmlNode &node) {
        const XmlNode &e = node;
        if (tag == QLatin1String("sources")) {
            parseSources(node, records.sources);
        } else if (tag == QLatin1String("server")) {
            records.configUrl = e.hasAttribute("config") ? attr(e, "config") : QString();
        } else if (tag == QLatin1String("previewsources")) {
            records.previewSources.clear();
            parsePreviewSources(node);
        } else if (tag == QLatin1String("profiles")) {
            parseProfiles(node);
        } else if (tag == QLatin1String("oculus")) {
            oculusEnabled = attr(e, "enabled") == QLatin1String("true");
            // The attribute says "distorted" but the field holds the opposite: "true" stores 0,
            // and another text such as "false" stores 1. Without the attribute the 0 set at the
            // start stays.
            if (e.hasAttribute("distorted"))
                oculusUndistorted = attr(e, "distorted") != QLatin1String("true") ? 1 : 0;
            // Folded to 0 or 1: "5" stores 1, "0" and "-2" store 0.
            if (e.hasAttribute("control"))
                oculusControl = intAttr(e, "control") > 0 ? 1 : 0;
            if (e.hasAttribute("offset")) {
                // The result lies between -0.5 and 0.5 whatever the text: "0.8" gives 0.5, "inf"
                // gives 0.5 and a word gives 0. NaN fails both comparisons, and the negated second
                // one sends it to -0.5 instead of letting it through. Without the attribute the
                // 0.2 set at the start of the method stays.
                bool ok = false;
                float v = attr(e, "offset").toFloat(&ok);
                if (!ok && !std::isnan(v))
                    v = 0.0f;
                if (v > 0.5f)
                    v = 0.5f;
                else if (!(v > -0.5f))
                    v = -0.5f;
                oculusOffset = v;
            }
        } else if (tag == QLatin1String("trackball")) {
            trackballMode = attr(e, "enabled") == QLatin1String("true");
        } else if (tag == QLatin1String("window")) {
            fullscreen = attr(e, "fullscreen") == QLatin1String("true");
        } else if (tag == QLatin1String("connect_order")) {
            connectOrder = parseConnectOrder(attr(e, "value"));
        } else if (tag == QLatin1String("sphere_360_border")) {
            sphere360Border = attr(e, "enabled") == QLatin1String("true");
        } else if (tag == QLatin1String("stitch_defaults")) {
            // parseSemisphere reads this switch while it parses, for geometry without a units
            // attribute. The element therefore has to stand before the profiles in the document;
            // profiles read earlier have already been decided by the previous value.
            stitchDefaultsRelative = attr(e, "relative") == QLatin1String("true");
        } else if (tag == QLatin1String("unwrap_settings")) {
            setUnwrapSettings(parseUnwrapSettings(node));
        } else if (tag == QLatin1String("zoom_distortion")) {
            // This switch and use_linesize below count only "1" as on. The switches above compare
            // with "true", so the two spellings cannot be exchanged.
            zoomDistortion = attr(e, "enabled") == QLatin1String("1");
        } else if (tag == QLatin1String("use_linesize")) {
            useLinesize = attr(e, "enabled") == QLatin1String("1");
        } else if (tag == QLatin1String("calib_settings")) {
            // A distance that is not given is stored as -1. The writers further down emit a
            // distance only when it is above 0, so -1 serves as "not set" on both sides.
            calib_dist = floatAttr(e, "calib_dist", "-1.0");
            target_dist = floatAttr(e, "target_dist", "-1.0");
            lens_dist = floatAttr(e, "lens_dist", "-1.0");
        } else {
            logUnknown(node, "config");
        }
    });
    return STATE_OK;
}

// ---------------------------------------------------------------- sources

void Config::parseSources(const XmlNode &sourcesElement, QList<SourcePtr> &out)
{
    // Counts source elements only, so an unknown tag between them does not shift the numbers.
    // parseSource uses the position as the id when the element has no usable uid: the third source
    // then gets 2.
    int position = 0;
    forEachChild(sourcesElement, [&](const QString &tag, const XmlNode &node) {
        if (tag == QLatin1String("source"))
            out.append(parseSource(node, position++));
        else
            logUnknown(node, "sources");
    });
}

SourcePtr Config::parseSource(const XmlNode &sourceElement, int position)
{
    // The attributes are read first, then the children, and after them the values that depend on
    // the children or must override them. The record returned is not registered; that is left to
    // the caller.
    const XmlNode &e = sourceElement;
    auto src = std::make_shared<Source>();
    Source &s = *src;

    s.preview = attr(e, "preview");
    s.x = floatAttr(e, "x");
    s.y = floatAttr(e, "y");
    s.push_image = attr(e, "push_image");
    s.release_image = attr(e, "release_image");
    s.back_ground_image = attr(e, "back_ground_image");
    s.header_image = attr(e, "header_image");
    s.playback_sign = attr(e, "playback_sign");
    // Kept in locals until the children are read, because a dynamic_settings child replaces the
    // whole settings record and would wipe out values stored now.
    const int dynamicStitch = parseBool(attr(e, "dynamic_stitch"));
    const int color = parseBool(attr(e, "color"));
    s.supportRecords = attr(e, "supportRecords") == QLatin1String("true");
    s.ptzType = attr(e, "ptzType");
    // These stepping values, as well as phi_skip and process_scheme below, count only for a source
    // without a dynamic_settings child. Such a child is read later and assigns a complete new
    // record over them.
    readSteps(e, s.dynamicSettings, nullptr, nullptr);
    if (e.hasAttribute("phi_skip"))
        s.dynamicSettings.phi_skip = intAttr(e, "phi_skip");
    if (e.hasAttribute("process_scheme"))
        s.dynamicSettings.process_scheme = attr(e, "process_scheme");
    s.lens_fov = floatAttr(e, "lens_fov", "-1.0");
    s.calib_dist = floatAttr(e, "calib_dist", "-1.0");
    s.target_dist = floatAttr(e, "target_dist", "-1.0");
    s.lens_dist = floatAttr(e, "lens_dist", "-1.0");
    s.order = parseIntList(attr(e, "order"));
    if (e.hasAttribute("camera_type"))
        s.camera_type = attr(e, "camera_type");
    s.name = attr(e, "name");
    s.comment = attr(e, "comment");

    s.urls.clear();
    s.hasT = false;
    s.t = 0.0f;
    // hasT keeps a given t of 0 apart from a missing one; writeSources looks at the flag and not
    // at the value.
    if (e.hasAttribute("t")) {
        s.t = floatAttr(e, "t");
        s.hasT = true;
    }

    s.noSync = attr(e, "sync") == QLatin1String("false");
    bool ok = false;
    // A missing or unreadable uid falls back to the element's position. The text "-1" parses
    // correctly and is kept: it means "no id yet", and documentText later gives such a source a
    // real one.
    int uid = attr(e, "uid").toInt(&ok, 10);
    if (!ok)
        uid = position;
    s.uid = uid;
    s.uidList[0] = uid;

    s.up = parseUpVector(attr(e, "up", QStringLiteral("0 0 0")));
    s.resolveOrientation(false);

    // Comes after the up vector has been resolved, so an orientation key has the last word when
    // both attributes are given. A row with the id -1 leaves the orientation as it was resolved
    // above.
    const MountOrientation &row = orientationByKey(attr(e, "orientation"));
    if (row.id != -1)
        s.setOrientation(row.id, false);

    forEachChild(sourceElement, [&](const QString &tag, const XmlNode &node) {
        const XmlNode &c = node;
        if (tag == QLatin1String("url")) {
            StreamUrl u;
            const int quality = intAttr(c, "quality", "0");
            u.bitrate = intAttr(c, "bitrate", "0");
            u.time_offset = floatAttr(c, "time_offset", "0.0");
            u.ts_offset = intAttr(c, "ts_offset", "0");
            // Only the first child is looked at. When it is not character data the entry is still
            // appended below, with its url as constructed, so the quality is counted among those
            // of the source.
            const XmlNode text = c.firstChild();
            if (text.isCharacterData())
                u.url = text.value();
            // https addresses stay https: downgrading them would send the
            // stream (and any credentials in the address) in the clear.
            s.urls[quality].append(u);
        } else if (tag == QLatin1String("dynamic_settings")) {
            // Assigns a whole new record: fields the child does not name get the defaults of
            // parseDynamicSettings, not the values read from the source's attributes above.
            s.dynamicSettings = parseDynamicSettings(node);
        } else if (tag == QLatin1String("correction_params")) {
            s.correctionParams = parseCorrectionParams(node);
        } else {
            logUnknown(node, "source");
        }
    });

    // Applied after the children so that the switches on the source element win over a
    // dynamic_settings child. A value of -1 means the attribute held neither "true" nor "false"
    // and changes nothing.
    if (dynamicStitch != -1)
        s.dynamicSettings.sourceDynamicStitch = dynamicStitch;
    if (color != -1)
        s.dynamicSettings.sourceColor = color;

    s.setSelectedQuality(0);

    // Looked up in one pass: an element may carry very many attributes and
    // name very many qualities.
    const QHash<QString, QString> profiles = e.attributesStartingWith("profile");
    // The loop runs over the number of distinct qualities and not over their values: with urls of
    // quality 0 and 2 it reads "profile" and "profile_1". A missing attribute still appends an
    // empty name, so that later names keep their index; writeSources skips the empty ones and
    // writes the others under the same index.
    for (int i = 0; i < s.urls.size(); ++i)
        s.profileNames.append(profiles.value(profileAttributeName(i)));

    s.secondSource.clear();
    if (e.hasAttribute("secondSource"))
        s.secondSource = attr(e, "secondSource");
    return src;
}

void Config::parsePreviewSources(const XmlNode &previewSourcesElement)
{
    // Collected in a local list and handed over in one call at the end, after the whole element
    // has been read.
    QList<PreviewSourcePtr> list;
    forEachChild(previewSourcesElement, [&](const QString &tag, const XmlNode &node) {
        if (tag != QLatin1String("previewsource")) {
            logUnknown(node, "previewsources");
            return;
        }
        const XmlNode &e = node;
        auto ps = std::make_shared<PreviewSource>();
        ps->name = attr(e, "name");
        ps->stream = attr(e, "stream") == QLatin1String("true");
        ps->wp = intAttr(e, "wp");
        ps->hp = intAttr(e, "hp");
        ps->wc = intAttr(e, "wc");
        ps->hc = intAttr(e, "hc");
        // A plain loop instead of forEachChild: children other than videosource and url are passed
        // over without a message. Several videosource names add up, while a second url replaces
        // the first.
        for (XmlNode c = e.firstChild(); !c.isNull(); c = c.nextSibling()) {
            const QString tag = c.tagName();
            if (tag == QLatin1String("videosource"))
                ps->videoSources.append(attr(c, "name"));
            else if (tag == QLatin1String("url"))
                ps->url = QUrl(c.text());
        }
        list.append(ps);
    });
    appendPreviewSources(list);
}

void Config::writeSources(QDomDocument &document, QDomNode sourcesElement, const QList<SourcePtr> &list)
{
    // Removing a node shifts its siblings forward, so the first child is taken again and again
    // until none is left. What was below the element before, including comments and text, is gone
    // after this.
    while (!sourcesElement.firstChild().isNull())
        sourcesElement.removeChild(sourcesElement.firstChild());

    // applicationDirPath needs an application object. Without one the directory is taken from the
    // link to the running executable under /proc.
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                        : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    const QString prefix = QStringLiteral("file://") + appDir + QLatin1Char('/');

    for (const SourcePtr &sp : list) {
        if (!sp)
            continue;
        const Source &s = *sp;
        QDomElement e = document.createElement(QStringLiteral("source"));
        // The element is attached first and filled afterwards. That works because a QDomElement is
        // a handle to a shared node, so attributes and children set through e later show up in the
        // tree.
        sourcesElement.appendChild(e);
        e.setAttribute(QStringLiteral("uid"), QString::number(s.uid));
        const QString key = orientationAt(s.orientationIndex()).key;
        if (!key.isEmpty())
            e.setAttribute(QStringLiteral("orientation"), key);
        // The render thread may be applying a stream's profile to this record.
        const QStringList profileNames = s.profileNamesSnapshot();
        // The index belongs to the attribute name, so a gap is kept: the names "" and "B" write
        // only profile_1="B", and parseSource puts "B" back at index 1.
        for (int i = 0; i < profileNames.size(); ++i) {
            if (!profileNames.at(i).isEmpty())
                e.setAttribute(profileAttributeName(i), profileNames.at(i));
        }
        // The up vector is written only when the source's first profile has a view other than
        // plain. The result of getProfile is dereferenced directly, so it must return a record
        // even for an unknown name or for a source without profiles.
        if (getProfile(profileNames.value(0))->camera.type != VIEW_PLAIN)
            e.setAttribute(QStringLiteral("up"), vectorText(s.up));
        if (!s.camera_type.isEmpty())
            e.setAttribute(QStringLiteral("camera_type"), s.camera_type);
        if (!s.name.isEmpty())
            e.setAttribute(QStringLiteral("name"), s.name);
        // Written too, so that reading the text back gives an equal source.
        if (!s.comment.isEmpty())
            e.setAttribute(QStringLiteral("comment"), s.comment);
        if (!s.preview.isEmpty()) {
            QString preview = s.preview;
            if (preview.startsWith(prefix))
                preview = QStringLiteral("file://") + preview.mid(prefix.size());
            e.setAttribute(QStringLiteral("preview"), preview);
        }
        if (s.hasT)
            e.setAttribute(QStringLiteral("t"), floatText(s.t));
        // Leaves the attribute out for -1, which parseBool returns again for the missing
        // attribute. A switch that was not set thus stays unset and does not turn into false.
        auto tristate = [&](const char *name, int v) {
            if (v != -1)
                e.setAttribute(QLatin1String(name), v == 1 ? QStringLiteral("true") : QStringLiteral("false"));
        };
        tristate("dynamic_stitch", s.dynamicSettings.sourceDynamicStitch);
        if (s.x != 0.0f)
            e.setAttribute(QStringLiteral("x"), floatText(s.x));
        if (s.y != 0.0f)
            e.setAttribute(QStringLiteral("y"), floatText(s.y));
        if (!s.push_image.isEmpty())
            e.setAttribute(QStringLiteral("push_image"), s.push_image);
        if (!s.release_image.isEmpty())
            e.setAttribute(QStringLiteral("release_image"), s.release_image);
        if (!s.back_ground_image.isEmpty())
            e.setAttribute(QStringLiteral("back_ground_image"), s.back_ground_image);

        // On reading, this child builds a new settings record. The dynamic_stitch and color
        // switches survive that because they are written as attributes of the source element,
        // which parseSource applies after the children.
        QDomElement ds = document.createElement(QStringLiteral("dynamic_settings"));
        ds.setAttribute(QStringLiteral("max_sector_matches"), QString::number(s.dynamicSettings.max_sector_matches));
        ds.setAttribute(QStringLiteral("sector_step"), QString::number(s.dynamicSettings.sector_step));
        ds.setAttribute(QStringLiteral("process_scheme"), s.dynamicSettings.process_scheme);
        e.appendChild(ds);

        QDomElement cp = document.createElement(QStringLiteral("correction_params"));
        cp.setAttribute(QStringLiteral("type"), QString::number(s.correctionParams.type));
        cp.setAttribute(QStringLiteral("dampingValue"), floatText(s.correctionParams.dampingValue));
        cp.setAttribute(QStringLiteral("relationLimit"), floatText(s.correctionParams.relationLimit));
        cp.setAttribute(QStringLiteral("threshold"), floatText(s.correctionParams.threshold));
        cp.setAttribute(QStringLiteral("vignetting_param"), floatText(s.correctionParams.vignetting_param));
        cp.setAttribute(QStringLiteral("interframe"), floatText(s.correctionParams.interframe));
        e.appendChild(cp);

        // Only distances above 0 are written. The others come back as -1, the default parseSource
        // uses for a missing distance.
        if (s.target_dist > 0.0f)
            e.setAttribute(QStringLiteral("target_dist"), floatText(s.target_dist));
        if (s.calib_dist > 0.0f)
            e.setAttribute(QStringLiteral("calib_dist"), floatText(s.calib_dist));
        if (s.lens_dist > 0.0f)
            e.setAttribute(QStringLiteral("lens_dist"), floatText(s.lens_dist));
        tristate("color", s.dynamicSettings.sourceColor);
        if (!s.order.isEmpty()) {
            QStringList parts;
            for (int v : s.order)
                parts << QString::number(v);
            // Joined with exactly one blank: parseIntList would read two separators in a row as an
            // extra -1.
            e.setAttribute(QStringLiteral("order"), parts.join(QLatin1Char(' ')));
        }
        // Every quality present is written, so a list with a gap in its
        // quality numbers survives the round trip.
        for (auto it = s.urls.constBegin(); it != s.urls.constEnd(); ++it) {
            for (const StreamUrl &u : it.value()) {
                QDomElement ue = document.createElement(QStringLiteral("url"));
                // Quality 0 is what parseSource assumes for a missing attribute, so it is left
                // out; the same goes for a ts_offset of 0 below.
                if (it.key() != 0)
                    ue.setAttribute(QStringLiteral("quality"), QString::number(it.key()));
                if (u.time_offset > 1e-10f)
                    ue.setAttribute(QStringLiteral("time_offset"), floatText(u.time_offset));
                if (u.ts_offset != 0)
                    ue.setAttribute(QStringLiteral("ts_offset"), QString::number(u.ts_offset));
                // The address goes in as a text node, so characters such as the ampersands of a
                // query are escaped when the document is turned into text.
                ue.appendChild(document.createTextNode(u.url));
                e.appendChild(ue);
            }
        }
        if (s.supportRecords)
            e.setAttribute(QStringLiteral("supportRecords"), QStringLiteral("true"));
        if (!s.ptzType.isEmpty())
            e.setAttribute(QStringLiteral("ptzType"), s.ptzType);
        if (!s.secondSource.isEmpty())
            e.setAttribute(QStringLiteral("secondSource"), s.secondSource);
    }
}

// ---------------------------------------------------------------- profiles

void Config::parseProfiles(const XmlNode &profilesElement)
{
    forEachChild(profilesElement, [&](const QString &tag, const XmlNode &node) {
        if (tag == QLatin1String("profile"))
            insertProfile(parseProfile(node));
        else
            logUnknown(node, "profiles");
    });
}

Profile Config::parseProfile(const XmlNode &profileElement)
{
    Profile p;
    const XmlNode &e = profileElement;
    p.name = attr(e, "name");
    p.scale = doubleAttr(e, "scale", "0.001");
    p.dynamic_stitch = attr(e, "dynamic_stitch") == QLatin1String("true");
    p.color = attr(e, "color") == QLatin1String("true");
    p.stripe = attr(e, "stripe") == QLatin1String("true");
    // A missing or negative width gives 0.5, and a width from 0 up to 0.1 gives the floor of
    // 0.005. From there on it is the given number divided by 20: 0.1 gives 0.005, so the two parts
    // meet, 1 gives 0.05 and 10 gives 0.5.
    const float blend = floatAttr(e, "blend_width", "-1");
    p.blend_width = blend < 0.0f ? 0.5f : blend < 0.1f ? 0.005f : blend / 20.0f;

    QList<Semisphere> lenses;
    forEachChild(profileElement, [&](const QString &tag, const XmlNode &node) {
        const XmlNode &c = node;
        if (tag == QLatin1String("semisphere")) {
            // Parsed before the count is checked, so unknown tags inside a surplus lens are still
            // logged.
            const Semisphere s = parseSemisphere(node);
            if (lenses.size() < 2) // further lenses are read and dropped
                lenses.append(s);
        } else if (tag == QLatin1String("cyl_sensor")) {
            p.cylSensors.append(parseCylSensor(node));
        } else if (tag == QLatin1String("up")) {
            // The vector is the text inside the element, not an attribute as it is for a source.
            p.up = parseUpVector(c.firstChild().value());
        } else if (tag == QLatin1String("camera")) {
            p.camera = parseCamera(node);
        } else if (tag == QLatin1String("cone")) {
            p.cone = parseCone(node);
        } else if (tag == QLatin1String("border_x0")) {
            p.border_x0 = parseBorder(node);
        } else if (tag == QLatin1String("border_x1")) {
            p.border_x1 = parseBorder(node);
        } else if (tag == QLatin1String("border_y0")) {
            p.border_y0 = parseBorder(node);
        } else if (tag == QLatin1String("border_y1")) {
            p.border_y1 = parseBorder(node);
        } else if (tag == QLatin1String("correction_params")) {
            p.correctionParams = parseCorrectionParams(node);
        } else if (tag == QLatin1String("unwrap_settings")) {
            // Not part of the profile: this changes the one process-wide record, just as the
            // element of the same name below the root does. Parsing a profile therefore has a side
            // effect, and the element read last wins.
            setUnwrapSettings(parseUnwrapSettings(node));
        } else if (tag == QLatin1String("calib_settings")) {
            p.calib_dist = floatAttr(c, "calib_dist", "-1.0");
            p.target_dist = floatAttr(c, "target_dist", "-1.0");
            p.lens_dist = floatAttr(c, "lens_dist", "-1.0");
        } else {
            logUnknown(node, "profile");
        }
    });
    // Only lenses found in the element overwrite their slot. With a single semisphere, the second
    // slot keeps the lens the profile was constructed with.
    for (int i = 0; i < lenses.size(); ++i)
        p.lenses[i] = lenses.at(i);
    return p;
}

Semisphere Config::parseSemisphere(const XmlNode &node)
{
    Semisphere s;
    forEachChild(node, [&](const QString &tag, const XmlNode &child) {
        const XmlNode &c = child;
        if (tag == QLatin1String("geometry")) {
            // A units attribute decides by itself: "relative" is relative and another text is
            // absolute. Without it the global stitch default applies, as it stands at the moment
            // this element is read.
            s.relative =
                c.hasAttribute("units") ? attr(c, "units") == QLatin1String("relative") : stitchDefaultsRelative.load();
            // The two forms fill different fields: a relative lens has its own centre fields and
            // two radii, an absolute one a centre and a single radius. The fields of the other
            // form keep their constructed values, so users of the record must look at relative
            // first.
            if (s.relative) {
                s.rel_cx = floatAttr(c, "cx");
                s.rel_cy = floatAttr(c, "cy");
                s.rad_x = floatAttr(c, "rad_x");
                s.rad_y = floatAttr(c, "rad_y");
            } else {
                s.cx = floatAttr(c, "cx");
                s.cy = floatAttr(c, "cy");
                s.radius = floatAttr(c, "radius");
            }
            s.shift.setShiftPhi(floatAttr(c, "shift_phi"));
            s.shift.setShiftTheta(floatAttr(c, "shift_theta"));
            s.phi = floatAttr(c, "phi");
            s.convergence.setPhi(floatAttr(c, "convergence_phi"));
            s.convergence.setValue(floatAttr(c, "convergence_value"));
        } else if (readLensChild(tag, c, s)) {
        } else if (tag == QLatin1String("color_correction_polyfit")) {
            readPolyfit(c, s.polyfit, true);
        } else if (tag == QLatin1String("border_radius")) {
            s.border_cx = floatAttr(c, "cx");
            s.border_cy = floatAttr(c, "cy");
            s.border_rad_x = floatAttr(c, "rad_x");
            s.border_rad_y = floatAttr(c, "rad_y");
        } else {
            logUnknown(child, "semisphere");
        }
    });
    return s;
}

CylSensor Config::parseCylSensor(const XmlNode &node)
{
    CylSensor s;
    forEachChild(node, [&](const QString &tag, const XmlNode &child) {
        const XmlNode &c = child;
        if (tag == QLatin1String("geometry")) {
            // Unlike a semisphere, a sensor has no choice of units: its centre and its two radii
            // are read the same way each time.
            s.cx = floatAttr(c, "cx");
            s.cy = floatAttr(c, "cy");
            s.rad_x = floatAttr(c, "rad_x");
            s.rad_y = floatAttr(c, "rad_y");
            s.shift.setShiftPhi(floatAttr(c, "shift_phi"));
            s.shift.setShiftTheta(floatAttr(c, "shift_theta"));
            s.phi = floatAttr(c, "phi");
        } else if (readLensChild(tag, c, s)) {
        } else if (tag == QLatin1String("color_correction_polyfit")) {
            // false leaves the straight-line coefficients out; they are read for a semisphere
            // only.
            readPolyfit(c, s.polyfit, false);
        } else {
            logUnknown(child, "cyl_sensor");
        }
    });
    return s;
}

CameraParams Config::parseCamera(const XmlNode &node)
{
    const XmlNode &e = node;
    CameraParams c;
    const QString type = attr(e, "type");
    // A single sphere has no type text of its own: it is "pano" with sphere_type "single". An
    // unknown or missing type falls through to the plain view, and appendProfileElement relies on
    // that when it writes an empty camera element.
    if (type == QLatin1String("pano"))
        c.type = attr(e, "sphere_type") == QLatin1String("single") ? VIEW_SINGLE_SPHERE : VIEW_PANO;
    else if (type == QLatin1String("pano_cylinder"))
        c.type = VIEW_CYLINDER;
    else if (type == QLatin1String("pano_reactor"))
        c.type = VIEW_REACTOR;
    else
        c.type = VIEW_PLAIN;
    c.phi = floatAttr(e, "phi", "0.0");
    c.theta = floatAttr(e, "theta", "1.0");
    c.theta_min = floatAttr(e, "theta_min", "-1");
    c.theta_max = floatAttr(e, "theta_max", "-1");
    const QString unroll = attr(e, "sphere_unroll_type", QStringLiteral("none"));
    // 1 stands for the wall, 2 for the ceiling, and 0 for "none" as well as for a text that is not
    // known.
    c.sphere_unroll_type = unroll == QLatin1String("wall_unroll") ? 1
        : unroll == QLatin1String("ceiling_unroll")               ? 2
                                                                  : 0;
    return c;
}

Cone Config::parseCone(const XmlNode &node)
{
    const XmlNode &e = node;
    Cone c;
    c.axis = parseUpVector(attr(e, "axis", QStringLiteral("0 0 0")));
    // A cone without an angle gets 1000, which is above the limit of 360 below which
    // appendProfileElement writes a cone. Such a cone is therefore not written back.
    c.angle = floatAttr(e, "angle", "1000.0");
    return c;
}

Border Config::parseBorder(const XmlNode &node)
{
    const XmlNode &e = node;
    Border b;
    const QString type = attr(e, "type");
    b.type = type == QLatin1String("fill") ? 1 : type == QLatin1String("mirror") ? 2 : 0;
    const QColor color(attr(e, "color", QStringLiteral("#ff000000")));
    // Opaque black stands in for a text QColor cannot read, the same colour as for a missing
    // attribute. The eight-digit form puts alpha first, so "#ff000000" has full alpha and no
    // colour.
    b.color = color.isValid() ? color : QColor(0, 0, 0, 255);
    return b;
}

CorrectionParams Config::parseCorrectionParams(const XmlNode &node)
{
    const XmlNode &e = node;
    // Starts from a new record, so an element that names only some attributes does not merge with
    // parameters read before: the missing ones get the defaults given here.
    CorrectionParams c;
    c.type = intAttr(e, "type", "1");
    c.dampingValue = floatAttr(e, "dampingValue", "15.0");
    c.relationLimit = floatAttr(e, "relationLimit", "5.0");
    c.threshold = floatAttr(e, "threshold", "0.0");
    c.vignetting_param = floatAttr(e, "vignetting_param", "1.0");
    c.interframe = floatAttr(e, "interframe", "0.5");
    return c;
}

UnwrapSettings Config::parseUnwrapSettings(const XmlNode &node)
{
    const XmlNode &e = node;
    UnwrapSettings u;
    // "1" is the only text that counts as on here; "true" leaves both switches off.
    u.enabled = attr(e, "enabled", QStringLiteral("0")) == QLatin1String("1");
    u.unsharp = attr(e, "unsharp", QStringLiteral("0")) == QLatin1String("1");
    u.render_type = intAttr(e, "render_type", "1");
    u.class_ = intAttr(e, "class", "1");
    // The size is fixed and not taken from the document, so width or height attributes on the
    // element have no effect.
    u.width = 2048;
    u.height = 1024;
    return u;
}

DynamicStitchSettings Config::parseDynamicSettings(const XmlNode &node)
{
    const XmlNode &e = node;
    DynamicStitchSettings d;
    readSteps(e, d, "4", "1");
    d.process_scheme = attr(e, "process_scheme", QStringLiteral("01001"));
    // An attribute that is present but empty gets the same scheme as a missing one, so the field
    // is not empty after this.
    if (d.process_scheme.isEmpty())
        d.process_scheme = QStringLiteral("01001");
    // Sizes that can come from a camera's stream: bounded so nothing below
    // allocates or indexes with an absurd count.
    boundedInt(e, "sectorsCount", 1, 1024, d.sectorsCount);
    boundedFloat(e, "extSectorRelSize", 0.0f, 16.0f, d.extSectorRelSize);
    boundedInt(e, "stripeHeight", 1, 16384, d.stripeHeight);
    boundedInt(e, "stripeWidth", 1, 16384, d.stripeWidth);
    boundedInt(e, "stripeHeightLow", 1, 16384, d.stripeHeightLow);
    boundedInt(e, "stripeWidthLow", 1, 16384, d.stripeWidthLow);
    boundedInt(e, "keypointRad", 0, 1024, d.keypointRad);
    boundedInt(e, "sectorMedianWinRad", 0, 1024, d.sectorMedianWinRad);
    boundedFloat(e, "kpStdDevThreshold", -1e6f, 1e6f, d.kpStdDevThreshold);
    // The stitcher gives every sector rows of both stripes and takes its
    // neighbour median over fewer sectors than there are.
    const int maxSectors = std::min(d.stripeHeight, d.stripeHeightLow);
    // An excessive count is not simply cut to the limit: the record's default is taken when it
    // fits, otherwise the smaller stripe height. With heights of 16 and 8 the limit is 8, so 32
    // sectors become the default count or 8, whichever is less.
    if (d.sectorsCount > maxSectors) {
        const int fallback = std::min(DynamicStitchSettings().sectorsCount, maxSectors);
        reportOutOfRange(e, "sectorsCount", d.sectorsCount, fallback);
        d.sectorsCount = fallback;
    }
    // Must follow the correction of sectorsCount, because the limit is taken from the final count.
    // With 8 sectors a radius of 10 becomes 7.
    if (d.sectorMedianWinRad >= d.sectorsCount) {
        reportOutOfRange(e, "sectorMedianWinRad", d.sectorMedianWinRad, d.sectorsCount - 1);
        d.sectorMedianWinRad = d.sectorsCount - 1;
    }
    if (e.hasAttribute("stitchVisible"))
        d.stitchVisible = attr(e, "stitchVisible") != QLatin1String("false");
    if (e.hasAttribute("static_stitch")) {
        static const QRegularExpression separators(QStringLiteral("[ ;,]"));
        // Empty parts are kept because the position names the sector. With four sectors,
        // "0.1;;0.3" fixes sector 0 at 0.1 and sector 2 at 0.3, while sectors 1 and 3 are left as
        // they were.
        const QStringList parts = attr(e, "static_stitch").split(separators, Qt::KeepEmptyParts);
        // Brings the list to exactly one entry per sector before it is indexed below. This depends
        // on sectorsCount being final, so the block has to stay after the corrections above.
        while (d.static_stitch.size() > d.sectorsCount)
            d.static_stitch.removeLast();
        while (d.static_stitch.size() < d.sectorsCount)
            d.static_stitch.append(StaticSectorShift());
        for (int i = 0; i < parts.size() && i < d.sectorsCount; ++i) {
            bool ok = false;
            const float v = parts.at(i).toFloat(&ok);
            // Only a finite number pins a sector by clearing its free flag. A word, "nan" or an
            // empty part leaves the sector's entry untouched, and parts beyond the last sector are
            // not read.
            if (ok && std::isfinite(v)) {
                d.static_stitch[i].free = false;
                d.static_stitch[i].value = v;
            }
        }
    }
    if (e.hasAttribute("stitch_interval")) {
        const QString text = attr(e, "stitch_interval");
        // A single "-" asks for one stitch only and leaves the interval unchanged, as it is no
        // number. "5" clears stitchOnce and sets the interval to 5. Other texts clear the flag and
        // keep the interval.
        d.stitchOnce = text == QLatin1String("-");
        bool ok = false;
        const int v = text.toInt(&ok, 10);
        if (ok)
            d.stitch_interval = v;
    }
    return d;
}

void Config::appendBorderElement(QDomDocument &document, QDomElement &parent, const QString &name, const Border &border)
{
    // Type 0 is also what parseBorder gives for a missing or unknown type, so no border is
    // expressed by leaving the element out.
    if (border.type == 0)
        return;
    QDomElement e = document.createElement(name);
    e.setAttribute(QStringLiteral("type"), border.type == 1 ? QStringLiteral("fill") : QStringLiteral("mirror"));
    e.setAttribute(QStringLiteral("color"), border.color.name(QColor::HexRgb));
    parent.appendChild(e);
}

void Config::saveBorder(QSettings &settings, const QString &name, const Border &border)
{
    // A settings store keeps its keys from one save to the next, so a border that was switched off
    // has to be removed; merely skipping it would bring the old one back. QSettings::remove with a
    // group name deletes the keys inside that group too.
    if (border.type == 0) {
        settings.remove(name);
        return;
    }
    settings.beginGroup(name);
    settings.setValue(QStringLiteral("type"), border.type == 1 ? QStringLiteral("fill") : QStringLiteral("mirror"));
    settings.setValue(QStringLiteral("color"), border.color.name(QColor::HexRgb));
    // Has to match beginGroup, otherwise the keys the caller writes next would land inside the
    // border's group.
    settings.endGroup();
}

namespace {

// Appends the new element before returning it. The returned handle refers to the node in the tree,
// so callers can fill it afterwards without attaching it again.
QDomElement child(QDomDocument &document, QDomElement &parent, const char *name)
{
    QDomElement e = document.createElement(QLatin1String(name));
    parent.appendChild(e);
    return e;
}

void setFloat(QDomElement &e, const char *name, double v)
{
    e.setAttribute(QLatin1String(name), QString::number(v, 'g', 6));
}

// Writes the distortion and colour children; returns the colour element.
template<typename Lens> QDomElement appendLensChildren(QDomDocument &document, QDomElement &lens, const Lens &s)
{
    // The tag and attribute names have to match readLensChild letter for letter, including the
    // spelling "distorsion"; a changed name would end up as an unknown tag on the next load.
    QDomElement d = child(document, lens, "distorsion");
    setFloat(d, "k1", s.k1);
    setFloat(d, "k2", s.k2);
    setFloat(d, "k3", s.k3);
    QDomElement c = child(document, lens, "color");
    setFloat(c, "r", s.r);
    setFloat(c, "g", s.g);
    setFloat(c, "b", s.b);
    setFloat(c, "s1", s.s1);
    setFloat(c, "s2", s.s2);
    setFloat(c, "l", s.l);
    // vignetting_param is not written here. The semisphere writer adds it to the returned element
    // when needed, while the sensor writer ignores the result.
    return c;
}

void appendProfileElement(QDomDocument &document, QDomElement &profiles, const Profile &p)
{
    QDomElement e = child(document, profiles, "profile");
    e.setAttribute(QStringLiteral("name"), p.name);
    setFloat(e, "scale", p.scale);
    e.setAttribute(QStringLiteral("dynamic_stitch"),
                   p.dynamic_stitch ? QStringLiteral("true") : QStringLiteral("false"));
    // Written only when set, since parseProfile takes a missing attribute as false; the same holds
    // for stripe.
    if (p.color)
        e.setAttribute(QStringLiteral("color"), QStringLiteral("true"));
    if (p.stripe)
        e.setAttribute(QStringLiteral("stripe"), QStringLiteral("true"));

    // The outer test avoids an empty calib_settings element when no distance is set. Distances
    // that are left out read back as -1.
    if (p.calib_dist > 0 || p.target_dist > 0 || p.lens_dist > 0) {
        QDomElement cs = child(document, e, "calib_settings");
        if (p.target_dist > 0)
            setFloat(cs, "target_dist", p.target_dist);
        if (p.calib_dist > 0)
            setFloat(cs, "calib_dist", p.calib_dist);
        if (p.lens_dist > 0)
            setFloat(cs, "lens_dist", p.lens_dist);
    }
    const int type = p.camera.type;
    if (type != VIEW_PLAIN) {
        QDomElement up = child(document, e, "up");
        up.appendChild(document.createTextNode(vectorText(p.up)));
    }
    QDomElement camera = child(document, e, "camera");
    // A plain view ends here with a camera element without attributes, which parseCamera reads as
    // plain again. The cone, the lenses and the borders are therefore written for the other view
    // types only.
    if (type == VIEW_PLAIN)
        return;
    camera.setAttribute(QStringLiteral("type"),
                        type == VIEW_CYLINDER      ? QStringLiteral("pano_cylinder")
                            : type == VIEW_REACTOR ? QStringLiteral("pano_reactor")
                                                   : QStringLiteral("pano"));
    // A single sphere shares the type "pano" written above, so this attribute is what tells the
    // two apart on reading.
    if (type == VIEW_SINGLE_SPHERE)
        camera.setAttribute(QStringLiteral("sphere_type"), QStringLiteral("single"));
    setFloat(camera, "phi", p.camera.phi);
    setFloat(camera, "theta", p.camera.theta);
    if (type == VIEW_CYLINDER) {
        setFloat(camera, "theta_min", p.camera.theta_min);
        setFloat(camera, "theta_max", p.camera.theta_max);
    }
    // An angle of 360 or more stands for no cone and is left out; this covers the 1000 that
    // parseCone uses when no angle is given.
    if (p.cone.angle < 360.0f) {
        QDomElement cone = child(document, e, "cone");
        setFloat(cone, "angle", p.cone.angle);
        cone.setAttribute(QStringLiteral("axis"), vectorText(p.cone.axis));
    }
    // Each view type writes only the lenses that belong to it: semispheres for the panorama,
    // sensors for the reactor. Lenses of the other kind held by the profile are not written.
    if (type == VIEW_PANO) {
        for (const Semisphere &s : p.lenses) {
            QDomElement se = child(document, e, "semisphere");
            QDomElement g = child(document, se, "geometry");
            g.setAttribute(QStringLiteral("units"),
                           s.relative ? QStringLiteral("relative") : QStringLiteral("absolute"));
            // The centre is taken from the pair of fields that the units written above announce.
            // All three radii are written, and parseSemisphere picks rad_x and rad_y or radius
            // according to the same units.
            setFloat(g, "cx", s.relative ? s.rel_cx : s.cx);
            setFloat(g, "cy", s.relative ? s.rel_cy : s.cy);
            setFloat(g, "phi", s.phi);
            setFloat(g, "rad_x", s.rad_x);
            setFloat(g, "rad_y", s.rad_y);
            setFloat(g, "radius", s.radius);
            setFloat(g, "shift_phi", s.shift.shift_phi);
            setFloat(g, "shift_theta", s.shift.shift_theta);
            QDomElement c = appendLensChildren(document, se, s);
            // Left out when it equals 1 within a small tolerance, because readLensChild fills in 1
            // for a missing attribute.
            if (std::fabs(s.vignetting_param - 1.0f) > 0.000001f)
                setFloat(c, "vignetting_param", s.vignetting_param);
            QDomElement pf = child(document, se, "color_correction_polyfit");
            setFloat(pf, "offset_r", s.polyfit.offset_r);
            setFloat(pf, "offset_g", s.polyfit.offset_g);
            setFloat(pf, "offset_b", s.polyfit.offset_b);
        }
    }
    if (type == VIEW_REACTOR) {
        // At most four sensors are written, although parseProfile appends as many as the element
        // holds.
        for (int i = 0; i < p.cylSensors.size() && i < 4; ++i) {
            const CylSensor &s = p.cylSensors.at(i);
            QDomElement se = child(document, e, "cyl_sensor");
            QDomElement g = child(document, se, "geometry");
            setFloat(g, "cx", s.cx);
            setFloat(g, "cy", s.cy);
            setFloat(g, "rad_x", s.rad_x);
            setFloat(g, "rad_y", s.rad_y);
            setFloat(g, "shift_phi", s.shift.shift_phi);
            setFloat(g, "shift_theta", s.shift.shift_theta);
            setFloat(g, "phi", s.phi);
            appendLensChildren(document, se, s);
            // The attributes written here are the ones readPolyfit reads with lineFit false, so a
            // new polyfit field needs a line in both places.
            const ColorCorrectionPolyfit &f = s.polyfit;
            QDomElement pf = child(document, se, "color_correction_polyfit");
            pf.setAttribute(QStringLiteral("coefficents_r"), f.coefficientsText(0));
            pf.setAttribute(QStringLiteral("coefficents_g"), f.coefficientsText(1));
            pf.setAttribute(QStringLiteral("coefficents_b"), f.coefficientsText(2));
            setFloat(pf, "offset_r", f.offset_r);
            setFloat(pf, "offset_g", f.offset_g);
            setFloat(pf, "offset_b", f.offset_b);
            setFloat(pf, "r_norm", f.r_norm);
            setFloat(pf, "g_norm", f.g_norm);
            setFloat(pf, "b_norm", f.b_norm);
            pf.setAttribute(QStringLiteral("am_p"), QString::number(f.am_p));
            setFloat(pf, "min_d", f.min_d);
            setFloat(pf, "max_d", f.max_d);
            setFloat(pf, "rads", f.rads);
            setFloat(pf, "scale", f.scale);
            setFloat(pf, "poly_scale_r", f.poly_scale_r);
            setFloat(pf, "poly_scale_g", f.poly_scale_g);
            setFloat(pf, "poly_scale_b", f.poly_scale_b);
        }
    }
    Config::appendBorderElement(document, e, QStringLiteral("border_x0"), p.border_x0);
    Config::appendBorderElement(document, e, QStringLiteral("border_x1"), p.border_x1);
    Config::appendBorderElement(document, e, QStringLiteral("border_y0"), p.border_y0);
    Config::appendBorderElement(document, e, QStringLiteral("border_y1"), p.border_y1);
}

// A copy of a screened document that can be written into. Built node by
// node, so no DOM parser ever reads the text itself.
QDomDocument toDom(const zd::core::XmlDocument &source)
{
    QDomDocument dom;
    QDomNode parent; // null for the document itself, which exists once a node is made
    // Walks the tree in document order with a loop instead of recursion, so deep nesting costs no
    // call stack. node is the place in the source, and parent is the copied node that receives
    // what is made from it.
    XmlNode node = source.firstChild();
    while (!node.isNull()) {
        QDomNode made;
        switch (node.kind()) {
        case XmlNode::Kind::Element: {
            QDomElement e = dom.createElement(node.tagName());
            for (const auto &a : node.attributes())
                e.setAttribute(a.first, a.second);
            made = e;
            break;
        }
        case XmlNode::Kind::Text: made = dom.createTextNode(node.value()); break;
        case XmlNode::Kind::CData: made = dom.createCDATASection(node.value()); break;
        case XmlNode::Kind::Comment: made = dom.createComment(node.value()); break;
        case XmlNode::Kind::ProcessingInstruction:
            made = dom.createProcessingInstruction(node.target(), node.value());
            break;
        case XmlNode::Kind::Declaration: {
            // The text is handed out as a QString: the encoding it was read
            // in no longer describes it.
            QStringList data;
            for (const auto &a : node.attributes()) {
                if (a.first != QLatin1String("encoding"))
                    data << QStringLiteral("%1=\"%2\"").arg(a.first, a.second);
            }
            made = dom.createProcessingInstruction(QStringLiteral("xml"), data.join(QLatin1Char(' ')));
            break;
        }
        default: break;
        }
        // A node of a kind not handled above makes nothing and is skipped. QDomNode(dom) is a
        // handle to the same document, so appending to it adds at the top level.
        if (!made.isNull())
            (parent.isNull() ? QDomNode(dom) : parent).appendChild(made);
        // Only elements are descended into. When there is a child, the element just made becomes
        // the parent of what follows.
        const XmlNode child = node.kind() == XmlNode::Kind::Element ? node.firstChild() : XmlNode();
        if (!child.isNull()) {
            parent = made;
            node = child;
            continue;
        }
        // Climbs until a node with a next sibling is found, moving parent up by one level each
        // time so that both stay in step. For <a><b/></a> followed by a comment, b has no sibling,
        // so node returns to a and parent to the document, where the comment is then appended. At
        // the end of the tree node becomes null and ends the outer loop.
        while (!node.isNull() && node.nextSibling().isNull()) {
            node = node.parent();
            parent = parent.parentNode();
        }
        if (!node.isNull())
            node = node.nextSibling();
    }
    return dom;
}

QDomElement ensureChild(QDomDocument &document, QDomElement &root, const char *name)
{
    // An existing element is reused, so it keeps its place among the other elements and its
    // attributes; a new one goes to the end of the root.
    QDomElement e = root.firstChildElement(QLatin1String(name));
    if (e.isNull())
        e = child(document, root, name);
    return e;
}

} // namespace

QString Config::documentText()
{
    // Held exclusively, not shared, because the loop below changes source ids and the id map.
    std::unique_lock<std::shared_mutex> lock(m_recordsMutex);
    // The text was screened when it was loaded; read again, it gives the
    // same document, which is changed here and not kept.
    zd::core::XmlDocument loaded;
    loaded.parse(m_records.text);
    QDomDocument document = toDom(loaded);
    // When the stored text yields no root element, a bare config element is started, so there is
    // always a root to put the sources and profiles under.
    if (document.documentElement().isNull())
        document.appendChild(document.createElement(QStringLiteral("config")));
    QDomElement root = document.documentElement();

    // Every source gets a unique id before it is written: the first one
    // with an id keeps it, later ones get new ids.
    QSet<int> seen;
    // For sources with the ids 5, 5 and -1, the first keeps 5 and the other two are given new
    // ones. qAsConst keeps the loop from detaching the shared list. When assignId finds no free
    // id, the source goes on with the id it had.
    for (const SourcePtr &src : qAsConst(m_records.sources)) {
        if (src->uid != -1 && !seen.contains(src->uid)) {
            seen.insert(src->uid);
            // Called for each id that is kept, so an id handed out later in this loop does not
            // fall on one already seen.
            keepNewIdsAbove(src->uid);
            m_records.sourcesById[src->uid] = src;
        } else if (assignId(m_records, *src)) {
            seen.insert(src->uid);
            m_records.sourcesById[src->uid] = src;
            // View state kept under that number would belong to an earlier source, so it is
            // dropped and the source starts without it.
            removeSourceState(src->uid);
        }
    }
    QDomElement sources = ensureChild(document, root, "sources");
    // Released before the calls below, which fetch sources and profiles through the public
    // getters. A std::shared_mutex must not be locked again by the thread that already holds it.
    lock.unlock();
    writeSources(document, sources, this->sources());

    QDomElement profilesElement = ensureChild(document, root, "profiles");
    // Emptied completely and filled again from the registered profiles, so a profile that stands
    // in the stored text but is no longer registered disappears from the result.
    while (!profilesElement.firstChild().isNull())
        profilesElement.removeChild(profilesElement.firstChild());
    for (const ProfilePtr &p : profiles()) {
        if (!p->name.startsWith(QLatin1Char('_')))
            appendProfileElement(document, profilesElement, *p);
    }
    return document.toString(4);
}
