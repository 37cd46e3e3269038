#include "media/BaseStream.h"

#include "media/FrameData.h"
#include "media/MediaTime.h"
#include "media/PacketListener.h"

#include <QDebug>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/cpu.h>
}

namespace zd::media {

bool rewriteProfile68(uint8_t *data, int size)
{
    static const uint8_t sps68[6] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x44};
    if (!data || size <= 5 || std::memcmp(data, sps68, 6) != 0)
        return false;
    data[5] = 0x42;
    return true;
}

bool isNonReferenceH264(const uint8_t *data, int size, int lengthSize)
{
    if (!data || size <= 0 || lengthSize < 0 || lengthSize > 4)
        return false;
    // The first slice tells: every slice of a picture has the same nal_ref_idc.
    const auto isSlice = [](uint8_t header) {
        const int type = header & 0x1f;
        return type == 1 || type == 5;
    };
    const auto unreferenced = [](uint8_t header) { return (header & 0x1f) == 1 && (header & 0x60) == 0; };
    if (lengthSize == 0) {
        for (int i = 0; i + 3 < size; ++i) {
            if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
                continue;
            if (isSlice(data[i + 3]))
                return unreferenced(data[i + 3]);
            i += 2;
        }
        return false;
    }
    for (int64_t at = 0; at + lengthSize < size;) {
        uint32_t length = 0;
        for (int i = 0; i < lengthSize; ++i)
            length = (length << 8) | data[at + i];
        at += lengthSize;
        if (length == 0 || int64_t(length) > size - at)
            return false;
        if (isSlice(data[at]))
            return unreferenced(data[at]);
        at += length;
    }
    return false;
}

} // namespace zd::media

using zd::media::toMicroseconds;

namespace {

std::atomic<int> g_decodeDelayMsForTesting{0};

// Packets and frames a slice handles before it queues itself behind the
// pool's other work.
constexpr int kSliceBudget = 16;

} // namespace

BaseStream::BaseStream(AVFormatContext *input, int streamIndex, int packetCapacity, int frameCapacity, int sourceNumber,
                       int /*openRetry*/)
    : m_streamIndex(streamIndex)
    , m_sourceNumber(sourceNumber)
    , m_packets(packetCapacity)
    , m_frames(frameCapacity)
{
    for (int i = 0; i < m_packets.capacity(); ++i)
        std::memset(&m_packets.slotAt(i), 0, sizeof(AVPacket));
    m_packets.releaseSlot = [this](AVPacket &p) {
        packetLeftRing(p);
        av_packet_unref(&p);
    };
    m_packets.destroySlot = [](AVPacket &p) { av_packet_unref(&p); };
    for (int i = 0; i < m_frames.capacity(); ++i)
        m_frames.slotAt(i).frame = av_frame_alloc();
    m_frames.releaseSlot = [](DecodedFrame &d) {
        delete static_cast<ExtendedFrameData *>(d.frame->opaque);
        d.frame->opaque = nullptr;
        av_frame_unref(d.frame);
    };
    m_frames.destroySlot = [](DecodedFrame &d) {
        if (d.frame)
            delete static_cast<ExtendedFrameData *>(d.frame->opaque);
        av_frame_free(&d.frame);
    };

    if (input && streamIndex >= 0 && streamIndex < int(input->nb_streams)) {
        m_stream = input->streams[streamIndex];
        m_startTime =
            m_stream->start_time == AV_NOPTS_VALUE ? 0 : toMicroseconds(m_stream->start_time, m_stream->time_base);
        if (m_stream->duration != AV_NOPTS_VALUE)
            m_duration = toMicroseconds(m_stream->duration, m_stream->time_base);
        else
            m_duration = input->duration == AV_NOPTS_VALUE ? 0 : input->duration;
        m_endTime = m_startTime + m_duration;
    }
    m_bitrateTimer.start();
}

BaseStream::~BaseStream()
{
    stop();
    waitForWorker();
    {
        std::lock_guard<std::mutex> lock(m_seekMutex);
    }
    if (m_pendingPacket)
        m_packets.endRead();
    av_frame_free(&m_listenerFrame);
}

