/*
 * Sends encoded packets through libavformat to a file, to an AVIOContext the caller supplies, or
 * to a live RTMP ingest. Streams are added first, then open() dials and writes the header, and
 * writePacket(), flush() and close() follow. A packet passes through writeLocked(), which converts
 * its timestamps and tops up the silent audio track, and then mux(), which keeps a copy of early
 * live packets. If the ingest drops the connection before media is known to have gone out,
 * redial() replaces the output context once and replays those copies. m_mutex is recursive because
 * these methods call one another while holding it; m_connectionMutex guards just the connection
 * made ahead.
 */
#include "media/encoder/RtmpStreamer.h"

#include "core/Credentials.h"

#include <QString>
#include <algorithm>
#include <cctype>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace rtmp {
namespace {

// One AAC LC frame of 1024 samples of silence, 44100 Hz stereo (AudioSpecificConfig 12 10).
const uint8_t kSilentAacFrame[23] = {0x21, 0x10, 0x05, 0x20, 0xA4, 0x1B, 0xC0, 0x40, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x38};
const uint8_t kSilentConfig[2] = {0x12, 0x10};
// A destination that does not let the output open within this time fails.
constexpr std::chrono::milliseconds kOpenTimeout{15000};
// Packets kept for a redial at most: past them media has gone out.
constexpr size_t kMostKept = 256;
// A peer's reset reaches the output a round trip after what it cut off:
// media handed over this long ago, with a write gone through since, is out.
constexpr std::chrono::milliseconds kMediaProven{1000};

std::string errorText(int code)
{
    char text[64] = "";
    av_strerror(code, text, 50);
    return text;
}

// The form of the address used in messages about it; m_url itself is what gets dialled.
std::string masked(const std::string &url)
{
    return maskedAddress(QString::fromStdString(url)).toStdString();
}

void dumpExtradata(int size, const uint8_t *data)
{
    printf("Size=%d\n", size);
    std::string text;
    char hex[8];
    for (int i = 0; i < size; ++i) {
        // A space, two digits and the terminator take four of the eight bytes.
        snprintf(hex, sizeof hex, " %02X", data[i]);
        text += hex;
    }
    printf("%s\n", text.c_str());
}

// A parameter-only context: the stream is described by it, never encoded with it.
AVCodecContext *describe(AVMediaType type, int codecId, int bitRate, int extradataSize, const uint8_t *extradata)
{
    AVCodecContext *c = avcodec_alloc_context3(nullptr);
    if (!c)
        return nullptr;
    c->codec_type = type;
    c->codec_id = AVCodecID(codecId);
    c->bit_rate = bitRate;
    if (extradataSize > 0 && extradata) {
        // The decoder-side contract asks for zeroed padding behind extradata, and
        // avcodec_free_context() releases the buffer, so it has to come from the av_malloc family.
        c->extradata = static_cast<uint8_t *>(av_mallocz(size_t(extradataSize) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (c->extradata) {
            memcpy(c->extradata, extradata, size_t(extradataSize));
            // Set only once the buffer exists: if the allocation fails, the stream is described
            // without extradata instead of with a size and no data.
            c->extradata_size = extradataSize;
        }
    }
    dumpExtradata(c->extradata_size, c->extradata);
    return c;
}

} // namespace

bool Streamer::isLiveAddress(const std::string &url)
{
    return url.compare(0, 5, "rtmp:") == 0 || url.compare(0, 6, "rtmps:") == 0;
}

bool Streamer::canSendTo(const std::string &url)
{
    if (isLiveAddress(url))
        return true;
    // "scheme:" before any '/': an address, not a path ("C:/x" is a path).
    const size_t colon = url.find(':');
    // A colon at index 0 or 1 is a drive letter at most, and a '/' before the colon, as in
    // "/tmp/a:b", means the colon belongs to a file name.
    if (colon == std::string::npos || colon < 2 || url.find('/') < colon)
        return true;
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        // A character no scheme can contain makes the whole text a path: "my clip:1.flv" has a
        // space before its colon.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return true;
    }
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "file";
}

// Null for anything but a live address, which the constructor accepts as "no connection yet". The
// Connection starts dialling here, so the network set-up has to come first.
std::unique_ptr<Connection> Streamer::connectAhead(const std::string &url)
{
    if (!isLiveAddress(url))
        return nullptr;
    avformat_network_init();
    return std::make_unique<Connection>(url, kOpenTimeout);
}

// The interrupt is read from `connection` before that pointer is moved away, so m_interrupt must
// stay declared ahead of m_connection. Sharing it lets one abort or deadline reach both the
// streamer and the dialling thread.
Streamer::Streamer(std::string url, std::unique_ptr<Connection> connection)
    : m_url(std::move(url))
    , m_shown(masked(m_url))
    , m_interrupt(connection ? connection->interrupt() : std::make_shared<Interrupt>())
    , m_connection(std::move(connection))
{
    avformat_network_init();
    // A live address has no file extension to go by, so FLV is named outright; for a path, null
    // lets libavformat choose from the name.
    const char *format = isLiveAddress(m_url) ? "flv" : nullptr;
    // Without an output context the open fails, and the output with it.
    if (!canSendTo(m_url)) {
        printf("Cannot send to '%s': live outputs go to rtmp:// and rtmps:// addresses only\n", m_shown.c_str());
    } else if (avformat_alloc_output_context2(&m_formatContext, nullptr, format, m_url.c_str()) < 0
               || !m_formatContext) {
        m_formatContext = nullptr;
        printf("Failed to alloc format context\n");
    }
    printf("streamer url is %s\n", m_shown.c_str());
}

// The caller keeps ownership of `io`. m_url stays empty, so open() dials nothing, and close()
// leaves `io` open.
Streamer::Streamer(std::string format, AVIOContext *io)
    : m_customIo(true)
    , m_interrupt(std::make_shared<Interrupt>())
{
    if (avformat_alloc_output_context2(&m_formatContext, nullptr, format.c_str(), nullptr) < 0 || !m_formatContext) {
        m_formatContext = nullptr;
        printf("Failed to alloc format context\n");
    } else {
        m_formatContext->pb = io;
        m_formatContext->flags = AVFMT_FLAG_CUSTOM_IO;
    }
    printf("streamer url is %s\n", m_url.c_str());
}

Streamer::~Streamer()
{
    close();
}

// Can be called again: with the context gone it returns 0. The first failure wins, so an error
// from the trailer is not replaced by one from closing the destination.
int Streamer::close()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_formatContext)
        return 0;
    int rc = 0;
    if (m_started) {
        // A trailer is valid only after a header was written. A failed write may show only in
        // pb->error, hence the second look.
        rc = av_write_trailer(m_formatContext);
        if (rc >= 0 && m_formatContext->pb && m_formatContext->pb->error < 0)
            rc = m_formatContext->pb->error;
    }
    if (!m_url.empty() && !m_customIo && !(m_formatContext->oformat->flags & AVFMT_NOFILE)) {
        const int closed = avio_closep(&m_formatContext->pb);
        if (rc >= 0 && m_started && closed < 0)
            rc = closed;
    }
    // Must follow avio_closep(): the destination's interrupt callback points into this
    // connection's state, which the close may still ask.
    m_ioConnection.reset();
    if (rc < 0)
        printf("Error closing the output: %s\n", errorText(rc).c_str());
    // Streams own only copies of codec parameters.
    avformat_free_context(m_formatContext);
    m_formatContext = nullptr;
    m_started = false;
    for (AVPacket *&kept : m_kept)
        av_packet_free(&kept);
    m_kept.clear();
    return rc;
}

