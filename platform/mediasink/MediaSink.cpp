/*
 * Encodes I420 pictures to H.264 with libx264 and writes them to an MP4 file as they arrive. A
 * SinkWriter is driven in a fixed order, tracked by the state in its Impl: createFromUrl,
 * addStream, setInputMediaType (which opens the encoder), beginWriting, writeSample for each
 * picture, then finalize. Each picture goes to the encoder, and the packets that come out are
 * rewritten from start codes to length prefixes, appended to the file and recorded in a table.
 * finalize patches the media data size near the start of the file and appends the movie box built
 * from that table. Start-up is counted across the process, and a writer can be created only while
 * that count is above zero.
 */
#include "platform/mediasink/MediaSink.h"

#include "platform/mediasink/Mp4Boxes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace zd::mediasink {

// ---------------------------------------------------------------------------
// Start-up

namespace {
thread_local int t_threadInits = 0;
std::mutex g_startMutex;
int g_startCount = 0;
} // namespace

// The first call on a thread gives kOk and a nested one kFalse. Both count as success, so callers
// should test with succeeded() rather than compare with kOk.
Result initializeThread()
{
    return t_threadInits++ == 0 ? kOk : kFalse;
}

// An unmatched call is ignored, so the count cannot drop below zero and make a later first call
// look nested.
void uninitializeThread()
{
    if (t_threadInits > 0)
        --t_threadInits;
}

// A wrong version is refused before the count changes, so a failed startup must not be paired with
// a shutdown.
Result startup(uint32_t version)
{
    if (version != kVersion)
        return kInvalidArg;
    std::lock_guard<std::mutex> lock(g_startMutex);
    ++g_startCount;
    return kOk;
}

Result shutdown()
{
    std::lock_guard<std::mutex> lock(g_startMutex);
    if (g_startCount == 0)
        return kNotInitialized;
    --g_startCount;
    return kOk;
}

// Among the writer's methods only createFromUrl asks this; a writer that already exists keeps
// working after the last shutdown.
bool isStarted()
{
    std::lock_guard<std::mutex> lock(g_startMutex);
    return g_startCount > 0;
}

// ---------------------------------------------------------------------------
// Buffers and samples

Result MemoryBuffer::create(uint32_t maxLength, std::shared_ptr<MemoryBuffer> *out)
{
    if (!out)
        return kPointer;
    try {
        auto b = std::make_shared<MemoryBuffer>();
        // A zero length still gets one byte of storage, while m_size stays 0. The bytes are left
        // uninitialised.
        b->m_data.reset(new uint8_t[maxLength ? maxLength : 1]);
        b->m_size = maxLength;
        *out = std::move(b);
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    }
    return kOk;
}

// A second lock before unlock is refused, not waited for. Both length pointers may be null.
Result MemoryBuffer::lock(uint8_t **data, uint32_t *maxLength, uint32_t *currentLength)
{
    if (!data)
        return kPointer;
    if (m_locked)
        return kInvalidRequest;
    m_locked = true;
    *data = m_data.get();
    if (maxLength)
        *maxLength = m_size;
    if (currentLength)
        *currentLength = m_length;
    return kOk;
}

Result MemoryBuffer::unlock()
{
    if (!m_locked)
        return kInvalidRequest;
    m_locked = false;
    return kOk;
}

// The writer goes by this length, not by the capacity, so it must be set after filling the buffer.
// It may be 0 up to the capacity.
Result MemoryBuffer::setCurrentLength(uint32_t length)
{
    if (length > m_size)
        return kInvalidArg;
    m_length = length;
    return kOk;
}

Result Sample::addBuffer(std::shared_ptr<MemoryBuffer> buffer)
{
    // Refusing null here lets totalLength and writeSample dereference the entries unchecked.
    if (!buffer)
        return kPointer;
    m_buffers.push_back(std::move(buffer));
    return kOk;
}

uint64_t Sample::totalLength() const
{
    // Summed in 64 bits because several 32-bit lengths together can exceed 32 bits.
    uint64_t n = 0;
    for (const auto &b : m_buffers)
        n += b->currentLength();
    return n;
}

// ---------------------------------------------------------------------------
// Encoder settings

const char *H264Settings::preset()
{
    return "veryfast";
}
const char *H264Settings::profile()
{
    return "baseline";
}

