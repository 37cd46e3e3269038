#include "media/ThreadedVideoDecoder.h"

#include "core/Credentials.h"
#include "media/AudioStream.h"
#include "media/MediaConfig.h"
#include "media/events/EventQueue.h"
#include "media/memory/MemoryStream.h"

#include <QDateTime>
#include <QDebug>
#include <QThread>
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/error.h>
}

namespace {

std::mutex g_optionsMutex;
DecoderOptions g_defaultOptions;
std::atomic<IStreamRecorder *> g_recorder{nullptr};

const char *boolText(bool b)
{
    return b ? "true" : "false";
}

} // namespace

DecoderOptions ThreadedVideoDecoder::defaultOptions()
{
    std::lock_guard<std::mutex> lock(g_optionsMutex);
    return g_defaultOptions;
}

void ThreadedVideoDecoder::setDefaultOptions(const DecoderOptions &options)
{
    std::lock_guard<std::mutex> lock(g_optionsMutex);
    g_defaultOptions = options;
}

void ThreadedVideoDecoder::setStreamRecorder(IStreamRecorder *recorder)
{
    g_recorder = recorder;
}

zd::media::WorkerPool *ThreadedVideoDecoder::pool()
{
    // Never destroyed: decoders may still be finishing when statics go away.
    static zd::media::WorkerPool *p = new zd::media::WorkerPool(8);
    return p;
}

namespace {
// Above any rate an audio device plays (the highest studio rates are 768 kHz):
// a header declaring more is broken, and its clock would be nonsense.
constexpr int kMaxSampleRate = 768000;

std::atomic<QObject *> &streamListener()
{
    static std::atomic<QObject *> listener{nullptr};
    return listener;
}
} // namespace

void ThreadedVideoDecoder::setStreamListener(QObject *listener)
{
    streamListener() = listener;
}

namespace {

// A session a peer sends at its own pace (a camera's live stream), whose
// clock the peer's reports may move while it plays. Most such peers (or the
// path to them) drop what a reader that waits does not take in time, so
// their sessions are read at that pace; a plain TCP byte stream holds its
// sender back instead, and waiting for it loses nothing.
struct LiveScheme {
    const char *name;
    bool dropsWhatWaits;
};

const LiveScheme *liveSession(const QString &address)
{
    static const LiveScheme kSchemes[] = {{"rtsp", true}, {"rtsps", true}, {"rtmp", true}, {"rtmps", true},
                                          {"rtp", true},  {"udp", true},   {"srt", true},  {"tcp", false}};
    const int colon = address.indexOf(QLatin1Char(':'));
    if (colon <= 0 || !address.mid(colon).startsWith(QLatin1String("://")))
        return nullptr;
    const QString scheme = address.left(colon).toLower();
    const auto found = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                    [&](const LiveScheme &s) { return scheme == QLatin1String(s.name); });
    return found == std::end(kSchemes) ? nullptr : found;
}

} // namespace

ThreadedVideoDecoder::ThreadedVideoDecoder(const QString &url, int sourceNumber, float startPosition,
                                           const DecoderOptions &options)
    : m_options(options)
    , m_address(url)
    , m_sourceNumber(sourceNumber)
    , m_startPosition(startPosition)
    , m_isHls(url.endsWith(QLatin1String(".m3u8")))
    , m_maxAnalyzeDuration(20000000)
    , m_diversion(options.divertPackets)
{
    start();
}

ThreadedVideoDecoder::ThreadedVideoDecoder(const MemorySourceCallbacks &source, const DecoderOptions &options)
    : m_options(options)
    , m_address(QStringLiteral(":memory"))
    , m_sourceNumber(0)
    , m_startPosition(0)
    , m_isHls(false)
    , m_memory(std::make_unique<MemorySourceCallbacks>(source))
    , m_maxAnalyzeDuration(100000)
    , m_diversion(options.divertPackets)
{
    start();
}