int Streamer::streamCount() const
{
    return m_formatContext ? int(m_formatContext->nb_streams) : 0;
}

// Returns 0 when added, 1 when refused (no context, or the header is already written) and a
// negative AVERROR when the library fails.
int Streamer::addStream(const AVCodecContext *context, AVRational timeBase)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_formatContext || !context || m_started)
        return 1;
    AVStream *stream = avformat_new_stream(m_formatContext, nullptr);
    if (!stream) {
        printf("Failed allocating output stream\n");
        return AVERROR_UNKNOWN;
    }
    // An unset time base of 0/0 ends up as 1/90000 after these two checks.
    if (timeBase.den == 0)
        timeBase.den = 90000;
    if (timeBase.num <= 0)
        timeBase.num = 1;
    // Kept apart from stream->time_base, which the muxer may change when the header is written;
    // writeLocked() converts from this one. It is pushed before the copy that can fail, so its
    // index stays equal to the stream's.
    m_timeBases.push_back(timeBase);
    const int rc = avcodec_parameters_from_context(stream->codecpar, context);
    if (rc < 0) {
        printf("Failed to copy context from input to output stream codec context\n");
        return rc;
    }
    // A tag from another container could be rejected; zero lets the muxer pick its own.
    stream->codecpar->codec_tag = 0;
    stream->time_base = timeBase;
    if (context->framerate.num > 0 && context->framerate.den > 0)
        stream->avg_frame_rate = context->framerate;
    return 0;
}

