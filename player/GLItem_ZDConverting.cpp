#include "core/Config.h"
#include "core/Credentials.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/OutputThreads.h"
#include "media/encoder/VideoEncoder.h"
#include "player/CameraConfigTexts.h"
#include "player/GLDrawer.h"
#include "player/GLItem_ZD.h"
#include "stitching/SectorsRenderController.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

// The page's state once the user has left the player.
constexpr int kConversionWidth = 3840;
constexpr int kConversionHeight = 2160;
// A decoder may still hold the converted input for a moment after the view
// stopped (the render thread lets go of it at its next frame).
constexpr int kRemoveInputAttempts = 10;
constexpr int kRemoveInputRetryMs = 200;

const char kOutputNotWritten[] = "Cannot convert video. The output file could not be written.";
const char kNoUnwrap[] = "Cannot convert video. The recording has no 360 lens profile.";
const char kOutOfStep[] =
    "Cannot convert video. The recording's video streams could not be kept in step: one ends before the others.";

// The two-lens view and the four sectors are drawn into the pictures the
// encoder takes: a profile without a 360 view (no `camera` element, a
// plain, cylinder or single-sphere one, a rig with fewer sensor records
// than the sectors view needs) is shown flat or wrapped on screen.
bool unwrapsForOutput(int viewType, const Profile &profile)
{
    return viewType == VIEW_PANO || (viewType == VIEW_REACTOR && SectorsRenderController::canShow(profile));
}

// The framing view and the conversion stand the camera the same way: by its
// accelerometer, or on a desk.
QString conversionOrientation(bool useAccelerometerData)
{
    return useAccelerometerData ? QStringLiteral("auto") : QStringLiteral("brenn_desk");
}

bool samePath(const QString &a, const QString &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QFileInfo fa(a);
    const QFileInfo fb(b);
    if (fa.exists() && fb.exists())
        return fa.canonicalFilePath() == fb.canonicalFilePath();
    return fa.absoluteFilePath() == fb.absoluteFilePath();
}

// Text with a scheme of two letters or more names a network address, never a
// file of ours ("C:/..." has a one-letter scheme).
bool isAddress(const QString &output)
{
    const QString scheme = QUrl(output).scheme();
    return scheme.size() > 1 && scheme.compare(QLatin1String("file"), Qt::CaseInsensitive) != 0;
}

// From the encoder's output-steps thread: `what` runs on the GUI thread,
// unless the item has gone by then.
void whenOnGuiThread(const QPointer<GLItem_ZD> &item, std::function<void(GLItem_ZD *)> what)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [item, what = std::move(what)] {
            if (item)
                what(item.data());
        },
        Qt::QueuedConnection);
}

void setUnwrap(bool enabled, int renderType, int unwrapClass, int width, int height)
{
    UnwrapSettings unwrap = Config::instance()->unwrapSettings();
    unwrap.enabled = enabled;
    unwrap.render_type = renderType;
    if (unwrapClass >= 0)
        unwrap.class_ = unwrapClass;
    if (width > 0 && height > 0) {
        unwrap.width = width;
        unwrap.height = height;
    }
    Config::instance()->setUnwrapSettings(unwrap);
}

} // namespace

void GLItem_ZD::beginViewOutput()
{
    if (soundOn()) {
        setSoundEnabled(false);
        emit soundChanged(false);
    }
    if (liveOutput())
        EncoderController::instance()->setPaused(false);
    m_streamPaused = false;
    emit streamPausedChanged(false);
}

void GLItem_ZD::setFrameSkipping(bool allowed)
{
    if (!liveOutput()) {
        GLItem::setFrameSkipping(allowed);
        return;
    }
    for (int i = 0; i < drawerCount(); ++i)
        if (GLDrawer *d = drawer(i))
            d->setFrameSkipping(allowed ? 1 : 0);
}

void GLItem_ZD::prepareConverting(QString url)
{
    prepareConvertingWithAccelerometer(url, true);
}

