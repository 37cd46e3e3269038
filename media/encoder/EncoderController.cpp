#include "media/encoder/EncoderController.h"

#include "core/Credentials.h"
#include "media/BaseStream.h"
#include "media/ThreadedVideoDecoder.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/OutputSteps.h"
#include "media/encoder/RtmpStreamer.h"
#include "media/encoder/VideoEncoder.h"
#include "media/frames/FrameUtils.h"

#include <QCoreApplication>
#include <QDebug>
#include <algorithm>
#include <system_error>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

namespace {
// The one controller while it exists (a function-local static, gone at exit).
std::atomic<EncoderController *> s_controller{nullptr};
} // namespace

EncoderController *EncoderController::instance()
{
    static EncoderController controller;
    return &controller;
}

EncoderController::EncoderController()
    : m_steps(std::make_unique<OutputSteps>())
{
    // Made first, the encoder goes after the controller at exit: the
    // controller's last steps still end its output.
    VideoEncoder::instance();
    // Every decoder made from now on announces its streams here.
    ThreadedVideoDecoder::setStreamListener(this);
    s_controller = this;
}

void EncoderController::waitForOutputStepsOfAny()
{
    if (EncoderController *controller = s_controller.load())
        controller->waitForOutputSteps();
}

namespace {

// How long an output's end waits for the render thread's last picture (the
// pool task handing it over) before it ends without it.
constexpr int kLastPictureWaitMs = 5000;

size_t pictureBytes(const AVFrame *frame)
{
    size_t bytes = 0;
    for (int i = 0; i < AV_NUM_DATA_POINTERS && frame->buf[i]; ++i)
        bytes += frame->buf[i]->size;
    return bytes;
}

// A copy of the picture in memory of its own (the caller draws into its
// frame again once submitFrame returns).
AVFrame *ownCopy(const AVFrame *frame)
{
    AVFrame *copy = av_frame_alloc();
    if (!copy)
        return nullptr;
    copy->width = frame->width;
    copy->height = frame->height;
    copy->format = frame->format;
    if (av_frame_get_buffer(copy, 32) < 0 || av_frame_copy(copy, frame) < 0 || av_frame_copy_props(copy, frame) < 0)
        av_frame_free(&copy);
    return copy;
}

} // namespace

EncoderController::~EncoderController()
{
    ThreadedVideoDecoder::setStreamListener(nullptr);
    // The program ends (its application object may be gone already): an
    // output nobody stopped ends as a stop would end it, its open at once,
    // and a live output still ending gives up within its own limits. Nothing
    // of it is told any more.
    bool running = false;
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        if (m_output) {
            running = !m_output->hasEnded();
            m_output->silence();
        }
    }
    if (running)
        finalizeEncoder(true);
    m_steps.reset();
    s_controller = nullptr;
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        dropHeldPictures();
    }
    {
        std::lock_guard<std::mutex> queueLock(m_queueMutex);
        m_queueQuit = true;
    }
    m_queueChanged.notify_all();
    if (m_queueThread.joinable())
        m_queueThread.join();
    for (QueuedPicture &q : m_queue)
        av_frame_free(&q.frame);
    m_queue.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    sws_freeContext(m_swsContext);
    av_frame_free(&m_lastFrame);
}

