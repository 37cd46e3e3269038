#include "player/GLDrawer.h"

#include "core/Config.h"
#include "core/Lib360Utils.h"
#include "lensdetect/ProfileDetector.h"
#include "media/events/Callback.h"
#include "media/events/EventQueue.h"
#include "player/GLItem.h"
#include "player/PlaybackPipeline.h"
#include "render/GLFunctions.h"
#include "render/PlainRenderController.h"
#include "render/RenderController.h"
#include "render/SemispheresRenderController.h"
#include "render/Viewport.h"

#include <QDateTime>
#include <QDebug>
#include <QThreadPool>
#include <QtConcurrent>
#include <cmath>

namespace {

constexpr int kPacingTable[11] = {81, 81, 66, 66, 50, 50, 50, 32, 32, 32, 16};
constexpr int kMaxReconnects = 5;
constexpr int kReconnectDelayMs = 100;
constexpr double kLateSkipMs = 2500.0;
constexpr int kMaxLateSkips = 10;
constexpr qint64 kFramesLostMs = 5000;
constexpr int kStatisticsPasses = 50;

// Program-wide statistics of the frame loop; the render thread alone
// touches them.
struct LoopStatistics {
    long frameQueue = 0;
    long packetQueue = 0;
    long lateness = 0;
    int passes = 0;
};
LoopStatistics g_stats;

bool isBuiltinViewless(const ProfilePtr &p)
{
    return !p || p == Profile::defaultProfile() || p->name == Profile::builtinEmbedded()->name
           || p->name == Profile::builtinAutoDetect()->name;
}

} // namespace

int GLDrawer::pacingGap(int level)
{
    return kPacingTable[qBound(0, level, 10)];
}

GLDrawer::GLDrawer(GLItem *item, int, int viewType) : BaseDrawer(viewType), m_item(item)
{
    applyProfileView();
    if (m_source)
        m_up = m_source->up;
    normalizeViewAngles(true);
    if (m_item)
        m_item->setSourceOpened(false);
    // Every reload replaces the source records; the view follows its source.
    connect(Config::instance(), &Config::configUpdated, this, &GLDrawer::onConfigUpdatedFromNetwork);
    connect(this, &GLDrawer::runSource, this,
            static_cast<void (GLDrawer::*)(Source *, int, bool)>(&GLDrawer::selectVideo_async));
}

QQuickItem *GLDrawer::item() const
{
    return m_item;
}

GLDrawer::~GLDrawer()
{
    clearDecoders();
    delete m_nextSynchronizer;
    m_nextSynchronizer = nullptr;
    delete m_mainController;
    m_mainController = nullptr;
    delete m_secondaryController;
    m_secondaryController = nullptr;
    delete m_previewViewport;
    m_previewViewport = nullptr;
    delete m_profileDetector;
    m_profileDetector = nullptr;
}

qreal GLDrawer::itemHeight() const
{
    return m_item ? m_item->height() : 0.0;
}

float GLDrawer::pixelRatio() const
{
    return m_item ? float(m_item->pixelRatio()) : 1.0f;
}

void GLDrawer::post(int type, int value)
{
    EventQueue::instance()->post(new Callback(type, value));
    if (m_item)
        emit m_item->eventPosted(type, value);
}

// ---------------------------------------------------------------------------
// Source selection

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
    held->setSelectedQuality(quality);
    std::atomic_store(&m_pendingSource, held);
    m_livePart = livePart;
    m_reconnectCount = 0;
    m_failureReported = false;
    m_lastRequestedSource = held;
    m_startTime = startTime;
    if (m_item)
        m_item->showLoadingWindow(0);
    m_requestPending.store(true);
    wantNextPass();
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

void GLDrawer::selectVideo(bool reconnect)
{
    post(EventQueue::PlaybackState, EventQueue::PlaybackSelecting);
    m_requestPending.store(false);
    m_firstFramePending = true;
    m_resetItemInitialized = true;
    m_streamProfileApplied = false;
    if (m_item) {
        m_item->showLoadingWindow(1);
        m_item->showSlider(false);
    }
    qDebug("\nselect video");

    bool resolveView = true;
    if (reconnect) {
        qDebug(m_connected ? "reconnecting..." : "trying to connect...");
        if (m_item)
            m_item->showLoadingWindow(3);
        clearDecoders();
        if (m_connected) {
            m_reconnectDue = false;
            m_reconnectArmed = false;
            resolveView = false;
        }
    } else {
        clearDecoders();
        const SourcePtr pending = std::atomic_load(&m_pendingSource);
        m_source = pending ? pending : Source::placeholder();
        m_sourceId = m_source->uid;
        m_isImageSource = isImageSourceRecord(m_source.get());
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
                    m_item->showGyroButton(m_viewType != 0);
            } else {
                m_viewType = 0;
                if (m_item)
                    m_item->showGyroButton(false);
            }
        }
        m_reconnectDue = false;
        m_reconnectArmed = false;
        if (!reconnect && m_item)
            m_item->onSourceSelected(*m_source);
    }

    setupVideo();
    m_openPending = true;
    if (!m_mainController)
        createRenderController(reconnect, true);
}