void BaseStream::openCodec(int openRetry)
{
    if (!m_stream)
        return;
    for (int attempt = openRetry; attempt <= 1; ++attempt) {
        m_codecContext.reset();
        const AVCodec *codec = avcodec_find_decoder(m_stream->codecpar->codec_id);
        if (!codec) {
            qDebug("[BaseStream  %d] can not find decoder", m_streamIndex);
            return;
        }
        m_codecContext.reset(avcodec_alloc_context3(codec));
        if (!m_codecContext || avcodec_parameters_to_context(m_codecContext.get(), m_stream->codecpar) < 0)
            continue;
        m_codecContext->pkt_timebase = m_stream->time_base;
        m_codecContext->err_recognition = 0;
        m_codecContext->thread_count = decoderThreads(av_cpu_count());
        if (m_codecContext->extradata)
            zd::media::rewriteProfile68(m_codecContext->extradata, m_codecContext->extradata_size);
        if (avcodec_open2(m_codecContext.get(), codec, nullptr) == 0) {
            m_codecOpened = true;
            break;
        }
        if (attempt == 1)
            qDebug("[ThreadedVideoDecoder] Error: cannot open the video codec!");
    }
    if (!m_codecOpened)
        return;
    qDebug("[BaseStream  %d] duration=%g", m_streamIndex,
           m_duration < 0 ? -1.0 : double(float(m_duration / 1000000.0)));
}

void BaseStream::decodeAgainForListener(int mostPackets, int64_t mostBytes)
{
    if (m_stream && m_codecOpened)
        m_feed = std::make_unique<zd::media::ListenerFeed>(m_stream, mostPackets, mostBytes);
}

void BaseStream::boundPacketBytes(int64_t bytes, int leastPackets)
{
    m_packetByteBound = bytes;
    m_leastPackets = leastPackets;
}

bool BaseStream::waitForPacketRoom(int64_t bytes)
{
    const auto gone = [this] { return m_stopping.load() || m_pushInterrupted.load() || m_packets.stopped(); };
    if (m_packetByteBound <= 0)
        return !gone();
    std::unique_lock<std::mutex> lock(m_roomMutex);
    m_roomCv.wait(lock, [&] {
        return gone() || m_packets.used() < m_leastPackets || m_packetBytes.load() + bytes <= m_packetByteBound;
    });
    return !gone();
}

void BaseStream::bridgeSoundClockJumps()
{
    if (m_feed)
        m_feed->bridgeClockJumps();
}

void BaseStream::packetLeftRing(const AVPacket &packet)
{
    if (packet.size > 0)
        m_packetBytes -= packet.size;
    if (m_packetByteBound <= 0)
        return;
    // Under the lock, so a reading thread between its look at the count and
    // its wait cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(m_roomMutex);
    m_roomCv.notify_all();
}

int BaseStream::decoderThreads(int cores)
{
    return std::clamp(cores, 1, kMostDecoderThreads);
}

int BaseStream::codecThreads() const
{
    return m_codecOpened ? m_codecContext->thread_count : 0;
}

void BaseStream::start(zd::media::WorkerPool *pool)
{
    if (!hasWorker())
        return;
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        if (m_pool || m_taskClosed)
            return;
        m_pool = pool;
    }
    if (m_feed)
        m_feed->start(pool);
    schedule();
}

void BaseStream::schedule()
{
    std::lock_guard<std::mutex> lock(m_taskMutex);
    if (!m_pool || m_taskClosed)
        return;
    if (m_taskQueued) {
        m_taskAgain = true; // the running slice looks again before it ends
        return;
    }
    m_taskQueued = true;
    m_pool->start([this] { runSlice(); });
}

void BaseStream::runSlice()
{
    const bool more = decodeSlice();
    std::lock_guard<std::mutex> lock(m_taskMutex);
    if ((more || m_taskAgain) && !m_stopping && !m_taskClosed) {
        m_taskAgain = false;
        m_pool->start([this] { runSlice(); });
        return;
    }
    m_taskAgain = false;
    m_taskQueued = false;
    m_taskCv.notify_all();
}

void BaseStream::waitForWorker()
{
    if (m_feed)
        m_feed->waitForWorker();
    std::unique_lock<std::mutex> lock(m_taskMutex);
    m_taskClosed = true;
    m_taskCv.wait(lock, [this] { return !m_taskQueued; });
}