void EncoderController::startEncode(QString path)
{
    // A live address carries its stream key.
    qDebug().noquote() << "void EncoderController::startEncode(QString)" << maskedAddress(path);
    path = localOutputPath(path);
    {
        std::lock_guard<std::mutex> lock(m_pathMutex);
        m_outputPath = path;
    }
    m_videoStream = nullptr;
    m_audioStream = nullptr;
    {
        std::lock_guard<std::mutex> announceLock(m_announceMutex);
        m_soundBeforePictures = nullptr;
        m_picturesAnnouncer = std::thread::id();
    }
    // An output still ending holds the encoder: the user waits for the new
    // one no longer than its rest's bound.
    if (!stepsIdle())
        VideoEncoder::instance()->cutRest();
    const auto forgetPrevious = [this] {
        VideoEncoder::instance()->forgetInputStreams();
        // Pictures of the previous output are not the new one's.
        discardQueue();
        // A submission of the previous output may still run on a pool thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        av_frame_free(&m_lastFrame);
        publishSlots(false);
    };
    VideoEncoder *encoder = VideoEncoder::instance();
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        if (m_output) {
            m_output->end();
            m_output->silence();
        }
        m_output =
            std::make_shared<OutputState>(++m_lastOutputId, encoder->streaming.load(), encoder->outputFrameRate());
        m_output->setNewsGate(newsGateFor(m_output));
        // The ingest's hand-shake runs while the source loads, not after
        // its first picture.
        if (m_output->live())
            m_output->setConnection(rtmp::Streamer::connectAhead(path.toUtf8().toStdString()));
        dropHeldPictures();
        // Posted before the new output can be opened (a picture posts its
        // open under this lock): an output still ending holds the encoder,
        // and the new one waits its turn behind it instead of the window
        // waiting for it.
        if (!postStep(forgetPrevious))
            failWithoutThread(m_output);
    }
    m_openChanged.notify_all();
}

QString EncoderController::localOutputPath(QString path)
{
    // "file:///C:/x" names "C:/x", but "file:///home/x" names "/home/x": only
    // a drive letter makes the slash after the authority go too.
    if (!path.startsWith(QLatin1String("file:///")))
        return path;
    path.remove(0, 7);
    if (path.size() >= 3 && path.at(1).isLetter() && path.at(2) == QLatin1Char(':'))
        path.remove(0, 1);
    return path;
}

QString EncoderController::outputPath() const
{
    std::lock_guard<std::mutex> lock(m_pathMutex);
    return m_outputPath;
}

void EncoderController::finalizeEncoder(bool stopped)
{
    qDebug() << "void EncoderController::finalizeEncoder(bool)";
    // The output ends behind the window's back: the encoder's held pictures,
    // the trailer and the close wait on the encoder and on the destination.
    std::shared_ptr<OutputState> output;
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        output = m_output;
        using Phase = OutputState::Phase;
        const Phase phase = output ? output->phase() : Phase::Ended;
        const bool live = output && output->live();
        // A live output whose destination has not opened has sent nothing:
        // there is no rest to send, and its open ends now instead of
        // waiting out its time limit in front of the next output. One whose
        // destination opened first sends what it encoded of its held ones.
        if (live && output->awaitsDestination())
            stopped = true;
        if (output) {
            // A stopped output, or a live one, says nothing more and takes
            // no picture from now on; a finished file still takes the
            // pictures on their way to it (its end step closes it to them),
            // and may still fail to be finished. One whose input never
            // showed has nothing to finish.
            if (stopped || live) {
                output->silence();
                output->end();
            } else if (phase == Phase::Started) {
                output->end();
            }
        }
        if (stopped)
            dropHeldPictures();
    }
    m_openChanged.notify_all();
    if (stopped)
        VideoEncoder::instance()->abortOpening();
    m_videoStream = nullptr;
    m_audioStream = nullptr;
    postStep([this, stopped, output] { endOutput(stopped, output); });
}

void EncoderController::afterOutputEnd(std::function<void(const EndedOutput &)> then)
{
    postStep([this, then = std::move(then)] { then(m_ended); });
}

void EncoderController::sendHeldPictures()
{
    postStep([this] {
        // The last picture may still be on its way from the render thread;
        // the pictures handed over come first, and so does a submission under way.
        waitForPicturesOnTheirWay(kLastPictureWaitMs);
        waitForQueue();
        const std::shared_ptr<OutputState> output = currentOutput();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (output && output->isAnnounced())
            VideoEncoder::instance()->sendHeldPictures();
    });
}

