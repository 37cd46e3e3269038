#include "media/encoder/VideoEncoder.h"

#include "core/Credentials.h"
#include "encodra/Encodra.h"
#include "media/AudioStream.h"
#include "media/BaseStream.h"
#include "media/encoder/EditorSettings.h"
#include "media/encoder/EncoderController.h"
#include "media/encoder/NativeParameterSets.h"
#include "media/encoder/StreamingQualities.h"
#include "media/events/Callback.h"
#include "media/events/EventQueue.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace {

QString errorText(int code)
{
    char text[64] = "";
    av_strerror(code, text, 50);
    return QString::fromLocal8Bit(text);
}

std::shared_ptr<AVPacket> sharedPacket(AVPacket *packet)
{
    return std::shared_ptr<AVPacket>(packet, [](AVPacket *p) { av_packet_free(&p); });
}

bool hasIdr(const uint8_t *data, uint32_t size)
{
    for (uint32_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 5)
            return true;
    }
    return false;
}

// The hook of setPictureEncodeHookForTesting. Never destroyed: a picture
// may still be encoded while the program's statics go.
std::mutex &hookMutex()
{
    static auto *m = new std::mutex;
    return *m;
}

std::function<void()> &hookSlot()
{
    static auto *hook = new std::function<void()>;
    return *hook;
}

std::function<void()> pictureEncodeHook()
{
    std::lock_guard<std::mutex> lock(hookMutex());
    return hookSlot();
}

// Runs as the application object goes, before it tears its threads' data
// down: a stopped live output's rest, sent on a thread of its own, would
// tell the window's thread of its end meanwhile. Each gives up within its
// own limits; one stopped later tells nothing.
void endOutputsBeforeQuit()
{
    VideoEncoder::instance()->writer().joinFinishing();
}

} // namespace

void VideoEncoder::CodecContextFree::operator()(AVCodecContext *c) const
{
    avcodec_free_context(&c);
}

// The native encoder writes its working file under a fixed name in the
// folder it is given, and removes it whenever an encoder (or the probe at
// start-up) ends: a second instance of the program sharing the folder would
// delete or overwrite the file the first one is encoding into. Each process
// gets a folder of its own, removed at exit.
QString VideoEncoder::nativeDataFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    static QTemporaryDir own(folder + QStringLiteral("/encoder-XXXXXX"));
    return own.isValid() ? own.path() : folder;
}

void VideoEncoder::setPictureEncodeHookForTesting(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(hookMutex());
    hookSlot() = std::move(hook);
}

VideoEncoder *VideoEncoder::instance()
{
    static VideoEncoder encoder;
    return &encoder;
}

VideoEncoder::VideoEncoder()
    : m_audio({[this](AVPacket *packet) { putPacket(packet); },
               [this] {
                   postEncoderError();
                   tell([] { emit EditorSettings::instance()->encodingError(); });
               }})
{
    // The settings are used until the encoder's own end (at exit too): made
    // first, they go last.
    EditorSettings::instance();
    qAddPostRoutine(endOutputsBeforeQuit);
    // The queue reports would nudge the hardware encoder while it encodes.
    // They are counted, and the library is not asked: its encoder allows
    // bit rate changes only so that it starts at the set bit rate, and the
    // output keeps that one bit rate throughout, as the software encoder does.
    streamer.setBitrateNudge([this](bool raise) {
        if (activeType() != EditorSettings::NATIVE_CODEC)
            return;
        if (raise)
            ++m_raises;
        else
            ++m_lowerings;
    });
}

VideoEncoder::~VideoEncoder()
{
    qDebug() << "virtual VideoEncoder::~VideoEncoder()";
    // A live output's end may still run on the controller's thread, on this encoder.
    EncoderController::waitForOutputStepsOfAny();
    if (isStarted())
        finalize(false);
}

int VideoEncoder::activeType() const
{
    const int fixed = m_outputType;
    if (fixed >= 0)
        return fixed;
    EditorSettings *s = EditorSettings::instance();
    const bool live = isStarted() ? m_live.load() : streaming.load();
    return live ? s->streamingType() : s->convertingType();
}

void VideoEncoder::setInputTimeBase(AVRational timeBase)
{
    std::lock_guard<std::mutex> lock(m_timeBaseMutex);
    m_overrideTb = timeBase;
}