void ThreadedVideoDecoder::start()
{
    static const int registered = [] {
        qRegisterMetaType<BaseStream *>("BaseStream*");
        qRegisterMetaType<std::shared_ptr<AVPacket>>("std::shared_ptr<AVPacket>");
        qRegisterMetaType<std::shared_ptr<AVPacket>>("std::shared_ptr<AVPacket>&");
        return 0;
    }();
    (void)registered;
    qDebug("void ThreadedVideoDecoder::_init()");
    if (QObject *listener = streamListener().load()) {
        connect(this, SIGNAL(streamInited(BaseStream *)), listener, SLOT(onStreamInited(BaseStream *)),
                Qt::DirectConnection);
        connect(this, SIGNAL(errorInternetConnection()), listener, SLOT(onErrorInternetConnection()),
                Qt::DirectConnection);
        connect(this, SIGNAL(streamClosing(BaseStream *)), listener, SLOT(onStreamClosing(BaseStream *)),
                Qt::DirectConnection);
    }
    m_reader = std::thread([this] { process(); });
}

ThreadedVideoDecoder::~ThreadedVideoDecoder()
{
    qDebug("virtual ThreadedVideoDecoder::~ThreadedVideoDecoder()");
    m_aborted = true;
    // The reading thread may wait on a full ring or a seek: release the streams first.
    stop();
    if (m_reader.joinable())
        m_reader.join();
    // The opening may have created streams after that stop() looked at the
    // list; they run workers of their own, which deinitialize() waits for.
    stop();
    deinitialize();
}

QList<std::shared_ptr<BaseStream>> ThreadedVideoDecoder::streamsSnapshot() const
{
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    return m_streams;
}

VideoStream *ThreadedVideoDecoder::videoStreamAt(int i) const
{
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    return i >= 0 && i < m_videoStreams.size() ? m_videoStreams[i].get() : nullptr;
}

AudioStream *ThreadedVideoDecoder::audioStreamAt(int i) const
{
    std::lock_guard<std::mutex> lock(m_streamsMutex);
    return i >= 0 && i < m_audioStreams.size() ? m_audioStreams[i].get() : nullptr;
}

QStringList ThreadedVideoDecoder::triedTransports() const
{
    std::lock_guard<std::mutex> lock(m_triedMutex);
    return m_tried;
}

void ThreadedVideoDecoder::process()
{
    m_phaseTimer.start();
    m_readTimer.start();
    bool success = false;
    for (int i = 0; i < 2 && !m_aborted; ++i) {
        const int maxAnalyze = int(std::pow(10.0, i) * double(m_maxAnalyzeDuration));
        if (initialize(maxAnalyze)) {
            success = true;
            break;
        }
        deinitialize();
    }
    if (!success && m_noStreams && !m_aborted) {
        // Opened, but nothing to play in it: as much a failure to open as a refused connection.
        EventQueue::instance()->post(new Callback(EventQueue::PlaybackState, EventQueue::PlaybackOpenFailed));
    }
    int64_t base = 0;
    if (success) {
        // Whoever sees the input open (the state or the signal) counts its
        // seek targets from this start: it is known before either is told.
        for (const auto &s : streamsSnapshot())
            base = std::max(base, s->startTime());
        m_latestStart = base;
    }
    m_openState = success ? Opened : OpenFailed;
    emit streamOpened(success);
    qDebug() << "streamOpened" << boolText(m_aborted) << boolText(success);
    if (success) {
        for (const auto &s : streamsSnapshot())
            s->start(pool());
        if (m_startPosition > 0) {
            // A start far past any input still names a time the seek can take.
            const double target = double(base) + 1e6 * double(m_startPosition);
            requestSeek(qint64(std::min(target, double(INT64_MAX / 2))));
        }
        readLoop();
    }
    closeMemorySource();
    qDebug("[ThreadedVideoDecoder] thread finished");
    qDebug() << "finished" << boolText(m_aborted);
}