void EncoderController::setPaused(bool paused)
{
    VideoEncoder *encoder = VideoEncoder::instance();
    encoder->paused = paused;
    if (paused)
        encoder->writer().clearQueue();
}

void EncoderController::onStreamInited(BaseStream *stream)
{
    if (!m_encodingRequested)
        return;
    qDebug() << "void EncoderController::onStreamInited(BaseStream*)";
    if (!stream)
        return;
    VideoEncoder *encoder = VideoEncoder::instance();
    AudioStream *sound = nullptr;
    const bool pictures = dynamic_cast<VideoStream *>(stream) != nullptr;
    if (pictures)
        sound = picturesAnnounced();
    else if (auto *audio = dynamic_cast<AudioStream *>(stream))
        sound = soundAnnounced(audio);
    // While a live output ends, the encoder is still that output's: the
    // streams are given to it once the end is through.
    const bool later = !stepsIdle();
    if (pictures)
        m_videoStream = stream;
    if (sound)
        m_audioStream = sound;
    const std::shared_ptr<OutputState> output = currentOutput();
    if (later) {
        postStep([this, output] { attachAnnouncedStreams(output); });
        return;
    }
    if (pictures)
        encoder->videoStream = stream;
    if (sound)
        attachAudioStream(sound, output && output->live());
}

AudioStream *EncoderController::picturesAnnounced()
{
    std::lock_guard<std::mutex> announceLock(m_announceMutex);
    m_picturesAnnouncer = std::this_thread::get_id();
    // Its input's sound came first (a file whose sound is its first
    // stream); sound another input announced before is not taken now.
    AudioStream *before = std::exchange(m_soundBeforePictures, nullptr);
    if (before && m_soundBeforePicturesBy == m_picturesAnnouncer) {
        m_picturesAnnouncer = std::thread::id();
        return before;
    }
    return nullptr;
}

AudioStream *EncoderController::soundAnnounced(AudioStream *audio)
{
    // An input announces its streams one after the other from its reader's
    // thread: the sound that follows the pictures announced last is that
    // source's own, and is taken whatever was held before (a source
    // reloaded while its output opens announces its new sound before the
    // old stream closes, and the old one ends seconds into the broadcast).
    // Another input's sound is taken only when none is held.
    std::lock_guard<std::mutex> announceLock(m_announceMutex);
    const std::thread::id announcer = std::this_thread::get_id();
    if (m_picturesAnnouncer == announcer) {
        m_picturesAnnouncer = std::thread::id();
        return audio;
    }
    if (!m_audioStream.load())
        return audio;
    m_soundBeforePictures = audio;
    m_soundBeforePicturesBy = announcer;
    return nullptr;
}

void EncoderController::attachAudioStream(AudioStream *audio, bool live)
{
    VideoEncoder *encoder = VideoEncoder::instance();
    // A file is written as fast as its pictures come, and its sound
    // (muted meanwhile) must not wait for the sound device to play it:
    // decoded sound goes to the encoder alone. A live output keeps the pace
    // of playback.
    if (!live)
        audio->decodeForListenerAlone();
    encoder->setAudioStream(audio);
    audio->setFinishedListener(this);
}

void EncoderController::attachAnnouncedStreams(const std::shared_ptr<OutputState> &output)
{
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        if (!isCurrent(output))
            return;
    }
    const bool live = output->live();
    VideoEncoder *encoder = VideoEncoder::instance();
    // The streams may be going (onStreamClosing): they are looked at again
    // where their closing waits for the encoder, so they are alive while
    // they are taken (a closing stream is then let go of once taken).
    encoder->setAudioStreamIf([this, encoder, live]() -> AudioStream * {
        if (BaseStream *video = m_videoStream.load())
            encoder->videoStream = video;
        auto *audio = dynamic_cast<AudioStream *>(m_audioStream.load());
        if (audio) {
            if (!live)
                audio->decodeForListenerAlone();
            audio->setFinishedListener(this);
        }
        return audio;
    });
}

