// Readers of the configuration document's root, its sources and the
// stitching settings a source or profile carries.

#include "core/Config.h"
#include "core/ConfigAttributes.h"

#include <QRegularExpression>
#include <QtDebug>
#include <algorithm>
#include <cmath>

namespace {

using namespace zd::core::configread;
using zd::core::XmlNode;

// Reads the two stepping values of the stitcher through the setters that
// keep them inside their bounds; each is read only when the element has it.
void readSteps(const XmlNode &e, DynamicStitchSettings &d, const char *matchesDefault, const char *stepDefault)
{
    // A null default means "leave d alone unless the attribute is there", which parseSource uses.
    // With a default the setter is always called, as in parseDynamicSettings.
    if (matchesDefault || e.hasAttribute("max_sector_matches")) {
        // The empty default is never needed: without matchesDefault this line is reached only when
        // the attribute exists.
        const int matches = intAttr(e, "max_sector_matches", matchesDefault ? matchesDefault : "");
        // The setter returns false for a value outside its bounds, and the report then names both
        // the requested value and the one d holds afterwards.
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
    // A missing attribute leaves the field at the value the caller put there.
    if (!e.hasAttribute(name))
        return;
    bool ok = false;
    // Text such as "12px", "1.5" or a number too large for an int clears ok, and the attribute is
    // ignored without a message. Only a readable number outside the range is logged.
    const int v = attr(e, name).toInt(&ok, 10);
    if (!ok)
        return;
    // Both ends belong to the range. A value outside is refused, not clamped: sectorsCount="5000"
    // keeps the old count and doesn't become 1024.
    if (v < min || v > max) {
        int line, column;
        position(e, line, column);
        qDebug("Error:%d:%d: %s=%d out of range [%d, %d] in <%s>, keeping %d", line, column, name, v, min, max,
               e.tagName().toUtf8().constData(), field);
        return;
    }
    field = v;
}

// The float counterpart of boundedInt, with the same rules for missing, unreadable and
// out-of-range values.
void boundedFloat(const XmlNode &e, const char *name, float min, float max, float &field)
{
    if (!e.hasAttribute(name))
        return;
    bool ok = false;
    const float v = attr(e, name).toFloat(&ok);
    if (!ok)
        return;
    // Written as a negated "inside" test on purpose. Every comparison with NaN is false, so v <
    // min || v > max would let the text "nan" through, while this form refuses it.
    if (!(v >= min && v <= max)) {
        int line, column;
        position(e, line, column);
        qDebug("Error:%d:%d: %s=%g out of range [%g, %g] in <%s>, keeping %g", line, column, name, double(v),
               double(min), double(max), e.tagName().toUtf8().constData(), double(field));
        return;
    }
    field = v;
}

} // namespace

// ---------------------------------------------------------------- values

int Config::parseBool(const QString &text)
{
    // Three results, so that a caller can tell a missing or unreadable value (-1) from an explicit
    // false. parseSource relies on that to decide whether to override a setting.
    if (text == QLatin1String("true"))
        return 1;
    if (text == QLatin1String("false"))
        return 0;
    return -1;
}

// Keeps one entry per position, with -1 for a part that is empty or no number: "3,,5" gives 3, -1,
// 5. Each separator counts by itself, so "1, 2" gives 1, -1, 2.
QList<int> Config::parseIntList(const QString &text)
{
    QList<int> out;
    // Splitting an empty text would yield one empty part and thus a list with a single -1; an
    // empty list is wanted instead.
    if (text.isEmpty())
        return out;
    static const QRegularExpression separators(QStringLiteral("[ ;,]"));
    for (const QString &part : text.split(separators, Qt::KeepEmptyParts)) {
        bool ok = false;
        const int v = part.toInt(&ok, 10);
        out.append(ok ? v : -1);
    }
    return out;
}

// Unknown or missing text selects TCP first, then UDP.
int Config::parseConnectOrder(const QString &text)
{
    if (text == QLatin1String("udp_tcp"))
        return CONNECT_UDP_TCP;
    if (text == QLatin1String("tcp"))
        return CONNECT_TCP;
    if (text == QLatin1String("udp"))
        return CONNECT_UDP;
    return CONNECT_TCP_UDP;
}

// Takes three numbers separated by any run of blanks and ignores further ones, so "0 0 1 5" gives
// (0, 0, 1). With fewer than three the result is the zero vector, and a message appears only if
// there was some text.
QVector3D Config::parseUpVector(const QString &text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList parts = text.split(blanks, Qt::SkipEmptyParts);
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
    // Reset before the root is checked, so these four fall back to their defaults even when the
    // document is refused. Other members set below, such as trackballMode or fullscreen, keep
    // their value if their element is missing.
    oculusEnabled = false;
    oculusUndistorted = 0;
    oculusControl = 0;
    oculusOffset = 0.2f;

    const XmlNode root = document.documentElement();
    if (root.tagName() != QLatin1String("config")) {
        qDebug("Root element must be <config>");
        return STATE_WRONG_ROOT;
    }

    // Children take effect in document order. This matters for stitch_defaults, which
    // parseSemisphere consults while the profiles are being read.
    forEachChild(root, [&](const QString &tag, const XmlNode &node) {
        const XmlNode &e = node;
        if (tag == QLatin1String("sources")) {
            parseSources(node, records.sources);
        } else if (tag == QLatin1String("server")) {
            // A server element without the attribute clears the address instead of keeping an
            // earlier one.
            records.configUrl = e.hasAttribute("config") ? attr(e, "config") : QString();
        } else if (tag == QLatin1String("previewsources")) {
            records.previewSources.clear();
            parsePreviewSources(node);
        } else if (tag == QLatin1String("profiles")) {
            parseProfiles(node);
        } else if (tag == QLatin1String("oculus")) {
            oculusEnabled = attr(e, "enabled") == QLatin1String("true");
            // The attribute says "distorted" but the member holds the opposite: "true" gives 0,
            // any other text gives 1. Without the attribute the 0 from the reset stays.
            if (e.hasAttribute("distorted"))
                oculusUndistorted = attr(e, "distorted") != QLatin1String("true") ? 1 : 0;
            if (e.hasAttribute("control"))
                oculusControl = intAttr(e, "control") > 0 ? 1 : 0;
            if (e.hasAttribute("offset")) {
                bool ok = false;
                float v = attr(e, "offset").toFloat(&ok);
                // Text that is no number, or one too large for a float, counts as 0. The clamp
                // below then limits the rest to -0.5 to 0.5, so 0.9 becomes 0.5.
                if (!ok && !std::isnan(v))
                    v = 0.0f;
                // The second test is negated so that NaN is caught as well: it fails both
                // comparisons and ends up as -0.5.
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
            stitchDefaultsRelative = attr(e, "relative") == QLatin1String("true");
        } else if (tag == QLatin1String("unwrap_settings")) {
            setUnwrapSettings(parseUnwrapSettings(node));
        } else if (tag == QLatin1String("zoom_distortion")) {
            // This switch and use_linesize expect "1"; the text "true" leaves them off, unlike the
            // other elements here.
            zoomDistortion = attr(e, "enabled") == QLatin1String("1");
        } else if (tag == QLatin1String("use_linesize")) {
            useLinesize = attr(e, "enabled") == QLatin1String("1");
        } else if (tag == QLatin1String("calib_settings")) {
            calib_dist = floatAttr(e, "calib_dist", "-1.0");
            target_dist = floatAttr(e, "target_dist", "-1.0");
            lens_dist = floatAttr(e, "lens_dist", "-1.0");
        } else {
            logUnknown(node, "config");
        }
    });
    // Only a wrong root makes the parse fail; unknown elements are logged and the result stays the
    // same.
    return STATE_OK;
}

// ---------------------------------------------------------------- sources

void Config::parseSources(const XmlNode &sourcesElement, QList<SourcePtr> &out)
{
    // Counts source elements only, so an unknown element between two sources leaves no gap. The
    // number serves as uid for a source that has none.
    int position = 0;
    forEachChild(sourcesElement, [&](const QString &tag, const XmlNode &node) {
        if (tag == QLatin1String("source"))
            out.append(parseSource(node, position++));
        else
            logUnknown(node, "sources");
    });
}

// Reads the attributes, then the children, then applies what has to win over the children. That
// order matters because a dynamic_settings child replaces the whole dynamicSettings of the source.
SourcePtr Config::parseSource(const XmlNode &sourceElement, int position)
{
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
    // Kept in locals until the children have been read; written to dynamicSettings now, they would
    // be lost to a dynamic_settings child.
    const int dynamicStitch = parseBool(attr(e, "dynamic_stitch"));
    const int color = parseBool(attr(e, "color"));
    s.supportRecords = attr(e, "supportRecords") == QLatin1String("true");
    s.ptzType = attr(e, "ptzType");
    // These, phi_skip and process_scheme take effect only for a source without a dynamic_settings
    // child, which overwrites them.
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
    // hasT tells t="0" from a missing t, since both leave 0 in s.t.
    if (e.hasAttribute("t")) {
        s.t = floatAttr(e, "t");
        s.hasT = true;
    }

    // Synchronisation is on unless the attribute is exactly "false".
    s.noSync = attr(e, "sync") == QLatin1String("false");
    bool ok = false;
    // A missing or unreadable uid falls back to the source's place in the list, so the third
    // source gets 2.
    int uid = attr(e, "uid").toInt(&ok, 10);
    if (!ok)
        uid = position;
    s.uid = uid;
    s.uidList[0] = uid;

    s.up = parseUpVector(attr(e, "up", QStringLiteral("0 0 0")));
    s.resolveOrientation(false);

    // Applied after the up vector, so that a known orientation key has the last word. An id of -1
    // marks a key that has no row.
    const MountOrientation &row = orientationByKey(attr(e, "orientation"));
    if (row.id != -1)
        s.setOrientation(row.id, false);

    forEachChild(sourceElement, [&](const QString &tag, const XmlNode &node) {
        const XmlNode &c = node;
        if (tag == QLatin1String("url")) {
            StreamUrl u;
            // The quality is the key into urls, and a missing one counts as 0. Several addresses
            // of the same quality are kept in document order.
            const int quality = intAttr(c, "quality", "0");
            u.bitrate = intAttr(c, "bitrate", "0");
            u.time_offset = floatAttr(c, "time_offset", "0.0");
            u.ts_offset = intAttr(c, "ts_offset", "0");
            const XmlNode text = c.firstChild();
            // The address is taken only when the element starts with text. Otherwise the entry is
            // still added, with an empty address.
            if (text.isCharacterData())
                u.url = text.value();
            // https addresses stay https: downgrading them would send the
            // stream (and any credentials in the address) in the clear.
            s.urls[quality].append(u);
        } else if (tag == QLatin1String("dynamic_settings")) {
            // Replaces everything the source's own attributes set in dynamicSettings. A second
            // such child would in turn replace the first.
            s.dynamicSettings = parseDynamicSettings(node);
        } else if (tag == QLatin1String("correction_params")) {
            s.correctionParams = parseCorrectionParams(node);
        } else {
            logUnknown(node, "source");
        }
    });

    // Now the source's own attributes override the child element; -1 means the attribute said
    // neither true nor false, so the child's value stands.
    if (dynamicStitch != -1)
        s.dynamicSettings.sourceDynamicStitch = dynamicStitch;
    if (color != -1)
        s.dynamicSettings.sourceColor = color;

    s.setSelectedQuality(0);

    // Looked up in one pass: an element may carry very many attributes and
    // name very many qualities.
    const QHash<QString, QString> profiles = e.attributesStartingWith("profile");
    // Adds one name per entry of urls. A profile attribute that is missing yields an empty name,
    // so the later names keep their positions.
    for (int i = 0; i < s.urls.size(); ++i)
        s.profileNames.append(profiles.value(profileAttributeName(i)));

    s.secondSource.clear();
    if (e.hasAttribute("secondSource"))
        s.secondSource = attr(e, "secondSource");
    return src;
}

void Config::parsePreviewSources(const XmlNode &previewSourcesElement)
{
    // The sources are gathered locally and handed over in one call at the end, not one by one
    // while reading.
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
        // Walks the children directly. Several videosource names add up, the last url wins, and
        // other children are passed over without a log line.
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

// ---------------------------------------------------------------- settings

CorrectionParams Config::parseCorrectionParams(const XmlNode &node)
{
    // Used for sources and profiles alike. Each value has a default, so an empty element yields a
    // complete set.
    const XmlNode &e = node;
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
    u.enabled = attr(e, "enabled", QStringLiteral("0")) == QLatin1String("1");
    u.unsharp = attr(e, "unsharp", QStringLiteral("0")) == QLatin1String("1");
    u.render_type = intAttr(e, "render_type", "1");
    u.class_ = intAttr(e, "class", "1");
    // The size is fixed and not read from the document, whatever the element says.
    u.width = 2048;
    u.height = 1024;
    return u;
}

// Starts from default settings, checks each value against its own range, and then checks the
// values against each other. The second step depends on the first being complete, so a new size
// that limits the sector count has to be read before maxSectors is computed.
DynamicStitchSettings Config::parseDynamicSettings(const XmlNode &node)
{
    const XmlNode &e = node;
    DynamicStitchSettings d;
    readSteps(e, d, "4", "1");
    d.process_scheme = attr(e, "process_scheme", QStringLiteral("01001"));
    // The default given to attr covers a missing attribute; this covers one that is present but
    // empty.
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
    // With stripeHeight 256 and stripeHeightLow 32 the limit is 32, so 64 sectors are refused. The
    // fallback is the usual default count, lowered to the limit if need be.
    if (d.sectorsCount > maxSectors) {
        const int fallback = std::min(DynamicStitchSettings().sectorsCount, maxSectors);
        reportOutOfRange(e, "sectorsCount", d.sectorsCount, fallback);
        d.sectorsCount = fallback;
    }
    // Must follow the sector check, as it compares with the final count: 32 sectors and a radius
    // of 40 give 31, and a single sector leaves a radius of 0.
    if (d.sectorMedianWinRad >= d.sectorsCount) {
        reportOutOfRange(e, "sectorMedianWinRad", d.sectorMedianWinRad, d.sectorsCount - 1);
        d.sectorMedianWinRad = d.sectorsCount - 1;
    }
    if (e.hasAttribute("stitchVisible"))
        d.stitchVisible = attr(e, "stitchVisible") != QLatin1String("false");
    if (e.hasAttribute("static_stitch")) {
        static const QRegularExpression separators(QStringLiteral("[ ;,]"));
        // Empty parts are kept because the position names the sector: "0.5,,1" sets sectors 0 and
        // 2 and skips sector 1.
        const QStringList parts = attr(e, "static_stitch").split(separators, Qt::KeepEmptyParts);
        // Brings the list to exactly sectorsCount entries, which keeps the index in the loop below
        // valid. This is why the count has to be final by now.
        while (d.static_stitch.size() > d.sectorsCount)
            d.static_stitch.removeLast();
        while (d.static_stitch.size() < d.sectorsCount)
            d.static_stitch.append(StaticSectorShift());
        // Surplus values are ignored, and sectors without a value keep what they had.
        for (int i = 0; i < parts.size() && i < d.sectorsCount; ++i) {
            bool ok = false;
            const float v = parts.at(i).toFloat(&ok);
            // toFloat also accepts "nan" and "inf", hence the extra test. A sector whose value is
            // refused stays unchanged, including its free flag.
            if (ok && std::isfinite(v)) {
                d.static_stitch[i].free = false;
                d.static_stitch[i].value = v;
            }
        }
    }
    if (e.hasAttribute("stitch_interval")) {
        const QString text = attr(e, "stitch_interval");
        // The text "-" sets stitchOnce and, being no number, leaves stitch_interval alone. Any
        // other text clears stitchOnce, so "25" gives an interval of 25 with stitchOnce off.
        d.stitchOnce = text == QLatin1String("-");
        bool ok = false;
        const int v = text.toInt(&ok, 10);
        if (ok)
            d.stitch_interval = v;
    }
    return d;
}