AVRational VideoEncoder::frameTimeBase() const
{
    std::lock_guard<std::mutex> lock(m_timeBaseMutex);
    return m_inputTb;
}

double VideoEncoder::lastPictureSeconds() const
{
    std::lock_guard<std::mutex> lock(m_timeBaseMutex);
    return double(m_lastPictureAt - m_firstPictureAt) * av_q2d(m_inputTb);
}

std::optional<AVRational> VideoEncoder::inputFrameRate() const
{
    std::lock_guard<std::mutex> streamLock(m_streamMutex);
    if (BaseStream *v = videoStream.load(); v && v->avStream())
        return v->avStream()->r_frame_rate;
    return std::nullopt;
}

AVRational VideoEncoder::inputVideoTimeBase() const
{
    // Frames stamped by another clock than the input stream's (the
    // renderer's microseconds) say so, whatever stream is announced.
    AVRational override{0, 0};
    {
        std::lock_guard<std::mutex> lock(m_timeBaseMutex);
        override = m_overrideTb;
    }
    if (override.num > 0 && override.den > 0)
        return override;
    std::lock_guard<std::mutex> streamLock(m_streamMutex);
    if (BaseStream *v = videoStream.load(); v && v->avStream() && v->avStream()->time_base.den > 0)
        return v->avStream()->time_base;
    return AVRational{1, 20};
}

// ---------------------------------------------------------------- start and set-up

bool VideoEncoder::startEncode(QString path, bool audioDisabled)
{
    return startEncodeAs(path, streaming, audioDisabled);
}

int64_t VideoEncoder::steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void VideoEncoder::cutRest()
{
    int64_t none = 0;
    if (!m_restDeadlineMs.compare_exchange_strong(none, steadyMs() + m_liveRestMs.load()))
        return;
    // An end waiting for its sound waits no longer than the rest's bound.
    std::lock_guard<std::mutex> in(m_soundInMutex);
    m_soundInChanged.notify_all();
}

bool VideoEncoder::startEncodeAs(QString path, bool live, bool audioDisabled, std::shared_ptr<OutputState> output)
{
    m_restDeadlineMs = 0;
    qDebug() << "bool VideoEncoder::startEncode(QString, bool)";
    // An output still in progress ends here, whole, before the writer is
    // handed the next one.
    if (isStarted())
        finalize(false);
    m_live = live;
    m_running = Running::Started;
    m_picturesTaken = 0;
    EditorSettings::instance()->setAudioDisabled(audioDisabled);
    {
        std::lock_guard<std::mutex> lock(mutex);
        outputPath = path;
    }
    output = beginOutput(std::move(output), live);
    streamer.init(path, output);
    return true;
}

bool VideoEncoder::startEncode(QString format, AVIOContext *io, bool audioDisabled)
{
    qDebug() << "bool VideoEncoder::startEncode(QString, AVIOContext*, bool)";
    if (!probe.hevcQsv) {
        qDebug() << "[VideoEncoder]: Can't start stream. HEVC QSV codec isn't available.";
        return false;
    }
    EditorSettings::instance()->setStreamingType(EditorSettings::HEVC_QSV_CODEC);
    m_live = streaming.load();
    m_running = Running::Started;
    m_picturesTaken = 0;
    EditorSettings::instance()->setAudioDisabled(audioDisabled);
    {
        std::lock_guard<std::mutex> lock(mutex);
        outputPath = format;
    }
    streamer.init(format, io, beginOutput(nullptr, m_live));
    return true;
}

void VideoEncoder::postEncoderError()
{
    EventQueue::instance()->post(new Callback(EventQueue::EncoderError, 0));
}