int Streamer::addVideoStream(int width, int height, int bitRate, AVRational frameRate, AVRational timeBase,
                             int extradataSize, const uint8_t *extradata, int codecId)
{
    AVCodecContext *c = describe(AVMEDIA_TYPE_VIDEO, codecId, bitRate, extradataSize, extradata);
    if (!c)
        return 1;
    c->width = width;
    c->height = height;
    c->framerate = frameRate;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    const int rc = addStream(c, timeBase);
    avcodec_free_context(&c);
    return rc;
}

int Streamer::addAudioStream(int codecId, int channels, int sampleRate, int sampleFormat, int bitRate,
                             AVRational timeBase, int frameSize, int extradataSize, const uint8_t *extradata)
{
    AVCodecContext *c = describe(AVMEDIA_TYPE_AUDIO, codecId, bitRate, extradataSize, extradata);
    if (!c)
        return 1;
    av_channel_layout_default(&c->ch_layout, channels);
    c->sample_rate = sampleRate;
    c->sample_fmt = AVSampleFormat(sampleFormat);
    c->frame_size = frameSize;
    const int rc = addStream(c, timeBase);
    avcodec_free_context(&c);
    return rc;
}

int Streamer::addSilentStream()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // With a time base of 1/44100 a timestamp counts samples, so each silent frame advances it by
    // 1024.
    const int rc = addAudioStream(AV_CODEC_ID_AAC, 2, 44100, AV_SAMPLE_FMT_FLTP, 7999, AVRational{1, 44100}, 1024, 2,
                                  kSilentConfig);
    // The lock has been held since before the stream was added, so the last index is the new
    // stream's.
    if (rc == 0)
        m_silentStreamIndex = int(m_formatContext->nb_streams) - 1;
    return rc;
}

// Returns 1 without an output context, -3 when the destination cannot be opened, and otherwise the
// header's result. One limit covers both dialling and the header.
int Streamer::open()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_formatContext)
        return 1;
    m_formatContext->interrupt_callback = {&Interrupt::check, m_interrupt.get()};
    m_openedAt = Interrupt::Clock::now();
    // Replaces the limit connectAhead() set on a shared interrupt, so a connection made ahead gets
    // the full 15 seconds from this point.
    m_interrupt->openDeadline = (m_openedAt + kOpenTimeout).time_since_epoch().count();
    if (!(m_formatContext->oformat->flags & AVFMT_NOFILE) && !m_url.empty()) {
        printf("Open '%s'\n", m_shown.c_str());
        if (connect() < 0) {
            printf("Could not open '%s'\n", m_shown.c_str());
            m_interrupt->openDeadline = 0;
            return -3;
        }
        printf("Opened %s\n", m_shown.c_str());
    }
    const int rc = writeHeader();
    // The callback checks this limit on every wait; left set, it would cut off writes once 15
    // seconds had passed.
    m_interrupt->openDeadline = 0;
    if (rc < 0) {
        printf("Error occurred when opening output file: %s\n", errorText(rc).c_str());
        return rc;
    }
    return rc;
}