void GLDrawer::setupVideo()
{
    qDebug("setupVideo");
    m_lastStreamProfileNumber = 0;
    openVideo();
    delete m_profileDetector;
    m_profileDetector = nullptr;
    if (m_source->currentProfile()->name == Profile::builtinAutoDetect()->name) {
        m_profileDetector = ProfileDetector::create(m_source.get(), true, true);
        if (!m_profileDetector)
            qWarning("Can't create ProfileDetector");
    }
}

void GLDrawer::openVideo()
{
    m_upAnimating = false;
    qDebug("open video with profile=%s or=%d", m_source->currentProfile()->name.toUtf8().constData(),
           m_source->orientationIndex());
    if (m_synchronizer) {
        qWarning("Synchronizer was not deleted properly in clearDecoders()");
        if (m_item)
            m_item->setAudioPlayer(nullptr);
        delete m_synchronizer;
        m_synchronizer = nullptr;
    }
    m_synchronizer = PlaybackPipeline::create(m_source.get(), -1, m_item && m_item->soundOn(), m_startTime);
    m_synchronizer->setNoAudioSync(m_noAudioSync);
    m_synchronizer->addListener(this);
    m_synchronizer->setStreamMatching(!m_source->noSync);
    m_startTime = 0.0f;
    connect(m_synchronizer, &PlaybackPipeline::seekFinished, this, &GLDrawer::onSeekFinished);
}

void GLDrawer::clearDecoders()
{
    if (m_item)
        m_item->setAudioPlayer(nullptr);
    // A quality switch still opening belongs to the pipeline going away; left
    // behind, it would replace the next source's pipeline once it opens.
    for (PlaybackPipeline **slot : {&m_nextSynchronizer, &m_synchronizer}) {
        disposePipeline(*slot);
        *slot = nullptr;
    }
}

void GLDrawer::disposePipeline(PlaybackPipeline *old)
{
    if (!old)
        return;
    old->disconnect(this);
    // Closing a network input can take a while; neither the render thread
    // nor anyone else waits for it.
    QThreadPool::globalInstance()->start([old] { delete old; });
}

void GLDrawer::switchQualityTo(int quality)
{
    if (m_nextSynchronizer || !m_source || !m_source->urls.contains(quality)
        || quality == m_source->selectedQuality())
        return;
    beginQualitySwitch(quality);
}

