#include "media/encoder/EncoderController.h"

#include "core/Credentials.h"
#include "media/BaseStream.h"
#include "media/ThreadedVideoDecoder.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/VideoEncoder.h"
#include "media/frames/FrameUtils.h"

#include <QDebug>
#include <QtConcurrent/QtConcurrentRun>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

EncoderController *EncoderController::instance()
{
    static EncoderController controller;
    return &controller;
}

EncoderController::EncoderController()
{
    // Every decoder made from now on announces its streams here.
    ThreadedVideoDecoder::setStreamListener(this);
}

EncoderController::~EncoderController()
{
    ThreadedVideoDecoder::setStreamListener(nullptr);
    std::lock_guard<std::mutex> lock(m_mutex);
    sws_freeContext(m_swsContext);
    av_frame_free(&m_lastFrame);
    av_frame_free(&m_scaledFrame);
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
    {
        std::lock_guard<std::mutex> openLock(m_openMutex);
        m_streamOpened = false;
        m_openPending = true;
    }
    m_videoStream = nullptr;
    m_audioStream = nullptr;
    VideoEncoder::instance()->forgetInputStreams();
    // A submission of the previous output may still run on a pool thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    av_frame_free(&m_lastFrame);
    av_frame_free(&m_scaledFrame);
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
    VideoEncoder *encoder = VideoEncoder::instance();
    // A frame still being submitted does not start the ended output again.
    std::lock_guard<std::mutex> lock(m_openMutex);
    m_streamOpened = false;
    m_openPending = false;
    if (encoder->isStarted())
        encoder->finalize(!stopped);
    else
        encoder->forgetInputStreams(); // requested, never started
    m_videoStream = nullptr;
    m_audioStream = nullptr;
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
    if (dynamic_cast<VideoStream *>(stream)) {
        m_videoStream = stream;
        encoder->videoStream = stream;
    } else if (auto *audio = dynamic_cast<AudioStream *>(stream)) {
        BaseStream *none = nullptr;
        // Only the first audio stream is taken, whichever decoder announces it.
        if (!encoder->hasInputAudio() && m_audioStream.compare_exchange_strong(none, stream)) {
            encoder->setAudioStream(audio);
            audio->setFinishedListener(this);
        }
    }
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
    VideoEncoder::instance()->forgetInputStream(stream);
}

void EncoderController::onStreamOpened()
{
    if (!m_encodingRequested)
        return;
    // The view says so again each time a lens profile is applied: an output
    // already under way goes on (a restart would begin its file anew).
    if (m_streamOpened && VideoEncoder::instance()->isStarted())
        return;
    std::lock_guard<std::mutex> lock(m_openMutex);
    if (m_encodingRequested)
        openOutputLocked();
}

void EncoderController::openOutputLocked()
{
    if (m_streamOpened && VideoEncoder::instance()->isStarted())
        return;
    VideoEncoder::instance()->startEncode(outputPath(), false);
    m_streamOpened = true;
    m_openPending = false;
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

QFuture<void> EncoderController::submitFrameAsync(AVFrame *frame, float scale)
{
    return QtConcurrent::run([this, frame, scale] { submitFrame(frame, scale); });
}

void EncoderController::submitFrame(AVFrame *frame, float scale)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    VideoEncoder *encoder = VideoEncoder::instance();
    if (!frame)
        return;
    {
        // The view announces that its input shows from the render thread,
        // and the GUI thread starts the output only after the first frame
        // of the input may have been rendered: that frame starts it here
        // instead of being lost. An output that has been started or ended
        // (refused, stopped) is not started again by later frames.
        std::lock_guard<std::mutex> openLock(m_openMutex);
        if (m_openPending && m_encodingRequested)
            openOutputLocked();
    }
    if (!encoder->isStarted() || !m_streamOpened)
        return;
    // 4:2:0 pictures have even sides.
    int width = int(float(frame->width) * scale) & ~1;
    int height = int(float(frame->height) * scale) & ~1;
    if (width < 2 || height < 2)
        return;
    if (!encoder->isActive()) {
        encoder->initialize(width, height);
        if (!encoder->isActive())
            return;
    }
    // The encoder reads every picture at the size it was opened with: a view
    // resized (or rescaled) within one output is scaled to that size whole.
    if (!encoder->outputSize(&width, &height))
        return;
    const AVPixelFormat target = AVPixelFormat(targetPixelFormat(encoder->activeType()));
    if (frame->width == width && frame->height == height && frame->format == target) {
        passOn(frame);
        return;
    }
    if (m_scaledFrame
        && (m_scaledFrame->width != width || m_scaledFrame->height != height || m_scaledFrame->format != target))
        av_frame_free(&m_scaledFrame); // the next output's size
    if (!m_scaledFrame)
        m_scaledFrame = allocVideoFrame(width, height, target);
    if (!m_scaledFrame)
        return;
    m_swsContext = sws_getCachedContext(m_swsContext, frame->width, frame->height, AVPixelFormat(frame->format), width,
                                        height, target, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!m_swsContext)
        return;
    sws_scale(m_swsContext, frame->data, frame->linesize, 0, frame->height, m_scaledFrame->data,
              m_scaledFrame->linesize);
    m_scaledFrame->pts = frame->pts;
    m_scaledFrame->pkt_dts = frame->pkt_dts;
    passOn(m_scaledFrame);
}

void EncoderController::passOn(AVFrame *frame)
{
    if (EditorSettings::instance()->generateThirtyFps())
        fillFrameRate(frame);
    else
        VideoEncoder::instance()->putFrame(frame);
}

void EncoderController::fillFrameRate(AVFrame *frame)
{
    VideoEncoder *encoder = VideoEncoder::instance();
    const AVRational tb = encoder->videoTimeBase();
    const AVRational micro{1, 1000000};
    if (m_lastFrame
        && (m_lastFrame->width != frame->width || m_lastFrame->height != frame->height
            || m_lastFrame->format != frame->format))
        av_frame_free(&m_lastFrame);
    if (!m_lastFrame) {
        m_lastFrame = allocVideoFrame(frame->width, frame->height, frame->format);
        if (!m_lastFrame) {
            encoder->putFrame(frame);
            return;
        }
    } else {
        const int64_t delta = av_rescale_q(frame->pts - m_lastFrame->pts, tb, micro);
        m_intervals.append(delta);
        while (m_intervals.size() > 30)
            m_intervals.removeFirst();
        double sum = 0;
        for (int k = 0; k < 30; ++k)
            sum += k < m_intervals.size() ? double(m_intervals.at(k)) : 33333.333333333336;
        const double average = sum / 30;
        const double rate = average > 0 ? 1000000.0 / average : 1e9;
        if (rate < 30) {
            const int64_t half = (frame->pts - m_lastFrame->pts) / 2;
            m_lastFrame->pts += half;
            encoder->putFrame(m_lastFrame);
            // The history keeps the intervals of the submitted frames only:
            // counting the inserted halves in it would make the source look
            // fast enough and switch the filling off every other frame.
        }
    }
    av_frame_copy(m_lastFrame, frame);
    av_frame_copy_props(m_lastFrame, frame);
    encoder->putFrame(frame);
}
