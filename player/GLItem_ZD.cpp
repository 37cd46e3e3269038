// The camera player item: sources and their configuration texts, the view
// state of each camera or file, stitch quality, sound and the skip timer.
// GUI thread; what the render side must do goes through the drawers'
// requests.
#include "player/GLItem_ZD.h"

#include "cloudapi/SettingsManager.h"
#include "cloudapi/ZDProfileManager.h"
#include "core/Config.h"
#include "core/FreeSpace.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/VideoEncoder.h"
#include "player/CameraConfigTexts.h"
#include "player/GLDrawer.h"
#include "player/ListenCameraServer.h"
#include "player/PlaybackPipeline.h"
#include "render/DynamicStitchCorrector2.h"
#include "render/PlaneRenderControllers.h"
#include "render/SemispheresRenderController.h"

#include <QDebug>
#include <QFile>
#include <QScopeGuard>
#include <QtQml>
#include <cmath>
#include <limits>
#include <mutex>

namespace {

constexpr double kPi = 3.14159265358979323846;
// The mount-orientation table's "auto" row.
constexpr int kAutoOrientationIndex = 12;
// Skipped frames per skip-timer tick from which the encoder settings report
// that the machine cannot keep up.
constexpr int kTooManySkippedFrames = 26;
// A conversion stops as failed once its volume has no more than this left.
constexpr qint64 kConversionMinFreeBytes = 4999999;

struct StitchPreset {
    int maxSectorMatches;
    const char *processScheme;
    int sectorStep;
    int stitchInterval;
    bool stitchVisible;
};

// Qualities 1 to 3; quality 0 only turns dynamic stitching off.
constexpr StitchPreset kStitchPresets[3] = {
    {20, "1", 1, 10000, true},
    {30, "1", 1, 1000, true},
    {50, "01", 1, 0, false},
};

void writeStitchPreset(Source &source, int quality)
{
    DynamicStitchSettings &s = source.dynamicSettings;
    if (quality == 0) {
        s.sourceDynamicStitch = 0;
        return;
    }
    if (quality < 1 || quality > 3)
        return;
    const StitchPreset &p = kStitchPresets[quality - 1];
    s.setMaxSectorMatches(p.maxSectorMatches);
    s.process_scheme = QString::fromLatin1(p.processScheme);
    s.setSectorStep(p.sectorStep);
    s.stitch_interval = p.stitchInterval;
    s.stitchVisible = p.stitchVisible;
    s.sourceDynamicStitch = 1;
}

// The encoder probe opens trial encoders at 4K: once per process is enough
// (one item lives for the whole run; tests make many).
void detectEncodersOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { VideoEncoder::instance()->detectEncoders(); });
}

} // namespace

GLItem_ZD::GLItem_ZD(QQuickItem *parent)
    : GLItem(parent, std::make_unique<CameraItemNews>())
{
    detectEncodersOnce();
    m_skipTimer.setInterval(5000);
    m_skipTimer.setSingleShot(false);
    connect(&m_skipTimer, &QTimer::timeout, this, &GLItem_ZD::onSkipTimerTriggered);
    connect(this, &GLItem::profileDetected, this, &GLItem_ZD::checkConvertedProfile);
    connect(this, &GLItem::videoFinished, this, &GLItem_ZD::sendLiveOutputRest);
    connect(this, &GLItem::firstPainted, this, [this] { m_pictureShown = true; });
    // The next page did not start the output of the one that closed.
    connect(this, &QQuickItem::stateChanged, this, [this](const QString &state) {
        if (state == QLatin1String(kClosedPage))
            forgetOwnOutput();
    });
}

GLItem_ZD::~GLItem_ZD()
{
    // A frame drawn meanwhile calls this part (skipped frames, a profile
    // applied) through its virtual hooks: the render thread lets go of the
    // item before any of it goes, not only once the base's turn comes.
    detachRenderLink();
    // The relay's sockets are ours alone by now; the remembered state goes
    // with its unique_ptr.
    delete m_relay;
    m_relay = nullptr;
}