void GLDrawer::switchQualityStep(int step)
{
    const int target = m_source ? m_source->selectedQuality() + step : 0;
    if (m_nextSynchronizer || !m_source || !m_source->urls.contains(target)
        || target == m_source->selectedQuality()) {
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
    m_nextSynchronizer = PlaybackPipeline::create(m_source.get(), target, m_item && m_item->soundOn(), 0.0f);
    m_nextSynchronizer->addListener(this);
}

void GLDrawer::setEnabled(bool on)
{
    m_justEnabled = on && !m_enabled;
    m_enabled = on;
}

void GLDrawer::setNoAudioSync(bool on)
{
    m_noAudioSync = on;
    if (m_synchronizer)
        m_synchronizer->setNoAudioSync(on);
}

void GLDrawer::onConfigUpdatedFromNetwork()
{
    if (m_sourceId < 0)
        return;
    qDebug("onConfigUpdatedFromNetwork");
    // A source the new document no longer has keeps playing from the old record.
    for (const SourcePtr &s : Config::instance()->sources()) {
        if (s && s->uid == m_sourceId) {
            std::atomic_store(&m_reloadedSource, s);
            m_sourceReloadPending.store(true);
            return;
        }
    }
}

void GLDrawer::onSeekFinished()
{
    if (m_item)
        m_item->setSeeking(false);
    restartFrameClock();
    if (m_item)
        emit m_item->seekFinished();
}

void GLDrawer::onProfileDetected(Source *source, bool updateView, bool, bool)
{
    if (!source || !m_source || source != m_source.get())
        return;
    if (updateView)
        applyProfileView();
    const ProfilePtr p = m_source->currentProfile();
    m_viewType = isBuiltinViewless(p) || m_source->orientationIndex() == 0 ? 0 : p->camera.type;
    createRenderController(false, false);
    if (m_mainController)
        m_mainController->requestMeshRebuild();
    if (m_item)
        m_item->onDrawerProfileApplied();
}

void GLDrawer::onExtendedFrameData(ExtendedFrameData *)
{
    // Profiles and orientation carried in the stream are applied by the
    // lens-profile code, which plugs in here.
}

void GLDrawer::releaseProfileDetector()
{
    delete m_profileDetector;
    m_profileDetector = nullptr;
}

void GLDrawer::feedProfileDetector(const QVector<AVFrame *> &frames)
{
    if (m_profileDetector && m_profileDetector->processFrames(frames))
        releaseProfileDetector();
}

// ---------------------------------------------------------------------------
// Strategy creation

void GLDrawer::createRenderController(bool keepMain, bool updateCam)
{
    if (m_mainController && !keepMain) {
        delete m_mainController;
        m_mainController = nullptr;
    }
    delete m_secondaryController;
    m_secondaryController = nullptr;

    const UnwrapSettings unwrap = Config::instance()->unwrapSettings();
    if (m_frameSkipping == -1)
        m_frameSkipping = unwrap.enabled && (unwrap.render_type == 1 || unwrap.render_type == 2) ? 0 : 1;

    if (!m_mainController) {
        switch (m_viewType) {
        case VIEW_PANO: {
            // Off-screen unwrap strategies come with their own work; until
            // then the two-lens view is drawn on screen in every case.
            auto *c = new SemispheresRenderController(this, false, false);
            m_mainController = c;
            if (m_synchronizer) {
                const Semisphere &second = m_source->currentProfile()->lenses[1];
                if (std::fabs(second.radius) < 1e-10f || std::fabs(second.rad_x) < 1e-10f
                    || std::fabs(second.rad_y) < 1e-10f) {
                    c->lensCount = 1;
                    c->resetBorderColors();
                }
            }
            break;
        }
        default:
            m_mainController = new PlainRenderController(this);
            break;
        }
        if (updateCam && !m_viewports.isEmpty())
            updateCamera();
    }
    m_mainController->useLinesize = Config::instance()->useLinesize;
}

// ---------------------------------------------------------------------------
// Frame loop

bool GLDrawer::render()
{
    m_nextPassDue.store(0);
    if (m_sourceReloadPending.exchange(false)) {
        if (SourcePtr reloaded = std::atomic_load(&m_reloadedSource))
            m_source = reloaded;
    }
    if (!m_enabled)
        return false;
    if (m_reconnectCount > kMaxReconnects) {
        if (m_failureReported)
            return false;
        post(EventQueue::PlaybackState, EventQueue::PlaybackGaveUp);
        if (m_item)
            m_item->showLoadingWindow(2);
        const SourcePtr pending = std::atomic_load(&m_pendingSource);
        if (!(pending && pending->supportRecords))
            renderStopped();
        m_failureReported = true;
        return false;
    }
    if (m_item && !m_item->videoShown())
        return false;
    if (m_requestPending.load()) {
        selectVideo(false);
        if (m_item && !m_item->videoShown())
            return false;
    }
    if ((!m_connected || m_openPending) && m_synchronizer && m_synchronizer->openState() == PlaybackPipeline::Opened) {
        setupView();
        m_openPending = false;
        m_reconnectCount = 0;
        if (m_item)
            emit m_item->videoShow();
    }
    if (m_reconnectDue && (!m_item || m_item->videoShown())) {
        selectVideo(true);
        m_reconnectDue = false;
        m_reconnectArmed = false;
    }
    if (m_synchronizer && m_synchronizer->openState() == PlaybackPipeline::OpenFailedState) {
        if (!m_reconnectArmed)
            scheduleReconnect();
        if (m_item)
            emit m_item->openInputError();
    }
    if (m_nextSynchronizer && m_nextSynchronizer->openState() == PlaybackPipeline::Opened) {
        // The item must not keep the audio player that goes with the old pipeline.
        if (m_item)
            m_item->setAudioPlayer(nullptr);
        disposePipeline(m_synchronizer);
        m_synchronizer = m_nextSynchronizer;
        if (m_item)
            m_item->setAudioPlayer(m_synchronizer->audioPlayer());
        m_synchronizer->setStreamMatching(!m_source->noSync);
        connect(m_synchronizer, &PlaybackPipeline::seekFinished, this, &GLDrawer::onSeekFinished);
        m_nextSynchronizer = nullptr;
        m_synchronizer->seek(m_switchPosition);
    }
    if (!m_connected)
        return false;
    if (!m_mainController || (m_item && !m_item->isInitialized()))
        return true;

    updateFrame();

    if (m_synchronizer) {
        const UnwrapSettings unwrap = Config::instance()->unwrapSettings();
        const QVector<VideoStreamInfo> info = m_synchronizer->frameInfo();
        if (unwrap.enabled) {
            m_frameSize = QSizeF(unwrap.width, unwrap.height);
            updateFrameZoomRatios();
        } else if (!info.isEmpty()) {
            m_frameSize = QSizeF(info.first().width, info.first().height);
            updateFrameZoomRatios();
        }
    }
    if (!Config::instance()->isOculusEnabled() && !m_viewports.isEmpty() && m_viewports.first())
        m_viewports.first()->apply();
    if (m_viewType == 0)
        drawPlain(0);
    else
        drawView(0);
    return true;
}

void GLDrawer::updateFrame()
{
    if (m_justEnabled && m_connected) {
        m_justEnabled = false;
        m_resetItemInitialized = false;
    }
    if (m_item && m_item->seeking() && m_synchronizer)
        m_synchronizer->seek(float(m_item->currentTime()));
    if (m_item && m_item->isPaused() && !m_snapshotRequested && !m_stepOneFrame)
        return;

    QVector<AVFrame *> frames;
    frames.reserve(m_frameSetCapacity);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 gap = now - m_lastFrameTime;
    double lateness = double(m_playClock.isValid() ? m_playClock.elapsed() : 0) - m_mediaTime;

    if (!m_synchronizer)
        return;
    const bool encodingToFile = m_item && m_item->viewEncoding() && !m_item->liveOutput();
    const int pacing = pacingGap(m_synchronizer->frameQueueLevel());
    const bool due = (gap > pacing && lateness >= 0.0) || m_snapshotRequested || encodingToFile;
    if (!due) {
        scheduleNextPass(now, pacing, lateness);
        return;
    }

    float interval = 0.0f;
    for (int n = m_synchronizer->speed(); n > 1; --n) {
        if (m_synchronizer->getFrames(frames, &interval) != PlaybackPipeline::SetReady)
            break;
        m_synchronizer->releaseFrames();
        m_mediaTime += double(interval) * 1000.0;
        lateness = double(m_playClock.elapsed()) - m_mediaTime;
        ++m_framesDropped;
        if (m_item)
            m_item->frameSkipped();
    }

    int status = m_synchronizer->getFrames(frames, &interval);

    g_stats.frameQueue += m_synchronizer->frameQueueLevel();
    g_stats.packetQueue += m_synchronizer->packetQueueLevel();
    g_stats.lateness = long(double(g_stats.lateness) + lateness);
    if (++g_stats.passes >= kStatisticsPasses) {
        qDebug() << "FQS" << double(g_stats.frameQueue) / kStatisticsPasses;
        qDebug() << "PQS" << double(g_stats.packetQueue) / kStatisticsPasses;
        qDebug() << "timerDelta: " << double(g_stats.lateness) / kStatisticsPasses;
        qDebug() << "FPS: " << m_fps;
        g_stats = LoopStatistics();
    }

    for (int skipped = 0; skipped < kMaxLateSkips && lateness >= kLateSkipMs && m_frameSkipping != 0
                          && m_synchronizer->hasCurrentPts() && m_synchronizer->frameQueueLevel() > 2;) {
        if (status == PlaybackPipeline::SetReady) {
            m_synchronizer->releaseFrames();
            m_mediaTime += double(interval) * 1000.0;
            lateness = double(m_playClock.elapsed()) - m_mediaTime;
            ++skipped;
            qDebug() << "Skip frames " << skipped;
            ++m_framesDropped;
            if (m_item)
                m_item->frameSkipped();
        } else {
            ++skipped;
        }
        status = m_synchronizer->getFrames(frames, &interval);
    }

    if (status != PlaybackPipeline::SetReady) {
        if (status == PlaybackPipeline::EndOfStream) {
            if (m_item)
                emit m_item->streamEOF();
            onEndOfStream();
            return;
        }
        if (status == PlaybackPipeline::StreamError && !m_reconnectArmed)
            scheduleReconnect();
        if (m_lastFrameTime > 0 && QDateTime::currentMSecsSinceEpoch() - m_lastFrameTime > kFramesLostMs && m_item)
            emit m_item->framesLost();
        return;
    }

    ++m_framesShown;
    if (++m_framesSinceOpen == 2)
        m_playClock.restart();
    if (m_fpsWindowStart == 0) {
        m_fpsWindowStart = now;
        m_fpsWindowCount = 1;
    } else if (now - m_fpsWindowStart <= 2000) {
        ++m_fpsWindowCount;
    } else {
        m_fps = float(1000.0 * m_fpsWindowCount / double(now - m_fpsWindowStart));
        m_fpsWindowStart = now;
        m_fpsWindowCount = 1;
    }
    const int step = m_qualityStep;
    if (step == -1 || step == 1)
        switchQualityStep(step);
    if (m_item && !m_item->seeking())
        m_item->setCurrentTime(m_synchronizer->position());
    feedProfileDetector(frames);
    if (m_snapshotRequested && !Config::instance()->unwrapSettings().enabled) {
        // Snapshots are written by their own code; the request is answered
        // so that callers waiting for the picture go on.
        m_snapshotRequested = false;
        if (m_item)
            emit m_item->videoShow();
    }
    if (EventQueue::instance()->lastPlaybackState != EventQueue::PlaybackShowing)
        post(EventQueue::PlaybackState, EventQueue::PlaybackShowing);
    if (m_firstFramePending) {
        m_firstFramePending = false;
        if (m_item)
            emit m_item->firstPainted();
        if (!m_streamProfileApplied)
            checkDefaultProfile();
        if (m_mainController && !(m_item && (m_item->viewEncoding() || m_item->liveOutput())))
            m_mainController->setFrames(-1, frames, false);
    } else if (m_mainController) {
        m_mainController->setFrames(-1, frames, false);
    }
    updatePreviewController();
    m_synchronizer->releaseFrames();
    m_lastFrameTime = now;
    m_mediaTime += double(interval) * 1000.0;
    stepUpVectorAnimation();
    m_stepOneFrame = false;
    if (!m_upAnimating)
        scheduleNextPass(now, pacingGap(m_synchronizer->frameQueueLevel()),
                         double(m_playClock.elapsed()) - m_mediaTime);
}

void GLDrawer::scheduleNextPass(qint64 now, int pacingMs, double latenessMs)
{
    // Nothing to take before both the pacing gap has passed and the play
    // clock has caught up with the media time; the view itself only changes
    // through requests, which ask for a pass at once.
    const qint64 byGap = m_lastFrameTime + pacingMs + 1;
    const qint64 byClock = now + qint64(std::ceil(std::max(0.0, -latenessMs)));
    m_nextPassDue.store(std::max(byGap, byClock));
}

void GLDrawer::checkDefaultProfile()
{
    if (!m_item || m_item->defaultProfile().isEmpty() || !m_synchronizer || m_synchronizer->frameInfo().size() <= 1)
        return;
    Config *config = Config::instance();
    Profile parsed = config->parseProfileFromString(m_item->defaultProfile());
    const ProfilePtr current = m_source->currentProfile();
    if (current->name == Profile::builtinEmbedded()->name) {
        parsed.name = current->name;
        parsed = config->addProfile(parsed, false);
    } else {
        parsed.name = current->name;
        config->insertProfile(parsed);
        config->saveProfilesAsync();
    }
    m_source->setCurrentProfileName(parsed.name);
    onProfileDetected(m_source.get(), true, true, false);
    qDebug("Profile from video not detected, use default profile!");
}

void GLDrawer::updatePreviewController()
{
    if (!m_previewShown) {
        delete m_secondaryController;
        m_secondaryController = nullptr;
        return;
    }
    if (m_secondaryController) {
        if (m_viewType != VIEW_SINGLE_SPHERE) {
            delete m_secondaryController;
            m_secondaryController = nullptr;
        }
        return;
    }
    // The two-lens unwrap preview needs the off-screen strategies; only the
    // single-sphere preview (a plain strategy) is drawn for now.
    if (m_viewType == VIEW_SINGLE_SPHERE && m_frameSetCapacity == 1 && m_mainController) {
        auto *preview = new PlainRenderController(this);
        preview->shareTextures(m_mainController);
        preview->setViewport(m_previewViewport);
        preview->fullFrame = true;
        preview->requestMeshRebuild();
        m_secondaryController = preview;
        m_frameSize = QSizeF(512, 256);
    }
}

void GLDrawer::drawPlain(int)
{
    if (!m_enabled)
        return;
    if (m_mainController)
        m_mainController->render();
}

void GLDrawer::drawView(int)
{
    if (!m_enabled || !m_mainController)
        return;
    if (!m_mainViewHidden)
        m_mainController->render();
    if (m_previewShown && m_secondaryController && m_previewViewport) {
        m_previewViewport->apply();
        if (m_viewType == VIEW_SINGLE_SPHERE)
            m_secondaryController->applyViewport();
        m_secondaryController->render();
    }
    updateUnwrapRotation();
}

void GLDrawer::setupView()
{
    m_stillImageFlags = QByteArray(2, '\0');
    if (!m_synchronizer)
        return;
    if (m_item)
        m_item->setAudioPlayer(m_synchronizer->audioPlayer());
    post(EventQueue::VideoOpened, 0);
    const int streams = m_synchronizer->frameInfo().size();
    if (!m_mainController) {
        createRenderController(false, true);
    } else if (m_mainController->partCount() != 2 && m_viewType == VIEW_PANO) {
        createRenderController(false, true);
    } else if (m_viewType == 0 && m_mainController->partCount() != 0) {
        createRenderController(false, true);
    }
    m_fps = 0.0f;
    m_fpsWindowStart = 0;
    m_fpsWindowCount = 0;
    m_frameSetCapacity = streams;
    m_connected = true;
    m_playClock.start();
    m_mediaTime = 0.0;
    m_framesSinceOpen = 0;
    m_lastFrameTime = QDateTime::currentMSecsSinceEpoch();
    if (m_resetItemInitialized) {
        if (m_item)
            m_item->setInitialized(0);
        m_resetItemInitialized = false;
    }
    updateFrameZoomRatios();
    if (m_item) {
        m_item->showLoadingWindow(0);
        if (!m_synchronizer->isLive())
            m_item->showSlider(true);
    }
    for (Viewport *v : qAsConst(m_viewports))
        if (v)
            v->camera.zoom = 1.0f;
    m_zoom = 1.0f;
    if (!m_viewports.isEmpty()) {
        setViewShift(0.0f, 0.0f);
        updateCamera();
    }
    m_gyroFollow = true;
    emit videoConnected();
}

void GLDrawer::scheduleReconnect()
{
    if (m_item)
        m_item->showLoadingWindow(3);
    m_reconnectCountdown = kReconnectDelayMs;
    m_openPending = true;
    m_reconnectCount = m_reconnectCount + 1;
    m_reconnectArmed = true;
}

void GLDrawer::advanceProgress(int ms)
{
    if (!m_reconnectArmed)
        return;
    if (m_reconnectCountdown > 0) {
        m_reconnectCountdown -= ms;
    } else {
        m_reconnectDue = true;
        wantNextPass();
    }
}

void GLDrawer::onEndOfStream()
{
    if (EventQueue::instance()->lastPlaybackState != EventQueue::PlaybackEnded)
        post(EventQueue::PlaybackState, EventQueue::PlaybackEnded);
    if (!m_isImageSource)
        replay();
}

void GLDrawer::replay()
{
    if (m_synchronizer && !m_synchronizer->isLive()) {
        if (m_item && m_item->viewEncoding())
            QMetaObject::invokeMethod(m_item, "decoderVideoFinished", Qt::QueuedConnection);
        else
            m_synchronizer->seek(0.0f);
        return;
    }
    if (!m_reconnectArmed)
        scheduleReconnect();
}

void GLDrawer::restartFrameClock()
{
    m_playClock.restart();
    m_mediaTime = 0.0;
    wantNextPass();
}

QVector<VideoStreamInfo> GLDrawer::frameInfo() const
{
    return m_synchronizer ? m_synchronizer->frameInfo() : QVector<VideoStreamInfo>();
}

void GLDrawer::renderStopped()
{
    if (m_released.load())
        return;
    delete m_mainController;
    m_mainController = nullptr;
    delete m_secondaryController;
    m_secondaryController = nullptr;
    m_connected = false;
    if (m_synchronizer)
        clearDecoders();
    m_released.store(true);
}

void GLDrawer::releaseRenderResources()
{
    delete m_mainController;
    m_mainController = nullptr;
    delete m_secondaryController;
    m_secondaryController = nullptr;
    // A new scene graph sets the view up again, strategy included.
    m_openPending = true;
}

void GLDrawer::reportStreamTime() {}