bool BaseStream::decodeForListenerAlone()
{
    std::lock_guard<std::mutex> lock(m_taskMutex);
    if (m_pool || m_taskClosed || !hasWorker())
        return false;
    if (!m_listenerFrame)
        m_listenerFrame = av_frame_alloc();
    if (!m_listenerFrame)
        return false;
    m_listenerAlone = true;
    if (m_feed)
        m_feed->setListener(nullptr); // decoding itself keeps the packets' pace
    return true;
}

bool BaseStream::waitUntilDecoded(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_taskMutex);
    // With no slice queued or running nothing decodes: the stream has got
    // as far as it will until more packets come, and a status other than
    // Ready says the last thing read was the end or a failure.
    return m_taskCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return m_stopping.load() || (!m_taskQueued && m_packets.used() == 0 && m_status.load() != zd::media::Ready);
    });
}

bool BaseStream::waitUntilListenedTo(int timeoutMs)
{
    return !m_feed || m_feed->waitUntilHandedOver(timeoutMs);
}

int64_t BaseStream::packetsUnheard() const
{
    return m_feed ? m_feed->packetsLeftOut() : 0;
}

BaseStream::Push BaseStream::pushPacket(AVPacket *packet)
{
    if (!packet)
        return Push::Dropped;
    const int64_t bytes = packet->size > 0 ? packet->size : 0;
    m_bytesCounted += bytes;
    {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        const bool marker = packet->size < 0 && !packet->data;
        AVPacket *slot = nullptr;
        // A stream that feeds its listener alone is the listener's whole
        // sound: it waits for room rather than lose any.
        if (m_sourcePace && !marker && !m_listenerAlone.load()) {
            slot = slotAtSourcePace(*packet, bytes);
            if (!slot && !m_stopping && !m_packets.stopped()) {
                if (m_feed)
                    m_feed->push(*packet);
                av_packet_unref(packet);
                return Push::LeftOut;
            }
        } else if (waitForPacketRoom(bytes)) {
            slot = m_packets.beginWrite(-1, &m_pushInterrupted);
        }
        if (!slot) {
            av_packet_unref(packet);
            return m_packets.stopped() || m_stopping ? Push::Dropped : Push::Interrupted;
        }
        if (m_feed) {
            if (packet->size < 0 && !packet->data)
                m_feed->pushEnd();
            else
                m_feed->push(*packet);
        }
        av_packet_move_ref(slot, packet);
        // Counted before the decoding side can see the packet and take it off.
        m_packetBytes += bytes;
        m_packets.commitWrite();
    }
    schedule();
    return Push::Queued;
}

AVPacket *BaseStream::slotAtSourcePace(const AVPacket &packet, int64_t bytes)
{
    if (m_stopping || m_packets.stopped())
        return nullptr;
    const bool room = m_packetByteBound <= 0 || m_packets.used() < m_leastPackets
        || m_packetBytes.load() + bytes <= m_packetByteBound;
    // A stream whose key pictures are not flagged would never resume: after
    // as many packets as a skip to a key picture passes, decoding goes on
    // (a few pictures may then show what their references lack).
    const bool resumes = !m_readGap || resumesAfterGap(packet) || m_readGapPackets >= VideoStream::kMostSkippedToKey;
    AVPacket *slot = resumes && room ? m_packets.beginWrite(0) : nullptr;
    if (slot) {
        m_readGap = false;
        m_readGapPackets = 0;
        return slot;
    }
    ++m_readGapPackets;
    // What decodes from here would refer to what was left out.
    if (!m_readGap)
        qDebug("[BaseStream  %d] decoding is behind the source: packets left out (%lld so far)", m_streamIndex,
               static_cast<long long>(m_leftOutAtRead.load() + 1));
    m_readGap = true;
    ++m_leftOutAtRead;
    packetLeftOutAtRead();
    return nullptr;
}

BaseStream::Push BaseStream::pushMarker(zd::media::Status code)
{
    AVPacket *marker = av_packet_alloc();
    marker->size = -int(code);
    const Push result = pushPacket(marker);
    av_packet_free(&marker);
    return result;
}

void BaseStream::interruptPush(bool on)
{
    m_pushInterrupted = on;
    if (on) {
        m_packets.wakeProducer();
        std::lock_guard<std::mutex> lock(m_roomMutex);
        m_roomCv.notify_all();
    }
}

void BaseStream::setFrameListener(IPacketListener *listener)
{
    {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        m_listener = listener;
    }
    if (m_feed)
        m_feed->setListener(m_listenerAlone.load() ? nullptr : listener);
}

