#include "media/ListenerFeed.h"

#include "media/PacketListener.h"
#include "media/WorkerPool.h"

#include <QDebug>
#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace zd::media {

namespace {

// Packets a slice decodes before it queues itself behind the pool's other work.
constexpr int kSliceBudget = 32;

} // namespace

ListenerFeed::ListenerFeed(const AVStream *stream, int mostPackets, int64_t mostBytes)
    : m_mostPackets(std::max(1, mostPackets))
    , m_mostBytes(std::max<int64_t>(1, mostBytes))
    , m_frame(av_frame_alloc())
{
    openCodec(stream);
}

ListenerFeed::~ListenerFeed()
{
    stop();
    waitForWorker();
}

void ListenerFeed::openCodec(const AVStream *stream)
{
    if (!stream || !stream->codecpar || !m_frame)
        return;
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, CodecFree> c(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!c || avcodec_parameters_to_context(c.get(), stream->codecpar) < 0)
        return;
    c->pkt_timebase = stream->time_base;
    c->err_recognition = 0;
    c->thread_count = 1;
    if (avcodec_open2(c.get(), codec, nullptr) != 0) {
        qDebug("[ListenerFeed %d] the codec cannot be opened; the listener hears nothing", stream->index);
        return;
    }
    m_codec = std::move(c);
}

void ListenerFeed::push(const AVPacket &packet)
{
    if (!m_codec)
        return;
    Packet copy(av_packet_alloc());
    if (!copy || av_packet_ref(copy.get(), &packet) < 0)
        return;
    enqueue(std::move(copy));
}

void ListenerFeed::pushEnd()
{
    if (m_codec)
        enqueue(nullptr);
}

void ListenerFeed::enqueue(Packet packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return;
    // The input's end adds no bytes: it leaves out no packet for them (one
    // packet larger than the bound waits alone, and still with the end).
    const bool data = packet != nullptr;
    if (data)
        m_waitingBytes += packet->size;
    m_waiting.push_back(std::move(packet));
    while (int(m_waiting.size()) > m_mostPackets || (data && m_waitingBytes > m_mostBytes && m_waiting.size() > 1))
        dropOldestLocked();
    scheduleLocked();
}

void ListenerFeed::dropOldestLocked()
{
    if (m_waiting.front())
        m_waitingBytes -= m_waiting.front()->size;
    m_waiting.pop_front();
    if (!m_hasListener)
        return; // only kept in case one comes
    ++m_leftOut;
    if (!m_toldLeftOut) {
        m_toldLeftOut = true;
        qWarning("[ListenerFeed]: the listener is too far behind the input; its oldest sound is left out");
    }
}

void ListenerFeed::restart()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.clear();
    m_waitingBytes = 0;
    m_flush = true;
    m_idle.notify_all();
}

void ListenerFeed::start(WorkerPool *pool)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pool || m_stopping)
        return;
    m_pool = pool;
    scheduleLocked();
}

void ListenerFeed::setListener(IPacketListener *listener)
{
    {
        // Waits for a call to the one before.
        std::lock_guard<std::mutex> lock(m_listenerMutex);
        m_listener = listener;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hasListener = listener != nullptr;
    m_toldLeftOut = false;
    scheduleLocked();
    m_idle.notify_all();
}

bool ListenerFeed::waitUntilHandedOver(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return !m_hasListener || !m_codec || (m_waiting.empty() && !m_taskQueued); });
}

void ListenerFeed::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    // What was read before the stop is the listener's (a broadcast's sound,
    // up to the last picture it took, while the player's view already
    // closes): it is still handed over, no more than the feed holds while
    // it runs, to a listener that takes it without waiting for its own
    // work (the encoder's picture encodes). Without a listener nothing is
    // kept for anyone.
    if (!m_hasListener || !m_pool)
        clearLocked();
    scheduleLocked();
    m_idle.notify_all();
}

void ListenerFeed::clearLocked()
{
    m_waiting.clear();
    m_waitingBytes = 0;
}

void ListenerFeed::waitForWorker()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_idle.wait(lock, [this] { return !m_taskQueued; });
    clearLocked(); // a listener that left before its rest was handed over
}

void ListenerFeed::scheduleLocked()
{
    if (m_taskQueued || !m_pool || !m_hasListener || m_waiting.empty())
        return;
    m_taskQueued = true;
    m_pool->start([this] { runSlice(); });
}

void ListenerFeed::runSlice()
{
    for (int budget = kSliceBudget; budget > 0; --budget) {
        Packet packet;
        bool flush = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_hasListener || m_waiting.empty())
                break;
            packet = std::move(m_waiting.front());
            m_waiting.pop_front();
            if (packet)
                m_waitingBytes -= packet->size;
            flush = m_flush;
            m_flush = false;
        }
        if (flush) {
            avcodec_flush_buffers(m_codec.get());
            m_drained = false;
            m_soundEnd = AV_NOPTS_VALUE;
            m_bridged = 0;
        }
        decode(packet.get());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_taskQueued = false;
    scheduleLocked();
    m_idle.notify_all();
}

void ListenerFeed::decode(const AVPacket *packet)
{
    AVCodecContext *c = m_codec.get();
    if (!packet && m_drained)
        return;
    if (packet && m_drained) {
        // Data after the end of input without a seek: the codec's flow opens again.
        avcodec_flush_buffers(c);
        m_drained = false;
    }
    m_drained = packet == nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int sent = avcodec_send_packet(c, packet);
        for (;;) {
            if (avcodec_receive_frame(c, m_frame.get()) < 0)
                break;
            bridge(m_frame.get());
            {
                // The listener gets the frame in the stream's own time base.
                std::lock_guard<std::mutex> lock(m_listenerMutex);
                if (m_listener)
                    m_listener->encodeAudioFrame(m_frame.get());
            }
            av_frame_unref(m_frame.get());
        }
        if (sent != AVERROR(EAGAIN))
            return; // taken (or refused: a broken packet is left out)
    }
}

void ListenerFeed::bridge(AVFrame *frame)
{
    const AVRational tb = m_codec->pkt_timebase;
    if (!m_bridgesJumps || frame->pts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0 || frame->sample_rate <= 0)
        return;
    const int64_t own = frame->pts;
    if (m_soundEnd != AV_NOPTS_VALUE) {
        const int64_t jump = own + m_bridged - m_soundEnd;
        const int64_t smallest = int64_t(kSmallestJumpSeconds * tb.den / tb.num);
        const int64_t most = int64_t(kMostBridgedSeconds * tb.den / tb.num);
        if (std::abs(jump) >= smallest) {
            const int64_t bridged = m_bridged - jump;
            m_bridged = std::abs(bridged) <= most ? bridged : 0;
            qDebug("[ListenerFeed] the live sound's clock jumped by %.3f s; it is %s", double(jump) * tb.num / tb.den,
                   m_bridged == bridged ? "bridged" : "kept");
        }
    }
    frame->pts = own + m_bridged;
    m_soundEnd = frame->pts + av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, tb);
}

} // namespace zd::media