void GLItem_ZD::prepareConvertingWithAccelerometer(QString url, bool useAccelerometerData)
{
    setUnwrap(true, 1, -1, kConversionWidth, kConversionHeight);
    m_unwrapPreview = true;
    m_currentUrl = url;
    runConfigText(zd::cameraplayer::cameraConfigText(url, conversionOrientation(useAccelerometerData)));
}

void GLItem_ZD::startConvertingVideo(QString inputFile, QString outputFile, bool needRemoveoriginalFile,
                                     bool useAccelerometerData)
{
    qDebug().noquote() << "void GLItem_ZD::startConvertingVideo(QString, QString, bool, bool)" << inputFile
                       << maskedAddress(outputFile) << needRemoveoriginalFile << useAccelerometerData;
    const QString outputFilePath = EncoderController::localOutputPath(outputFile);
    if (QFileInfo::exists(inputFile) && samePath(inputFile, outputFilePath)) {
        // Writing the output would overwrite the recording being read.
        emit encodingError(QStringLiteral("Cannot convert video. The output file is the input file."));
        return;
    }
    abandonViewOutput();
    // The input of the last conversion may still be waiting to be deleted:
    // not when it is read or written again.
    if (samePath(m_pendingInputRemoval, inputFile) || samePath(m_pendingInputRemoval, outputFilePath)) {
        qDebug().noquote() << "[GLItem_ZD]: Converted input is in use again, it is kept:" << m_pendingInputRemoval;
        m_pendingInputRemoval.clear();
    }
    const QString orientation = conversionOrientation(useAccelerometerData);
    m_skipTimer.start();
    beginViewOutput();
    VideoEncoder::instance()->streaming = false;
    m_outputPath = outputFile;
    m_inputPath = inputFile;
    m_removeInput = needRemoveoriginalFile;
    m_framesShownBeforeOutput = drawer() ? drawer()->framesShown() : 0;
    setUnwrap(true, 1, 2, kConversionWidth, kConversionHeight);
    m_outputSourcePending = true;
    m_outputAwaitsSource = true;
    m_viewEncoding = true;
    m_liveOutput = false;
    setFrameSkipping(false);

    EncoderController *controller = EncoderController::instance();
    // The played input announces its streams (its sound among them) to the
    // controller as it opens; the rendered pictures carry the player's frame
    // times, in microseconds.
    controller->setEncodingRequested(true);
    VideoEncoder::instance()->setInputTimeBase({1, 1000000});
    // The file is written at the rate the user chose, whatever the
    // recording's own.
    VideoEncoder::instance()->setOutputFrameRate(EditorSettings::instance()->generateThirtyFps() ? 30 : 20);
    startOwnOutput(outputFile);
    // What the encoder will write is the one file a failed conversion may
    // delete; an address is never taken for a file.
    const QString written = controller->outputPath();
    m_createdOutput = isAddress(written) ? QString() : written;
    m_outputPreexisted = !m_createdOutput.isEmpty() && QFileInfo::exists(m_createdOutput);

    runConfigInternal(QString::fromUtf8(zd::cameraplayer::conversionConfigText(inputFile, orientation)), false);
    // Every picture of the input is drawn and encoded: a view paused on its
    // first picture for the framing would draw none, and the conversion
    // would never end.
    if (isPaused())
        hitPause(false);
    restartRender(true);
}

void GLItem_ZD::checkConvertedProfile()
{
    // Told on the GUI thread once the drawer applied the lens profile of the
    // stream; the source's own record is read, the drawer's published view
    // may still be that of the frame before.
    if (!viewEncoding() || liveOutput())
        return;
    GLDrawer *d = drawer();
    const SourcePtr source = d ? d->currentSource() : SourcePtr();
    if (!source || source->orientationIndex() == 0)
        return;
    const ProfilePtr profile = source->currentProfile();
    if (unwrapsForOutput(profile->camera.type, *profile))
        return;
    qDebug().noquote() << "[GLItem_ZD]: The recording's lens profile" << profile->name << "has view type"
                       << profile->camera.type << ", which is not unwrapped: the conversion ends";
    stopConverting(false);
    emit encodingError(QString::fromLatin1(kNoUnwrap));
}

