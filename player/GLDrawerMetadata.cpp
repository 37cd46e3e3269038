// Lens profiles and stream metadata: the view a profile asks for, profiles
// detected in the picture or carried in the stream, and the item's default
// profile for sources that bring none. Render thread.
#include "core/Config.h"
#include "core/ConfigXml.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "render/ProfileDetector.h"
#include "render/RenderController.h"
#include "stitching/SectorsMapper.h"
#include "stitching/SectorsRenderController.h"

#include <QDebug>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace {

bool isBuiltinViewless(const ProfilePtr &p)
{
    return !p || p == Profile::defaultProfile() || p->name == Profile::builtinEmbedded()->name
        || p->name == Profile::builtinAutoDetect()->name;
}

// The camera's mount frame: M = Rx(-90) x Ry(90), built once.
const QMatrix4x4 &orientationMatrix()
{
    static const QMatrix4x4 m = [] {
        QMatrix4x4 r;
        r.rotate(-90.0f, 1.0f, 0.0f, 0.0f);
        r.rotate(90.0f, 0.0f, 1.0f, 0.0f);
        return r;
    }();
    return m;
}

// Largest magnitude a lens position or size may have, in pixels or in
// fractions of the frame.
constexpr double kMaxLensValue = 1.0e6;
constexpr int kMaxCylSensors = 64;

// An attribute value that spells a number the reader would silently turn
// into 0 (not a number, infinite, out of range): the record is broken, not
// a profile with a zero in it.
bool hasNonFiniteNumber(const QString &value)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    static const QRegularExpression numeric(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?$"));
    const QStringList tokens = value.split(separators, Qt::SkipEmptyParts);
    for (const QString &token : tokens) {
        bool ok = false;
        const double v = token.toDouble(&ok);
        if (ok) {
            if (!std::isfinite(v))
                return true;
            continue;
        }
        QString word = token.toLower();
        if (word.startsWith(QLatin1Char('+')) || word.startsWith(QLatin1Char('-')))
            word.remove(0, 1);
        if (word == QLatin1String("nan") || word == QLatin1String("inf") || word == QLatin1String("infinity")
            || numeric.match(token).hasMatch())
            return true;
    }
    return false;
}

// Walks the whole tree without recursion (its depth is already bounded by
// the screening, but nothing here needs a stack).
QString screenElements(const zd::core::XmlNode &root)
{
    zd::core::XmlNode node = root;
    while (!node.isNull()) {
        if (node.isElement()) {
            // The unwrap output is an application-wide setting (sizes of
            // off-screen buffers): a camera's stream does not get to change it.
            if (node.tagName() == QLatin1String("unwrap_settings"))
                return QStringLiteral("unwrap_settings is not accepted from a stream");
            const auto attributes = node.attributes();
            for (const auto &a : attributes)
                if (hasNonFiniteNumber(a.second))
                    return QStringLiteral("attribute %1 of %2 is not a finite number").arg(a.first, node.tagName());
        }
        zd::core::XmlNode next = node.firstChild();
        if (next.isNull()) {
            while (!node.isNull() && node.handle() != root.handle() && node.nextSibling().isNull())
                node = node.parent();
            if (node.isNull() || node.handle() == root.handle())
                break;
            next = node.nextSibling();
        }
        node = next;
    }
    return QString();
}

bool inRange(double v, double low, double high)
{
    return std::isfinite(v) && v >= low && v <= high;
}

QString checkLens(const Semisphere &s, int index)
{
    const bool ok = inRange(s.cx, -kMaxLensValue, kMaxLensValue) && inRange(s.cy, -kMaxLensValue, kMaxLensValue)
        && s.radius > 0.0f && inRange(s.radius, 0.0, kMaxLensValue) && inRange(s.rel_cx, -kMaxLensValue, kMaxLensValue)
        && inRange(s.rel_cy, -kMaxLensValue, kMaxLensValue) && s.rad_x > 0.0f && inRange(s.rad_x, 0.0, kMaxLensValue)
        && s.rad_y > 0.0f && inRange(s.rad_y, 0.0, kMaxLensValue) && inRange(s.border_rad_x, 0.0, kMaxLensValue)
        && inRange(s.border_rad_y, 0.0, kMaxLensValue);
    // A lens circle of no size shows nothing: the half of the view it covers would stay black.
    return ok ? QString() : QStringLiteral("lens %1 has a zero, negative or out-of-range size or position").arg(index);
}