void EncoderController::onStreamOpened()
{
    if (!m_encodingRequested)
        return;
    // The view says so again each time a lens profile is applied: an output
    // already under way goes on (a restart would begin its file anew), as
    // only one just started moves on.
    std::lock_guard<std::mutex> lock(m_openMutex);
    if (m_encodingRequested)
        openOutputLocked();
}

void EncoderController::openOutputLocked()
{
    // The encoder starts on the output steps' thread with the open, at the
    // first picture (starting it may end the output before, whose
    // destination may wait, and whose encoder may still hold pictures).
    if (m_output)
        m_output->moveTo(OutputState::Phase::Announced);
}

bool EncoderController::streamsTaken() const
{
    const VideoEncoder *encoder = VideoEncoder::instance();
    BaseStream *video = m_videoStream.load();
    auto *audio = dynamic_cast<AudioStream *>(m_audioStream.load());
    return (video || audio) && (!video || encoder->videoStream.load() == video)
        && (!audio || encoder->listensTo(audio));
}

bool EncoderController::isStreamOpened() const
{
    std::lock_guard<std::mutex> openLock(m_openMutex);
    return m_output && m_output->isAnnounced();
}

void EncoderController::onErrorInternetConnection()
{
    emit streamNetworkError();
}

void EncoderController::onEncoderFinished()
{
    qDebug() << "void EncoderController::onEncoderFinished()";
    emit encodingFinished();
}

void EncoderController::onStreamClosing(BaseStream *stream)
{
    if (!stream)
        return;
    // Whether or not an output runs, nothing may keep the stream once it is gone.
    BaseStream *expected = stream;
    m_videoStream.compare_exchange_strong(expected, nullptr);
    expected = stream;
    m_audioStream.compare_exchange_strong(expected, nullptr);
    {
        std::lock_guard<std::mutex> announceLock(m_announceMutex);
        if (m_soundBeforePictures == stream)
            m_soundBeforePictures = nullptr;
    }
    VideoEncoder::instance()->forgetInputStream(stream);
}

void EncoderController::onReadAudioFinished()
{
    qDebug() << "virtual void EncoderController::onReadAudioFinished()";
}

int EncoderController::targetPixelFormat(int encoderType)
{
    return encoderType == EditorSettings::QSV_CODEC || encoderType == EditorSettings::HEVC_QSV_CODEC
        ? AV_PIX_FMT_NV12
        : AV_PIX_FMT_YUV420P;
}

struct PictureOnItsWay {
    // Null when no output had started: such a picture is nobody's.
    std::shared_ptr<OutputState> output;
};

EncoderController::PictureTicket EncoderController::pictureOnItsWay()
{
    std::shared_ptr<OutputState> output = currentOutput();
    {
        std::lock_guard<std::mutex> flightLock(m_flightMutex);
        ++m_inFlight;
    }
    return PictureTicket(new PictureOnItsWay{std::move(output)}, [this](const PictureOnItsWay *ticket) {
        delete ticket;
        {
            std::lock_guard<std::mutex> flightLock(m_flightMutex);
            --m_inFlight;
        }
        m_flightChanged.notify_all();
    });
}

std::shared_ptr<OutputState> EncoderController::outputOf(const PictureTicket &ticket) const
{
    return ticket ? ticket->output : m_output;
}

bool EncoderController::isCurrent(const std::shared_ptr<OutputState> &output) const
{
    // A picture or a step of an output that has ended or been replaced (the
    // source before a restart, still on its way) must not open, nor go
    // into, the output started since.
    return output && output == m_output && !output->hasEnded();
}

std::shared_ptr<OutputState> EncoderController::currentOutput() const
{
    std::lock_guard<std::mutex> openLock(m_openMutex);
    return m_output;
}