void GLItem_ZD::onOutputStreamsOutOfStep()
{
    if (liveOutput()) {
        GLItem::onOutputStreamsOutOfStep();
        return;
    }
    qDebug() << "[GLItem_ZD]: The converted recording ended in one video stream while another went on";
    stopConverting(false);
    emit encodingError(QString::fromLatin1(kOutOfStep));
}

void GLItem_ZD::startLiveStreamYoutube(QString url, int width, int height)
{
    // The address carries the broadcast's stream key.
    qDebug().noquote() << "void GLItem_ZD::startLiveStreamYoutube(QString, int, int)" << maskedAddress(url) << width
                       << height;
    if (width <= 0 || height <= 0) {
        qDebug() << "[GLItem_ZD]: Can't start live stream without an output size";
        return;
    }
    // A closed page shows no broadcast and offers no stop: the camera would
    // go out unseen. Nothing of the last page is rendered or sent again.
    if (state() == QLatin1String(kClosedPage)) {
        qDebug() << "[GLItem_ZD]: No live stream for a closed page";
        return;
    }
    abandonViewOutput();
    m_streamUrl = url;
    m_streamWidth = width;
    m_streamHeight = height;
    saveSourceState(m_cameraName, false);
    beginViewOutput();
    VideoEncoder::instance()->streaming = true;
    m_outputPath = url;
    m_removeInput = false;
    m_createdOutput.clear();
    m_outputPreexisted = false;
    m_outputSourcePending = true;
    m_outputAwaitsSource = true;
    m_viewEncoding = true;
    m_liveOutput = true;
    m_picturesAtInputEnd = -1;
    setUnwrap(true, 1, 2, width, height);
    setFrameSkipping(true);

    EncoderController *controller = EncoderController::instance();
    controller->setEncodingRequested(true);
    VideoEncoder::instance()->setInputTimeBase({1, 1000000});
    startOwnOutput(url);

    runConfigInternal(QString::fromUtf8(zd::cameraplayer::liveOutputConfigText(m_currentUrl)), false);
    restartRender(true);
    m_skipTimer.start();
    m_skippedFrames = 0;
    EditorSettings *settings = EditorSettings::instance();
    if (settings->skipFrameCountTooBig())
        settings->setSkipFrameCountTooBig(false);
}

bool GLItem_ZD::continueStream()
{
    if (m_streamUrl.isEmpty() || m_streamWidth == 0 || m_streamHeight == 0)
        return false;
    startLiveStreamYoutube(m_streamUrl, m_streamWidth, m_streamHeight);
    return true;
}

void GLItem_ZD::setStreamPaused(bool paused)
{
    if (liveOutput())
        EncoderController::instance()->setPaused(paused);
    m_streamPaused = paused;
    emit streamPausedChanged(paused);
}

void GLItem_ZD::sendLiveOutputRest()
{
    // A file broadcast live has played through: what the encoder holds back
    // of its last pictures would otherwise wait for the stop. The view
    // reports the end again at every pass; only pictures taken since the
    // last report are the encoder's to send.
    if (!liveOutput() || VideoEncoder::instance()->picturesTaken() == m_picturesAtInputEnd)
        return;
    // Sent behind the window's back, once the last picture is through.
    EncoderController::instance()->sendHeldPictures();
    m_picturesAtInputEnd = VideoEncoder::instance()->picturesTaken();
}