// Why a stream's profile text must not be applied; empty when it may.
QString screenStreamProfile(const QString &text, Profile *out)
{
    const QByteArray bytes = text.toUtf8();
    if (bytes.size() > GLDrawer::kMaxStreamProfileBytes)
        return QStringLiteral("%1 bytes of text").arg(bytes.size());
    zd::core::XmlDocument document;
    if (!document.parse(bytes, zd::core::XmlDocument::Encoding::Utf8))
        return QStringLiteral("%1:%2: %3")
            .arg(document.error().line)
            .arg(document.error().column)
            .arg(document.error().message);
    const zd::core::XmlNode root = document.documentElement();
    if (root.tagName() != QLatin1String("profile"))
        return QStringLiteral("the root element is not a profile");
    const QString bad = screenElements(root);
    if (!bad.isEmpty())
        return bad;
    *out = Config::instance()->parseProfileFromString(text);
    for (int i = 0; i < 2; ++i) {
        const QString lens = checkLens(out->lenses[i], i);
        if (!lens.isEmpty())
            return lens;
    }
    if (out->cylSensors.size() > kMaxCylSensors)
        return QStringLiteral("%1 sensor records").arg(out->cylSensors.size());
    for (const CylSensor &c : qAsConst(out->cylSensors))
        if (!inRange(c.rad_x, 0.0, kMaxLensValue) || !inRange(c.rad_y, 0.0, kMaxLensValue))
            return QStringLiteral("a sensor has a negative or out-of-range size");
    if (!(out->scale > 0.0) || !std::isfinite(out->scale))
        return QStringLiteral("scale is not positive");
    return QString();
}

} // namespace

void GLDrawer::applyProfileView()
{
    if (!m_source)
        return;
    const ProfilePtr p = m_source->currentProfile();
    const double k = M_PI / 180.0;
    m_phi = float(p->camera.phi * k);
    m_theta = float(p->camera.theta * k);
    m_thetaMin = float(p->camera.theta_min * k);
    m_thetaMax = float(p->camera.theta_max * k);
    if (p->camera.theta_min < 0 || p->camera.theta_max < 0)
        m_thetaMin = m_thetaMax = -1.0f;
}

void GLDrawer::onProfileDetected(Source *source, bool updateView, bool updateUp, bool profileFromCamera)
{
    if (source && m_source && source == m_source.get()) {
        if (!profileFromCamera)
            applyProfileView();
        const ProfilePtr p = m_source->currentProfile();
        if (updateView) {
            m_phi = float(p->camera.phi * M_PI / 180.0);
            m_theta = float(p->camera.theta * M_PI / 180.0);
        }
        // The camera's reading of its up direction outweighs the profile's.
        if (updateUp && !m_upFromReading)
            m_up = m_source->up;
        normalizeViewAngles(false);
        const int v = isBuiltinViewless(p) || m_source->orientationIndex() == 0 ? 0 : p->camera.type;
        if (m_item)
            m_item->report(&GLItem::gyroButtonShow, v != 0);
        m_viewType = v;
        if (m_item && m_item->onDrawerProfileApplied(updateView, updateUp))
            m_itemViewPending = true;
        if (updateView) {
            createRenderController(false, false);
            if (m_mainController)
                m_mainController->requestMeshRebuild();
        } else {
            updateLensMeshes(-1);
        }
    }
    reportOfSource(&GLItem::videoStarted);
}