void VideoEncoder::add_video_stream()
{
    qDebug() << "void VideoEncoder::add_video_stream()";
    EditorSettings *s = EditorSettings::instance();
    const int type = activeType();
    switch (type) {
    case EditorSettings::LIBX264_CODEC: s->setCodecNameValue(QStringLiteral("libx264")); break;
    case EditorSettings::QSV_CODEC: s->setCodecNameValue(QStringLiteral("h264_qsv")); break;
    case EditorSettings::VIDEO_TOOL_BOX: s->setCodecNameValue(QStringLiteral("h264_videotoolbox")); break;
    case EditorSettings::HEVC_QSV_CODEC: s->setCodecNameValue(QStringLiteral("hevc_qsv")); break;
    default: break;
    }
    const QString name = s->codecName();
    qDebug().noquote() << "avcodec_find_encoder_by_name: " + name;
    const QByteArray latin = name.toLatin1();
    const AVCodec *codec = avcodec_find_encoder_by_name(latin.constData());
    if (!codec) {
        qDebug() << "codec not found";
        postEncoderError();
        return;
    }
    videoContext.reset(avcodec_alloc_context3(codec));
    AVCodecContext *c = videoContext.get();
    if (!c)
        return;
    c->width = width;
    c->height = height;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->thread_count = 8;
    c->thread_type = FF_THREAD_SLICE;
    c->profile = codec->id == AV_CODEC_ID_HEVC ? 1 : FF_PROFILE_H264_MAIN;

    // The encoder works in the frames' own time base, so every timestamp
    // keeps its meaning whatever the input's frame rate. The frame-rate
    // field is the source's own rate all the same: announced lower, an
    // encoder that paces its rate control by it spends more than the bit
    // rate asked for, and a live peer reads a rate the stream does not have.
    // Only a rate no camera sends (a guess from a clock's units) is unknown.
    constexpr int kMostSourceRate = 60;
    int f = 20;
    if (const std::optional<AVRational> rate = inputFrameRate()) {
        const AVRational r = *rate;
        f = r.num > 0 && r.den > 0 ? int((int64_t(r.num) + r.den / 2) / r.den) : 0;
        if (f > kMostSourceRate) {
            qDebug().noquote() << "[VideoEncoder]: Detected wrong input framerate: " + QString::number(f)
                    + ", set deafault framerate 20.";
            f = 20;
        } else if (f <= 0) {
            qDebug() << "[VideoEncoder]: input frame rate unknown, set default framerate 20.";
            f = 20;
        }
    }
    videoTb = inputVideoTimeBase();
    c->time_base = videoTb;
    const bool nv12 = type == EditorSettings::QSV_CODEC || type == EditorSettings::HEVC_QSV_CODEC;
    c->pix_fmt = nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    c->gop_size = 20;
    c->max_b_frames = 0;
    c->bit_rate = bitRateForHeight(height);
    s->setBitRateValue(int(c->bit_rate));
    const int chosen = outputFrameRate();
    c->framerate = chosen > 0 ? AVRational{chosen, 1} : s->generateThirtyFps() ? AVRational{30, 1} : AVRational{f, 1};
    // The hardware library's bit rate is known once it runs: told there.
    if (type != EditorSettings::NATIVE_CODEC)
        logOutputSettings();
}

void VideoEncoder::add_audio_stream()
{
    qDebug() << "void VideoEncoder::add_audio_stream()";
    std::lock_guard<std::mutex> streamLock(m_streamMutex);
    m_audio.open(inputAudioContext.load());
}

void VideoEncoder::logOutputSettings() const
{
    const AVCodecContext *c = videoContext.get();
    qDebug().noquote() << "Output bitrate: " + QString::number(c->bit_rate) + "\nFramerate"
            + QString::number(c->framerate.num) + "\nGop-size: " + QString::number(c->gop_size);
}

int VideoEncoder::nativeFrameRate() const
{
    return std::clamp(videoContext->framerate.num / std::max(1, videoContext->framerate.den), 1, 60);
}

int64_t VideoEncoder::applyNativeBitrate(int64_t asked)
{
    // The library starts at the upper preset of its size and moves only in
    // steps of its own from there; the set bit rate is reached by those
    // steps, taken at once (the next packet pull re-creates its encoder
    // before any frame went in). A bit rate above the preset cannot be had:
    // the preset is what the output gets, and what it says it gets.
    constexpr int64_t kLibraryStep = 500000;
    std::lock_guard<std::mutex> nativeLock(m_nativeMutex);
    const int64_t upper = ::increaseBitrate(); // at the upper preset: moves nothing
    const int64_t steps =
        asked >= upper ? 0 : std::min((upper - asked + kLibraryStep / 2) / kLibraryStep, (upper - 1) / kLibraryStep);
    if (steps == 0)
        return upper;
    for (int64_t i = 0; i < steps; ++i)
        ::lowerBitrate();
    char got = 0;
    uint32_t size = 0;
    int64_t pts = 0;
    if (::getEncodedPacket(&got, &size, &pts) && got)
        ::freeLastBuffer();
    return upper - steps * kLibraryStep;
}