void GLItem_ZD::endViewOutput(bool success, bool sendLiveRest, std::function<void(bool opened, bool written)> then)
{
    m_skipTimer.stop();
    const bool live = liveOutput();
    if (live)
        EncoderController::instance()->setPaused(false);
    // The render thread goes on meanwhile, and may find the file played
    // through: until the encoder has finished, the sound of the file played
    // again would go into this output behind its end.
    ++m_outputsEnding;
    m_outputEnding = true;
    m_viewEncoding = false;
    m_liveOutput = false;
    m_outputAwaitsSource = false;

    EncoderController *controller = EncoderController::instance();
    const bool outputOpened = controller->isStreamOpened();
    // A finished file keeps its last picture: the one still being handed
    // to the encoder is waited for (at most a few seconds). So does a live
    // output the user stops: what the view has shown is sent, with the
    // pictures the encoder still holds, before the connection closes. The
    // wait, the encoder's held pictures, the trailer and the close are the
    // encoder's own thread's, never the window's.
    const bool keepRest = success || (live && sendLiveRest);
    controller->setEncodingRequested(false);
    controller->finalizeEncoder(!keepRest);
    const QPointer<GLItem_ZD> self(this);
    controller->afterOutputEnd(
        [self, outputOpened, then = std::move(then)](const EncoderController::EndedOutput &ended) {
            // The output asked for is opened only with its first picture:
            // stopped before that, a file already at its path was never touched
            // and is not this conversion's to remove.
            const bool opened = outputOpened && ended.openTried;
            then(opened, opened && ended.written);
            whenOnGuiThread(self, [](GLItem_ZD *item) {
                if (--item->m_outputsEnding > 0)
                    return;
                item->m_outputsEnding = 0;
                item->m_outputEnding = false;
                // The frames' clock was the output's (fixed when it opened, which
                // may have been after the stop); a next output sets its own.
                if (!item->viewEncoding())
                    VideoEncoder::instance()->setInputTimeBase({0, 0});
            });
        });
}

void GLItem_ZD::removeUnfinishedOutput(const QString &created, bool preexisted, bool outputOpened)
{
    // Only a file this conversion wrote goes; a file that was there and
    // never reopened stays, a live address is no file at all, and neither
    // is a device the output was sent to.
    if (created.isEmpty() || (!outputOpened && preexisted) || !QFileInfo(created).isFile())
        return;
    noteOutputStep(OutputStep::Remove);
    if (!QFile::remove(created))
        qDebug().noquote() << "[GLItem_ZD]: Can't remove unfinished output" << created;
}

void GLItem_ZD::endViewOutputUnfinished()
{
    const QString created = m_createdOutput;
    const bool preexisted = m_outputPreexisted;
    m_createdOutput.clear();
    m_outputPreexisted = false;
    endViewOutput(false, false,
                  [created, preexisted](bool opened, bool) { removeUnfinishedOutput(created, preexisted, opened); });
}

void GLItem_ZD::abandonViewOutput()
{
    // A start while an output runs: the running one cannot be finished
    // from here, and its half-written movie is not left behind.
    if (!viewEncoding())
        return;
    qDebug() << "[GLItem_ZD]: The running view output ends unfinished for the next one";
    m_removeInput = false;
    endViewOutputUnfinished();
}

void GLItem_ZD::stopConverting(bool success)
{
    if (!viewEncoding())
        return;
    qDebug() << "void GLItem_ZD::stopConverting(bool)" << success;
    const bool live = liveOutput();
    // Read before the view stops: a recording played without a view that is
    // unwrapped (one without a lens profile of its own stays flat) gave the
    // encoder nothing, whatever its output could take.
    const GLDrawer *d = drawer();
    const SourcePtr played = d ? d->currentSource() : SourcePtr();
    const ProfilePtr playedProfile = played ? played->currentProfile() : ProfilePtr();
    const bool playedFlat = d && d->framesShown() > m_framesShownBeforeOutput
        && !unwrapsForOutput(d->viewType(), playedProfile ? *playedProfile : Profile());
    // What the ended output's files are, taken now: a next output may be
    // started before this one has closed.
    const QString created = m_createdOutput;
    const bool preexisted = m_outputPreexisted;
    const bool removeInput = success && m_removeInput;
    const QString input = m_inputPath;
    m_createdOutput.clear();
    m_outputPreexisted = false;
    m_removeInput = false;
    // A finished file's view plays on, at the file's end, until the encoder
    // has finished it: the input's sound still on its way through the
    // decoder belongs in the movie, and the view's end would end it.
    const bool viewOutlivesStop = success && !live;
    const unsigned view = m_viewStops;
    const unsigned output = lastStartedOutput();
    const QPointer<GLItem_ZD> self(this);
    // The output is ended before anyone hears of it: a handler that stops
    // again finds nothing running. The encoder finishes it on its own
    // thread; what follows its close is said from there.
    endViewOutput(success, live, [=](bool opened, bool written) {
        if (!success) {
            removeUnfinishedOutput(created, preexisted, opened);
            return;
        }
        if (!live && !created.isEmpty() && (!written || !QFileInfo::exists(created))) {
            // Nothing, or not all of it, reached the file (it could not be
            // opened, the disk filled, no picture was ever rendered): that
            // is no movie, and the input it came from stays.
            qDebug().noquote() << "[GLItem_ZD]: The conversion wrote no complete output:" << created;
            removeUnfinishedOutput(created, preexisted, opened);
            whenOnGuiThread(self, [playedFlat, viewOutlivesStop, view, output](GLItem_ZD *item) {
                if (viewOutlivesStop && item->m_viewStops == view)
                    item->stopOutputView();
                item->tellNewsOf(output, [item, playedFlat] {
                    emit item->encodingError(QString::fromLatin1(playedFlat ? kNoUnwrap : kOutputNotWritten));
                });
            });
            return;
        }
        whenOnGuiThread(self, [created, live, removeInput, input, viewOutlivesStop, view, output](GLItem_ZD *item) {
            if (viewOutlivesStop && item->m_viewStops == view)
                item->stopOutputView();
            item->tellNewsOf(output, [=] { item->completeConversion(created, live, removeInput, input); });
        });
    });
    m_streamPaused = false;
    emit streamPausedChanged(false);
    if (!viewOutlivesStop)
        stopOutputView();
}

