#pragma once

extern "C" {
struct AVPacket;
struct AVFrame;
}

// Taps a stream's decoded output; the video encoder installs one on the audio
// stream of the input it converts. Called on the stream's decode worker, with
// each decoded frame still timed in the input stream's time base.
class IPacketListener {
public:
    virtual ~IPacketListener() = default;
    virtual void putPacket(AVPacket *packet) = 0;
    virtual void encodeAudioFrame(AVFrame *frame) = 0;
};