bool VideoEncoder::open_video()
{
    qDebug() << "void VideoEncoder::open_video()";
    AVCodecContext *c = videoContext.get();
    if (!c || !c->codec) {
        qDebug() << "could not open video codec";
        postEncoderError();
        return false;
    }
    // A failed open clears the context's codec.
    const AVCodec *codec = c->codec;
    EditorSettings *s = EditorSettings::instance();
    AVDictionary *options = nullptr;
    av_dict_set(&options, "preset", "faster", 0);
    if (c->codec->id == AV_CODEC_ID_HEVC) {
        av_dict_set(&options, "load_plugin", "hevc_hw", 0);
        av_dict_set(&options, "maxrate", QByteArray::number(qint64(s->bitRate()) * 2).constData(), 0);
    } else if (s->codecName() == QLatin1String("h264_qsv")) {
        av_dict_set(&options, "look_ahead", "0", 0);
    } else if (m_live && QLatin1String(codec->name) == QLatin1String("libx264")) {
        // A live view leaves pictures out when it falls behind, and x264's
        // rate control, pacing itself by their times, would spread the rate
        // over the fewer pictures: each dearer to code, so more left out.
        // Counted at the output's own rate, a picture's share stays; the
        // pictures keep their own times at the ingest. Nothing is looked
        // ahead: the preset's twenty pictures kept the first picture from
        // the viewers for over a second at 4K, and a restart waited for
        // the ended output's twenty.
        av_dict_set(&options, "x264-params", "force-cfr=1:rc-lookahead=0", 0);
    }
    const int rc = avcodec_open2(c, codec, &options);
    av_dict_free(&options);
    if (rc < 0) {
        qDebug().noquote() << "could not open video codec: " + QString::fromLatin1(codec->name) + " , "
                + QString::number(codec->id);
        postEncoderError();
        return false;
    }
    return true;
}

void VideoEncoder::initialize(int w, int h)
{
    if (prepareOutput(w, h))
        openDestination();
}

