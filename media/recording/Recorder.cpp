#include "media/recording/Recorder.h"

#include <QDebug>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace {
const char *const kTask = "void Recorder::recordPackets()";
}

Recorder::Recorder(std::string path, bool gapRepair, int ringSize, QObject *parent)
    : QObject(parent)
    , m_path(std::move(path))
    , m_gapRepair(gapRepair)
    , m_ringSize(std::max(1, ringSize))
    , m_repair([this](AVPacket *p) { return writePacket(p); })
    , m_freeSlots(std::max(1, ringSize))
    , m_ring(size_t(std::max(1, ringSize)), nullptr)
{}

Recorder::~Recorder()
{
    qDebug("virtual Recorder::~Recorder()");
    if (!m_stopRequested)
        stop();
    m_destroying = true;
    m_usedSlots.release(2);
    m_freeSlots.release(2);
    // The task must be gone before the ring and the output are: the owner
    // deletes a recorder only once it finished, and this wait is immediate then.
    m_task.waitForFinished();
    m_consumerMutex.lock();
    m_consumerMutex.unlock();
    m_producerMutex.lock();
    m_producerMutex.unlock();
    for (AVPacket *&p : m_ring)
        av_packet_free(&p);
    QMutexLocker lock(&m_outputMutex);
    freeResources();
}

void Recorder::freeResources()
{
    qDebug("void Recorder::freeResources()");
    for (AVBSFContext *&bsf : m_adtsToAsc)
        av_bsf_free(&bsf);
    m_adtsToAsc.clear();
    if (m_outputContext) {
        if (!(m_outputContext->oformat->flags & AVFMT_NOFILE))
            avio_closep(&m_outputContext->pb);
        avformat_free_context(m_outputContext);
        m_outputContext = nullptr;
    }
    m_initialized = false;
}

int Recorder::init(AVFormatContext *input)
{
    qDebug("int Recorder::init(AVFormatContext*)");
    QMutexLocker lock(&m_outputMutex);
    auto fail = [this](const char *message, int code) {
        qDebug("%s", message);
        freeResources();
        qDebug("int Recorder::init(AVFormatContext*) Init recording error");
        return code;
    };
    if (!input)
        return fail("Input context is null\n", AVERROR_UNKNOWN);
    if (m_initialized)
        return 0;
    if (m_stopRequested)
        return fail("", AVERROR_EXIT); // an ended record never opens (and empties) its file again
    const int count = int(input->nb_streams);
    m_inputStreams = count;
    m_failureCounts.assign(size_t(count), 0);
    m_isVideo.assign(size_t(count), false);
    for (int i = 0; i < count; ++i)
        m_isVideo[size_t(i)] = input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    m_awaitKey = m_isVideo;
    m_firstDtsUs.assign(size_t(count), AV_NOPTS_VALUE);
    m_spanUs.assign(size_t(count), 0);
    m_repair.reset(count);
    m_inputTimeBases.clear();
    for (int i = 0; i < count; ++i)
        m_inputTimeBases.push_back(input->streams[i]->time_base);
    m_hasInput = true;
    const bool inputIsTs =
        input->url && std::strlen(input->url) >= 3 && std::strcmp(input->url + std::strlen(input->url) - 3, ".ts") == 0;

    if (avformat_alloc_output_context2(&m_outputContext, nullptr, nullptr, m_path.c_str()) < 0 || !m_outputContext)
        return fail("Could not create output context\n", AVERROR_UNKNOWN);
    const bool mp4 = std::strcmp(m_outputContext->oformat->name, "mp4") == 0;
    for (int i = 0; i < count; ++i) {
        const AVCodecParameters *in = input->streams[i]->codecpar;
        if (in->codec_id == AV_CODEC_ID_NONE)
            break; // this stream and the ones after it stay out
        AVStream *out = avformat_new_stream(m_outputContext, nullptr);
        if (!out)
            return fail("Failed allocating output stream\n", AVERROR_UNKNOWN);
        const int rc = avcodec_parameters_copy(out->codecpar, in);
        if (rc < 0)
            return fail("Failed to copy context from input to output stream codec context\n", rc);
        out->codecpar->codec_tag = 0;
        out->time_base = input->streams[i]->time_base;
        AVBSFContext *bsf = nullptr;
        if (mp4 && inputIsTs && in->codec_id == AV_CODEC_ID_AAC) {
            const AVBitStreamFilter *filter = av_bsf_get_by_name("aac_adtstoasc");
            if (filter && av_bsf_alloc(filter, &bsf) == 0) {
                avcodec_parameters_copy(bsf->par_in, in);
                bsf->time_base_in = input->streams[i]->time_base;
                if (av_bsf_init(bsf) < 0)
                    av_bsf_free(&bsf);
            }
        }
        m_adtsToAsc.push_back(bsf);
    }
    av_dump_format(m_outputContext, 0, m_path.c_str(), 1);
    if (!(m_outputContext->oformat->flags & AVFMT_NOFILE)) {
        const int rc = avio_open(&m_outputContext->pb, m_path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) {
            qDebug() << rc << "Could not open output file" << m_path.c_str();
            return fail("", rc);
        }
    }
    const int rc = avformat_write_header(m_outputContext, nullptr);
    if (rc < 0)
        return fail("Error occurred when opening output file\n", rc);
    m_initialized = true;
    return 0;
}