bool ThreadedVideoDecoder::initialize(int maxAnalyze)
{
    qDebug("[ThreadedVideoDecoder] initialize: %d", maxAnalyze);
    // The media library's own log is switched off while inputs are opened.
    av_log_set_level(AV_LOG_QUIET);
    m_inRead = false;
    m_noStreams = false;
    m_formatContext.reset(avformat_alloc_context());
    qDebug("[ThreadedVideoDecoder] video file name is %s", qUtf8Printable(maskedAddress(m_address)));
    qDebug("[ThreadedVideoDecoder] get video info starts");

    if (m_memory) {
        if (m_aborted || !openMemoryInput())
            return false;
    } else if (!openTransports()) {
        return false;
    }
    return probeStreams(maxAnalyze);
}

bool ThreadedVideoDecoder::openTransports()
{
    const int order = m_options.connectOrder >= 0 ? m_options.connectOrder : zd::media::configuredConnectOrder();
    const char *first = (order == 1 || order == 3) ? "udp" : "tcp";
    const char *second = order == 1 ? "tcp" : order == 0 ? "udp" : nullptr;
    if (!openInput(first)) {
        if (!second || m_aborted)
            return false;
        m_formatContext.reset(avformat_alloc_context());
        if (!openInput(second))
            return false;
    }
    return true;
}

bool ThreadedVideoDecoder::probeStreams(int maxAnalyze)
{
    m_formatContext->max_analyze_duration = maxAnalyze;
    m_formatContext->fps_probe_size = 10;
    qDebug() << "[ThreadedVideoDecoder] formatCtx->probesize: " << m_formatContext->probesize;
    qDebug() << "[ThreadedVideoDecoder] formatCtx->fps_probe_size: " << m_formatContext->fps_probe_size;
    qDebug() << "[ThreadedVideoDecoder] formatCtx->max_analyze_duration: " << m_formatContext->max_analyze_duration;

    const int rc = avformat_find_stream_info(m_formatContext.get(), nullptr);
    if (rc < 0) {
        qDebug("[ThreadedVideoDecoder] Error find stream information: %d", rc);
        return false;
    }
    if (m_aborted)
        return false;

    const int count = int(m_formatContext->nb_streams);
    m_streamCount = count;
    if (count == 0) {
        // A session description naming no media, an index whose tracks are
        // cut off: nothing would ever be read, and without a stream end the
        // input would pass for live.
        qDebug("[ThreadedVideoDecoder] Error: the input has no streams");
        m_noStreams = true;
        return false;
    }
    m_videoCount = 0;
    m_audioCount = 0;
    for (int i = 0; i < count; ++i) {
        AVCodecParameters *par = m_formatContext->streams[i]->codecpar;
        std::shared_ptr<BaseStream> stream;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (par->width == 0 || par->height == 0) {
                qDebug("[ThreadedVideoDecoder] Error in video stream parameters %d", par->width);
                return false;
            }
            auto v = std::make_shared<VideoStream>(m_formatContext.get(), i, m_sourceNumber, 0, m_options.takenAtOnce);
            stream = v;
            std::lock_guard<std::mutex> lock(m_streamsMutex);
            // The input's streams share its time line, whichever of them
            // carries the camera's clock.
            if (!m_videoStreams.isEmpty())
                v->shareCameraClock(*m_videoStreams.first());
            m_streams.append(stream);
            m_videoStreams.append(v);
            ++m_videoCount;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0
                   && par->sample_rate <= kMaxSampleRate) {
            auto a = std::make_shared<AudioStream>(m_formatContext.get(), i, m_sourceNumber);
            stream = a;
            std::lock_guard<std::mutex> lock(m_streamsMutex);
            m_streams.append(stream);
            m_audioStreams.append(a);
            ++m_audioCount;
        } else {
            // Audio without a sample rate (or with one no device plays)
            // included: its index keeps an object that swallows its packets,
            // so no other stream moves.
            std::lock_guard<std::mutex> lock(m_streamsMutex);
            m_streams.append(std::make_shared<DummyStream>(m_formatContext.get(), i, m_sourceNumber));
            continue;
        }
        if (const LiveScheme *live = liveSession(m_address)) {
            stream->bridgeSoundClockJumps();
            if (live->dropsWhatWaits)
                stream->readAtSourcePace();
        }
        emit streamInited(stream.get());
    }
    if (m_videoCount == 0 && m_audioCount == 0) {
        // Subtitles or data alone: nothing would ever be shown or heard, and
        // without a picture or sound clock the input would pass for live.
        qDebug("[ThreadedVideoDecoder] Error: the input has no playable stream");
        m_noStreams = true;
        m_streamCount = 0;
        return false;
    }
    return true;
}