bool VideoEncoder::prepareOutput(int w, int h)
{
    // Every output is set up here (initialize is kept for the callers that
    // open in one go): the set-up's line belongs to this half.
    qDebug() << "void VideoEncoder::initialize(int, int)";
    std::lock_guard<std::mutex> inputLock(m_inputMutex);
    std::unique_lock<std::mutex> lock(mutex);
    if (outputPath.isEmpty() || m_running.load() != Running::Started)
        return false;
    EditorSettings *s = EditorSettings::instance();
    width = w;
    height = h;
    s->setEncodingErrorMessage(QString());
    m_outputType = m_live ? s->streamingType() : s->convertingType();
    qDebug().noquote() << "[VideoEncoder] outputFile:" + maskedAddress(outputPath);
    const bool audioWanted = !s->audioDisabled() && inputAudioContext.load();
    // The input stream may go before the output ends.
    {
        const AVRational tb = inputVideoTimeBase();
        std::lock_guard<std::mutex> tbLock(m_timeBaseMutex);
        m_inputTb = tb;
    }
    add_video_stream();
    if (inputAudioContext.load())
        add_audio_stream();
    if (const AVCodecContext *sound = m_audio.context())
        m_soundLine.reset(sound->time_base.den / std::max(1, sound->time_base.num));
    // Without an encoder (none found, or one refusing the size or its
    // settings) there is nothing to write: end the output now instead of
    // opening a file that could only stay empty.
    if (!videoContext || (activeType() != EditorSettings::NATIVE_CODEC && !open_video())) {
        tell([s] { emit s->encodingError(); });
        AudioStream *a = finalizeLocked(false);
        lock.unlock();
        if (a)
            a->setFrameListener(nullptr);
        return false;
    }

    if (activeType() != EditorSettings::NATIVE_CODEC) {
        streamer.addStream(videoContext.get(), videoContext->time_base);
    } else {
        pendingNativeFrames = 0;
        const QByteArray folder = nativeDataFolder().toUtf8();
        // The library paces its rate control by this rate, not by the
        // frames' times: a file written at 30 pictures a second but
        // announced at 20 would come out half as large again as asked.
        int rc;
        {
            std::lock_guard<std::mutex> nativeLock(m_nativeMutex);
            rc = ::init(w, h, nativeFrameRate(), folder.constData(), 1);
        }
        if (rc != 0) {
            s->setEncodingErrorMessage(QStringLiteral("Your OS doesn't support hardware encoding with ")
                                       + QString::number(w) + "x" + QString::number(h)
                                       + " resolution. Please select another " + "resolution or use program encoding.");
            {
                std::lock_guard<std::mutex> nativeLock(m_nativeMutex);
                ::deinitialize();
            }
            AudioStream *a = finalizeLocked(true);
            lock.unlock();
            if (a)
                a->setFrameListener(nullptr);
            return false;
        }
        m_nativeOpen = true;
        videoContext->bit_rate = applyNativeBitrate(videoContext->bit_rate);
        s->setBitRateValue(int(videoContext->bit_rate));
        logOutputSettings();
        const NativeParameterSet sets = nativeParameterSets(w, h);
        // The library counts in 90 kHz ticks; its units are declared so.
        videoTb = AVRational{1, 90000};
        streamer.addVideoStream(w, h, int(videoContext->bit_rate), videoContext->framerate, videoTb, sets.size,
                                sets.bytes, AV_CODEC_ID_H264);
    }

    AVCodecContext *audioContext = m_audio.context();
    if (audioWanted && audioContext && audioContext->ch_layout.nb_channels > 0) {
        streamer.addStream(audioContext, audioContext->time_base);
    } else if (m_live) {
        qDebug().noquote() << "[VideoEncoder]: " + QStringLiteral("Audio stream not found. Add silent stream.");
        streamer.addSilentStream();
    }
    m_running = Running::Active;
    return true;
}

void VideoEncoder::openDestination()
{
    // Not asked under `mutex`: a picture encoded meanwhile holds it for as
    // long as its encoder takes over it (up to half a second at 4K on busy
    // cores), and the open need not wait for that; the packets wait in the
    // writer until the destination is open.
    if (!isActive())
        return;
    const std::shared_ptr<OutputState> opened = output();
    if (streamer.start())
        return;
    std::lock_guard<std::mutex> lock(mutex);
    // Stopped meanwhile (the stop ended the open), or already ended and
    // followed by another output: the failure is nobody's news.
    if (!opened || opened->hasEnded() || opened != output() || !isActive())
        return;
    // Nothing more is encoded for a destination that never opened; the
    // encoders and what they hold go with the output's end.
    m_running = Running::Failed;
    streamer.clearQueue();
    EditorSettings *s = EditorSettings::instance();
    tell([s] { emit s->openOutputError(); });
}

std::shared_ptr<OutputState> VideoEncoder::beginOutput(std::shared_ptr<OutputState> output, bool live)
{
    if (!output)
        output = std::make_shared<OutputState>(0, live);
    std::lock_guard<std::mutex> outputLock(m_outputMutex);
    m_output = output;
    return output;
}

std::shared_ptr<OutputState> VideoEncoder::output() const
{
    std::lock_guard<std::mutex> outputLock(m_outputMutex);
    return m_output;
}

void VideoEncoder::tell(std::function<void()> news)
{
    if (const std::shared_ptr<OutputState> running = output())
        running->tell(std::move(news));
    else
        news();
}

// ---------------------------------------------------------------- video

void VideoEncoder::putFrame(AVFrame *frame)
{
    putFrame(frame, nullptr);
}

void VideoEncoder::putFrame(AVFrame *frame, const std::shared_ptr<OutputState> &output)
{
    if (isActive() && !paused)
        encodeVideoFrameOf(frame, output);
}

int64_t VideoEncoder::toNativeClock(int64_t pts) const
{
    return av_rescale_q(pts, m_inputTb, AVRational{1, 90000});
}

