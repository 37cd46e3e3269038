// Opening a source: the request recorded on the GUI thread, carried out on
// the render thread; closing pipelines; the switch to another quality; the
// choice of render strategy.
#include "core/Config.h"
#include "core/Lib360Utils.h"
#include "media/events/EventQueue.h"
#include "player/GLDrawer.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "player/StartupTrims.h"
#include "render/CylinderRenderController.h"
#include "render/FramebufferRenderController.h"
#include "render/OculusRenderController.h"
#include "render/PlainRenderController.h"
#include "render/PlaneRenderControllers.h"
#include "render/ProfileDetector.h"
#include "render/RenderController.h"
#include "render/SemispheresRenderController.h"
#include "render/ShaderInstance.h"
#include "render/Viewport.h"
#include "stitching/SectorsRenderController.h"

#include <QDebug>
#include <QFileInfo>
#include <QThreadPool>
#include <QUrl>
#include <cmath>
#include <mutex>
#include <utility>

namespace {

bool isBuiltinViewless(const ProfilePtr &p)
{
    return !p || p == Profile::defaultProfile() || p->name == Profile::builtinEmbedded()->name
        || p->name == Profile::builtinAutoDetect()->name;
}

// A source opened while the view goes to a file (a conversion's input) has
// its sets taken as fast as they are drawn, not at the play clock.
bool setsTakenAtOnce(const GLItem *item)
{
    return item && item->viewEncoding() && !item->liveOutput();
}

} // namespace

void GLDrawer::selectVideo_async(Source *source, int quality, bool livePart, float startTime)
{
    if (!source)
        return;
    // The configuration owns the record; hold it for as long as it is ours.
    SourcePtr held;
    for (const SourcePtr &s : Config::instance()->sources())
        if (s.get() == source)
            held = s;
    if (!held)
        held = SourcePtr(source, [](Source *) {});
    selectSource(held, quality, livePart, startTime);
}

void GLDrawer::selectSource(const SourcePtr &held, int quality, bool livePart, float startTime)
{
    if (!held)
        return;
    m_requestedSource = held;
    const quint64 selection = ++m_selections;
    request([this, held, quality, livePart, startTime, selection] {
        // The record is read by the pipelines the render side opens: its
        // quality changes on that side too.
        held->setSelectedQuality(quality);
        m_pendingSource = held;
        m_livePart = livePart;
        m_reconnectCount = 0;
        m_failureReported = false;
        m_lastRequestedSource = held;
        m_pendingSelection = selection;
        m_startTime = startTime;
        m_requestPending = true;
    });
    if (m_item)
        m_item->report(&GLItem::loadingWindowShow, 0);
}

bool GLDrawer::isImageSourceRecord(const Source *source) const
{
    if (!source || source->urls.isEmpty())
        return true;
    const QList<StreamUrl> list = source->urls.value(0);
    if (list.isEmpty())
        return false;
    for (const StreamUrl &u : list) {
        const QString a = u.url.toLower();
        if (!(a.endsWith(QLatin1String(".jpg")) || a.endsWith(QLatin1String(".jpeg"))
              || a.endsWith(QLatin1String(".png"))))
            return false;
    }
    return true;
}

bool GLDrawer::isLocalFileRecord(const Source *source)
{
    if (!source)
        return false;
    const QList<StreamUrl> list = source->urls.value(0);
    if (list.isEmpty())
        return false;
    for (const StreamUrl &u : list) {
        // Addresses with a scheme ("rtsp://", "tcp://", "http://") are
        // peers that may answer on the next try; "file:" is a file too.
        const int scheme = u.url.indexOf(QLatin1String("://"));
        if (u.url.isEmpty() || (scheme >= 0 && !u.url.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)))
            return false;
    }
    return true;
}

bool GLDrawer::filesPresent(const Source *source)
{
    if (!source)
        return false;
    for (const StreamUrl &u : source->urls.value(0)) {
        const QString path =
            u.url.startsWith(QLatin1String("file:"), Qt::CaseInsensitive) ? QUrl(u.url).toLocalFile() : u.url;
        if (!QFileInfo::exists(path))
            return false;
    }
    return true;
}

