#pragma once

#include "encodra/EncoderSession.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace zd::encodra {

// The library's state and operations behind the exported C functions: the
// bitrate presets and saved parameters that outlive sessions, and the one
// session.
class Encoder {
public:
    Encoder() = default;
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    int init(int width, int height, int fps, const char *dataDir, bool allowBitrateChange);
    bool putVideoFrame(uint8_t **planes, int64_t pts);
    const uint8_t *getEncodedPacket(char *gotPacket, uint32_t *size, int64_t *pts);
    bool freeLastBuffer();
    bool finalize();
    bool deinitialize();
    uint32_t increaseBitrate();
    uint32_t lowerBitrate();

    // Read-only views for diagnostics and tests.
    const EncoderSession *session() const { return m_session.get(); }
    uint32_t lowerPreset() const { return m_lowerPreset; }
    uint32_t upperPreset() const { return m_upperPreset; }
    uint32_t currentBitrate() const { return m_currentBitrate; }
    uint32_t targetBitrate() const { return m_targetBitrate; }
    const OutputClock &outputClock() const { return m_clock; }

    // Size above which the temporary file is started afresh; kTempFileLimit
    // unless a test wants to see many roll-overs in a short run.
    void setTempFileLimit(int64_t bytes) { m_tempFileLimit = bytes; }

private:
    void selectBitratePresets(uint32_t height);
    void buildSession();
    int startEncoderSession();
    int32_t createSinkWriter();
    void pushInputPts(int64_t pts);
    void reinitializeEncoder();
    void carryRemainingUnits();
    const uint8_t *handOutCarried(char *gotPacket, uint32_t *size, int64_t *pts);

    bool m_allowBitrateChange = false;
    uint32_t m_savedWidth = 0;
    uint32_t m_savedHeight = 0;
    uint32_t m_savedFps = 0;
    uint32_t m_lowerPreset = 4000000;
    uint32_t m_upperPreset = 8000000;
    uint32_t m_currentBitrate = 0;
    uint32_t m_targetBitrate = 0;
    std::string m_dataDir;
    int64_t m_tempFileLimit = kTempFileLimit;
    // One stream's time line: set back by init, kept by re-initialisation.
    OutputClock m_clock;
    std::unique_ptr<EncoderSession> m_session;
    // Units an ended session still held when a new one replaced it: handed
    // out before any of the new session's, so no frame is lost to a
    // re-initialisation.
    struct CarriedUnit {
        std::unique_ptr<uint8_t[]> data;
        uint32_t size = 0;
        int64_t pts = 0;
    };
    std::deque<CarriedUnit> m_carried;
};

} // namespace zd::encodra