void GLDrawer::onExtendedFrameData(ExtendedFrameData *data)
{
    if (!data)
        return;
    if (data->kind == ExtendedFrameData::Profile)
        applyStreamProfile(*static_cast<ProfileData *>(data));
    else if (data->kind == ExtendedFrameData::Accelerometer)
        applyAccelerometer(*static_cast<AccelerometerData *>(data));
}

void GLDrawer::applyStreamProfile(const ProfileData &record)
{
    if (!m_source || !m_source->currentProfile()->name.startsWith(Profile::builtinEmbedded()->name))
        return;
    if (m_streamProfileSource != m_source.get()) {
        m_streamProfileNumbers.clear();
        m_streamProfileSource = m_source.get();
    }
    // 0 is no profile. A number is taken whether or not its text is good: a
    // camera repeats its record with every frame, one refusal is enough, and
    // a stream alternating two numbers would otherwise apply (and save) a
    // profile with every frame.
    if (record.profileNumber == 0 || m_streamProfileNumbers.contains(record.profileNumber))
        return;
    if (m_streamProfileNumbers.size() >= kMaxStreamProfileNumbers) {
        // Said once: the first number past the limit is kept as the mark.
        if (m_streamProfileNumbers.size() == kMaxStreamProfileNumbers) {
            qWarning("Profile %d from network refused (more than %d profile numbers); the current profile stays",
                     record.profileNumber, kMaxStreamProfileNumbers);
            m_streamProfileNumbers.insert(record.profileNumber);
        }
        return;
    }
    m_streamProfileNumbers.insert(record.profileNumber);
    Profile parsed;
    const QString refused = screenStreamProfile(record.profileText, &parsed);
    if (!refused.isEmpty()) {
        qWarning("Profile %d from network refused (%s); the current profile stays", record.profileNumber,
                 refused.toUtf8().constData());
        return;
    }
    qDebug("%s: apply profile from network", "virtual void GLDrawer::onExtendedFrameData(ExtendedFrameData*)");
    applyEmbeddedProfile(std::move(parsed));
    if (m_profileDetector)
        m_profileDetector->active = false;
    onProfileDetected(m_source.get(), true, !m_upAnimating, true);
    m_streamProfileApplied = true;
    if (m_item)
        m_item->report(&GLItem::profileDetected);
}

void GLDrawer::applyEmbeddedProfile(Profile parsed)
{
    Config *config = Config::instance();
    const ProfilePtr current = m_source->currentProfile();
    if (current->name == Profile::builtinEmbedded()->name) {
        parsed.name = current->name;
        parsed = config->addProfile(parsed, false);
    } else {
        // The list is replaced record by record under the configuration's
        // lock; the save writes a snapshot of it in the background.
        parsed.name = current->name;
        config->insertProfile(parsed);
        config->saveProfilesAsync();
    }
    m_source->setCurrentProfileName(parsed.name);
}

void GLDrawer::applyAccelerometer(const AccelerometerData &record)
{
    if (Config::instance()->isOculusEnabled() || !m_source || m_source->orientationIndex() != 12)
        return;
    const float values[3] = {record.x, record.y, record.z};
    if (!std::isfinite(values[0]) || !std::isfinite(values[1]) || !std::isfinite(values[2]))
        return;
    float axis[3];
    for (int i = 0; i < 3; ++i) {
        QVector<float> &h = m_accelHistory[i];
        h.append(values[i]);
        while (h.size() > 5)
            h.removeFirst();
        if (h.size() == 5) {
            QVector<float> sorted = h;
            std::sort(sorted.begin(), sorted.end());
            axis[i] = sorted.at(2);
        } else {
            axis[i] = h.last();
        }
    }
    // A resting camera always feels gravity; no direction means no reading.
    // The test is on the normalised vector itself: a length just above a
    // threshold may still be one that normalisation turns into zero.
    const QVector3D v = QVector3D(-axis[0], -axis[1], axis[2]).normalized();
    if (!qFuzzyCompare(v.length(), 1.0f))
        return;
    const QVector3D w = orientationMatrix().map(v);
    // From the first reading on, the view's up is the camera's: a stored
    // or profile up that comes after it does not turn the picture back.
    m_upFromReading = true;
    if (m_framesSinceOpen == 0) {
        m_up = w;
        if (!m_viewports.isEmpty())
            updateCamera();
        return;
    }
    if ((w - m_up).length() >= 0.1f)
        animateUpTo(w);
}