// The VBV values are in kilobits: 2,500,000 bit/s gives maxrate and bufsize 2500, which is one
// second of stream. Rates below 1000 would divide to 0, so they are raised to 1.
std::string H264Settings::x264Params(uint32_t bitrate)
{
    // A live encoder's settings: a frame leaves the encoder as soon as it is
    // encoded (no lookahead, no B-frames, threads that share one frame by
    // slices instead of holding a frame each), timing from the frame rate,
    // and a rate-limited stream (VBV of one second).
    const uint32_t kbps = std::max<uint32_t>(1, bitrate / 1000);
    return "aud=1:repeat-headers=1:sliced-threads=1:threads=" + std::to_string(kEncoderThreads)
        + ":bframes=0:ref=2:rc-lookahead=0:sync-lookahead=0:mbtree=0:force-cfr=1:vbv-maxrate=" + std::to_string(kbps)
        + ":vbv-bufsize=" + std::to_string(kbps);
}

// Two seconds of frames: 30 fps gives 60. The product is formed in 64 bits so a huge rate is
// capped instead of wrapping, and a rate of 0 gives 40.
uint32_t H264Settings::keyframeInterval(uint32_t fps)
{
    return fps ? uint32_t(std::min<uint64_t>(uint64_t(fps) * 2, kMaxFrameRate * 2)) : 40;
}

// ---------------------------------------------------------------------------
// Sink writer

namespace {

// Per side, in pixels. At the limit a picture takes 8192 * 8192 * 3 / 2 = 100,663,296 bytes, so
// plane sizes and strides fit an int.
constexpr uint32_t kMaxDimension = 8192;

// Both parts must fit a signed int because they are later cast into an AVRational. The cap is
// tested on the truncated quotient, so 30000/1001 counts as 29.
bool frameRateOk(const MediaType &t)
{
    return t.frameRateNum > 0 && t.frameRateDen > 0 && t.frameRateNum <= uint32_t(INT32_MAX)
        && t.frameRateDen <= uint32_t(INT32_MAX) && t.frameRateNum / t.frameRateDen <= H264Settings::kMaxFrameRate;
}

// The normal path runs left to right up to Finalized. Failed follows an error once writing has
// begun, and no method leads out of it or out of Finalized.
enum class State { Created, StreamAdded, Configured, Writing, Finalized, Failed };

// Only a dot after the last slash counts: "clip.MP4" passes, "rec.mp4/clip" does not.
bool hasMp4Extension(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    return strcasecmp(path.c_str() + dot, ".mp4") == 0;
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated.
Result writeAll(int fd, const uint8_t *data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return fromErrno(errno);
        }
        data += w;
        n -= size_t(w);
    }
    return kOk;
}

// Called by libavutil when the last reference to a plane goes. It deletes the heap-held
// shared_ptr, which gives up one share of the MemoryBuffer; the pixels themselves are freed only
// with the last share.
void releaseSampleBuffer(void *owner, uint8_t *)
{
    delete static_cast<std::shared_ptr<MemoryBuffer> *>(owner);
}

// Splits an Annex-B byte stream into NAL units (without start codes or the
// zero bytes that may trail a unit).
std::vector<std::pair<const uint8_t *, size_t>> splitAnnexB(const uint8_t *p, size_t n)
{
    // For 00 00 00 01 67 42 00 00 00 01 68 the units are 67 42 and 68. Only the three-byte code is
    // searched for; the extra zero of a four-byte code lands at the end of the preceding unit and
    // is trimmed there. An H.264 unit does not end in a zero byte, so trimming loses no data.
    std::vector<std::pair<const uint8_t *, size_t>> units;
    size_t i = 0;
    auto startCodeAt = [&](size_t k) { return k + 3 <= n && p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1; };
    while (i < n && !startCodeAt(i))
        ++i;
    while (i < n) {
        i += 3;
        size_t begin = i;
        while (i < n && !startCodeAt(i))
            ++i;
        size_t end = i;
        while (end > begin && p[end - 1] == 0)
            --end;
        if (end > begin)
            units.emplace_back(p + begin, end - begin);
    }
    return units;
}

} // namespace

struct SinkWriter::Impl {
    std::string path;
    int fd = -1;
    State state = State::Created;
    MediaType outputType;
    MediaType inputType;
    AVCodecContext *codec = nullptr;
    AVFrame *frame = nullptr;   // the picture copied from samples of any split
    AVFrame *inPlace = nullptr; // a sample's own plane buffers
    AVPacket *packet = nullptr;
    // Bytes appended so far, which is also the file's end; finalize derives the media data size
    // from it.
    uint64_t written = 0;
    // One entry per packet in file order. It lives in memory until finalize writes it out.
    std::vector<mp4::SampleEntry> samples;
    mp4::TrackInfo track;
    std::vector<uint8_t> scratch;

