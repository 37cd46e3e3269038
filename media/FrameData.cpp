/*
 * Turns the camera's SEI messages in an H.264 packet into a chain of typed records. scanFrameData
 * drives it: findNextUserDataSei locates and unescapes one message and moves the position past it,
 * then prependFrameDataRecord picks a record type by the 16-byte identifier and puts it at the
 * head. The caller owns the chain returned, and deleting its head frees the rest.
 */
#include "media/FrameData.h"

#include <QJsonDocument>
#include <cstring>

namespace zd::media::frame_data {
const uint8_t kProfileUuid[16] = {0xe9, 0xae, 0x22, 0xa6, 0xb9, 0x09, 0x11, 0xe4,
                                  0xb2, 0x5f, 0xc8, 0x60, 0x00, 0xc7, 0x8a, 0xb5};
const uint8_t kAccelerometerUuid[16] = {0x02, 0xb0, 0x64, 0xf0, 0x73, 0x31, 0x43, 0xe7,
                                        0xb7, 0xb0, 0x2e, 0x1d, 0x06, 0x47, 0xf2, 0x0d};
const uint8_t kTimestampUuid[16] = {0xee, 0x52, 0xae, 0xb0, 0x23, 0xc2, 0x46, 0x7b,
                                    0x89, 0x26, 0x75, 0xcf, 0xe0, 0xe4, 0x6e, 0x9c};
const uint8_t kMotionDetectUuid[16] = {0x25, 0x2a, 0x3a, 0xf8, 0x01, 0x28, 0x4f, 0xd2,
                                       0xae, 0xe3, 0x06, 0x30, 0x0b, 0x0b, 0xe7, 0x5e};
} // namespace zd::media::frame_data

ExtendedFrameData::~ExtendedFrameData()
{
    // Iterative, so a long hostile chain cannot exhaust the stack.
    ExtendedFrameData *n = next;
    next = nullptr;
    while (n) {
        ExtendedFrameData *after = n->next;
        // Detached before the delete, so the destructor run for n finds no next and does not
        // recurse.
        n->next = nullptr;
        delete n;
        n = after;
    }
}

namespace {

template<typename T> T readLE(const char *p)
{
    // Stored little-endian; this program only runs on little-endian hosts.
    T v;
    // Copied rather than cast, since the payload pointer may not be aligned for T.
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

ExtendedFrameData *makeFrameDataRecord(const char *payload, int payloadSize)
{
    using namespace zd::media::frame_data;
    // Also turns away negative sizes, so len below is never negative.
    if (!payload || payloadSize < 16)
        return nullptr;
    const char *data = payload + 16;
    const int len = payloadSize - 16;
    if (std::memcmp(payload, kProfileUuid, 16) == 0) {
        if (len < 4)
            return nullptr;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(data);
        // Only the low three bytes count: ff ff ff 00 is as unset as ff ff ff ff.
        if (b[0] == 0xff && b[1] == 0xff && b[2] == 0xff)
            return nullptr;
        auto *r = new ProfileData;
        r->profileNumber = readLE<int32_t>(data);
        // The text is whatever follows the number: a 24-byte payload has len 8 and so 4 bytes of
        // text. With len 4 it is empty.
        r->profileText = QString::fromUtf8(data + 4, len - 4);
        return r;
    }
    if (std::memcmp(payload, kAccelerometerUuid, 16) == 0) {
        if (len < 12)
            return nullptr;
        auto *r = new AccelerometerData;
        r->x = readLE<float>(data);
        r->y = readLE<float>(data + 4);
        r->z = readLE<float>(data + 8);
        return r;
    }
    if (std::memcmp(payload, kTimestampUuid, 16) == 0) {
        if (len < 16)
            return nullptr;
        auto *r = new TimestampData;
        r->timestamp = readLE<int64_t>(data);
        r->value2 = readLE<int64_t>(data + 8);
        return r;
    }
    if (std::memcmp(payload, kMotionDetectUuid, 16) == 0) {
        // No least length here: an identifier alone still makes a record, with empty text and
        // JSON.
        auto *r = new MotionDetectData;
        const QByteArray bytes(data, len);
        r->text = QString::fromUtf8(bytes);
        r->json = QJsonDocument::fromJson(bytes).object();
        return r;
    }
    return nullptr;
}

ExtendedFrameData *prependFrameDataRecord(const char *payload, int payloadSize, ExtendedFrameData *chain)
{
    ExtendedFrameData *r = makeFrameDataRecord(payload, payloadSize);
    if (!r)
        return chain;
    // Messages A, B, C in stream order end up as C, B, A.
    r->next = chain;
    return r;
}

namespace {

const uint8_t kSeiStart[6] = {0x00, 0x00, 0x00, 0x01, 0x06, 0x05};

// Offset of the next 00 00 00 01 06 05 at or after pos, or -1.
int findSeiStart(const uint8_t *data, int size, int pos)
{
    for (int i = pos; i + 6 <= size; ++i) {
        // Skip fast to the next zero: the start code begins with one.
        const void *z = std::memchr(data + i, 0, size - i);
        if (!z)
            return -1;
        i = int(static_cast<const uint8_t *>(z) - data);
        // i has just jumped ahead, so the loop's own bound no longer covers the six bytes compared
        // next.
        if (i + 6 > size)
            return -1;
        if (std::memcmp(data + i, kSeiStart, 6) == 0)
            return i;
    }
    return -1;
}

// End of the NAL unit whose bytes begin at `from`: the next 00 00 01 or
// 00 00 00, which emulation prevention keeps out of a NAL's body, or the end.
int nalEnd(const uint8_t *data, int size, int from)
{
    for (int i = from; i + 3 <= size; ++i) {
        // An escaped 00 00 03 does not match, as its third byte is above 1.
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] <= 1)
            return i;
    }
    return size;
}

} // namespace

