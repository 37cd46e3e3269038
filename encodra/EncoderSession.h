#pragma once

#include "platform/mediasink/MediaSink.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace zd::encodra {

// The presentation time handed out last. It lives beside the sessions, not
// in them: a re-initialisation replaces the session in the middle of one
// stream, and a unit without a queued time follows the last one given.
struct OutputClock {
    int64_t lastOutputPts = 0;
};

// One run of the encoder: the sink writer that writes the temporary file and
// the state of reading that file back.
struct EncoderSession {
    std::unique_ptr<zd::mediasink::SinkWriter> sinkWriter;
    int64_t firstSampleTime = -1;
    uint32_t streamIndex = 0;

    // Read-back state. parseBuffer holds the file bytes from bufferBase up to
    // bytesRead; after every successful read bufferBase equals parsePosition.
    int64_t parsePosition = 0;
    int64_t bytesRead = 0;
    int64_t bufferedBytes = 0;
    int64_t bufferBase = 0;
    std::vector<uint8_t> parseBuffer;
    bool waitForKeyframe = true;
    // Parameter sets met before the first IDR picture; they lead the first
    // access unit so that it decodes on its own.
    std::vector<uint8_t> heldSps;
    std::vector<uint8_t> heldPps;
    // Where the media data box starts and ends in the file; the end is known
    // only once the writer has been finalized.
    int64_t mediaBoxStart = -1;
    int64_t mediaEnd = -1;
    bool finalized = false;

    int64_t lastInputPts = 0;
    // The times of the frames whose units have not been handed out yet, oldest first.
    std::deque<int64_t> inputPtsQueue;
    std::unique_ptr<uint8_t[]> lastOutputBuffer;

    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t bitrate = 0;
    zd::mediasink::Subtype outputSubtype = zd::mediasink::Subtype::H264;
    zd::mediasink::Subtype inputSubtype = zd::mediasink::Subtype::I420;
    std::string tempPath;

    // Which start-up steps succeeded, so that ending the session undoes only those.
    bool threadInitialized = false;
    bool frameworkStarted = false;
};

// A temporary file larger than this makes the encoder start a new one.
constexpr int64_t kTempFileLimit = 524288000;
constexpr const char *kTempFileName = "/temp_stream.mp4";

// Size of a file in bytes, 0 when it cannot be looked up.
int64_t fileSize(const std::string &path);

} // namespace zd::encodra
