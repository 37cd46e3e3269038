#include "encodra/AccessUnitReader.h"

#include "encodra/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/stat.h>

namespace zd::encodra {

namespace {

constexpr uint8_t kIdrSlice = 0x65;
constexpr int kMaxUnitsPerAccessUnit = 5;

uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// End of the media data box, known once the writer has been finalized and
// has written the box's real size. -1 while unknown.
int64_t mediaEnd(EncoderSession &s)
{
    if (s.mediaEnd >= 0 || !s.finalized || s.mediaBoxStart < 0)
        return s.mediaEnd;
    std::FILE *f = std::fopen(s.tempPath.c_str(), "rb");
    if (!f)
        return -1;
    uint8_t head[16];
    const bool ok = fseeko(f, off_t(s.mediaBoxStart), SEEK_SET) == 0 && std::fread(head, 1, 16, f) == 16;
    std::fclose(f);
    if (ok && be32(head) == 1 && std::memcmp(head + 4, "mdat", 4) == 0) {
        const uint64_t size = (uint64_t(be32(head + 8)) << 32) | be32(head + 12);
        if (size > 16 && size < uint64_t(INT64_MAX))
            s.mediaEnd = s.mediaBoxStart + int64_t(size);
    }
    return s.mediaEnd;
}

// The next value after `pts`; at the end of the range time stands still
// rather than wrapping to the far past.
int64_t stepped(int64_t pts, int64_t step)
{
    int64_t next;
    return __builtin_add_overflow(pts, step, &next) ? std::numeric_limits<int64_t>::max() : next;
}

void holdParameterSet(EncoderSession &s, const uint8_t *unit, uint32_t length)
{
    const uint8_t type = unit[0] & 0x1F;
    if (type == 7)
        s.heldSps.assign(unit, unit + length);
    else if (type == 8)
        s.heldPps.assign(unit, unit + length);
}

} // namespace

int64_t fileSize(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return int64_t(st.st_size);
}

bool readTempFileTail(EncoderSession &s, int64_t *buffered, bool *reinitialize)
{
    *reinitialize = false;
    *buffered = 0;
    const int64_t size = fileSize(s.tempPath);
    if (size == 0 && !s.waitForKeyframe) {
        ENCODRA_LOG("length of stream is null, return. \n");
        *reinitialize = true;
        return false;
    }
    if (size <= s.bytesRead) {
        if (s.bufferedBytes == 0)
            return false;
    } else {
        std::FILE *f = std::fopen(s.tempPath.c_str(), "rb");
        if (!f) {
            ENCODRA_LOG("Can't open temp file: %d \n", errno);
            return false;
        }
        const size_t want = size_t(size - s.bytesRead);
        const size_t old = s.parseBuffer.size();
        size_t got = 0;
        if (s.bytesRead == 0 || fseeko(f, off_t(s.bytesRead), SEEK_SET) == 0) {
            s.parseBuffer.resize(old + want);
            got = std::fread(s.parseBuffer.data() + old, 1, want, f);
            s.parseBuffer.resize(old + got);
        }
        std::fclose(f);
        s.bytesRead += int64_t(got);
    }
    // Drop what lies before the parse position; the buffer then starts at it.
    const int64_t drop = std::min<int64_t>(s.parsePosition - s.bufferBase, int64_t(s.parseBuffer.size()));
    if (drop > 0) {
        s.parseBuffer.erase(s.parseBuffer.begin(), s.parseBuffer.begin() + drop);
        s.bufferBase += drop;
    }
    s.bufferedBytes = s.bufferBase == s.parsePosition ? std::max<int64_t>(0, s.bytesRead - s.parsePosition) : 0;
    *buffered = s.bufferedBytes;
    return true;
}

const uint8_t *readNextAccessUnit(EncoderSession &s, OutputClock &clock, char *gotPacket, uint32_t *size, int64_t *pts,
                                  bool *reinitialize)
{
    *gotPacket = 0;
    int64_t n = 0;
    if (!readTempFileTail(s, &n, reinitialize)) {
        ENCODRA_LOG("Can't read buffer! \n");
        return nullptr;
    }
    const uint8_t *buf = s.parseBuffer.data();
    const int64_t base = s.parsePosition;

    // Look for the media data box first.
    if (s.parsePosition == 0 && s.waitForKeyframe) {
        for (int64_t i = 0; i < n; ++i) {
            if (buf[i] != 'm')
                continue;
            if (n - i < 4)
                return nullptr;
            if (std::memcmp(buf + i, "mdat", 4) == 0) {
                ENCODRA_LOG("MDAT position found: %d \n", int(i));
                s.mediaBoxStart = i >= 4 ? i - 4 : -1;
                s.parsePosition = i + 12;
                *gotPacket = 1;
                return nullptr;
            }
        }
        return nullptr;
    }

    // Nothing but the index follows the media data of a finalized file.
    const int64_t end = mediaEnd(s);
    if (end >= 0 && base >= end)
        return nullptr;

    if (n < 4)
        return nullptr;
    int64_t len = be32(buf);
    if (n < len + 4)
        return nullptr;

    std::vector<uint32_t> units;
    int64_t pos = base; // file offset of the current unit's length field
    auto at = [&](int64_t offset) { return buf + (offset - base); };
    bool complete = false;

    if (s.waitForKeyframe) {
        if (len != 0 && buf[4] == kIdrSlice) {
            s.waitForKeyframe = false;
        } else if (len != 0) {
            holdParameterSet(s, buf + 4, uint32_t(len));
            s.parsePosition += 4 + len;
            *gotPacket = 1;
            return nullptr;
        } else {
            ENCODRA_LOG("detected null bytes, return.\n");
            return nullptr;
        }
    } else {
        // The unit at the parse position (normally the delimiter) opens the access unit.
        units.push_back(uint32_t(len));
        pos = base + 4 + len;
        if (end >= 0 && pos >= end) {
            complete = true;
        } else if (pos + 4 > base + n) {
            ENCODRA_LOG("Can't get buffer of next slice, readed bytes is too short. Buffer size: %d, next slice "
                        "position: %d, max available position: %d. \n",
                        int(n), int(pos + 4), int(base + n));
            return nullptr;
        } else {
            len = be32(at(pos));
            complete = len == 2;
        }
    }

    bool skipped = false;
    int64_t skippedCount = 0;
    while (!complete) {
        if (pos + 4 + len > base + n)
            return nullptr;
        units.push_back(uint32_t(len));
        pos += 4 + len;
        if (end >= 0 && pos >= end)
            break;
        if (pos + 4 > base + n)
            return nullptr;
        const uint8_t *field = at(pos);
        const uint32_t next = be32(field);
        const bool invalid = next == 0 || (int(units.size()) >= kMaxUnitsPerAccessUnit && next != 2);
        if (!invalid) {
            if (next == 2)
                break;
            len = next;
            continue;
        }
        ENCODRA_LOG("Invalid next slice length: %d %d %d %d, searching... \n", field[0], field[1], field[2], field[3]);
        const int64_t i = pos - base;
        int64_t j = i;
        bool found = false;
        for (; j < n - 3; ++j) {
            if (buf[j] == 0 && buf[j + 1] == 0 && buf[j + 2] == 0 && buf[j + 3] == 2) {
                found = true;
                break;
            }
        }
        if (!found) {
            ENCODRA_LOG("Can't repare frame! \n");
            return nullptr;
        }
        skippedCount = j - i;
        ENCODRA_LOG("New length of next slice: %d %d %d %d , new slice pos: %d, current byteStream pos: %d, "
                    "readed bytes: %d, buffer pos: %d, buffer size: %d, old slice pos: %d \n",
                    buf[j], buf[j + 1], buf[j + 2], buf[j + 3], int(pos), int(base), int(s.bytesRead), int(j), int(n),
                    int(pos - j));
        skipped = true;
        break;
    }

    int64_t total = 0;
    for (uint32_t l : units)
        total += int64_t(l) + 4;

    if (skipped) {
        s.parsePosition += total + skippedCount;
        ENCODRA_LOG("Skip frame! Count of pts: %d \n", int(s.inputPtsQueue.size()));
        // The lost unit's frame goes with it, or every later unit would
        // carry the time of the frame before its own.
        if (!s.inputPtsQueue.empty())
            s.inputPtsQueue.pop_front();
        return nullptr;
    }

    // The first access unit carries the parameter sets met before it.
    const bool leadWithParameterSets = !s.heldSps.empty() && !s.heldPps.empty();
    int64_t outSize = total;
    if (leadWithParameterSets)
        outSize += int64_t(s.heldSps.size() + s.heldPps.size()) + 8;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size_t(outSize)]);
    if (!out)
        return nullptr;
    uint8_t *w = out.get();
    auto emit = [&w](const uint8_t *unit, size_t length) {
        static const uint8_t startCode[4] = {0, 0, 0, 1};
        std::memcpy(w, startCode, 4);
        std::memcpy(w + 4, unit, length);
        w += 4 + length;
    };
    if (leadWithParameterSets) {
        emit(s.heldSps.data(), s.heldSps.size());
        emit(s.heldPps.data(), s.heldPps.size());
        s.heldSps.clear();
        s.heldPps.clear();
    }
    int64_t offset = base;
    for (uint32_t l : units) {
        emit(at(offset) + 4, l);
        offset += 4 + int64_t(l);
    }

    s.parsePosition += total;
    *size = uint32_t(outSize);
    *gotPacket = 1;
    if (!s.inputPtsQueue.empty()) {
        *pts = s.inputPtsQueue.front();
        s.inputPtsQueue.pop_front();
    } else {
        // A unit of no frame the queue knows (the encoder makes none): it
        // follows the last one handed out.
        ENCODRA_LOG("No pts queued, last pts: %d. increment. \n", int(clock.lastOutputPts));
        *pts = stepped(clock.lastOutputPts, 100);
    }
    clock.lastOutputPts = *pts;
    s.lastOutputBuffer = std::move(out);
    return s.lastOutputBuffer.get();
}

} // namespace zd::encodra
