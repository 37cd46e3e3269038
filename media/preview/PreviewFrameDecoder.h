#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

extern "C" {
struct AVCodec;
struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
}

// A synchronous single-threaded file decoder for moving previews: reads the
// first video stream frame by frame and hands each picture to a callback.
class PreviewFrameDecoder {
public:
    using Callback = void (*)(AVFrame *frame, PreviewFrameDecoder *decoder, void *userData);

    struct StreamInfo {
        AVCodecContext *codecContext = nullptr;
        const AVCodec *decoder = nullptr;
        float duration = 0; // seconds
        float fps = 0;
        float timeBase = 0; // seconds per time-base unit
    };

    PreviewFrameDecoder();
    ~PreviewFrameDecoder();
    PreviewFrameDecoder(const PreviewFrameDecoder &) = delete;
    PreviewFrameDecoder &operator=(const PreviewFrameDecoder &) = delete;

    void init(Callback callback, void *userData);
    // false when the input cannot be opened or holds no stream information.
    bool open(const std::string &path);
    // true when a picture was decoded; false at the end of the input.
    bool readNextFrame();
    float fps() const;
    void stop() { m_ended = true; }
    // While the flag is set, opening and reading give up at once, even on a
    // peer that stopped answering. Set before `open`; the flag outlives this.
    void setInterruptFlag(const std::atomic<bool> *flag) { m_interrupt = flag; }
    bool ended() const { return m_ended; }
    void close();

    const std::vector<int> &videoStreamIndexes() const { return m_videoStreamIndexes; }
    const StreamInfo *info(int streamIndex) const;
    int frameCount() const { return m_frameCount; }
    AVFrame *frame() const { return m_frame; }

private:
    AVPacket *m_packet = nullptr;
    std::vector<int> m_videoStreamIndexes;
    std::map<int, StreamInfo> m_streamInfo;
    bool m_ended = false;
    AVFormatContext *m_formatContext = nullptr;
    AVDictionary *m_options = nullptr;
    AVFrame *m_frame = nullptr;
    int m_frameCount = 0;
    Callback m_callback = nullptr;
    void *m_userData = nullptr;
    const std::atomic<bool> *m_interrupt = nullptr;
};