bool EncoderController::waitForPicturesOnTheirWay(int ms)
{
    std::unique_lock<std::mutex> flightLock(m_flightMutex);
    return m_flightChanged.wait_for(flightLock, std::chrono::milliseconds(ms), [this] { return m_inFlight == 0; });
}

void EncoderController::submitFrame(AVFrame *frame, float scale)
{
    submit(frame, scale, false, nullptr);
}

void EncoderController::handOverFrame(AVFrame *frame)
{
    submit(frame, 1.0f, true, nullptr);
}

void EncoderController::submitFrame(AVFrame *frame, float scale, const PictureTicket &ticket)
{
    submit(frame, scale, false, ticket);
}

void EncoderController::handOverFrame(AVFrame *frame, const PictureTicket &ticket)
{
    submit(frame, 1.0f, true, ticket);
}

void EncoderController::submit(AVFrame *frame, float scale, bool handedOver, const PictureTicket &ticket)
{
    if (!frame)
        return;
    const PictureTicket submitting = pictureOnItsWay();
    // Pictures handed over before this one come first on the time line.
    if (!handedOver)
        waitForQueue();
    // A picture handed over only joins the queue: it does not wait for
    // m_mutex, which the encoder thread holds while it encodes one (the
    // render thread waits for this call before it lets go of its frames).
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (!handedOver)
        lock.lock();
    VideoEncoder *encoder = VideoEncoder::instance();
    // 4:2:0 pictures have even sides.
    int width = int(float(frame->width) * scale) & ~1;
    int height = int(float(frame->height) * scale) & ~1;
    if (width < 2 || height < 2)
        return;
    using Phase = OutputState::Phase;
    std::shared_ptr<OutputState> output;
    {
        // The view announces that its input shows from the render thread,
        // and the GUI thread starts the output only after the first frame
        // of the input may have been rendered: that frame starts it here
        // instead of being lost. An output that has been started or ended
        // (refused, stopped) is not started again by later frames.
        std::unique_lock<std::mutex> openLock(m_openMutex);
        output = outputOf(ticket);
        if (!isCurrent(output))
            return;
        if (output->phase() == Phase::Started && m_encodingRequested)
            openOutputLocked();
        // The output opens on the output steps' thread, once; its pictures
        // wait meanwhile, in order.
        if (output->moveTo(Phase::Opening)
            && !postStep([this, output, width, height] { openOutput(output, width, height); }))
            failWithoutThread(output);
        if (output->holdsPictures() && mustWaitForRoom(frame)) {
            // A file keeps every picture: past the bound the caller waits
            // for the open (which encodes the held ones under m_mutex).
            if (lock.owns_lock())
                lock.unlock();
            m_openChanged.wait(
                openLock, [&] { return !output->holdsPictures() || output != m_output || !mustWaitForRoom(frame); });
            if (!isCurrent(output))
                return;
            openLock.unlock();
            return submit(frame, scale, handedOver, ticket);
        }
        if (output->holdsPictures()) {
            holdWhileOpening(frame, handedOver);
            return;
        }
    }
    // Opened on the output steps' thread alone. An output whose encoder
    // could not be set up, or whose destination failed, takes no picture:
    // the encoder says so where it takes one (outputSize, putFrame).
    if (!output->passesPictures())
        return;
    // Sized where it is encoded (the size is read under the lock the
    // encoder holds while it encodes).
    if (handedOver) {
        AVFrame *picture = av_frame_clone(frame);
        if (!picture || enqueue(picture, output))
            return;
        // No thread to encode it on: encoded here, after those handed over before.
        waitForQueue();
        lock.lock();
    }
    // The encoder reads every picture at the size it was opened with: a view
    // resized (or rescaled) within one output is scaled to that size whole.
    if (!encoder->outputSize(&width, &height))
        return;
    encodeLocked(frame, width, height, false, output);
}