void BaseStream::requestSeek()
{
    if (m_feed)
        m_feed->restart();
    {
        // Reading starts afresh at the seek's key picture.
        std::lock_guard<std::mutex> lock(m_writeMutex);
        m_readGap = false;
        m_readGapPackets = 0;
    }
    if (m_stopping)
        return;
    bool running;
    {
        std::lock_guard<std::mutex> lock(m_seekMutex);
        m_seekRequested = true;
        m_seekFlag = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        running = m_pool != nullptr && !m_taskClosed;
    }
    if (!hasWorker() || !running)
        performSeek(); // nothing decodes that could carry the seek out: do it here
    else
        schedule();
    m_seekDone.acquire();
}

void BaseStream::stop()
{
    m_stopping = true;
    if (m_feed)
        m_feed->stop();
    m_packets.stop();
    m_frames.stop();
    {
        std::lock_guard<std::mutex> lock(m_roomMutex);
        m_roomCv.notify_all();
    }
    {
        // A waitUntilDecoded gives up.
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_taskCv.notify_all();
    }
    // Wake a reading thread waiting in requestSeek for good.
    m_seekDone.release(1);
}

zd::media::Status BaseStream::takeFrame(AVFrame **frame, bool block)
{
    if (m_frameHeld)
        return zd::media::StillLent;
    // Decoding publishes its last frames before it sets the end state, so
    // reading the state first never reports the end with a frame left behind.
    const zd::media::Status st = m_status.load();
    for (;;) {
        DecodedFrame *slot = m_frames.beginRead(block ? -1 : 1);
        if (!slot)
            return st != zd::media::Ready ? st : zd::media::NotReady;
        if (slot->epoch != m_epoch.load()) {
            // Decoded before a seek: never shown. Its slot is room for the new position.
            m_frames.endRead();
            schedule();
            continue;
        }
        *frame = slot->frame;
        m_frameHeld = true;
        return zd::media::Ready;
    }
}

void BaseStream::releaseFrame()
{
    if (!m_frameHeld)
        return;
    m_frameHeld = false;
    m_frames.endRead();
    schedule();
}

void BaseStream::updateBitrate()
{
    if (m_bitrateTimer.elapsed() < 3000)
        return;
    const double sample = double(m_bytesCounted.exchange(0)) * 0.125 * (1.0 / 1024) * (1.0 / 1024);
    double b;
    if (m_windows == 0) {
        b = sample;
    } else {
        const double a = 2.0 / (m_smoothing + 1.0);
        b = a * sample + (1.0 - a) * m_previousBitrate;
    }
    m_bitrate = b;
    m_previousBitrate = b;
    ++m_windows;
    m_bitrateTimer.restart();
}

void BaseStream::performSeek()
{
    if (m_codecContext && m_codecOpened)
        avcodec_flush_buffers(m_codecContext.get());
    m_drained = false;
    m_needReceive = false;
    m_pendingStatus = zd::media::Ready;
    // Decoding is the packet ring's consumer: empty it without waiting.
    if (m_pendingPacket) {
        m_pendingPacket = nullptr;
        m_packets.endRead();
    }
    while (m_packets.beginRead(0))
        m_packets.endRead();
    // The frames decoded so far are from the old position. Those not lent out
    // go now; the consumer skips any that remain (see takeFrame).
    m_epoch.fetch_add(1);
    m_frames.tryDrain();
    {
        std::lock_guard<std::mutex> lock(m_seekMutex);
        m_seekRequested = false;
        m_seekFlag = false;
        m_status = zd::media::Ready;
        m_ended = false;
    }
    m_seekDone.release();
    qDebug() << "seek finished #" << m_streamIndex;
}

void BaseStream::onFrameDecoded(AVFrame *frame)
{
    const int64_t t = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    frame->pts = toMicroseconds(t, m_stream->time_base);
}