void GLDrawer::selectVideo(bool reconnect)
{
    post(EventQueue::PlaybackState, EventQueue::PlaybackSelecting);
    m_requestPending = false;
    m_firstFramePending = true;
    m_resetItemInitialized = true;
    m_streamProfileApplied = false;
    if (m_item) {
        m_item->report(&GLItem::loadingWindowShow, 1);
        m_item->report(&GLItem::sliderShow, false);
    }
    qDebug("\nselect video");

    bool resolveView = true;
    if (reconnect) {
        qDebug(m_connected ? "reconnecting..." : "trying to connect...");
        if (m_item)
            m_item->report(&GLItem::loadingWindowShow, 3);
        clearDecoders();
        if (m_connected) {
            m_reconnectDue = false;
            m_reconnectArmed = false;
            resolveView = false;
        }
    } else {
        clearDecoders();
        m_source = m_pendingSource ? m_pendingSource : Source::placeholder();
        m_sourceSelection = m_pendingSelection;
        m_sourceId = m_source->uid;
        m_isImageSource = isImageSourceRecord(m_source.get());
        m_isFileSource = isLocalFileRecord(m_source.get());
    }

    if (resolveView) {
        const ProfilePtr p = m_source->currentProfile();
        if (isBuiltinViewless(p)) {
            m_viewType = 0;
        } else {
            applyProfileView();
            if (m_source->orientationIndex() != 0) {
                m_viewType = p->camera.type;
                if (m_item)
                    m_item->report(&GLItem::gyroButtonShow, m_viewType != 0);
            } else {
                m_viewType = 0;
                if (m_item)
                    m_item->report(&GLItem::gyroButtonShow, false);
            }
        }
        m_reconnectDue = false;
        m_reconnectArmed = false;
        if (!reconnect && m_item) {
            // The hook gets a copy of its own, its selection taken under the
            // lock the record's other writers take.
            Source selected;
            {
                std::lock_guard<std::mutex> lock(m_source->selectionLock.get());
                selected = *m_source;
            }
            m_item->onSourceSelected(std::move(selected));
        }
    }

    setupVideo();
    m_openPending = true;
    if (!m_mainController)
        createRenderController(reconnect, true);
    // A file output works flat out until it ends: what a trim gives back
    // now would only fault in again, at the cost of the cores it runs on.
    // A source played later trims instead.
    if (!m_item || !m_item->viewEncoding() || m_item->liveOutput())
        trimAfterStartup(StartupTrimPoint::FirstSourceSelected);
    publish();
}

void GLDrawer::setupVideo()
{
    qDebug("setupVideo");
    m_streamProfileNumbers.clear();
    m_streamProfileSource = nullptr;
    openVideo();
    releaseProfileDetector();
    if (m_source->currentProfile()->name == Profile::builtinAutoDetect()->name) {
        m_profileDetector.reset(ProfileDetector::create(m_source.get(), true, true));
        if (!m_profileDetector)
            qWarning("Can't create ProfileDetector");
    }
}

void GLDrawer::openVideo()
{
    m_upAnimating = false;
    m_upFromReading = false;
    qDebug("open video with profile=%s or=%d", m_source->currentProfile()->name.toUtf8().constData(),
           m_source->orientationIndex());
    if (m_synchronizer) {
        qWarning("Synchronizer was not deleted properly in clearDecoders()");
        if (m_item)
            m_item->setAudioPlayer(nullptr);
        m_synchronizer.reset();
    }
    m_synchronizer.reset(PlaybackPipeline::create(m_source.get(), -1, m_item && m_item->soundOn(), m_startTime,
                                                  setsTakenAtOnce(m_item)));
    m_synchronizer->setNoAudioSync(m_noAudioSync);
    m_synchronizer->addListener(this);
    m_synchronizer->setStreamMatching(!m_source->noSync);
    m_startTime = 0.0f;
    connect(m_synchronizer.get(), &PlaybackPipeline::seekFinished, this, &GLDrawer::onSeekFinished);
}

void GLDrawer::clearDecoders()
{
    if (m_item)
        m_item->setAudioPlayer(nullptr);
    // A quality switch still opening belongs to the pipeline going away; left
    // behind, it would replace the next source's pipeline once it opens.
    disposePipeline(std::move(m_nextSynchronizer));
    dropHeldSet();
    disposePipeline(std::move(m_synchronizer));
    m_requestedQuality = -1;
    // A seek kept for the pipeline going away means nothing to the next one.
    m_deferredSeek = std::numeric_limits<float>::quiet_NaN();
    m_deferredStep = false;
}

void GLDrawer::disposePipeline(std::unique_ptr<PlaybackPipeline> old)
{
    if (!old)
        return;
    old->disconnect(this);
    // Closing a network input can take a while; neither the render thread
    // nor anyone else waits for it.
    PlaybackPipeline *p = old.release();
    QThreadPool::globalInstance()->start([p] { delete p; });
}