int64_t VideoEncoder::pictureInterval() const
{
    AVRational rate = videoContext ? videoContext->framerate : AVRational{0, 1};
    if (rate.num <= 0 || rate.den <= 0)
        rate = AVRational{20, 1};
    return std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), m_inputTb));
}

bool VideoEncoder::placeOnOutputTimeLine(int64_t t, int64_t *at)
{
    const int64_t minimumGap = std::max<int64_t>(1, av_rescale_q(1, AVRational{1, 1000}, m_inputTb));
    int64_t shift = 0;
    if (!m_pictureLine.place(t, pictureInterval(), minimumGap, at, &shift))
        return false;
    soundFollowsPictures(shift);
    return true;
}

bool VideoEncoder::pictureTimeIsBounded(int64_t t) const
{
    if (t < -PictureTimeLine::kMostPictureTime || t > PictureTimeLine::kMostPictureTime)
        return false;
    // The sound counts in its own, finer unit: the time there must stay
    // inside what its time line takes too (a rescale past 64 bits comes
    // back as INT64_MIN).
    const AVCodecContext *sound = m_audio.context();
    if (!sound)
        return true;
    const int64_t inSound = av_rescale_q(t, m_inputTb, sound->time_base);
    return inSound >= -SoundTimeLine::kMostTime && inSound <= SoundTimeLine::kMostTime;
}

void VideoEncoder::soundFollowsPictures(int64_t shift)
{
    const AVCodecContext *sound = m_audio.context();
    if (!sound)
        return;
    const AVRational atb = sound->time_base;
    if (shift != 0)
        m_soundLine.picturesStepped(av_rescale_q(shift, m_inputTb, atb),
                                    av_rescale_q(m_pictureLine.lastPlace(), m_inputTb, atb), &audioPackets);
    m_soundLine.picturePlaced(av_rescale_q(m_pictureLine.lastPlace(), m_inputTb, atb), &audioPackets);
}

void VideoEncoder::handOnVideoPacket(AVPacket *packet)
{
    if (packet->dts == 0 || packet->dts == AV_NOPTS_VALUE)
        packet->dts = packet->pts;
    if (!m_haveFirstVideo) {
        m_haveFirstVideo = true;
        firstVideoPts = packet->pts;
        baseDts = packet->dts;
    }
    if (lastVideoDts != -1 && packet->dts <= lastVideoDts) {
        av_packet_free(&packet);
        return;
    }
    lastVideoDts = packet->dts;
    lastVideoPts = packet->pts;
    packet->pts -= baseDts;
    packet->dts -= baseDts;
    streamer.putPacket(sharedPacket(packet), 0);
}

bool VideoEncoder::encodeVideoFrame(AVFrame *frame)
{
    return encodeVideoFrameOf(frame, nullptr);
}