bool ThreadedVideoDecoder::openInput(const char *transport)
{
    qDebug() << "bool ThreadedVideoDecoder::openInput(const char*)"
             << " " << boolText(m_aborted);
    if (m_aborted)
        return false;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "rtsp_transport", transport, 0);
    av_dict_set(&options, "probesize", "100000000", 0);
    setFailedReadFrame(false);
    m_formatContext->interrupt_callback = {&ThreadedVideoDecoder::interruptCallback, this};
    m_readTimer.restart();
    if (m_address.isEmpty()) {
        av_dict_free(&options);
        return false;
    }
    const QByteArray url = m_address.toUtf8();
    {
        std::lock_guard<std::mutex> lock(m_triedMutex);
        m_tried << QString::fromLatin1(transport);
    }
    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, options, 0);
    // The media library frees the context when an open fails.
    AVFormatContext *context = m_formatContext.release();
    int rc = avformat_open_input(&context, url.constData(), nullptr, &opts);
    m_formatContext.reset(context);
    av_dict_free(&opts);
    if (rc != 0) {
        qDebug("[ThreadedVideoDecoder] Error open video file: %d", rc);
        if (!m_aborted) {
            // avformat_open_input freed the context on failure.
            context = avformat_alloc_context();
            context->interrupt_callback = {&ThreadedVideoDecoder::interruptCallback, this};
            {
                std::lock_guard<std::mutex> lock(m_triedMutex);
                m_tried << QString::fromLatin1(transport) + QStringLiteral("+mjpeg");
            }
            av_dict_copy(&opts, options, 0);
            rc = avformat_open_input(&context, url.constData(), av_find_input_format("mjpeg"), &opts);
            m_formatContext.reset(context);
            av_dict_free(&opts);
        }
        if (rc != 0) {
            char text[1024] = "";
            av_strerror(rc, text, sizeof text);
            qDebug("[ThreadedVideoDecoder] Error open video file: %d", rc);
            qDebug("[ThreadedVideoDecoder] %s", text);
            if (rc == AVERROR(EIO))
                emit errorInternetConnection();
            EventQueue::instance()->post(new Callback(EventQueue::PlaybackState, EventQueue::PlaybackOpenFailed));
            if (!m_formatContext)
                m_formatContext.reset(avformat_alloc_context());
        }
    }
    qDebug("[ThreadedVideoDecoder] open video status= %d", rc);
    av_dict_free(&options);
    return rc == 0;
}

namespace {

int readMemory(void *opaque, uint8_t *buffer, int size)
{
    auto *source = static_cast<const MemorySourceCallbacks *>(opaque);
    void *ring = source->lookup && source->sourceId > 0 ? source->lookup(source->sourceId) : nullptr;
    const int n = source->read ? source->read(ring, reinterpret_cast<char *>(buffer), size) : 0;
    return n > 0 ? n : AVERROR_EOF;
}

} // namespace