int findNextUserDataSei(const uint8_t *data, int size, int &pos, std::vector<char> &payload)
{
    if (!data || size <= 0 || pos < 0)
        return 0;
    const int start = findSeiStart(data, size, pos);
    if (start < 0)
        return 0;
    const int body = start + 6;
    const int end = nalEnd(data, size, body);

    // SEI size coding: every 0xFF adds 255 and another byte follows.
    // Emulation prevention applies to the size bytes too.
    int i = body;
    // Counts the zeros just read across size and payload bytes alike: 00 00 03 01 comes out as 00
    // 00 01, and the count starts again after the dropped 03.
    int zeros = 0;
    auto nextByte = [&](uint8_t &out) -> bool {
        while (i < end) {
            const uint8_t b = data[i++];
            if (zeros >= 2 && b == 0x03) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            out = b;
            return true;
        }
        return false;
    };
    int64_t payloadSize = 0;
    uint8_t b = 0;
    for (;;) {
        if (!nextByte(b))
            return 0;
        // Size bytes ff 05 give 255 + 5 = 260; the first byte other than ff ends the size.
        payloadSize += b;
        if (b != 0xff)
            break;
        if (payloadSize > end - body) // cannot fit in the NAL: hostile
            return 0;
    }
    // Bounds the allocation below by the bytes left in the NAL unit. Escape bytes still count as
    // room here, so the copy loop can run out and has its own check.
    if (payloadSize <= 0 || payloadSize > end - i)
        return 0;
    payload.resize(size_t(payloadSize));
    for (int64_t n = 0; n < payloadSize; ++n) {
        if (!nextByte(b))
            return 0; // runs past its NAL after unescaping
        payload[size_t(n)] = char(b);
    }
    // Moved on success only; after a failure pos is unchanged, though payload may be partly
    // overwritten.
    pos = i;
    return int(payloadSize);
}

ExtendedFrameData *scanFrameData(const uint8_t *data, int size, int *end)
{
    ExtendedFrameData *chain = nullptr;
    std::vector<char> payload;
    int pos = 0;
    int last = 0;
    for (;;) {
        const int n = findNextUserDataSei(data, size, pos, payload);
        // A malformed message ends the scan too, but the records found before it are kept.
        if (n <= 0)
            break;
        chain = prependFrameDataRecord(payload.data(), n, chain);
        // Advances even when the message made no record, such as one with an unknown identifier,
        // so end can be nonzero with a null chain.
        last = pos;
    }
    if (end)
        *end = last;
    return chain;
}