BaseStream::Receive BaseStream::receiveFrame()
{
    const bool listenerAlone = m_listenerAlone.load();
    if (!m_current && !listenerAlone)
        m_current = m_frames.beginWrite(0);
    AVFrame *frame = listenerAlone ? m_listenerFrame : m_current ? m_current->frame : nullptr;
    if (!frame)
        return Receive::NoRoom;
    const int rc = avcodec_receive_frame(m_codecContext.get(), frame);
    if (rc < 0) {
        m_needReceive = false;
        if (rc == AVERROR_EOF && m_pendingStatus != zd::media::Ready) {
            m_status = m_pendingStatus; // after the last frame
            m_pendingStatus = zd::media::Ready;
            runFrameWake();
        }
        return Receive::Empty;
    }
    if (listenerAlone) {
        {
            // The listener (the encoder) gets the frame in the stream's own time base.
            std::lock_guard<std::mutex> lock(m_listenerMutex);
            if (m_listener)
                m_listener->encodeAudioFrame(frame);
        }
        av_frame_unref(frame);
        return Receive::Frame;
    }
    if (!m_feed) {
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        if (m_listener)
            m_listener->encodeAudioFrame(frame);
    }
    onFrameDecoded(frame);
    m_current->epoch = m_epoch.load();
    m_current = nullptr;
    m_frames.commitWrite();
    runFrameWake();
    return Receive::Frame;
}

bool BaseStream::wakeOnNextFrame(std::function<void()> wake)
{
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_frameWake = std::move(wake);
        m_wakeArmed.store(m_frameWake != nullptr);
    }
    if (!m_wakeArmed.load())
        return true;
    // A frame committed before the wake was armed passed it by.
    if (m_frames.used() > 0 || m_status.load() != zd::media::Ready) {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_frameWake = nullptr;
        m_wakeArmed.store(false);
        return false;
    }
    return true;
}

void BaseStream::runFrameWake()
{
    if (!m_wakeArmed.load())
        return;
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        if (!m_wakeArmed.exchange(false))
            return;
        wake.swap(m_frameWake);
    }
    wake();
}

bool BaseStream::sendPacket(AVPacket *packet)
{
    if (m_drained) {
        // Data after the end of input without a seek: reopen the codec's flow.
        avcodec_flush_buffers(m_codecContext.get());
        m_drained = false;
    }
    if (packet->flags & AV_PKT_FLAG_CORRUPT)
        qDebug("packet AV_PKT_FLAG_CORRUPT");
    preparePacket(packet);
    const int rc = avcodec_send_packet(m_codecContext.get(), packet);
    m_needReceive = true;
    if (rc == AVERROR(EAGAIN))
        return false; // its frames first; the packet waits
    if (rc < 0)
        qDebug("packet corrupted");
    return true;
}

bool BaseStream::decodeSlice()
{
    if (m_stopping)
        return false;
    if (m_seekFlag) {
        std::unique_lock<std::mutex> lock(m_seekMutex);
        const bool requested = m_seekRequested;
        lock.unlock();
        if (requested)
            performSeek();
    }
    updateBitrate();
    for (int budget = kSliceBudget; budget > 0; --budget) {
        if (m_stopping)
            return false;
        if (m_seekFlag)
            return true; // carried out at the start of the next slice
        if (m_needReceive && m_codecOpened) {
            const Receive r = receiveFrame();
            if (r == Receive::Frame)
                continue;
            if (r == Receive::NoRoom)
                return false; // the consumer's releaseFrame queues the next slice
        }
        const bool resent = m_pendingPacket != nullptr;
        AVPacket *packet = resent ? m_pendingPacket : m_packets.beginRead(0);
        m_pendingPacket = nullptr;
        if (!packet) {
            if (m_status == zd::media::EndOfInput)
                m_ended = true;
            return false; // the next pushPacket queues the next slice
        }
        if (packet->size < 0 && !packet->data) {
            const auto code = zd::media::Status(-packet->size);
            m_packets.endRead();
            if (code == zd::media::EndOfInput && m_codecOpened && !m_drained) {
                // Hand out the frames the codec still holds (frame threads delay
                // them); the end state follows the last of them.
                avcodec_send_packet(m_codecContext.get(), nullptr);
                m_drained = true;
                m_needReceive = true;
                m_pendingStatus = code;
                continue;
            }
            m_status = code;
            runFrameWake();
            continue;
        }
        m_status = zd::media::Ready;
        m_ended = false;
        if (!resent && leavesOut(*packet)) {
            m_packets.endRead();
            continue;
        }
        if (m_codecOpened && !sendPacket(packet)) {
            m_pendingPacket = packet;
            continue;
        }
        m_packets.endRead();
    }
    return true;
}

// ---------------------------------------------------------------- VideoStream