void GLItem_ZD::stopOutputView()
{
    // A next output started meanwhile has the view now.
    if (viewEncoding())
        return;
    m_stoppingConversion = true;
    stopRender();
    m_stoppingConversion = false;
    setUnwrap(false, 0, -1, 0, 0);
    setFrameSkipping(true);
}

void GLItem_ZD::completeConversion(const QString &created, bool live, bool removeInput, const QString &input)
{
    if (removeInput && !input.isEmpty()) {
        // A conversion started meanwhile may read or write it again.
        if (viewEncoding() && (samePath(m_inputPath, input) || samePath(m_createdOutput, input)))
            qDebug().noquote() << "[GLItem_ZD]: Converted input is in use again, it is kept:" << input;
        else
            removeConvertedInput(input, kRemoveInputAttempts);
    }
    if (live || created.isEmpty())
        return;

    // A movie that could not be marked is still the converted movie.
    const QString marked = write360Metadata(created);
    const QString result = marked.isEmpty() ? created : marked;
    qDebug() << "ENCODING COMPLITED";
    emit encodingCompited(result);
}

void GLItem_ZD::tellNewsOf(unsigned output, const std::function<void()> &tell)
{
    const unsigned before = std::exchange(m_newsOf, output);
    tell();
    m_newsOf = before;
}

bool GLItem_ZD::newsIsOfLastOutput() const
{
    return m_newsOf == 0 || m_newsOf == lastStartedOutput();
}

GLItem_ZD::OutputEnd::~OutputEnd()
{
    // The item goes (the program ends) while its view is still encoded: the
    // output cannot be finished, and a half-written movie is not left behind.
    if (!item->viewEncoding())
        return;
    qDebug() << "[GLItem_ZD]: The view output ends unfinished with the item";
    item->m_removeInput = false;
    item->endViewOutputUnfinished();
    setUnwrap(false, 0, -1, 0, 0);
}

void GLItem_ZD::removeConvertedInput(const QString &path, int attemptsLeft)
{
    m_pendingInputRemoval.clear();
    if (!QFile::exists(path) || QFile::remove(path)) {
        qDebug().noquote() << "[GLItem_ZD]: Converted input removed:" << path;
        return;
    }
    if (attemptsLeft <= 1) {
        qDebug().noquote() << "[GLItem_ZD]: Can't remove converted input, it is kept:" << path;
        return;
    }
    m_pendingInputRemoval = path;
    QPointer<GLItem_ZD> self(this);
    QTimer::singleShot(kRemoveInputRetryMs, this, [self, path, attemptsLeft] {
        // A start that reads or writes the file again called the deletion off.
        if (self && self->m_pendingInputRemoval == path)
            self->removeConvertedInput(path, attemptsLeft - 1);
    });
}