bool VideoEncoder::encodeVideoFrameOf(AVFrame *frame, const std::shared_ptr<OutputState> &of)
{
    if (!frame)
        return true;
    std::lock_guard<std::mutex> lock(mutex);
    if (!isActive())
        return true;
    // Asked under the lock the next output's set-up takes: a picture found
    // to be its own output's here is encoded before that output's encoders
    // can go.
    if (of && (of->hasEnded() || of != output()))
        return true;
    const int64_t t = frame->pts;
    if (m_pictureLine.isLast(t))
        return true;
    // A time no clock reaches (a hostile or broken stream) has no place on
    // the output's time line.
    if (!pictureTimeIsBounded(t))
        return true;
    // Pictures after the input's end (a file played again or moved back in).
    if (m_pictureEncoderDrained && !restartPictureEncoder())
        return true;
    int64_t at = 0;
    if (!placeOnOutputTimeLine(t, &at))
        return true;
    if (const std::function<void()> hook = pictureEncodeHook())
        hook();

    if (activeType() == EditorSettings::NATIVE_CODEC) {
        ++pendingNativeFrames;
        // The library wants three tightly packed planes, and copies them
        // into buffers of its own before it returns.
        const int w = width, h = height;
        const bool fits = frame->format == AV_PIX_FMT_YUV420P && frame->width >= w && frame->height >= h;
        uint8_t *planes[3] = {nullptr, nullptr, nullptr};
        if (fits && frame->linesize[0] == w && frame->linesize[1] == w / 2 && frame->linesize[2] == w / 2) {
            // Rows already without padding (the unwrapped 4K pictures): the
            // library reads them in place; packing them here first would
            // add a copy of every picture to its own.
            for (int p = 0; p < 3; ++p)
                planes[p] = frame->data[p];
        } else {
            m_planeBuffer.resize(size_t(w) * h * 3 / 2);
            planes[0] = m_planeBuffer.data();
            planes[1] = planes[0] + size_t(w) * h;
            planes[2] = planes[1] + size_t(w / 2) * (h / 2);
            if (fits) {
                for (int r = 0; r < h; ++r)
                    memcpy(planes[0] + size_t(r) * w, frame->data[0] + size_t(r) * frame->linesize[0], size_t(w));
                for (int r = 0; r < h / 2; ++r)
                    for (int p = 1; p < 3; ++p)
                        memcpy(planes[p] + size_t(r) * (w / 2), frame->data[p] + size_t(r) * frame->linesize[p],
                               size_t(w / 2));
            }
        }
        const int64_t t90 = toNativeClock(at);
        bool ok;
        {
            std::lock_guard<std::mutex> nativeLock(m_nativeMutex);
            ok = ::putVideoFrame(planes, t90);
        }
        if (!ok)
            qDebug().noquote() << "[VideoEncoder]: Error PUT frame to RirEzeredu! pts: " + QString::number(t90);
        else
            countPicture(at);
        pullNativePackets();
    } else {
        if (!videoContext) {
            qDebug() << "NULL context";
            return true;
        }
        AVFrame *input = av_frame_clone(frame);
        if (!input)
            return true;
        input->pts = at;
        input->pict_type = AV_PICTURE_TYPE_NONE;
        int rc = avcodec_send_frame(videoContext.get(), input);
        av_frame_free(&input);
        if (rc < 0) {
            qDebug().noquote() << "Error avcodec_encode_video2: " + errorText(rc);
            postEncoderError();
            tell([] { emit EditorSettings::instance()->encodingError(); });
            return true;
        }
        countPicture(at);
        for (;;) {
            AVPacket *packet = av_packet_alloc();
            rc = avcodec_receive_packet(videoContext.get(), packet);
            if (rc < 0) {
                av_packet_free(&packet);
                break;
            }
            handOnVideoPacket(packet);
        }
    }
    // The sound read before the output opened waits in the queue for the
    // next sound frame, which a source that read ahead sends only once the
    // view has taken pictures from it; the ingest holds the pictures back
    // until sound comes (a fifth to a third of a second of every start).
    encodeQueuedSound();
    releaseAudioPackets();
    return false;
}

void VideoEncoder::countPicture(int64_t at)
{
    if (m_picturesTaken == 0)
        m_firstPictureAt = at;
    m_lastPictureAt = at;
    ++m_picturesTaken;
}

void VideoEncoder::pullNativePackets()
{
    if (pendingNativeFrames <= 5)
        return;
    pendingNativeFrames = 0;
    std::lock_guard<std::mutex> nativeLock(m_nativeMutex);
    for (;;) {
        char got = 0;
        uint32_t size = 0;
        int64_t pts = 0;
        const uint8_t *data = ::getEncodedPacket(&got, &size, &pts);
        if (!got || !data)
            break;
        AVPacket *packet = av_packet_alloc();
        if (packet && av_new_packet(packet, int(size)) == 0) {
            memcpy(packet->data, data, size);
            if (hasIdr(data, size))
                packet->flags |= AV_PKT_FLAG_KEY;
        } else {
            av_packet_free(&packet);
        }
        ::freeLastBuffer();
        if (!packet)
            continue;
        // The library hands each unit out with its own frame's timestamp;
        // only a step back of the input's clock is moved on, since the
        // muxer refuses time going backwards.
        int64_t stamp = pts;
        if (m_haveFirstVideo && stamp <= lastVideoDts)
            stamp = lastVideoDts + 1;
        if (!m_haveFirstVideo) {
            m_haveFirstVideo = true;
            firstVideoPts = baseDts = stamp;
        }
        lastVideoPts = lastVideoDts = stamp;
        packet->pts = packet->dts = stamp - baseDts;
        streamer.putPacket(sharedPacket(packet), 0);
    }
}
