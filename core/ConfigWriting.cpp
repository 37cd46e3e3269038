// Writers of the configuration document: sources, profiles and borders
// back into the text that was loaded.

#include "core/Config.h"
#include "core/ConfigAttributes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <cmath>

namespace {

using zd::core::vectorText;
using zd::core::XmlNode;
using zd::core::configread::profileAttributeName;

// Six significant digits are enough to hide the noise of widening a float: 0.1f as a double is
// about 0.10000000149 but comes out as "0.1". Large values switch to exponent form, so 1234567
// becomes "1.23457e+06".
QString floatText(float v)
{
    return QString::number(double(v), 'g', 6);
}

} // namespace

// Replaces the content of sourcesElement with one "source" element per non-null entry, in list
// order. The element is passed by value, but a QDomNode is a shared handle, so the changes land in
// the caller's document. Values equal to their default are mostly left out, which means a missing
// attribute has to read back as that default.
void Config::writeSources(QDomDocument &document, QDomNode sourcesElement, const QList<SourcePtr> &list)
{
    // The old children go first, comments included; otherwise the new elements would be added
    // behind the old ones.
    while (!sourcesElement.firstChild().isNull())
        sourcesElement.removeChild(sourcesElement.firstChild());

    // applicationDirPath() needs an application object. Without one, the directory comes from
    // resolving the link to the running executable.
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                        : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    // The trailing slash keeps a sibling directory from matching: with "/opt/app", a path under
    // "/opt/app2/" does not start with the prefix.
    const QString prefix = QStringLiteral("file://") + appDir + QLatin1Char('/');

    for (const SourcePtr &sp : list) {
        if (!sp)
            continue;
        const Source &s = *sp;
        QDomElement e = document.createElement(QStringLiteral("source"));
        // The element can join the tree before it is filled, because e stays a handle to the same
        // node.
        sourcesElement.appendChild(e);
        e.setAttribute(QStringLiteral("uid"), QString::number(s.uid));
        // An orientation whose key is empty is expressed by leaving the attribute out.
        const QString key = orientationAt(s.orientationIndex()).key;
        if (!key.isEmpty())
            e.setAttribute(QStringLiteral("orientation"), key);
        // The render thread may be applying a stream's profile to this record.
        const QStringList profileNames = s.profileNamesSnapshot();
        // The position in the list picks the attribute name, so an empty name in the middle is
        // skipped without shifting the later ones: with names at 0 and 2, the third keeps the
        // attribute for index 2.
        for (int i = 0; i < profileNames.size(); ++i) {
            if (!profileNames.at(i).isEmpty())
                e.setAttribute(profileAttributeName(i), profileNames.at(i));
        }
        // The first profile alone decides whether "up" is written. value(0) gives an empty string
        // for an empty list, where at(0) would assert.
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
        // A flag decides here, not the value, so a t of 0 that was really set is still written.
        if (s.hasT)
            e.setAttribute(QStringLiteral("t"), floatText(s.t));
        // Three states in an int: -1 means not set and writes nothing, 1 writes "true", and other
        // values write "false". Leaving -1 out keeps "not set" apart from an explicit "false".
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

        // This element and correction_params are written for each source, even with default
        // values. They come before the url elements in the output because they are appended first.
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

        // The three distances count as set when they are positive; zero or less leaves the
        // attribute out.
        if (s.target_dist > 0.0f)
            e.setAttribute(QStringLiteral("target_dist"), floatText(s.target_dist));
        if (s.calib_dist > 0.0f)
            e.setAttribute(QStringLiteral("calib_dist"), floatText(s.calib_dist));
        if (s.lens_dist > 0.0f)
            e.setAttribute(QStringLiteral("lens_dist"), floatText(s.lens_dist));
        tristate("color", s.dynamicSettings.sourceColor);
        // The list becomes one attribute separated by blanks, so {2, 0, 1} is written as "2 0 1".
        // An empty list writes nothing.
        if (!s.order.isEmpty()) {
            QStringList parts;
            for (int v : s.order)
                parts << QString::number(v);
            e.setAttribute(QStringLiteral("order"), parts.join(QLatin1Char(' ')));
        }
        // Every quality present is written, so a list with a gap in its
        // quality numbers survives the round trip.
        for (auto it = s.urls.constBegin(); it != s.urls.constEnd(); ++it) {
            // Addresses that share a quality keep their list order, which is the order of their
            // url elements.
            for (const StreamUrl &u : it.value()) {
                QDomElement ue = document.createElement(QStringLiteral("url"));
                // Quality 0 is the one written without an attribute.
                if (it.key() != 0)
                    ue.setAttribute(QStringLiteral("quality"), QString::number(it.key()));
                if (u.time_offset > 1e-10f)
                    ue.setAttribute(QStringLiteral("time_offset"), floatText(u.time_offset));
                if (u.ts_offset != 0)
                    ue.setAttribute(QStringLiteral("ts_offset"), QString::number(u.ts_offset));
                // The address goes in as a text node, so toString() escapes it: "a?x=1&y=2" is
                // stored as "a?x=1&amp;y=2".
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

// Adds the border as a child called name. Type 0 stands for no border and adds nothing, so callers
// can pass all four sides without testing them.
void Config::appendBorderElement(QDomDocument &document, QDomElement &parent, const QString &name, const Border &border)
{
    if (border.type == 0)
        return;
    QDomElement e = document.createElement(name);
    // Type 1 is "fill"; the other non-zero values share "mirror".
    e.setAttribute(QStringLiteral("type"), border.type == 1 ? QStringLiteral("fill") : QStringLiteral("mirror"));
    // HexRgb gives "#rrggbb", such as "#ff0000" for red; the alpha part is not stored.
    e.setAttribute(QStringLiteral("color"), border.color.name(QColor::HexRgb));
    parent.appendChild(e);
}

// The QSettings counterpart of appendBorderElement, with the same two texts for the type and the
// same colour form, stored as keys in a group called name.
void Config::saveBorder(QSettings &settings, const QString &name, const Border &border)
{
    if (border.type == 0) {
        // Settings outlive the call, so "no border" has to delete what an earlier save left.
        // remove() also takes the keys below name, which covers type and color.
        settings.remove(name);
        return;
    }
    // beginGroup and endGroup must stay paired, or later keys would land under this group. The
    // early return above happens before the group is opened.
    settings.beginGroup(name);
    settings.setValue(QStringLiteral("type"), border.type == 1 ? QStringLiteral("fill") : QStringLiteral("mirror"));
    settings.setValue(QStringLiteral("color"), border.color.name(QColor::HexRgb));
    settings.endGroup();
}

namespace {

// Creates an element and appends it at once. The returned handle refers to the node in the tree,
// so attributes set on it later show up in the document.
QDomElement child(QDomDocument &document, QDomElement &parent, const char *name)
{
    QDomElement e = document.createElement(QLatin1String(name));
    parent.appendChild(e);
    return e;
}

// Same six-digit form as floatText, but takes a double, so float and double fields can both be
// passed.
void setFloat(QDomElement &e, const char *name, double v)
{
    e.setAttribute(QLatin1String(name), QString::number(v, 'g', 6));
}

// Writes the distortion and colour children; returns the colour element.
template<typename Lens> QDomElement appendLensChildren(QDomDocument &document, QDomElement &lens, const Lens &s)
{
    // Semisphere and CylSensor share no code here beyond their field names, which is why this is a
    // template: it compiles for a type that has k1 to k3, r, g, b, s1, s2 and l.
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
    // Handed back because appendProfileElement adds vignetting_param to this same element for
    // semispheres; the sensor branch ignores it.
    return c;
}

// Writes one profile, with camera.type choosing which children appear. A plain view ends after an
// empty camera element; the other types go on to angles, cone, lenses or sensors, and borders.
void appendProfileElement(QDomDocument &document, QDomElement &profiles, const Profile &p)
{
    QDomElement e = child(document, profiles, "profile");
    e.setAttribute(QStringLiteral("name"), p.name);
    setFloat(e, "scale", p.scale);
    // Written in both states, unlike color and stripe below, which appear only when true.
    e.setAttribute(QStringLiteral("dynamic_stitch"),
                   p.dynamic_stitch ? QStringLiteral("true") : QStringLiteral("false"));
    if (p.color)
        e.setAttribute(QStringLiteral("color"), QStringLiteral("true"));
    if (p.stripe)
        e.setAttribute(QStringLiteral("stripe"), QStringLiteral("true"));

    // The wrapper element is made when at least one distance is positive, and each is tested again
    // inside. With calib_dist 2 and the others 0, calib_settings holds a single attribute.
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
    // The camera element without a type is what marks a plain view. Cone, lenses, sensors and
    // borders of such a profile are not written.
    if (type == VIEW_PLAIN)
        return;
    // Types other than cylinder and reactor fall through to "pano". That includes
    // VIEW_SINGLE_SPHERE, which the sphere_type attribute below tells apart.
    camera.setAttribute(QStringLiteral("type"),
                        type == VIEW_CYLINDER      ? QStringLiteral("pano_cylinder")
                            : type == VIEW_REACTOR ? QStringLiteral("pano_reactor")
                                                   : QStringLiteral("pano"));
    if (type == VIEW_SINGLE_SPHERE)
        camera.setAttribute(QStringLiteral("sphere_type"), QStringLiteral("single"));
    setFloat(camera, "phi", p.camera.phi);
    setFloat(camera, "theta", p.camera.theta);
    if (type == VIEW_CYLINDER) {
        setFloat(camera, "theta_min", p.camera.theta_min);
        setFloat(camera, "theta_max", p.camera.theta_max);
    }
    // A cone of 360 or more does not restrict anything, so it has no element; 180 would be written
    // together with its axis.
    if (p.cone.angle < 360.0f) {
        QDomElement cone = child(document, e, "cone");
        setFloat(cone, "angle", p.cone.angle);
        cone.setAttribute(QStringLiteral("axis"), vectorText(p.cone.axis));
    }
    // A single sphere also carries the type text "pano" but fails this test, so its lenses are not
    // written.
    if (type == VIEW_PANO) {
        for (const Semisphere &s : p.lenses) {
            QDomElement se = child(document, e, "semisphere");
            QDomElement g = child(document, se, "geometry");
            g.setAttribute(QStringLiteral("units"),
                           s.relative ? QStringLiteral("relative") : QStringLiteral("absolute"));
            // The units attribute says which pair of centre fields was stored. Writing the
            // absolute centre under "relative" would make the numbers mean something else when
            // read back.
            setFloat(g, "cx", s.relative ? s.rel_cx : s.cx);
            setFloat(g, "cy", s.relative ? s.rel_cy : s.cy);
            setFloat(g, "phi", s.phi);
            setFloat(g, "rad_x", s.rad_x);
            setFloat(g, "rad_y", s.rad_y);
            setFloat(g, "radius", s.radius);
            setFloat(g, "shift_phi", s.shift.shift_phi);
            setFloat(g, "shift_theta", s.shift.shift_theta);
            QDomElement c = appendLensChildren(document, se, s);
            // A value of 1 is the default and is left out; the small tolerance absorbs float
            // rounding.
            if (std::fabs(s.vignetting_param - 1.0f) > 0.000001f)
                setFloat(c, "vignetting_param", s.vignetting_param);
            QDomElement pf = child(document, se, "color_correction_polyfit");
            setFloat(pf, "offset_r", s.polyfit.offset_r);
            setFloat(pf, "offset_g", s.polyfit.offset_g);
            setFloat(pf, "offset_b", s.polyfit.offset_b);
        }
    }
    if (type == VIEW_REACTOR) {
        // At most four sensors are written; entries from the fifth on are skipped.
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
            const ColorCorrectionPolyfit &f = s.polyfit;
            QDomElement pf = child(document, se, "color_correction_polyfit");
            // The argument of coefficientsText selects the channel: 0 for r, 1 for g, 2 for b.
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
    // Reached by the types other than VIEW_PLAIN. A side of type 0 adds no element.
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
    XmlNode node = source.firstChild();
    // Walks depth first without recursion. node moves through the source while parent moves
    // through the copy, and the two must go down and up together or children would be attached to
    // the wrong element.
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
                // A declaration with version "1.0" and an encoding yields just version="1.0".
                if (a.first != QLatin1String("encoding"))
                    data << QStringLiteral("%1=\"%2\"").arg(a.first, a.second);
            }
            // QDom has no node type for the declaration; it is kept as a processing instruction
            // with the target "xml".
            made = dom.createProcessingInstruction(QStringLiteral("xml"), data.join(QLatin1Char(' ')));
            break;
        }
        // A document type leaves made null, so the copy has none.
        default: break;
        }
        // QDomNode(dom) is taken here and not before the loop, because dom is null until its first
        // create call, and a handle copied earlier would stay null.
        if (!made.isNull())
            (parent.isNull() ? QDomNode(dom) : parent).appendChild(made);
        const XmlNode child = node.kind() == XmlNode::Kind::Element ? node.firstChild() : XmlNode();
        if (!child.isNull()) {
            parent = made;
            node = child;
            continue;
        }
        // Climbs until a node with a next sibling is found. Leaving the last child of the root
        // makes parent the document itself, so a comment after the root is still appended at the
        // top level. When the root has no sibling either, node becomes null and the walk ends.
        while (!node.isNull() && node.nextSibling().isNull()) {
            node = node.parent();
            parent = parent.parentNode();
        }
        if (!node.isNull())
            node = node.nextSibling();
    }
    return dom;
}

// Reuses the first child element of that name, which keeps its place and attributes in the loaded
// document, and appends a new one if there is none.
QDomElement ensureChild(QDomDocument &document, QDomElement &root, const char *name)
{
    QDomElement e = root.firstChildElement(QLatin1String(name));
    if (e.isNull())
        e = child(document, root, name);
    return e;
}

} // namespace

QString Config::documentText()
{
    std::unique_lock<std::shared_mutex> lock(m_recordsMutex);
    // The text was screened when it was loaded; read again, it gives the
    // same document, which is changed here and not kept.
    zd::core::XmlDocument loaded;
    loaded.parse(m_records.text);
    QDomDocument document = toDom(loaded);
    if (document.documentElement().isNull())
        document.appendChild(document.createElement(QStringLiteral("config")));
    QDomElement root = document.documentElement();

    // Every source gets a unique id before it is written: the first one
    // with an id keeps it, later ones get new ids.
    QSet<int> seen;
    for (const SourcePtr &src : qAsConst(m_records.sources)) {
        // -1 means no id. For ids 5, -1, 5 the first source keeps 5, and the second and third both
        // go to assignId. List order therefore decides who keeps a shared id.
        if (src->uid != -1 && !seen.contains(src->uid)) {
            seen.insert(src->uid);
            keepNewIdsAbove(src->uid);
            m_records.sourcesById[src->uid] = src;
        } else if (assignId(m_records, *src)) {
            // uid is read again because assignId has changed it by now; the set and the map must
            // hold the new value.
            seen.insert(src->uid);
            m_records.sourcesById[src->uid] = src;
            removeSourceState(src->uid);
        }
    }
    QDomElement sources = ensureChild(document, root, "sources");
    // Released before sources(), getProfile and profiles() are called. std::shared_mutex is not
    // recursive, so a member that takes it must not be called while this lock is held. The DOM is
    // local and needs no lock.
    lock.unlock();
    writeSources(document, sources, this->sources());

    QDomElement profilesElement = ensureChild(document, root, "profiles");
    while (!profilesElement.firstChild().isNull())
        profilesElement.removeChild(profilesElement.firstChild());
    // Profiles whose name starts with an underscore stay out of the text. The old profile elements
    // were removed above, so one that was in the loaded text disappears too.
    for (const ProfilePtr &p : profiles()) {
        if (!p->name.startsWith(QLatin1Char('_')))
            appendProfileElement(document, profilesElement, *p);
    }
    return document.toString(4);
}