bool ThreadedVideoDecoder::openMemoryInput()
{
    setFailedReadFrame(false);
    m_formatContext->interrupt_callback = {&ThreadedVideoDecoder::interruptCallback, this};
    const int size = m_memory->bufferSize > 0 ? m_memory->bufferSize : 0x100000;
    auto *buffer = static_cast<unsigned char *>(av_malloc(size_t(size)));
    // The ring is looked up again on every read, so a ring that goes away
    // reads as the end of input instead of freed memory.
    m_memoryIo = buffer ? avio_alloc_context(buffer, size, 0, m_memory.get(), &readMemory, nullptr, nullptr) : nullptr;
    if (!m_memoryIo) {
        av_free(buffer);
        m_formatContext.reset();
        return false;
    }
    m_formatContext->pb = m_memoryIo;
    m_formatContext->flags |= AVFMT_FLAG_CUSTOM_IO;
    const qint64 began = QDateTime::currentMSecsSinceEpoch();
    char name[64] = "";
    const AVInputFormat *format = nullptr;
    bool named = false;
    while (m_memory->formatName && !m_aborted && m_memory->sourceId > 0 && m_memory->lookup) {
        void *ring = m_memory->lookup(m_memory->sourceId);
        if (!ring)
            break;
        const int answer = m_memory->formatName(ring, name, int(sizeof name));
        if (answer < 0) {
            QThread::msleep(1);
            continue;
        }
        if (answer == 0)
            break;
        named = true;
        format = av_find_input_format(name);
        qDebug("[ThreadedVideoDecoder] format='%s' time=%lld f=%p", name,
               static_cast<long long>(QDateTime::currentMSecsSinceEpoch() - began), static_cast<const void *>(format));
        break;
    }
    if (!named)
        qDebug("[ThreadedVideoDecoder] format='' time=%lld f=%p",
               static_cast<long long>(QDateTime::currentMSecsSinceEpoch() - began), nullptr);
    if (format) {
        AVFormatContext *context = m_formatContext.release();
        const int rc = avformat_open_input(&context, ":memory", format, nullptr);
        m_formatContext.reset(context); // null after a failed open, which freed it
        if (rc == 0)
            return true;
    }
    m_formatContext.reset();
    return false;
}

void ThreadedVideoDecoder::closeMemorySource()
{
    if (!m_memory || !m_memory->close || m_memory->sourceId <= 0 || !m_memory->lookup)
        return;
    if (void *ring = m_memory->lookup(m_memory->sourceId))
        m_memory->close(ring);
}

int ThreadedVideoDecoder::interruptCallback(void *opaque)
{
    auto *d = static_cast<ThreadedVideoDecoder *>(opaque);
    if (!d || d->m_aborted)
        return 1;
    const bool inRead = d->m_inRead;
    const qint64 limit = inRead ? d->m_options.readTimeoutMs : d->m_options.openTimeoutMs;
    const qint64 elapsed = inRead ? d->m_readTimer.elapsed() : d->m_phaseTimer.elapsed();
    if (elapsed <= limit)
        return 0;
    d->setFailedReadFrame(true);
    qDebug() << "elapsed_ms : " << elapsed << ", iTimeOutMs: " << limit;
    return 1;
}

int ThreadedVideoDecoder::readFrame(AVPacket *packet)
{
    m_inRead = true;
    m_readTimer.restart();
    const int rc = av_read_frame(m_formatContext.get(), packet);
    m_inRead = false;
    // The byte stream also flags its end after a failed or interrupted read;
    // only a clean end counts as the end of input, the rest as read failures.
    const AVIOContext *pb = m_formatContext->pb;
    if (rc < 0 && (rc == AVERROR_EOF || (pb && pb->eof_reached && (pb->error == 0 || pb->error == AVERROR_EOF))))
        setEOF(true);
    return rc;
}

void ThreadedVideoDecoder::requestSeek(qint64 target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_seekPending)
        return;
    m_seekPending = true;
    m_seekTarget = target;
    // The reading thread may be waiting for room that only the consumer can
    // make, and a consumer waiting for the seek makes none: let it go. Done
    // under the lock the reading thread takes to end the seek, so it cannot
    // end it first and leave the streams dropping packets from then on.
    for (const auto &s : streamsSnapshot())
        s->interruptPush(true);
}

bool ThreadedVideoDecoder::seekPending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seekPending;
}

