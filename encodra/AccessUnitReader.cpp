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

// Where the extraction of one access unit stands: the parse buffer, which
// starts at the parse position, the lengths of the units taken so far and
// the unit reached.
struct UnitWalk {
    const uint8_t *buf = nullptr;
    int64_t base = 0; // file offset of buf[0]
    int64_t n = 0;    // bytes in buf
    int64_t end = -1; // end of the media data, -1 while unknown
    std::vector<uint32_t> units;
    int64_t pos = 0; // file offset of the current unit's length field
    int64_t len = 0; // length of the unit at pos
    const uint8_t *at(int64_t offset) const { return buf + (offset - base); }
};

// What one step of the extraction leaves to the caller.
enum class Walk {
    Wait,     // nothing can be handed out now
    Progress, // the parse position moved; call again
    Next,     // the access unit goes on with the unit at pos
    Complete, // the units make one access unit
    Damaged,  // a length field was broken; the access unit is passed over
};

// The media data box ahead of the first unit: true, with the parse position
// behind its header, once it is in the buffer.
bool findMediaBox(EncoderSession &s, const uint8_t *buf, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        if (buf[i] != 'm')
            continue;
        if (n - i < 4)
            return false;
        if (std::memcmp(buf + i, "mdat", 4) == 0) {
            ENCODRA_LOG("MDAT position found: %d \n", int(i));
            s.mediaBoxStart = i >= 4 ? i - 4 : -1;
            s.parsePosition = i + 12;
            return true;
        }
    }
    return false;
}

// The unit at the parse position. Until the first key frame, parameter sets
// are held back for it and other units passed over; after it, the unit
// (normally the delimiter) opens the access unit.
Walk openAccessUnit(EncoderSession &s, UnitWalk &w)
{
    if (s.waitForKeyframe) {
        if (w.len != 0 && w.buf[4] == kIdrSlice) {
            s.waitForKeyframe = false;
            return Walk::Next;
        }
        if (w.len != 0) {
            holdParameterSet(s, w.buf + 4, uint32_t(w.len));
            s.parsePosition += 4 + w.len;
            return Walk::Progress;
        }
        ENCODRA_LOG("detected null bytes, return.\n");
        return Walk::Wait;
    }
    w.units.push_back(uint32_t(w.len));
    w.pos = w.base + 4 + w.len;
    if (w.end >= 0 && w.pos >= w.end)
        return Walk::Complete;
    if (w.pos + 4 > w.base + w.n) {
        ENCODRA_LOG("Can't get buffer of next slice, readed bytes is too short. Buffer size: %d, next slice "
                    "position: %d, max available position: %d. \n",
                    int(w.n), int(w.pos + 4), int(w.base + w.n));
        return Walk::Wait;
    }
    w.len = be32(w.at(w.pos));
    return w.len == 2 ? Walk::Complete : Walk::Next;
}

// After a broken length field: how far the next delimiter's length field
// lies (*skipped). Wait when the buffer holds none.
Walk findNextDelimiter(const EncoderSession &s, const UnitWalk &w, int64_t *skipped)
{
    const int64_t i = w.pos - w.base;
    int64_t j = i;
    bool found = false;
    for (; j < w.n - 3; ++j) {
        if (w.buf[j] == 0 && w.buf[j + 1] == 0 && w.buf[j + 2] == 0 && w.buf[j + 3] == 2) {
            found = true;
            break;
        }
    }
    if (!found) {
        ENCODRA_LOG("Can't repare frame! \n");
        return Walk::Wait;
    }
    *skipped = j - i;
    ENCODRA_LOG("New length of next slice: %d %d %d %d , new slice pos: %d, current byteStream pos: %d, "
                "readed bytes: %d, buffer pos: %d, buffer size: %d, old slice pos: %d \n",
                w.buf[j], w.buf[j + 1], w.buf[j + 2], w.buf[j + 3], int(w.pos), int(w.base), int(s.bytesRead), int(j),
                int(w.n), int(w.pos - j));
    return Walk::Damaged;
}