void GLDrawer::releaseProfileDetector()
{
    // The detector stops using the lent mapper before the mapper goes.
    m_profileDetector.reset();
    m_detectionController.reset();
    m_defaultProfileBuilt = false;
}

void GLDrawer::feedProfileDetector(const QVector<AVFrame *> &frames)
{
    if (!m_profileDetector || frames.isEmpty())
        return;
    // The four-sensor records are the detector's starting point: prepared
    // once per detection, not on every frame set.
    if (frames.size() == 4 && !m_defaultProfileBuilt)
        buildDefaultProfile();
    if (m_profileDetector->processFrames(QVector<AVFrame *>(frames))) {
        onProfileDetected(m_profileDetector->source ? m_profileDetector->source : m_source.get(), true, true, false);
        releaseProfileDetector();
    }
}

void GLDrawer::buildDefaultProfile()
{
    m_defaultProfileBuilt = true;
    if (!m_source)
        return;
    // Copy on write: whoever draws with the registered record keeps it.
    Profile p = *m_source->currentProfile();
    p.cylSensors.clear();
    for (int i = 0; i < 4; ++i) {
        CylSensor s;
        for (int c = 0; c < 3; ++c)
            s.polyfit.setCoefficients(QString(), c);
        p.cylSensors.append(s);
    }
    Config::instance()->insertProfile(p);
    // One strategy, and so one mapper, for the whole detection: the
    // alignment runs across many sets and must not lose its mapper midway.
    m_detectionController.reset();
    if (!m_profileDetector)
        return;
    m_profileDetector->mapper = nullptr;
    if (!SectorsRenderController::canShow(p))
        return;
    auto sectors = std::make_unique<SectorsRenderController>(this, false);
    m_profileDetector->mapper = sectors->detection();
    m_detectionController = std::move(sectors);
}

void GLDrawer::updateLensMeshes(int lens)
{
    RenderController *c = viewController();
    if (!c)
        return;
    const int parts = c->partCount();
    const QVector<VideoStreamInfo> info = m_synchronizer ? m_synchronizer->frameInfo() : QVector<VideoStreamInfo>();
    if (!info.isEmpty()) {
        const int from = lens >= 0 && lens < parts ? lens : 0;
        const int to = lens >= 0 && lens < parts ? lens + 1 : parts;
        for (int i = from; i < to; ++i)
            c->updateLensMesh(i, info.first().width, info.first().height);
    }
    c->requestMeshRebuild();
}

bool GLDrawer::checkDefaultProfile()
{
    const QString text = m_item ? m_item->defaultProfileForRender() : QString();
    if (text.isEmpty() || !m_synchronizer || m_synchronizer->frameInfo().size() <= 1)
        return false;
    applyEmbeddedProfile(Config::instance()->parseProfileFromString(text));
    onProfileDetected(m_source.get(), true, true, false);
    qDebug("Profile from video not detected, use default profile!");
    return true;
}

void GLDrawer::detectMissingStreamProfile()
{
    // A source that waits for its lens profile from the stream, whose first
    // frames came without one (a recording kept as MP4 loses the camera's
    // records), would wait for ever: its lenses are found in the picture
    // instead. A profile that still arrives ends the detection.
    if (m_profileDetector || !m_source || m_source->currentProfile()->name != Profile::builtinEmbedded()->name)
        return;
    // A stream that brought a profile record, even one refused, carries its
    // lens profile: the picture is not measured against the camera's word.
    if (!m_streamProfileNumbers.isEmpty())
        return;
    m_profileDetector.reset(ProfileDetector::create(m_source.get(), true, true));
    if (!m_profileDetector)
        qWarning("Can't create ProfileDetector");
    else
        qDebug("No lens profile in the stream: detecting the lenses in the picture");
}