void ThreadedVideoDecoder::seekNow(qint64 target)
{
    m_phaseTimer.restart();
    const int rc = seekAtOrBefore(target);
    if (rc >= 0) {
        for (const auto &s : streamsSnapshot())
            s->requestSeek();
    } else {
        qDebug("[ThreadedVideoDecoder] av_seek_frame failed.");
    }
    m_endOfInput = false;
    m_readFailed = false;
}

ThreadedVideoDecoder::KeyScan ThreadedVideoDecoder::scanKeyFrames(int videoIndex, qint64 target)
{
    KeyScan scan;
    AVFormatContext *ctx = m_formatContext.get();
    const AVStream *st = ctx->streams[videoIndex];
    AVPacket *packet = av_packet_alloc();
    if (!packet)
        return scan;
    // A key-frame interval holds a few hundred packets; an input with none
    // in this many is not searched further.
    for (int read = 0; read < kMaxSeekScanPackets && !m_aborted; ++read) {
        if (av_read_frame(ctx, packet) < 0) {
            scan.reachedEnd = true;
            break;
        }
        const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const bool key =
            packet->stream_index == videoIndex && (packet->flags & AV_PKT_FLAG_KEY) && ts != AV_NOPTS_VALUE;
        const int64_t pos = packet->pos;
        av_packet_unref(packet);
        if (!key)
            continue;
        scan.anyKey = true;
        if (av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q) > target) {
            scan.pastTarget = true;
            break;
        }
        if (pos >= 0)
            scan.atOrBefore = pos;
    }
    av_packet_free(&packet);
    return scan;
}

int ThreadedVideoDecoder::seekAtOrBefore(qint64 target)
{
    AVFormatContext *ctx = m_formatContext.get();
    // At or before the target, where a piece cut from it must start. A
    // target before the first key frame has nothing at or before it: the
    // nearest one then.
    int rc = avformat_seek_file(ctx, -1, INT64_MIN, target, target, 0);
    if (rc < 0)
        return avformat_seek_file(ctx, -1, INT64_MIN, target, INT64_MAX, 0);
    const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0 || (ctx->iformat->flags & AVFMT_NO_BYTE_SEEK))
        return rc;
    // Transport streams are searched by the times of their key frames and
    // land on the one after the target, a key-frame interval late. Where
    // the seek landed is looked at; when late, the search starts further
    // back until a key frame at or before the target is met, and reading
    // goes on from the last such one, by its byte position.
    // Landing behind the input's last key frame (a target in its last
    // interval) is as late: reading from there meets no key frame at all.
    const KeyScan landed = scanKeyFrames(video, target);
    const bool late = landed.atOrBefore < 0 && (landed.pastTarget || landed.reachedEnd);
    if (!late) {
        // Landed in time (or nothing to tell): the same seek again, since
        // the look read on. Byte positions are left to the late case: in
        // some containers (Matroska) they do not start a readable block.
        return avformat_seek_file(ctx, -1, INT64_MIN, target, target, 0);
    }
    int64_t back = AV_TIME_BASE;
    for (int round = 0; round < kMaxSeekRounds && !m_aborted; ++round, back *= 2) {
        const int64_t earlier = target - back;
        if (avformat_seek_file(ctx, -1, INT64_MIN, earlier, earlier, 0) < 0
            && avformat_seek_file(ctx, -1, INT64_MIN, earlier, INT64_MAX, 0) < 0)
            break;
        const KeyScan scan = scanKeyFrames(video, target);
        if (scan.atOrBefore >= 0 && av_seek_frame(ctx, video, scan.atOrBefore, AVSEEK_FLAG_BYTE) >= 0)
            return 0;
    }
    // No key frame before the target could be found: where it landed first.
    return avformat_seek_file(ctx, -1, INT64_MIN, target, target, 0);
}

void ThreadedVideoDecoder::emitPacket(AVPacket *packet)
{
    while (m_packetsGivenAway->load() >= kMaxPacketsGivenAway && !m_aborted)
        QThread::msleep(2);
    ++*m_packetsGivenAway;
    std::shared_ptr<AVPacket> copy(av_packet_alloc(), [count = m_packetsGivenAway](AVPacket *p) {
        av_packet_free(&p);
        --*count;
    });
    av_packet_move_ref(copy.get(), packet);
    emit packetReceived(this, copy);
}