int Streamer::writeHeader()
{
    int rc = avformat_write_header(m_formatContext, nullptr);
    if (rc >= 0 && m_formatContext->pb && m_formatContext->pb->error < 0)
        rc = m_formatContext->pb->error;
    // redial() calls back into this method, but it sets m_redialed first, so a second failure is
    // returned instead of looping.
    if (rc < 0 && mayRedial())
        return redial(rc);
    if (rc < 0)
        return rc;
    m_started = true;
    // noteWritten() compares later positions with this one to tell media bytes from header bytes.
    m_headerEnd = m_formatContext->pb ? avio_tell(m_formatContext->pb) : -1;
    // Only a live ingest is dialled again: nothing is kept for a file.
    m_mediaOut = m_mediaOut || m_customIo || !isLiveAddress(m_url);
    return 0;
}

// True at most until the first redial, and only within the open's own 15 seconds: a drop at 14
// seconds leaves one second to reconnect, a drop at 16 is final.
bool Streamer::mayRedial() const
{
    return isLiveAddress(m_url) && !m_customIo && !m_redialed && !m_mediaOut && !Interrupt::check(m_interrupt.get())
        && Interrupt::Clock::now() < m_openedAt + kOpenTimeout;
}

// Builds a new context because the header has to be written afresh on the new connection. The old
// one stays alive until the kept packets have been converted from its time bases. On failure
// m_broken makes later writes and flushes return the error.
int Streamer::redial(int failed)
{
    m_redialed = true;
    printf("The ingest dropped the connection before any media (%s); connecting again\n", errorText(failed).c_str());
    AVFormatContext *old = m_formatContext;
    AVFormatContext *fresh = nullptr;
    int rc = avformat_alloc_output_context2(&fresh, nullptr, "flv", m_url.c_str());
    for (unsigned i = 0; rc >= 0 && i < old->nb_streams; ++i) {
        AVStream *stream = avformat_new_stream(fresh, nullptr);
        rc = stream ? avcodec_parameters_copy(stream->codecpar, old->streams[i]->codecpar) : AVERROR(ENOMEM);
        if (rc >= 0) {
            // The caller's time base, since the old header may have altered the one in the old
            // stream.
            stream->time_base = m_timeBases[i];
            stream->avg_frame_rate = old->streams[i]->avg_frame_rate;
        }
    }
    if (rc < 0) {
        avformat_free_context(fresh);
        return m_broken = rc;
    }
    fresh->interrupt_callback = old->interrupt_callback;
    // The dead connection's close waits on nothing: its writes fail at once.
    avio_closep(&old->pb);
    m_ioConnection.reset();
    m_formatContext = fresh;
    m_started = false;
    // The open's own limit, from its start.
    m_interrupt->openDeadline = (m_openedAt + kOpenTimeout).time_since_epoch().count();
    rc = connect();
    if (rc >= 0)
        rc = writeHeader();
    // Ownership of the copies moves here; the loop frees each one, even after an error has stopped
    // the writing.
    std::vector<AVPacket *> kept = std::exchange(m_kept, {});
    m_mediaOut = true; // no third connection
    for (AVPacket *packet : kept) {
        if (rc >= 0) {
            // The copies were made after writeLocked() had converted them, so they are in the old
            // stream's time base, not the caller's.
            av_packet_rescale_ts(packet, old->streams[packet->stream_index]->time_base,
                                 m_formatContext->streams[packet->stream_index]->time_base);
            rc = av_interleaved_write_frame(m_formatContext, packet);
        }
        av_packet_free(&packet);
    }
    m_interrupt->openDeadline = 0;
    avformat_free_context(old);
    if (rc < 0) {
        printf("Could not open '%s' again: %s\n", m_shown.c_str(), errorText(rc).c_str());
        m_broken = rc;
    }
    return rc;
}