void GLItem_ZD::registerQmlType()
{
    // The base item's registration also installs live seam correction;
    // registered after it, this type is the one QML's "GLItem" makes.
    GLItem::registerQmlType();
    qmlRegisterType<GLItem_ZD>("ZuvevoruZida", 1, 0, "GLItem");
}

void GLItem_ZD::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

QDateTime GLItem_ZD::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

void GLItem_ZD::initDestructor()
{
    qDebug() << "void GLItem_ZD::initDestructor()";
    deleteLater();
}

// ---------------------------------------------------------------------------
// Sources

SourcePtr GLItem_ZD::runConfigText(const QByteArray &text, bool logUpVector)
{
    // Sources are shared records: loading replaces the configuration's list,
    // while a drawer still drawing the previous source keeps it alive until
    // it has taken the new one.
    m_viewToStore = false;
    m_pictureShown = false;
    Config *config = Config::instance();
    config->loadFromString(text.constData());
    const SourcePtr source = config->sourceAt(0);
    if (logUpVector)
        qDebug().noquote()
            << QStringLiteral("Vector: %1 %2 %3").arg(source->up.x()).arg(source->up.y()).arg(source->up.z());
    if (GLDrawer *d = drawer(currentDrawer())) {
        d->setStartPosition(getStartRelPos());
        d->selectSource(source, 0, true, getStartRelPos());
    }
    return source;
}

void GLItem_ZD::setUrl(QString url, bool useOrientation)
{
    m_currentUrl = url;
    const QString key = useOrientation ? zd::cameraplayer::orientationProfile(m_orientation) : QStringLiteral("auto");
    runConfigText(zd::cameraplayer::cameraConfigText(url, key));
}

void GLItem_ZD::playDemo(QString url)
{
    m_currentUrl = url;
    runConfigText(zd::cameraplayer::demoConfigText(url), true);
}

void GLItem_ZD::setCameraName(QString name, bool isPlayback)
{
    m_cameraName = name.mid(name.lastIndexOf('/') + 1);
    m_isPlayback = isPlayback;
}

// ---------------------------------------------------------------------------
// View states

void GLItem_ZD::applyDrawerParameters(bool updateView, bool updateUp)
{
    // However this ends, the view it leaves is the item's: a conversion
    // waiting for it goes on, after the requests made here.
    const auto viewGiven = qScopeGuard([this] {
        for (int i = 0; i < drawerCount(); ++i)
            if (GLDrawer *d = drawer(i))
                d->itemViewApplied();
    });
    for (int i = 0; i < drawerCount(); ++i) {
        GLDrawer *d = drawer(i);
        if (!d)
            continue;
        const SourcePtr source = d->requestedSource();
        if (!source)
            return;
        if ((source->camera_type == QLatin1String("Equirectangular") && !m_currentUrl.endsWith(QLatin1String("jpg")))
            || m_currentUrl.endsWith(QLatin1String(".jts"))) {
            d->setPhiTheta(float(kPi), float(kPi / 2.0));
            d->setZoom(0.8f);
            m_viewToStore = true;
            return;
        }
        if (source->isPlaceholder())
            return;
        m_viewToStore = true;

        SourceState state;
        if (m_rememberedState) {
            qDebug() << "[GLItem_ZD]: apply remembered source state";
            state = *m_rememberedState;
            m_rememberedState.reset();
        } else {
            state = SettingsManager::instance()->getSourceState(m_cameraName);
        }

        QVector3D up = source->up;
        if (updateView) {
            d->setPhiTheta(state.phi, state.theta);
            d->setZoom(liveOutput() || m_unwrapPreview ? 1.0f : state.scale);
        }
        // A camera that orients itself is shown as it last was until its
        // accelerometer says otherwise: the stored view is no reading.
        if (updateUp && source->orientationIndex() == kAutoOrientationIndex)
            d->setStoredUpVector(state.x_up, state.y_up, state.z_up);
        else if (updateUp)
            d->setUpVector(up.x(), up.y(), up.z());
        d->requestViewShift(state.x, state.y);
        d->propagateView();
    }
}

