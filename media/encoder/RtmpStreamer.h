#pragma once

#include "media/encoder/RtmpConnection.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
}

namespace rtmp {

// One output of the encoder: a file (container guessed from its name) or a
// live-ingest address (FLV), with the streams the encoder declares. Streams
// are described by codec parameters only; the encoder keeps its contexts.
class Streamer {
public:
    // `connection`: the destination's connection made ahead (see
    // connectAhead), taken over at the open; without one, or when it
    // failed, the open connects itself.
    explicit Streamer(std::string url, std::unique_ptr<Connection> connection = nullptr);
    Streamer(std::string format, AVIOContext *io);
    virtual ~Streamer();
    Streamer(const Streamer &) = delete;
    Streamer &operator=(const Streamer &) = delete;

    // 0 when the header is written; 1 without an output context, -3 when the
    // destination cannot be opened, else the media library's error.
    int open();
    int addStream(const AVCodecContext *context, AVRational timeBase);
    int addVideoStream(int width, int height, int bitRate, AVRational frameRate, AVRational timeBase, int extradataSize,
                       const uint8_t *extradata, int codecId);
    int addAudioStream(int codecId, int channels, int sampleRate, int sampleFormat, int bitRate, AVRational timeBase,
                       int frameSize, int extradataSize, const uint8_t *extradata);
    // The 44100 Hz stereo AAC silence that live outputs without sound carry.
    int addSilentStream();
    // Timestamps in the time base the stream was added with. 1 before open,
    // 2 for an index without a stream, else the write's result.
    int writePacket(AVPacket *packet, int streamIndex);
    int flush();
    // Writes the trailer and closes the destination: 0, or the first error
    // (a full disk shows here when the file's index is written last).
    // Once only; the destructor closes an output not closed yet.
    int close();

    // Ends a write or an open that waits on the destination; every later
    // write fails at once.
    void abort() { m_interrupt->abort(); }
    bool wasAborted() const { return m_interrupt->aborted; }
    // Any thread: a write, flush or close that still waits on the
    // destination once the steady clock passes `at` fails. The destination
    // may then have part of a packet: the output is only fit to be given up.
    void setDeadline(std::chrono::steady_clock::time_point at) { m_interrupt->setDeadline(at); }
    bool isStarted() const { return m_started; }
    // Its destination's connection is made already: open() waits on no peer.
    bool isConnected();
    int streamCount() const;
    // Live ingest addresses ("rtmp:", "rtmps:") are muxed as FLV.
    static bool isLiveAddress(const std::string &url);
    // Where an output may go: a file (a path, or a "file:" address) or a
    // live address. Any other scheme ("rtmpt://", "rtmpe://", "srt://",
    // "http://", ...) is refused: its output fails to open.
    static bool canSendTo(const std::string &url);
    // A live address's connection, started now with the open's time limit;
    // null for any other output.
    static std::unique_ptr<Connection> connectAhead(const std::string &url);

private:
    // The destination opened here, as the media library opens it.
    int connect();
    int writeLocked(AVPacket *packet, int streamIndex);
    // Hands `packet` (in the muxer's time base) to the muxer. Until media
    // has gone out, a copy is kept, and a failure dials once more.
    int mux(AVPacket *packet);
    // The header written, after a failed first try dialled once more.
    int writeHeader();
    // An ingest may drop a connection before any media went out (one that
    // drops silent publishers): whether the output may dial once more.
    bool mayRedial() const;
    // Dials again, with a muxer of the same streams, and sends the header
    // and what was kept: 0, or the error that ends the output.
    int redial(int failed);
    // Notes a write that went through, and drops the copies once media has.
    void noteWritten();

    // ---- fixed at construction
    std::string m_url;
    // As it is logged, stream key left out: masked once, here, since an
    // open may still run while the program's statics go.
    std::string m_shown;
    bool m_customIo = false;
    // Asked by every wait on the destination, from any thread; the
    // connection's own when one was made ahead.
    const std::shared_ptr<Interrupt> m_interrupt;
    // ---- m_mutex: everything below, for the whole of a write
    std::recursive_mutex m_mutex;
    AVFormatContext *m_formatContext = nullptr;
    std::vector<AVRational> m_timeBases;
    bool m_started = false;
    int m_silentStreamIndex = -1;
    int64_t m_silentPts = -1;
    // When the open began: a redial keeps to its limit.
    std::chrono::steady_clock::time_point m_openedAt;
    bool m_redialed = false;
    // The destination's position after the header, and where and when
    // media was first handed over; until a write went through a while after
    // that, the packets handed to the muxer are kept (owned) for a redial.
    int64_t m_headerEnd = -1;
    int64_t m_mediaAt = -1;
    std::chrono::steady_clock::time_point m_mediaSince;
    bool m_mediaOut = false;
    std::vector<AVPacket *> m_kept;
    // The output failed for good (a redial that failed): every write's answer.
    int m_broken = 0;
    // The connection the destination was opened on (it asks it whether to
    // give a wait up), kept until the destination is closed.
    std::unique_ptr<Connection> m_ioConnection;
    // ---- m_connectionMutex (never held across a wait): the connection
    // made ahead, until the open takes it
    std::mutex m_connectionMutex;
    std::unique_ptr<Connection> m_connection;
};

} // namespace rtmp