int Streamer::mux(AVPacket *packet)
{
    // Copied before the write, because av_interleaved_write_frame() takes over the packet's data.
    // The packet whose write fails is therefore among those redial() replays.
    if (!m_mediaOut && m_kept.size() < kMostKept) {
        if (AVPacket *copy = av_packet_clone(packet))
            m_kept.push_back(copy);
    }
    int rc = av_interleaved_write_frame(m_formatContext, packet);
    if (rc >= 0 && m_formatContext->pb && m_formatContext->pb->error < 0)
        rc = m_formatContext->pb->error;
    if (rc >= 0)
        noteWritten();
    else if (mayRedial())
        rc = redial(rc);
    return rc;
}

// Decides when a redial is no longer allowed, in two steps. The first position past the header is
// noted with its time; a later write that moves further at least 1000 ms afterwards settles it.
// With a header ending at 400, reaching 900 at 0 s starts the clock, 5000 at 0.5 s changes
// nothing, and 9000 at 1.2 s ends the redial period.
void Streamer::noteWritten()
{
    if (m_mediaOut || !m_formatContext->pb)
        return;
    const int64_t at = avio_tell(m_formatContext->pb);
    const Interrupt::Clock::time_point now = Interrupt::Clock::now();
    if (m_mediaAt < 0 && at > m_headerEnd) {
        m_mediaAt = at;
        m_mediaSince = now;
    } else if (m_mediaAt >= 0 && at > m_mediaAt && now - m_mediaSince >= kMediaProven) {
        m_mediaOut = true;
    }
    // A full store ends it too: with packets missing from the copies, a replay would have a gap.
    if (m_mediaOut || m_kept.size() >= kMostKept) {
        m_mediaOut = true;
        for (AVPacket *&kept : m_kept)
            av_packet_free(&kept);
        m_kept.clear();
    }
}

// Takes the small mutex rather than m_mutex, which open() holds while it waits for a peer. It is
// false again once connect() has taken the connection over, even while media is being sent.
bool Streamer::isConnected()
{
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    return m_connection && m_connection->isOpen();
}

int Streamer::connect()
{
    std::unique_ptr<Connection> ahead;
    {
        std::lock_guard<std::mutex> connectionLock(m_connectionMutex);
        // Moved out under the lock, so the wait in take() happens without holding it.
        ahead = std::move(m_connection);
    }
    // A stopped output dials nothing.
    if (m_interrupt->aborted)
        return AVERROR_EXIT;
    int error = 0;
    if (ahead) {
        m_formatContext->pb = ahead->take(&error);
        if (m_formatContext->pb) {
            // Held for as long as `pb` is open, because the destination's callback points into it.
            m_ioConnection = std::move(ahead);
            return 0;
        }
        // After an abort or a passed deadline a second attempt would give up at once.
        if (Interrupt::check(m_interrupt.get()))
            return error;
        // An ingest that came up since, or dropped an idle publisher, may
        // take a connection made now.
        printf("The connection made ahead failed (%s); connecting again\n", errorText(error).c_str());
    }
    // The callback passed is the context's own member, so the context must outlive `pb`; close()
    // keeps that order.
    if (!isLiveAddress(m_url))
        return openForWriting(&m_formatContext->pb, m_url, &m_formatContext->interrupt_callback);
    // On a thread of its own, as the one made ahead: a peer can hold the
    // media library long past its interrupt, and the open waits no longer
    // than its limit or its stop.
    auto own = std::make_unique<Connection>(m_url, m_interrupt);
    m_formatContext->pb = own->take(&error);
    if (!m_formatContext->pb)
        return error;
    m_ioConnection = std::move(own);
    return 0;
}