bool GLItem_ZD::onDrawerProfileApplied(bool updateView, bool updateUp)
{
    // Render thread (or a frame on the GUI thread): the view is restored on
    // the GUI thread once the frame is over, through the drawer's requests.
    // What the drawer kept of its own (an up vector on its way to the
    // camera's reading) the stored view does not replace either.
    QMetaObject::invokeMethod(
        this, [this, updateView, updateUp] { applyDrawerParameters(updateView, updateUp); }, Qt::QueuedConnection);
    return true;
}

template<typename Fill> void GLItem_ZD::forEachViewedSource(Fill fill)
{
    for (int i = 0; i < drawerCount(); ++i) {
        GLDrawer *d = drawer(i);
        if (!d)
            continue;
        const SourcePtr source = d->currentSource();
        if (!source || source->isPlaceholder())
            return;
        source->setSelectedQuality(1);
        SourceState view;
        view.scale = d->zoom();
        d->viewAngles(view.phi, view.theta);
        d->viewShift(view.x, view.y);
        const QVector3D up = d->upVector();
        view.x_up = up.x();
        view.y_up = up.y();
        view.z_up = up.z();
        fill(view);
    }
}

void GLItem_ZD::saveSourceState(QString name, bool turnPhi)
{
    qDebug().noquote() << "void GLItem_ZD::saveSourceState(QString, bool) " + name;
    forEachViewedSource([&](const SourceState &view) {
        SourceState s = SettingsManager::instance()->getSourceState(name);
        s.name = name;
        s.scale = view.scale;
        s.phi = turnPhi ? float(double(view.phi) - kPi) : view.phi;
        s.theta = view.theta;
        s.x = view.x;
        s.y = view.y;
        s.x_up = view.x_up;
        s.y_up = view.y_up;
        s.z_up = view.z_up;
        SettingsManager::instance()->saveSourceState(s);
    });
}

void GLItem_ZD::rememberCurrentSourceState()
{
    forEachViewedSource([&](const SourceState &view) { m_rememberedState = std::make_unique<SourceState>(view); });
}

void GLItem_ZD::viewMovedByUser()
{
    // A drag over the page that waits for its first picture turns a view
    // nobody sees.
    if (m_pictureShown)
        m_viewToStore = true;
}

void GLItem_ZD::stopRender()
{
    if (m_renderStopped)
        return;
    m_renderStopped = true;
    ++m_viewStops;
    if (m_unwrapPreview) {
        m_unwrapPreview = false;
        UnwrapSettings unwrap = Config::instance()->unwrapSettings();
        unwrap.enabled = false;
        unwrap.render_type = 0;
        Config::instance()->setUnwrapSettings(unwrap);
    }
    if (!m_isPlayback && !m_stoppingConversion && m_viewToStore)
        saveSourceState(m_cameraName, false);
    m_viewToStore = false;
    m_pictureShown = false;
    // Hidden and shown again: each drawer releases its strategy and source
    // at its next stopped frame.
    onVideoShow(false);
    onVideoShow(true);
    for (int i = 0; i < drawerCount(); ++i)
        if (GLDrawer *d = drawer(i))
            d->wantNextPass();
}

// ---------------------------------------------------------------------------
// Stitching

void GLItem_ZD::setStitchQuality(int stitchQuality)
{
    if (stitchQuality == m_stitchQuality)
        return;
    m_stitchQuality = stitchQuality;
    applyStitchQuality(stitchQuality);
    emit stitchQualityChanged(stitchQuality);
}

void GLItem_ZD::applyStitchQuality(int quality)
{
    const SourcePtr source = Config::instance()->sourceAt(0);
    // The stitchers read the source's settings on the render thread, so the
    // preset is written there too, and copied to each running stitcher.
    auto apply = [this, source, quality] {
        if (source)
            writeStitchPreset(*source, quality);
        for (int i = 0; i < drawerCount(); ++i) {
            GLDrawer *d = drawer(i);
            SemispheresRenderController *strategy = d ? d->twoLensStrategy() : nullptr;
            DynamicStitchCorrector2 *stitcher = strategy ? strategy->corrector() : nullptr;
            if (!stitcher)
                break;
            if (source)
                stitcher->updateStitchSettings(source->dynamicSettings);
        }
    };
    if (GLDrawer *d = drawer(0))
        d->requestRenderSide(apply);
    else
        apply();
}