void Recorder::startThread(QThreadPool *pool)
{
    m_task = QtConcurrent::run(pool ? pool : QThreadPool::globalInstance(), [this] { recordPackets(); });
}

void Recorder::pushPacket(AVPacket *packet)
{
    for (;;) {
        bool holding = false;
        if (!m_destroying) {
            m_producerMutex.lock();
            holding = m_freeSlots.tryAcquire(1, 100);
            if (!holding) {
                m_producerMutex.unlock();
            } else if (m_destroying) {
                m_writeIndex = (m_writeIndex + 1) % m_ringSize;
                m_usedSlots.release();
                m_producerMutex.unlock();
                holding = false;
            }
        }
        if (!holding && (m_stopRequested || m_destroying)) {
            av_packet_free(&packet);
            return;
        }
        if (holding) {
            av_packet_free(&m_ring[size_t(m_writeIndex)]);
            m_ring[size_t(m_writeIndex)] = packet;
            m_writeIndex = (m_writeIndex + 1) % m_ringSize;
            m_usedSlots.release();
            m_producerMutex.unlock();
            return;
        }
    }
}

void Recorder::stop()
{
    qDebug("void Recorder::stop()");
    m_stopRequested = true;
}

void Recorder::waitForFinished()
{
    m_task.waitForFinished();
}

bool Recorder::tooManyFailures() const
{
    for (int c : m_failureCounts)
        if (c > 3)
            return true;
    return false;
}

bool Recorder::referenceKept(const AVPacket *packet)
{
    const int s = packet->stream_index;
    if (s < 0 || size_t(s) >= m_awaitKey.size() || !m_isVideo[size_t(s)])
        return true;
    if (packet->dts == AV_NOPTS_VALUE) {
        // Refused below; the pictures after it cannot be decoded without it.
        m_awaitKey[size_t(s)] = true;
        return true;
    }
    if (!m_awaitKey[size_t(s)])
        return true;
    if (!(packet->flags & AV_PKT_FLAG_KEY))
        return false;
    m_awaitKey[size_t(s)] = false;
    return true;
}

int Recorder::handle(AVPacket *packet)
{
    checkSkippedPackets(packet);
    if (!referenceKept(packet))
        return 0; // left out, not a failed write
    if (!m_gapRepair)
        return writePacket(packet);
    if (!m_initialized) {
        qDebug("Recorder is not inited");
        return -1;
    }
    if (!m_hasInput || !m_outputContext || m_outputContext->nb_streams == 0) {
        qDebug("Null input or output stream");
        return -1;
    }
    return m_repair.process(packet);
}

void Recorder::recordPackets()
{
    for (;;) {
        // A stop from outside still writes what the ring holds: those packets
        // were taken for the record, and a piece cut to length keeps its end.
        // An end marker or too many failures end at once.
        const bool draining = m_stopRequested;
        if (draining && m_endedWithin)
            break;
        if (m_destroying) {
            if (draining)
                break;
            QThread::msleep(10);
            continue;
        }
        m_consumerMutex.lock();
        if (!m_usedSlots.tryAcquire(1, draining ? 0 : 100)) {
            m_consumerMutex.unlock();
            if (draining)
                break;
            QThread::msleep(10);
            continue;
        }
        // Every filled slot at once, freed together: a feeding thread that
        // waits for room is woken once per batch, not once per packet.
        int taken = 1;
        const int more = m_usedSlots.available();
        if (more > 0 && m_usedSlots.tryAcquire(more))
            taken += more;
        for (int k = 0; k < taken; ++k) {
            AVPacket *packet = m_ring[size_t(m_readIndex)];
            m_ring[size_t(m_readIndex)] = nullptr;
            m_readIndex = (m_readIndex + 1) % m_ringSize;
            if (m_destroying || m_endedWithin) {
                av_packet_free(&packet); // ended: the rest of the batch is not written
                continue;
            }
            if (!packet || packet->size <= 0 || !packet->data) {
                av_packet_free(&packet);
                m_endedWithin = true;
                m_stopRequested = true;
                qDebug("%s: recordPackets interrupted", kTask);
                continue;
            }
            const int s = packet->stream_index;
            int result;
            {
                QMutexLocker lock(&m_outputMutex);
                result = handle(packet);
            }
            av_packet_free(&packet);
            if (s < 0 || size_t(s) >= m_failureCounts.size())
                continue;
            if (result >= 0) {
                m_failureCounts[size_t(s)] = 0;
                continue;
            }
            for (RecorederListener *l : m_listeners)
                l->onRecorderError();
            ++m_failureCounts[size_t(s)];
            if (tooManyFailures()) {
                qDebug("%s Internal recording error", kTask);
                m_endedWithin = true;
                m_stopRequested = true;
            }
        }
        m_freeSlots.release(taken);
        m_consumerMutex.unlock();
    }
    finish();
}