int Streamer::writePacket(AVPacket *packet, int streamIndex)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return writeLocked(packet, streamIndex);
}

// m_mutex held. Returns 1 before the header is written, 2 for a null packet or unknown stream, and
// a negative AVERROR on failure. The caller's packet is converted in place and gives up its data
// to the muxer.
int Streamer::writeLocked(AVPacket *packet, int streamIndex)
{
    // Checked before m_started, which a failed redial can leave false: the caller gets the real
    // error rather than 1.
    if (m_broken < 0)
        return m_broken;
    if (!m_started) {
        printf("Streamer is not started\n");
        return 1;
    }
    if (!packet || streamIndex < 0 || streamIndex >= int(m_formatContext->nb_streams)) {
        printf("stream_index=%d streams=%d\n", streamIndex, int(m_formatContext->nb_streams));
        return 2;
    }
    if (m_interrupt->aborted)
        return AVERROR_EXIT;
    packet->stream_index = streamIndex;
    const AVRational from = m_timeBases[size_t(streamIndex)];
    av_packet_rescale_ts(packet, from, m_formatContext->streams[streamIndex]->time_base);
    // Read now, because the packet is blank after mux().
    const int64_t p = packet->pts;
    int rc = mux(packet);
    if (rc < 0)
        printf("Error muxing packet in stream=#%d : %s \n", streamIndex, errorText(rc).c_str());
    // Leaving here for the silent stream's own packets is what ends the recursion below.
    if (rc < 0 || m_silentStreamIndex < 0 || streamIndex == m_silentStreamIndex || p == AV_NOPTS_VALUE)
        return rc;
    const int64_t target =
        av_rescale_q(p, m_formatContext->streams[streamIndex]->time_base, m_timeBases[size_t(m_silentStreamIndex)]);
    // The first timestamp only sets where the silence starts.
    if (m_silentPts < 0) {
        m_silentPts = target;
        return rc;
    }
    // Silence is written until it reaches the packet's time. Starting from 0, a packet at 40 ms
    // gives a target of 1764 samples, so frames go out at 1024 and 2048; one at 80 ms (3528) adds
    // 3072 and 4096.
    while (m_silentPts < target) {
        AVPacket *silent = av_packet_alloc();
        if (!silent || av_new_packet(silent, sizeof kSilentAacFrame) < 0) {
            av_packet_free(&silent);
            // m_silentPts has not moved for this frame, so the next packet makes up for it.
            break;
        }
        memcpy(silent->data, kSilentAacFrame, sizeof kSilentAacFrame);
        silent->duration = 1024;
        m_silentPts += 1024;
        silent->pts = silent->dts = m_silentPts;
        silent->flags |= AV_PKT_FLAG_KEY;
        const int silentRc = writeLocked(silent, m_silentStreamIndex);
        av_packet_free(&silent);
        if (silentRc < 0)
            return silentRc;
    }
    return rc;
}

// Returns 1 before the header is written. A failure here is reported without a redial.
int Streamer::flush()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_broken < 0)
        return m_broken;
    if (!m_started)
        return 1;
    if (m_interrupt->aborted)
        return AVERROR_EXIT;
    // A null packet makes libavformat write out what it holds back for interleaving.
    const int rc = av_interleaved_write_frame(m_formatContext, nullptr);
    if (rc < 0) {
        printf("Error flush\n");
        return rc;
    }
    // What the muxer wrote may still sit in the output's buffer.
    if (m_formatContext->pb) {
        avio_flush(m_formatContext->pb);
        // avio_flush() returns nothing, so a failed write shows only here.
        if (m_formatContext->pb->error < 0)
            return m_formatContext->pb->error;
    }
    return rc;
}

} // namespace rtmp