void GLDrawer::switchQualityTo(int quality)
{
    request([this, quality] { m_requestedQuality = quality; });
}

void GLDrawer::switchQualityStep(int step)
{
    const int target = m_source ? m_source->selectedQuality() + step : 0;
    if (m_nextSynchronizer || !m_source || !m_source->urls.contains(target) || target == m_source->selectedQuality()) {
        m_qualityStep = 0;
        return;
    }
    beginQualitySwitch(target);
    m_qualityStep = 0;
}

void GLDrawer::beginQualitySwitch(int target)
{
    Lib360Utils::instance()->setQSettingsVal(QStringLiteral("SELECTED_QUALITY"), target);
    m_switchPosition = m_synchronizer ? m_synchronizer->position() : 0.0f;
    m_nextSynchronizer.reset(
        PlaybackPipeline::create(m_source.get(), target, m_item && m_item->soundOn(), 0.0f, setsTakenAtOnce(m_item)));
    m_nextSynchronizer->addListener(this);
}

void GLDrawer::completeQualitySwitch()
{
    // A switch asked for from the GUI thread starts here, on the thread that
    // owns the pipelines.
    const int quality = m_requestedQuality;
    m_requestedQuality = -1;
    if (quality >= 0 && !m_nextSynchronizer && m_source && m_source->urls.contains(quality)
        && quality != m_source->selectedQuality())
        beginQualitySwitch(quality);
    if (!m_nextSynchronizer || m_nextSynchronizer->openState() != PlaybackPipeline::Opened)
        return;
    // The item must not keep the audio player that goes with the old pipeline.
    if (m_item)
        m_item->setAudioPlayer(nullptr);
    dropHeldSet();
    disposePipeline(std::move(m_synchronizer));
    m_synchronizer = std::move(m_nextSynchronizer);
    if (m_item)
        m_item->setAudioPlayer(m_synchronizer->audioPlayer());
    m_synchronizer->setStreamMatching(!m_source->noSync);
    connect(m_synchronizer.get(), &PlaybackPipeline::seekFinished, this, &GLDrawer::onSeekFinished);
    m_synchronizer->seek(m_switchPosition);
}

void GLDrawer::onConfigUpdatedFromNetwork()
{
    // GUI thread: the records are read here; the render side takes the new
    // one over between two frames, if its source still exists.
    const SourcePtr current = currentSource();
    const int id = current ? current->uid : -1;
    SourcePtr reloaded;
    for (const SourcePtr &s : Config::instance()->sources())
        if (s && id >= 0 && s->uid == id)
            reloaded = s;
    request([this, reloaded] {
        if (m_sourceId < 0)
            return;
        qDebug("onConfigUpdatedFromNetwork");
        // A source the new document no longer has keeps playing from the old record.
        if (reloaded && reloaded->uid == m_sourceId)
            m_source = reloaded;
    });
}

// ---------------------------------------------------------------------------
// Strategy creation

void GLDrawer::createRenderController(bool keepMain, bool updateCam)
{
    const bool replacesMain = m_mainController && !keepMain;
    if (replacesMain)
        m_mainController.reset();
    m_secondaryController.reset();

    const UnwrapSettings unwrap = Config::instance()->unwrapSettings();
    if (m_frameSkipping == -1)
        m_frameSkipping = unwrap.enabled && (unwrap.render_type == 1 || unwrap.render_type == 2) ? 0 : 1;

    if (!m_mainController) {
        const int unwrapRenderType =
            unwrap.enabled && (unwrap.render_type == 1 || unwrap.render_type == 2) ? unwrap.render_type : 0;
        switch (m_viewType) {
        case VIEW_PANO: {
            auto c = createPanoController(unwrap, unwrapRenderType);
            if (m_synchronizer) {
                const Semisphere &second = m_source->currentProfile()->lenses[1];
                if (std::fabs(second.radius) < 1e-10f || std::fabs(second.rad_x) < 1e-10f
                    || std::fabs(second.rad_y) < 1e-10f) {
                    c->lensCount = 1;
                    c->resetBorderColors();
                }
            }
            m_mainController = std::move(c);
            break;
        }
        case VIEW_CYLINDER: m_mainController = std::make_unique<CylinderRenderController>(this, 2); break;
        case VIEW_SINGLE_SPHERE: m_mainController = std::make_unique<SphereRenderController>(this, 1); break;
        case VIEW_REACTOR: m_mainController = createSectorsController(unwrap, unwrapRenderType); break;
        default: m_mainController = std::make_unique<PlainRenderController>(this); break;
        }
        // The two-lens and the sectors planes strategies alike.
        m_mainIsOutputPreview = dynamic_cast<FramebufferRenderController_YUV *>(m_mainController.get()) != nullptr
            && unwrap.enabled && unwrap.class_ == 2 && unwrapRenderType == 1;
        if (Config::instance()->isOculusEnabled() && wrapsInHeadset(m_viewType)) {
            m_mainController = createOculusController(std::move(m_mainController), 0);
            m_mainIsOutputPreview = false;
        }
        leaveHeadsetView();
        if (updateCam && !m_viewports.isEmpty())
            updateCamera();
    }
    m_mainController->useLinesize = Config::instance()->useLinesize;
    // The source's preview pictures show until its first frame set.
    if (!unwrap.enabled && !replacesMain)
        startPreviewPreload();
}