    // Frees whatever was set up, as the libav free functions accept null. Nothing is written here,
    // so a writer dropped without finalize leaves a file with no movie box.
    ~Impl()
    {
        avcodec_free_context(&codec);
        av_frame_free(&frame);
        av_frame_free(&inPlace);
        av_packet_free(&packet);
        if (fd >= 0)
            ::close(fd);
    }

    Result append(const uint8_t *data, size_t n)
    {
        Result r = writeAll(fd, data, n);
        // A failed write may still have put some bytes in the file, so the count is then no longer
        // its end. Callers move to Failed for that reason.
        if (succeeded(r))
            written += n;
        return r;
    }

    Result openEncoder()
    {
        const AVCodec *h264 = avcodec_find_encoder_by_name("libx264");
        if (!h264)
            return kCodecNotFound;
        codec = avcodec_alloc_context3(h264);
        frame = av_frame_alloc();
        inPlace = av_frame_alloc();
        packet = av_packet_alloc();
        if (!codec || !frame || !inPlace || !packet)
            return kOutOfMemory;
        codec->width = int(outputType.width);
        codec->height = int(outputType.height);
        codec->pix_fmt = AV_PIX_FMT_YUV420P;
        // Ticks of 100 ns, the unit of the sample times passed on as pts; a frame at 30 fps lasts
        // about 333,333 ticks.
        codec->time_base = AVRational{1, 10000000};
        codec->framerate = AVRational{int(outputType.frameRateNum), int(outputType.frameRateDen)};
        codec->sample_aspect_ratio = AVRational{int(outputType.pixelAspectNum), int(outputType.pixelAspectDen)};
        codec->bit_rate = outputType.averageBitrate;
        // The rate is truncated first: 30000/1001 becomes 29 and gives an interval of 58. A rate
        // below one frame per second becomes 0 and gets 40.
        codec->gop_size =
            int(H264Settings::keyframeInterval(outputType.frameRateNum / std::max(1u, outputType.frameRateDen)));
        codec->max_b_frames = 0;

        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "preset", H264Settings::preset(), 0);
        av_dict_set(&opts, "profile", H264Settings::profile(), 0);
        av_dict_set(&opts, "x264-params", H264Settings::x264Params(outputType.averageBitrate).c_str(), 0);
        int rc = avcodec_open2(codec, h264, &opts);
        // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on
        // success and failure alike.
        av_dict_free(&opts);
        if (rc < 0)
            return kInvalidMediaType;

        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = codec->width;
        frame->height = codec->height;
        // This buffer may have rows padded beyond the width, which is why writeSample copies by
        // linesize.
        if (av_frame_get_buffer(frame, 0) < 0)
            return kOutOfMemory;
        return kOk;
    }

    // Appends one encoded access unit as length-prefixed units and makes it
    // visible to readers of the file at once.
    Result writePacket(const AVPacket &pkt)
    {
        auto units = splitAnnexB(pkt.data, size_t(pkt.size));
        scratch.clear();
        for (const auto &u : units) {
            // The low five bits are the unit type: 0x67 gives 7, a sequence parameter set, and
            // 0x68 gives 8, a picture parameter set. The encoder repeats them in the stream; the
            // first of each is kept for the movie box.
            const uint8_t type = u.first[0] & 0x1F;
            if (type == 7 && track.sps.empty())
                track.sps.assign(u.first, u.first + u.second);
            if (type == 8 && track.pps.empty())
                track.pps.assign(u.first, u.first + u.second);
            // MP4 stores a big-endian length where the stream had a start code. Units of 10 and 4
            // bytes become one entry of 4 + 10 + 4 + 4 = 22 bytes.
            uint8_t len[4];
            mp4::putBE32(len, uint32_t(u.second));
            scratch.insert(scratch.end(), len, len + 4);
            scratch.insert(scratch.end(), u.first, u.first + u.second);
        }
        if (scratch.empty())
            return kOk;
        Result r = append(scratch.data(), scratch.size());
        if (failed(r))
            return r;
        mp4::SampleEntry e;
        e.size = uint32_t(scratch.size());
        // One time per entry is enough: without B-frames, packets leave the encoder in display
        // order.
        e.time = pkt.pts;
        e.keyframe = (pkt.flags & AV_PKT_FLAG_KEY) != 0;
        samples.push_back(e);
        return kOk;
    }

    // EAGAIN means the encoder wants another picture, EOF that a flush is complete; both end the
    // loop successfully.
    Result drain()
    {
        for (;;) {
            int rc = avcodec_receive_packet(codec, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return kOk;
            if (rc < 0)
                return kFail;
            Result r = writePacket(*packet);
            // Released before the result is checked, so the error path does not keep the packet's
            // data.
            av_packet_unref(packet);
            if (failed(r))
                return r;
        }
    }
};