void GLItem_ZD::updateStitchThetaFactor(int drawerIndex, float targetDist)
{
    GLDrawer *d = drawerIndex >= 0 ? drawer(drawerIndex) : nullptr;
    if (!d)
        return;
    const Config *config = Config::instance();
    const double lens = config->lens_dist == -1.0f ? 0.05 : double(config->lens_dist);
    const double calib = config->calib_dist == -1.0f ? 1.0 : double(config->calib_dist);
    const double ratio = std::atan(2.0 * calib / lens) / std::atan(2.0 * double(targetDist) / lens);
    // A distance of 0 (or a broken calibration) gives no usable factor: the
    // lens images would be drawn from nowhere. The meshes take a float, and
    // a distance just above 0 gives a ratio beyond its range.
    if (!std::isfinite(ratio) || ratio <= 0.0 || ratio > double(std::numeric_limits<float>::max())) {
        qWarning() << "[GLItem_ZD]: no theta factor for the distance" << targetDist;
        return;
    }
    const float factor = float(ratio);
    d->requestRenderSide([d, factor] {
        SemispheresRenderController *strategy = d->twoLensStrategy();
        if (!strategy)
            return;
        strategy->setThetaFactor(factor);
        strategy->requestMeshRebuild();
        d->updateLensMeshes(-1);
    });
}

// ---------------------------------------------------------------------------
// Sound, playback and files

void GLItem_ZD::setSound(bool sound)
{
    if (sound == soundOn())
        return;
    setSoundEnabled(sound);
    emit soundChanged(sound);
}

float GLItem_ZD::getCurrentDuration()
{
    const float d = getDuration();
    return d < 0 ? 0.0f : d;
}

bool GLItem_ZD::hasAudioChannel()
{
    GLDrawer *d = drawer(currentDrawer());
    if (!d)
        return false;
    const GLDrawer::Published p = d->published();
    return p.pipelineOpen && p.audioStreams > 0;
}

void GLItem_ZD::setSpeedValue(int speed)
{
    GLDrawer *d = drawer(currentDrawer());
    // The drawer takes this many frame sets per rendered frame: fewer than
    // one would show nothing.
    if (!d || !d->hasOpenSource() || speed < 1)
        return;
    d->requestRenderSide([d, speed] {
        if (auto *sync = dynamic_cast<SynchronizerPipeline *>(d->pipeline()))
            sync->synchronizer()->speed = speed;
    });
}

bool GLItem_ZD::removeFile(QString fileName)
{
    if (QFile::remove(fileName)) {
        qDebug().noquote() << "[GLItem_ZD]: File " + fileName + " successfully removed";
        return true;
    }
    qDebug().noquote() << "[GLItem_ZD]: Can't remove file " + fileName;
    return false;
}

QString GLItem_ZD::write360Metadata(QString path)
{
    return GLItem::write360Metadata(path);
}

// ---------------------------------------------------------------------------
// Skip timer

void GLItem_ZD::frameSkipped()
{
    // Render thread, through the drawers.
    ++m_skippedFrames;
}

void GLItem_ZD::onSkipTimerTriggered()
{
    if (viewEncoding() && !liveOutput()) {
        const QString folder = ZDProfileManager::instance()->pathToVideo();
        if (zd::storage::atOrBelow(folder, kConversionMinFreeBytes)) {
            stopConverting(false);
            emit encodingError(QStringLiteral("Cannot convert video. The storage is full."));
            return;
        }
    }
    const int skipped = m_skippedFrames.exchange(0);
    qDebug().nospace() << "[GLItem_ZD]: Skipped frames count: " << skipped;
    EditorSettings *settings = EditorSettings::instance();
    const bool tooMany = skipped >= kTooManySkippedFrames;
    if (settings->skipFrameCountTooBig() != tooMany)
        settings->setSkipFrameCountTooBig(tooMany);
}

void GLItem_ZD::onReadData(char *, int size)
{
    qDebug() << "void GLItem_ZD::onReadData(char*, int)" << size;
}