namespace {

int queuedFramesFor(const AVFormatContext *input, int streamIndex, bool takenAtOnce)
{
    if (!input || streamIndex < 0 || streamIndex >= int(input->nb_streams) || !input->streams[streamIndex]->codecpar)
        return VideoStream::kMostQueuedFrames;
    const AVCodecParameters *par = input->streams[streamIndex]->codecpar;
    return VideoStream::frameQueueDepth(par->width, par->height,
                                        takenAtOnce ? VideoStream::kLeastQueuedFramesTakenAtOnce
                                                    : VideoStream::kLeastQueuedFrames);
}

} // namespace

int VideoStream::frameQueueDepth(int width, int height, int least)
{
    if (width <= 0 || height <= 0)
        return kMostQueuedFrames;
    // 4:2:0, the decoders' usual output; wider formats only queue fewer.
    const qint64 frameBytes = qint64(width) * qint64(height) * 3 / 2;
    return int(
        std::clamp<qint64>(kQueuedFrameBytes / frameBytes, std::clamp(least, 1, kMostQueuedFrames), kMostQueuedFrames));
}

VideoStream::VideoStream(AVFormatContext *input, int streamIndex, int sourceNumber, int openRetry, bool takenAtOnce)
    : BaseStream(input, streamIndex, kMostQueuedPackets, queuedFramesFor(input, streamIndex, takenAtOnce), sourceNumber,
                 openRetry)
{
    boundPacketBytes(kQueuedPacketBytes, kLeastQueuedPackets);
    openCodec(openRetry);
    if (m_stream) {
        const AVRational r = m_stream->r_frame_rate;
        m_fps = r.den ? float(r.num) / float(r.den) : 0.0f;
        m_width = m_stream->codecpar->width & ~7;
        m_height = m_stream->codecpar->height;
    }
    if (m_stream && m_stream->codecpar->codec_id == AV_CODEC_ID_H264) {
        // An avcC record (version 1) gives the NAL length prefix; without
        // one the stream carries start codes.
        const AVCodecParameters *par = m_stream->codecpar;
        m_nalLengthSize =
            par->extradata && par->extradata_size >= 7 && par->extradata[0] == 1 ? (par->extradata[4] & 3) + 1 : 0;
    }
    qDebug("[VideoStream %d] open %dx%d@%g  delay=%d", streamIndex, m_width, m_height, double(m_fps),
           m_codecContext ? m_codecContext->delay : 0);
}

VideoStream::~VideoStream()
{
    qDebug("~VideoStream %d", m_streamIndex);
    stop();
    waitForWorker();
    std::lock_guard<std::mutex> lock(m_metadataMutex);
    m_metadataByPts.clear();
}

ExtendedFrameData *VideoStream::frameData(const AVFrame *frame)
{
    return frame ? static_cast<ExtendedFrameData *>(frame->opaque) : nullptr;
}

void VideoStream::preparePacket(AVPacket *packet)
{
    if (!packet->data || packet->size <= 5)
        return;
    static const uint8_t sps68[6] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x44};
    const bool startsWithSps68 = std::memcmp(packet->data, sps68, 6) == 0;
    // Cheap test first: only packets with an SEI start or a profile-68 SPS are touched.
    int end = 0;
    ExtendedFrameData *chain = scanFrameData(packet->data, packet->size, &end);
    const bool spsAfterSei = end > 0 && end + 6 <= packet->size && std::memcmp(packet->data + end, sps68, 6) == 0;
    if ((startsWithSps68 || spsAfterSei) && av_packet_make_writable(packet) == 0) {
        zd::media::rewriteProfile68(packet->data, packet->size);
        if (spsAfterSei)
            zd::media::rewriteProfile68(packet->data + end, packet->size - end);
    }
    if (!chain)
        return;
    if (packet->pts == AV_NOPTS_VALUE) {
        packet->pts = ++m_syntheticPts;
        m_timesMadeUp = true;
    }
    std::lock_guard<std::mutex> lock(m_metadataMutex);
    m_metadataByPts[packet->pts].reset(chain);
    // Chains whose frame never comes out (undecodable packets) must not pile
    // up: keep no more than the packet ring can hold.
    while (m_metadataByPts.size() > 128)
        m_metadataByPts.erase(m_metadataByPts.begin());
}