SinkWriter::SinkWriter()
    : d(new Impl)
{}
SinkWriter::~SinkWriter() = default;

const std::string &SinkWriter::path() const
{
    return d->path;
}
uint64_t SinkWriter::bytesWritten() const
{
    return d->written;
}

Result SinkWriter::createFromUrl(const std::string &path, std::unique_ptr<SinkWriter> *out)
{
    if (!out)
        return kPointer;
    // Cleared first, so any later failure leaves the caller with null.
    out->reset();
    if (!isStarted())
        return kNotInitialized;
    if (path.empty())
        return kInvalidArg;
    if (!hasMp4Extension(path))
        return kUnsupportedFileType;
    std::unique_ptr<SinkWriter> w(new SinkWriter);
    w->d->path = path;
    // An existing file is emptied here, which is why the start-up, path and extension checks come
    // first.
    w->d->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (w->d->fd < 0)
        return fromErrno(errno);
    *out = std::move(w);
    return kOk;
}

// Takes a single stream, so the index is 0 and a second call fails on the state. Size, rate and
// bitrate are not checked until setInputMediaType.
Result SinkWriter::addStream(const MediaType &outputType, uint32_t *streamIndex)
{
    if (!streamIndex)
        return kPointer;
    if (d->state != State::Created)
        return kInvalidRequest;
    if (outputType.major != MajorType::Video || outputType.subtype != Subtype::H264)
        return kInvalidMediaType;
    d->outputType = outputType;
    d->state = State::StreamAdded;
    *streamIndex = 0;
    return kOk;
}

Result SinkWriter::setInputMediaType(uint32_t streamIndex, const MediaType &inputType)
{
    if (d->state == State::Created || streamIndex != 0)
        return kInvalidStreamNumber;
    if (d->state != State::StreamAdded)
        return kInvalidRequest;
    const MediaType &o = d->outputType;
    // Sides must be even because each I420 chroma plane has half the width and half the height.
    const bool sizeOk = inputType.width > 0 && inputType.height > 0 && inputType.width % 2 == 0
        && inputType.height % 2 == 0 && inputType.width <= kMaxDimension && inputType.height <= kMaxDimension;
    if (inputType.major != MajorType::Video || inputType.subtype != Subtype::I420 || !sizeOk
        || inputType.width != o.width || inputType.height != o.height || !frameRateOk(inputType) || !frameRateOk(o)
        || o.averageBitrate == 0)
        return kInvalidMediaType;
    d->inputType = inputType;
    Result r = d->openEncoder();
    if (failed(r))
        return r;
    d->track.width = o.width;
    d->track.height = o.height;
    d->track.fps = o.frameRateNum / o.frameRateDen;
    d->state = State::Configured;
    return kOk;
}

Result SinkWriter::beginWriting()
{
    if (d->state != State::Configured)
        return kInvalidRequest;
    // The head must be the first thing in the file, as finalize later patches the size field at a
    // fixed offset within it.
    const auto head = mp4::fileHead();
    Result r = d->append(head.data(), head.size());
    if (failed(r)) {
        d->state = State::Failed;
        return r;
    }
    d->state = State::Writing;
    return kOk;
}