void EncoderController::encodeLocked(AVFrame *frame, int width, int height, bool owned,
                                     const std::shared_ptr<OutputState> &output)
{
    const AVPixelFormat target = AVPixelFormat(targetPixelFormat(VideoEncoder::instance()->activeType()));
    if (frame->width == width && frame->height == height && frame->format == target) {
        passOn(frame, owned, output);
        return;
    }
    m_swsContext = sws_getCachedContext(m_swsContext, frame->width, frame->height, AVPixelFormat(frame->format), width,
                                        height, target, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_swsContext)
        return;
    AVFrame *scaled = m_scaledFrames.get(width, height, target);
    if (!scaled)
        return;
    sws_scale(m_swsContext, frame->data, frame->linesize, 0, frame->height, scaled->data, scaled->linesize);
    scaled->pts = frame->pts;
    scaled->pkt_dts = frame->pkt_dts;
    passOn(scaled, true, output);
    av_frame_free(&scaled);
}

bool EncoderController::enqueue(AVFrame *frame, std::shared_ptr<OutputState> output)
{
    // Two pictures waiting keep x264 busy; more would only hold memory.
    constexpr size_t kQueueDepth = 2;
    std::unique_lock<std::mutex> queueLock(m_queueMutex);
    if (!m_queueThread.joinable() && !m_queueQuit) {
        try {
            m_queueThread = std::thread([this] { encodeQueued(); });
        } catch (const std::system_error &) {
            av_frame_free(&frame);
            return false;
        }
    }
    m_queueChanged.wait(queueLock, [this] { return m_queue.size() < kQueueDepth || m_queueQuit; });
    if (m_queueQuit) {
        av_frame_free(&frame);
        return true;
    }
    m_queue.push_back({frame, std::move(output)});
    m_queueChanged.notify_all();
    return true;
}

void EncoderController::encodeQueued()
{
    for (;;) {
        AVFrame *frame = nullptr;
        std::shared_ptr<OutputState> output;
        {
            std::unique_lock<std::mutex> queueLock(m_queueMutex);
            m_queueChanged.wait(queueLock, [this] { return !m_queue.empty() || m_queueQuit; });
            if (m_queueQuit)
                return;
            frame = m_queue.front().frame;
            output = std::move(m_queue.front().output);
            m_queue.pop_front();
            m_queueEncoding = true;
        }
        m_queueChanged.notify_all();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            VideoEncoder *encoder = VideoEncoder::instance();
            int width = 0, height = 0;
            bool own = false;
            {
                std::lock_guard<std::mutex> openLock(m_openMutex);
                own = isCurrent(output);
            }
            // The output may have ended while the picture waited.
            if (own && encoder->outputSize(&width, &height))
                encodeLocked(frame, width, height, true, output);
        }
        av_frame_free(&frame);
        output.reset();
        {
            std::lock_guard<std::mutex> queueLock(m_queueMutex);
            m_queueEncoding = false;
        }
        m_queueChanged.notify_all();
    }
}

void EncoderController::waitForQueue()
{
    std::unique_lock<std::mutex> queueLock(m_queueMutex);
    m_queueChanged.wait(queueLock, [this] { return (m_queue.empty() && !m_queueEncoding) || m_queueQuit; });
}

void EncoderController::discardQueue()
{
    std::unique_lock<std::mutex> queueLock(m_queueMutex);
    for (QueuedPicture &q : m_queue)
        av_frame_free(&q.frame);
    m_queue.clear();
    m_queueChanged.notify_all();
    m_queueChanged.wait(queueLock, [this] { return !m_queueEncoding || m_queueQuit; });
}

// ---------------------------------------------------------------- an output's steps

bool EncoderController::postStep(std::function<void()> step)
{
    if (m_steps->post(std::move(step)))
        return true;
    // The step keeps its place: a later post, a wait or the quit runs it.
    qWarning() << "[EncoderController]: no thread could be started for the output's steps; they wait for one";
    return false;
}