void VideoStream::onFrameDecoded(AVFrame *frame)
{
    const int64_t packetPts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    ExtendedFrameData *chain = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_metadataMutex);
        auto it = m_metadataByPts.find(packetPts);
        if (it != m_metadataByPts.end()) {
            chain = it->second.release();
            m_metadataByPts.erase(it);
        }
    }
    frame->opaque = chain;
    if (m_skipEndedAt != AV_NOPTS_VALUE && packetPts != AV_NOPTS_VALUE && packetPts >= m_skipEndedAt) {
        m_skipEndedAt = AV_NOPTS_VALUE;
        ++m_keySkipsEnded;
    }
    const int64_t fileTime = toMicroseconds(packetPts, m_stream->time_base);
    frame->pts = fileTime;
    const TimestampData *stamp = nullptr;
    for (ExtendedFrameData *r = chain; r; r = r->next) {
        if (r->kind == ExtendedFrameData::Timestamp)
            stamp = static_cast<TimestampData *>(r);
    }
    // A picture without a time of its own in the file (raw H.264) has only
    // the camera's clock, and says nothing of how the two clocks lie.
    if (packetPts == AV_NOPTS_VALUE)
        m_timesMadeUp = true;
    if (m_timesMadeUp) {
        if (stamp)
            frame->pts = stamp->timestamp;
        return;
    }
    // Otherwise the file's time line is the pictures' time line: a camera
    // that steps its clock back, jumps it or runs it slow or fast during a
    // recording must not drop, stretch or freeze pictures. The camera's
    // clock only places that line, as its first reading in any stream of the
    // input showed it, so that inputs of one camera (and their sound) line
    // up as the camera saw them. The picture keeps the file's time until it
    // is taken: a stream decoded ahead of the one that carries the clock is
    // placed like it.
    int64_t unset = kNoClockShift;
    if (stamp)
        m_cameraClockShift->compare_exchange_strong(unset, stamp->timestamp - fileTime);
}

void VideoStream::setDecodeDelayForTesting(int ms)
{
    g_decodeDelayMsForTesting.store(std::max(0, ms));
}

bool VideoStream::leavesOut(const AVPacket &packet)
{
    if (m_skipToKey.load()) {
        if ((packet.flags & AV_PKT_FLAG_KEY) || ++m_skippedToKey > kMostSkippedToKey) {
            m_skipToKey.store(false);
            m_skippedToKey = 0;
            m_skipEndedAt = packet.pts;
            if (m_skipEndedAt == AV_NOPTS_VALUE)
                ++m_keySkipsEnded;
        } else {
            ++m_leftOut;
            return true;
        }
    }
    if (m_leave.load() == Leave::NonReference && m_nalLengthSize >= 0
        && zd::media::isNonReferenceH264(packet.data, packet.size, m_nalLengthSize)) {
        ++m_leftOut;
        return true;
    }
    if (const int delay = g_decodeDelayMsForTesting.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return false;
}

bool VideoStream::resumesAfterGap(const AVPacket &packet) const
{
    return (packet.flags & AV_PKT_FLAG_KEY) != 0;
}

void VideoStream::packetLeftOutAtRead()
{
    // Counted as the pictures decoding leaves out are: the view counts
    // them as sets it could not show.
    ++m_leftOut;
}

zd::media::Status VideoStream::takeFrame(AVFrame **frame, bool block)
{
    const zd::media::Status code = BaseStream::takeFrame(frame, block);
    if (code != zd::media::Ready || m_timesMadeUp)
        return code;
    const int64_t shift = m_cameraClockShift->load();
    if (shift != kNoClockShift)
        (*frame)->pts += shift;
    return code;
}

void VideoStream::shareCameraClock(const VideoStream &other)
{
    m_cameraClockShift = other.m_cameraClockShift;
}

bool VideoStream::cameraClockShift(int64_t *us) const
{
    const int64_t shift = m_cameraClockShift->load();
    if (shift == kNoClockShift)
        return false;
    *us = shift;
    return true;
}

// ---------------------------------------------------------------- DummyStream

DummyStream::DummyStream(AVFormatContext *input, int streamIndex, int sourceNumber)
    : BaseStream(input, streamIndex, 1, 1, sourceNumber, 0)
{
    qDebug("[DummyStream %d] open", streamIndex);
}

DummyStream::~DummyStream()
{
    qDebug("~DummyStream %d", m_streamIndex);
}

BaseStream::Push DummyStream::pushPacket(AVPacket *packet)
{
    if (packet)
        av_packet_unref(packet);
    return Push::Dropped;
}