std::unique_ptr<RenderController> GLDrawer::createSectorsController(const UnwrapSettings &unwrap, int renderType)
{
    const ProfilePtr profile = m_source ? m_source->currentProfile() : ProfilePtr();
    // The sectors view compares four seams; a rig profile with fewer sensor
    // records would be read past its end, so it is shown flat instead.
    if (!profile || !SectorsRenderController::canShow(*profile)) {
        qWarning("Profile \"%s\" has %d cyl_sensor records, the sectors view needs 4: showing the frames flat",
                 profile ? profile->name.toUtf8().constData() : "", profile ? int(profile->cylSensors.size()) : 0);
        return std::make_unique<PlainRenderController>(this);
    }
    if (!unwrap.enabled)
        return std::make_unique<SectorsRenderController>(this, false);
    // Unwrapped at the configured output size, like the two-lens view: the
    // encoder and the snapshot paths expect the size they set up.
    if (unwrap.class_ == 2 || unwrap.class_ == 3) {
        // The planes an encoder takes (a conversion, a live output). The
        // sectors laid flat are the equirectangular picture already: the
        // output program only copies it through the plane matrices, and
        // shows it, as a texture with its first row at the bottom.
        std::unique_ptr<FramebufferRenderController_YUV> outer;
        if (unwrap.class_ == 2)
            outer = std::make_unique<FramebufferRenderController_YUV>(this, unwrap.width, unwrap.height, renderType);
        else
            outer = std::make_unique<FramebufferRenderController_NV12>(this, unwrap.width, unwrap.height, renderType);
        auto *copy = new UnwarpShader(UnwarpShader::KeepDirections);
        copy->rgbTexture = 1.0f;
        copy->setAspectScaleShift(1, 1, 1, 0, 0);
        copy->setColorMatrices({0});
        auto *sectors = new SectorsRenderController(this, true);
        sectors->setTopAtLastRow(true);
        outer->setInnerController(sectors, copy);
        return outer;
    }
    auto outer = std::make_unique<FramebufferRenderController>(this, unwrap.width, unwrap.height, renderType);
    outer->setInnerController(new SectorsRenderController(this, true), nullptr);
    return outer;
}

void GLDrawer::leaveHeadsetView()
{
    if (isOculusController())
        return;
    m_translation = QVector3D();
    for (Viewport *v : qAsConst(m_viewports))
        if (v)
            v->camera.aspectFactor = 1.0f;
}

bool GLDrawer::wrapsInHeadset(int viewType)
{
    return viewType == VIEW_PANO || viewType == VIEW_CYLINDER || viewType == VIEW_SINGLE_SPHERE
        || viewType == VIEW_REACTOR;
}

std::unique_ptr<RenderController> GLDrawer::createOculusController(std::unique_ptr<RenderController> inner,
                                                                   int colourMatrix)
{
    auto c = std::make_unique<OculusRenderController>(this);
    ShaderInstance *shader = createShader(7);
    shader->rgbTexture = 1.0f;
    shader->setAspectScaleShift(1, 1, 1, 0, 0);
    shader->setColorMatrices({colourMatrix});
    if (inner && inner->currentViewport())
        c->setViewport(inner->currentViewport());
    c->setInnerController(inner.release(), shader);
    return c;
}

bool GLDrawer::isOculusController() const
{
    return dynamic_cast<OculusRenderController *>(m_mainController.get()) != nullptr;
}

RenderController *GLDrawer::viewController() const
{
    if (auto *wrapper = dynamic_cast<OculusRenderController *>(m_mainController.get()))
        return wrapper->inner();
    return m_mainController.get();
}