Result SinkWriter::writeSample(uint32_t streamIndex, const Sample &sample)
{
    if (streamIndex != 0)
        return kInvalidStreamNumber;
    if (d->state != State::Writing)
        return kInvalidRequest;
    if (!sample.hasTime())
        return kInvalidArg;
    const uint64_t w = d->inputType.width, h = d->inputType.height;
    // For 1920x1080, luma is 2,073,600 bytes and each chroma plane 518,400, so a sample must hold
    // exactly 3,110,400. The copy loop below relies on this match to stay within the buffer list.
    const uint64_t luma = w * h, chroma = luma / 4;
    if (sample.totalLength() != luma + 2 * chroma)
        return kInvalidArg;

    const uint64_t planeSize[3] = {luma, chroma, chroma};
    const uint64_t rowSize[3] = {w, w / 2, w / 2};
    const auto &buffers = sample.buffers();
    AVFrame *f = nullptr;
    if (buffers.size() == 3 && buffers[0]->currentLength() == luma && buffers[1]->currentLength() == chroma
        && buffers[2]->currentLength() == chroma) {
        // One buffer per plane, as writers normally give them: the encoder
        // reads them in place (it copies the picture into frames of its own),
        // each holding its buffer alive for as long as it needs it.
        f = d->inPlace;
        av_frame_unref(f);
        f->format = AV_PIX_FMT_YUV420P;
        f->width = int(w);
        f->height = int(h);
        for (int p = 0; p < 3; ++p) {
            // A share of the buffer on the heap, so the pixels outlive the caller's sample if the
            // encoder still refers to them. The read-only flag is what makes the const_cast
            // acceptable.
            auto *owner = new std::shared_ptr<MemoryBuffer>(buffers[size_t(p)]);
            f->buf[p] = av_buffer_create(const_cast<uint8_t *>((*owner)->data()), size_t(planeSize[p]),
                                         releaseSampleBuffer, owner, AV_BUFFER_FLAG_READONLY);
            if (!f->buf[p]) {
                // The failed create did not take the owner, so it is deleted by hand; the unref
                // releases the planes already attached.
                delete owner;
                av_frame_unref(f);
                return kOutOfMemory;
            }
            f->data[p] = f->buf[p]->data;
            f->linesize[p] = int(rowSize[p]);
        }
    } else {
        f = d->frame;
        // The encoder may still refer to the previous picture; in that case the frame gets a fresh
        // buffer instead of being overwritten.
        if (av_frame_make_writable(f) < 0)
            return kOutOfMemory;
        // The sample's buffers form one tightly packed I420 picture, however
        // they are split; copy it plane by plane into the frame's padded rows.
        size_t bi = 0;
        uint64_t bo = 0;
        for (int p = 0; p < 3; ++p) {
            for (uint64_t done = 0; done < planeSize[p];) {
                const auto &buf = buffers[bi];
                const uint64_t avail = buf->currentLength() - bo;
                // The buffer is used up, or was empty from the start: go on to the next.
                if (avail == 0) {
                    ++bi;
                    bo = 0;
                    continue;
                }
                const uint64_t row = done / rowSize[p], col = done % rowSize[p];
                // Stops at the end of the buffer, the row or the plane, whichever is nearest. With
                // rows of 4 and a first buffer of 6 bytes, it copies 4 into row 0, then 2 into row
                // 1, and the next buffer continues at column 2.
                const uint64_t n = std::min({avail, rowSize[p] - col, planeSize[p] - done});
                std::memcpy(f->data[p] + row * uint64_t(f->linesize[p]) + col, buf->data() + bo, n);
                bo += n;
                done += n;
            }
        }
    }
    f->pts = sample.time();
    // A sample without a duration keeps the last one given.
    if (sample.duration() > 0)
        d->track.lastDuration = sample.duration();
    const int sent = avcodec_send_frame(d->codec, f);
    // Drops only this frame's references; any the encoder took keep the buffers alive.
    if (f == d->inPlace)
        av_frame_unref(f);
    if (sent < 0)
        return kFail;
    // Emptying the encoder after every picture keeps it ready to accept the next and puts finished
    // packets in the file at once.
    Result r = d->drain();
    if (failed(r))
        d->state = State::Failed;
    return r;
}

Result SinkWriter::finalize()
{
    if (d->state != State::Writing)
        return kInvalidRequest;
    // A null frame starts the flush, so the drain below runs until the encoder reports its end.
    if (avcodec_send_frame(d->codec, nullptr) < 0)
        return kFail;
    Result r = d->drain();
    if (failed(r)) {
        d->state = State::Failed;
        return r;
    }
    uint8_t size[8];
    // The box size includes its own 16-byte header, which ends at kMediaDataStart: 1000 bytes of
    // media give 1016. It must be taken before the movie box is appended, since that also raises
    // the count.
    mp4::putBE64(size, d->written - (mp4::kMediaDataStart - 16));
    // pwrite leaves the file position alone, so the append below still lands at the end.
    if (::pwrite(d->fd, size, sizeof size, off_t(mp4::kMediaDataSizeOffset)) != ssize_t(sizeof size)) {
        d->state = State::Failed;
        return fromErrno(errno);
    }
    const auto moov = mp4::movieBox(d->track, d->samples);
    r = d->append(moov.data(), moov.size());
    d->state = failed(r) ? State::Failed : State::Finalized;
    return r;
}

} // namespace zd::mediasink