void EncoderController::failWithoutThread(const std::shared_ptr<OutputState> &output)
{
    // m_openMutex held. Nothing of the output can run: it ends before it
    // opens anything, and its page hears that it could not be opened.
    if (output->end() && output == m_output)
        dropHeldPictures();
    output->tell([] { emit EditorSettings::instance()->openOutputError(); });
}

bool EncoderController::stepsIdle()
{
    return m_steps->idle();
}

void EncoderController::waitForOutputSteps()
{
    m_steps->wait();
}

OutputNewsGate EncoderController::newsGateFor(const std::weak_ptr<OutputState> &output)
{
    return [this, output](std::function<void()> news) {
        // Told on the window's thread, where the page hears it, and only if
        // by then no stop or later start has made it another output's news.
        // At exit nobody is left to tell.
        if (!QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(
            EditorSettings::instance(),
            [this, output, news = std::move(news)] {
                const std::shared_ptr<OutputState> told = output.lock();
                if (!told || !told->newsCounts())
                    return;
                // The page that hears it asks whose news it is.
                const unsigned before = std::exchange(m_outputTold, told->id());
                news();
                m_outputTold = before;
            },
            Qt::QueuedConnection);
    };
}

unsigned EncoderController::outputNumber()
{
    std::lock_guard<std::mutex> openLock(m_openMutex);
    return m_output ? m_output->id() : 0;
}

void EncoderController::openOutput(const std::shared_ptr<OutputState> &output, int width, int height)
{
    const auto current = [&] {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        return isCurrent(output);
    };
    const auto giveUp = [this, output] {
        {
            std::lock_guard<std::mutex> openLock(m_openMutex);
            // A newer output's pictures are its own.
            if (output == m_output)
                dropHeldPictures();
        }
        m_openChanged.notify_all();
    };
    // Ended (or replaced) before its open began: nothing of it is opened.
    if (!current())
        return giveUp();
    VideoEncoder *encoder = VideoEncoder::instance();
    // Its own kind and frame rate: the output ended before it cleared the
    // encoder's, and the settings may be a next output's by now.
    encoder->startEncodeAs(outputPath(), output->live(), false, output);
    encoder->setOutputFrameRate(output->frameRate());
    attachAnnouncedStreams(output);
    // Checked once the writer is set up: a stop from now on ends the open
    // itself (abortOpening), and the end step behind this one the output.
    if (!current())
        return giveUp();
    const bool prepared = encoder->prepareOutput(width, height);
    // A destination connected while the source loaded opens at once: the
    // held pictures then go out as each is encoded (a 4K picture takes a
    // busy machine's encoder up to half a second), not after the last.
    const bool openFirst = prepared && encoder->writer().isConnected();
    if (openFirst) {
        encoder->openDestination();
        // Opened (not failed, nor stopped meanwhile): a stop from now on
        // sends what is encoded.
        std::lock_guard<std::mutex> openLock(m_openMutex);
        if (encoder->isActive())
            output->moveTo(OutputState::Phase::Sending);
    }
    encodeHeldPictures(output, prepared);
    // Waits on the destination with no lock held: the pictures coming
    // meanwhile are encoded, and their packets wait in the writer.
    if (prepared && !openFirst)
        encoder->openDestination();
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        output->moveTo(OutputState::Phase::Open);
    }
}