void ThreadedVideoDecoder::sendMarker(zd::media::Status code)
{
    for (const auto &s : streamsSnapshot()) {
        AVPacket *marker = av_packet_alloc();
        marker->size = -code;
        if (m_diversion)
            emitPacket(marker);
        else
            s->pushPacket(marker);
        av_packet_free(&marker);
    }
}

void ThreadedVideoDecoder::setEOF(bool on)
{
    m_endOfInput = on;
    if (on) {
        sendMarker(zd::media::EndOfInput);
        qDebug("void ThreadedVideoDecoder::setEOF(bool)");
    }
}

void ThreadedVideoDecoder::setFailedReadFrame(bool on)
{
    m_readFailed = on;
    if (on) {
        sendMarker(zd::media::ReadFailure);
        qDebug("void ThreadedVideoDecoder::setFailedReadFrame(bool)");
    }
}

void ThreadedVideoDecoder::readLoop()
{
    AVPacket *packet = av_packet_alloc();
    const QList<std::shared_ptr<BaseStream>> streams = streamsSnapshot();
    int failuresInRow = 0;
    while (!m_aborted) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_seekPending) {
                const qint64 target = m_seekTarget;
                lock.unlock();
                seekNow(target);
                lock.lock();
                for (const auto &s : streams)
                    s->interruptPush(false);
                m_seekPending = false;
            }
        }
        if (m_endOfInput) {
            QThread::msleep(10); // parked until a seek or a stop
            continue;
        }
        const int rc = readFrame(packet);
        if (rc < 0) {
            // A broken connection fails at once on every read instead of
            // stalling: report it like a stall, once until data flows again.
            if (rc != AVERROR(EAGAIN) && !m_endOfInput && !m_readFailed && !m_aborted)
                setFailedReadFrame(true);
            // Do not spin on an input that fails at once on every read.
            if (++failuresInRow > 3)
                QThread::msleep(10);
            continue;
        }
        failuresInRow = 0;
        m_readFailed = false;
        if (m_diversion) {
            emitPacket(packet);
            continue;
        }
        IStreamRecorder *recorder = g_recorder.load();
        if (recorder && recorder->isRecording())
            recorder->onPacket(packet, m_formatContext.get());
        const int index = packet->stream_index;
        if (index < 0 || index >= streams.size()) {
            // A stream that appeared after opening has no object: drop its packets.
            av_packet_unref(packet);
            continue;
        }
        streams[index]->pushPacket(packet);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
}

void ThreadedVideoDecoder::stop()
{
    qDebug("void ThreadedVideoDecoder::stop()");
    m_aborted = true;
    const auto streams = streamsSnapshot();
    for (int i = 0; i < streams.size(); ++i) {
        if (streams[i]) {
            qDebug() << "stop stream #" << i;
            streams[i]->stop();
        }
    }
    closeMemorySource();
}

void ThreadedVideoDecoder::deinitialize()
{
    qDebug("[ThreadedVideoDecoder] deinitialize()");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
    }
    IStreamRecorder *recorder = g_recorder.load();
    if (recorder && recorder->isRecording())
        recorder->setInputContext(nullptr);
    QList<std::shared_ptr<BaseStream>> streams;
    {
        std::lock_guard<std::mutex> lock(m_streamsMutex);
        streams.swap(m_streams);
        m_videoStreams.clear();
        m_audioStreams.clear();
    }
    for (const auto &s : streams)
        s->waitForWorker();
    // Whoever was told of a stream lets go of it before it goes.
    for (const auto &s : streams)
        emit streamClosing(s.get());
    streams.clear(); // streams close their codecs before the input goes
    m_videoCount = 0;
    m_audioCount = 0;
    m_formatContext.reset();
    if (m_memoryIo) {
        av_freep(&m_memoryIo->buffer);
        avio_context_free(&m_memoryIo);
    }
}