// Takes units from pos on up to the next delimiter (a unit of length 2) or
// the end of the media data; a length field that cannot be right (none, or
// too many units) sends it looking for the next delimiter.
Walk walkUnits(const EncoderSession &s, UnitWalk &w, int64_t *skipped)
{
    for (;;) {
        if (w.pos + 4 + w.len > w.base + w.n)
            return Walk::Wait;
        w.units.push_back(uint32_t(w.len));
        w.pos += 4 + w.len;
        if (w.end >= 0 && w.pos >= w.end)
            return Walk::Complete;
        if (w.pos + 4 > w.base + w.n)
            return Walk::Wait;
        const uint8_t *field = w.at(w.pos);
        const uint32_t next = be32(field);
        const bool invalid = next == 0 || (int(w.units.size()) >= kMaxUnitsPerAccessUnit && next != 2);
        if (!invalid) {
            if (next == 2)
                return Walk::Complete;
            w.len = next;
            continue;
        }
        ENCODRA_LOG("Invalid next slice length: %d %d %d %d, searching... \n", field[0], field[1], field[2], field[3]);
        return findNextDelimiter(s, w, skipped);
    }
}

void dropDamagedAccessUnit(EncoderSession &s, int64_t total, int64_t skipped)
{
    s.parsePosition += total + skipped;
    ENCODRA_LOG("Skip frame! Count of pts: %d \n", int(s.inputPtsQueue.size()));
    // The lost unit's frame goes with it, or every later unit would
    // carry the time of the frame before its own.
    if (!s.inputPtsQueue.empty())
        s.inputPtsQueue.pop_front();
}

// The access unit in Annex-B form (*outSize bytes); null when there is no
// memory for it. The first access unit carries the parameter sets met
// before it.
std::unique_ptr<uint8_t[]> annexB(EncoderSession &s, const UnitWalk &walk, int64_t total, int64_t *outSize)
{
    const bool leadWithParameterSets = !s.heldSps.empty() && !s.heldPps.empty();
    *outSize = total;
    if (leadWithParameterSets)
        *outSize += int64_t(s.heldSps.size() + s.heldPps.size()) + 8;
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size_t(*outSize)]);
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
    int64_t offset = walk.base;
    for (uint32_t l : walk.units) {
        emit(walk.at(offset) + 4, l);
        offset += 4 + int64_t(l);
    }
    return out;
}

// The time of the access unit handed out: the frame's the queue holds, or,
// for a unit of no frame the queue knows (the encoder makes none), just
// after the last one handed out.
int64_t nextPts(EncoderSession &s, const OutputClock &clock)
{
    if (!s.inputPtsQueue.empty()) {
        const int64_t pts = s.inputPtsQueue.front();
        s.inputPtsQueue.pop_front();
        return pts;
    }
    ENCODRA_LOG("No pts queued, last pts: %d. increment. \n", int(clock.lastOutputPts));
    return stepped(clock.lastOutputPts, 100);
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
    if (s.parsePosition == 0 && s.waitForKeyframe) {
        *gotPacket = findMediaBox(s, s.parseBuffer.data(), n) ? 1 : 0;
        return nullptr;
    }

    UnitWalk walk;
    walk.buf = s.parseBuffer.data();
    walk.base = s.parsePosition;
    walk.n = n;
    walk.end = mediaEnd(s);
    // Nothing but the index follows the media data of a finalized file.
    if (walk.end >= 0 && walk.base >= walk.end)
        return nullptr;
    if (n < 4)
        return nullptr;
    walk.len = be32(walk.buf);
    if (n < walk.len + 4)
        return nullptr;
    walk.pos = walk.base;

    int64_t skipped = 0;
    Walk step = openAccessUnit(s, walk);
    if (step == Walk::Next)
        step = walkUnits(s, walk, &skipped);
    if (step == Walk::Progress)
        *gotPacket = 1;
    if (step != Walk::Complete && step != Walk::Damaged)
        return nullptr;
    int64_t total = 0;
    for (uint32_t l : walk.units)
        total += int64_t(l) + 4;
    if (step == Walk::Damaged) {
        dropDamagedAccessUnit(s, total, skipped);
        return nullptr;
    }

    int64_t outSize = 0;
    std::unique_ptr<uint8_t[]> out = annexB(s, walk, total, &outSize);
    if (!out)
        return nullptr;
    s.parsePosition += total;
    *size = uint32_t(outSize);
    *gotPacket = 1;
    *pts = nextPts(s, clock);
    clock.lastOutputPts = *pts;
    s.lastOutputBuffer = std::move(out);
    return s.lastOutputBuffer.get();
}

} // namespace zd::encodra