void EncoderController::encodeHeldPictures(const std::shared_ptr<OutputState> &output, bool prepared)
{
    // A burst of held pictures takes seconds to encode: m_mutex is taken
    // for one picture at a time, and a picture submitted meanwhile is held
    // behind them instead of waiting for the whole burst (the render thread
    // waits for its submission). The held state ends once a round finds
    // none left, or with the last round, whose few pictures are encoded
    // under m_mutex so that a picture submitted later comes after them.
    constexpr int kMostRounds = 4;
    VideoEncoder *encoder = VideoEncoder::instance();
    int dropped = 0;
    for (int round = 1;; ++round) {
        std::deque<AVFrame *> held;
        bool last = false;
        std::unique_lock<std::mutex> lock(m_mutex);
        {
            std::lock_guard<std::mutex> openLock(m_openMutex);
            // A newer output's pictures are its own.
            if (!isCurrent(output))
                return;
            held.swap(m_held);
            m_heldBytes = 0;
            dropped += std::exchange(m_heldDropped, 0);
            last = held.empty() || round == kMostRounds;
            // Pictures pass from now on: to a destination still to open, or
            // to the one opened first.
            if (last && !output->moveTo(OutputState::Phase::Connecting))
                output->moveTo(OutputState::Phase::Open);
        }
        m_openChanged.notify_all();
        if (!last)
            lock.unlock();
        for (AVFrame *frame : held) {
            if (!last)
                lock.lock();
            bool current = true;
            if (!last) {
                std::lock_guard<std::mutex> openLock(m_openMutex);
                current = isCurrent(output);
            }
            int width = 0, height = 0;
            if (current && prepared && encoder->outputSize(&width, &height))
                encodeLocked(frame, width, height, true, output);
            if (!last)
                lock.unlock();
            av_frame_free(&frame);
        }
        if (last)
            break;
    }
    if (dropped > 0)
        qWarning() << "[EncoderController]: pictures left out while the output opened:" << dropped;
}

bool EncoderController::mustWaitForRoom(const AVFrame *frame) const
{
    return m_output && !m_output->live() && !m_held.empty()
        && (int(m_held.size()) >= kMostHeldPictures || m_heldBytes + pictureBytes(frame) > kMostHeldBytes);
}

void EncoderController::holdWhileOpening(AVFrame *frame, bool owned)
{
    const size_t bytes = pictureBytes(frame);
    if (int(m_held.size()) >= kMostHeldPictures || m_heldBytes + bytes > kMostHeldBytes) {
        if (m_heldDropped++ == 0)
            qWarning() << "[EncoderController]: the output is still opening; the pictures past" << m_held.size()
                       << "are left out until it is open";
        return;
    }
    AVFrame *held = owned ? av_frame_clone(frame) : ownCopy(frame);
    if (!held)
        return;
    m_held.push_back(held);
    m_heldBytes += bytes;
}

int EncoderController::heldPictures()
{
    std::lock_guard<std::mutex> openLock(m_openMutex);
    return int(m_held.size());
}

void EncoderController::dropHeldPictures()
{
    for (AVFrame *f : m_held)
        av_frame_free(&f);
    m_held.clear();
    m_heldBytes = 0;
    m_heldDropped = 0;
}

void EncoderController::endOutput(bool stopped, const std::shared_ptr<OutputState> &output)
{
    // What the view has shown is kept when the output ends finished (and
    // when the user's stop of a live output sends it): the last picture may
    // still be on its way from the render thread.
    if (stopped) {
        discardQueue();
    } else {
        waitForPicturesOnTheirWay(kLastPictureWaitMs);
        waitForQueue();
    }
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        // Unless a next output has started meanwhile, a picture still
        // coming starts nothing and goes nowhere.
        if (output && output == m_output) {
            output->end();
            dropHeldPictures();
        }
    }
    m_openChanged.notify_all();
    VideoEncoder *encoder = VideoEncoder::instance();
    // Started by this output's open (an earlier output ended before it):
    // the writer's figures are this output's until the next one opens.
    const bool started = encoder->isStarted();
    if (started)
        encoder->finalize(!stopped);
    else
        encoder->forgetInputStreams(); // requested, never started
    const StreamerWorker &writer = encoder->writer();
    m_ended.openTried = started && writer.openTried();
    m_ended.written = m_ended.openTried && !writer.hasFailed() && writer.writtenPackets() > 0;
}