void Recorder::finish()
{
    bool trailerFailed = false;
    {
        QMutexLocker lock(&m_outputMutex);
        if (m_outputContext && m_outputContext->nb_streams > 0 && m_initialized) {
            // Packets held back at a gap still belong to the file.
            m_repair.flush();
            // A full disk often shows only here, when the index is written: a
            // file without its whole index must not pass for a saved record.
            const int rc = av_write_trailer(m_outputContext);
            if (rc < 0) {
                qDebug() << kTask << "Error writing the end of the file:" << rc;
                trailerFailed = true;
            }
            freeResources();
        }
    }
    if (trailerFailed)
        for (RecorederListener *l : m_listeners)
            l->onRecorderError();
    for (RecorederListener *l : m_listeners)
        l->onRecorederFinished();
    qDebug("%s finished", kTask);
}

void Recorder::checkSkippedPackets(const AVPacket *packet)
{
    const int s = packet->stream_index;
    if (s == 2)
        return;
    // A packet without a time says nothing of where its stream is: the
    // last known time stays, and no difference is taken with the no-time
    // value (the most negative number).
    if (packet->dts == AV_NOPTS_VALUE)
        return;
    int64_t &slot = m_prevDts[s == 0 ? 0 : 1];
    if (slot != 0 && packet->dts - slot > 6000) {
        qDebug() << "void Recorder::checkSkippedPackets(AVPacket*)"
                 << " skiped dts!!! " << packet->dts - slot;
        qDebug() << "void Recorder::checkSkippedPackets(AVPacket*)"
                 << " m_prevDts!!! " << slot;
    }
    slot = packet->dts;
}

int Recorder::writePacket(AVPacket *packet)
{
    const int s = packet->stream_index;
    if (!m_hasInput || m_inputStreams == 0 || !m_outputContext || m_outputContext->nb_streams == 0
        || int(m_outputContext->nb_streams) != m_inputStreams || s < 0 || s >= m_inputStreams) {
        qDebug() << "int Recorder::writePacket(AVPacket*)"
                 << "Problem in input or output streams";
        return -1;
    }
    if (packet->dts == AV_NOPTS_VALUE) {
        qDebug() << "invalid dts in stream #" << s;
        return -2;
    }
    m_repair.noteWritten(s, packet->dts);
    // The writer may be handed a held copy or the task's packet: work on a reference.
    AVPacket *out = av_packet_clone(packet);
    if (!out)
        return AVERROR(ENOMEM);
    if (AVBSFContext *bsf = m_adtsToAsc[size_t(s)]) {
        if (av_bsf_send_packet(bsf, out) < 0 || av_bsf_receive_packet(bsf, out) < 0) {
            av_packet_free(&out);
            return -1;
        }
    }
    AVStream *ost = m_outputContext->streams[s];
    const AVRational in = m_inputTimeBases[size_t(s)];
    const auto rounding = AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    // The file's time line starts at its first packet, as a copy by the
    // command-line tool does: a piece cut at 5 s does not begin with 5 s of nothing.
    if (m_originUs == AV_NOPTS_VALUE)
        m_originUs = av_rescale_q(packet->dts, in, AV_TIME_BASE_Q);
    const int64_t offset = (m_gapRepair ? m_repair.offset(s) : 0) - av_rescale_q(m_originUs, AV_TIME_BASE_Q, in);
    if (out->dts + offset < 0) {
        // Timed before the key frame the record starts with (audio the input
        // carries late): not part of the record.
        av_packet_free(&out);
        return 0;
    }
    if (out->pts != AV_NOPTS_VALUE)
        out->pts = av_rescale_q_rnd(out->pts + offset, in, ost->time_base, rounding);
    out->dts = av_rescale_q_rnd(out->dts + offset, in, ost->time_base, rounding);
    out->duration = av_rescale_q(out->duration, in, ost->time_base);
    out->pos = -1;
    const int64_t dtsUs = av_rescale_q(out->dts, ost->time_base, AV_TIME_BASE_Q);
    const int rc = av_interleaved_write_frame(m_outputContext, out);
    av_packet_free(&out);
    if (rc < 0) {
        qDebug() << "Error muxing packet in stream : #" << s << "Error code:" << rc;
        return rc;
    }
    if (m_firstDtsUs[size_t(s)] == AV_NOPTS_VALUE)
        m_firstDtsUs[size_t(s)] = dtsUs;
    m_spanUs[size_t(s)] = dtsUs - m_firstDtsUs[size_t(s)];
    if (s == 0) {
        const float seconds = float(double(m_spanUs[0]) / 1e6);
        if (seconds > 1000)
            qDebug() << "wrong duration: " << dtsUs << m_firstDtsUs[0];
        m_recordedSeconds = seconds;
    }
    return rc;
}
