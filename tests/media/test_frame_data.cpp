// SEI user-data records: wire format, size coding, emulation prevention and
// the bounds a hostile stream must not get past.
#include "media/FrameData.h"

#include <QJsonArray>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the value's bytes in host order, so on a little-endian machine an int32_t of 12 is
// appended as 0C 00 00 00.
template<typename T> void putLE(Bytes &b, T v)
{
    uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof v);
    b.insert(b.end(), raw, raw + sizeof v);
}

// Escaped NAL body for an SEI message; sizeOverride replaces the true size coding.
Bytes sei(const uint8_t *uuid, const Bytes &data, const Bytes &sizeOverride = {}, uint8_t type = 0x05)
{
    Bytes rbsp{type};
    if (sizeOverride.empty()) {
        size_t size = 16 + data.size();
        // Each FF adds 255 and the last byte must be below 255, hence >= here: a size of 255 is
        // coded FF 00, not a lone FF.
        while (size >= 255) {
            rbsp.push_back(0xff);
            size -= 255;
        }
        rbsp.push_back(uint8_t(size));
    } else {
        // Only the declared size changes; the identifier and data below are still written in full,
        // which lets a test make the two disagree.
        rbsp.insert(rbsp.end(), sizeOverride.begin(), sizeOverride.end());
    }
    rbsp.insert(rbsp.end(), uuid, uuid + 16);
    rbsp.insert(rbsp.end(), data.begin(), data.end());
    // The RBSP stop bit with its zero padding; it is not part of the declared payload size.
    rbsp.push_back(0x80);
    // The start code and the SEI NAL header go in before the escaping loop, which would otherwise
    // break up the start code's own zeros.
    Bytes nal{0, 0, 0, 1, 0x06};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // After two zeros, a byte of 0 to 3 could look like a start code, so a 3 goes in front of
        // it. The count restarts there and then includes the byte itself: four zeros come out as
        // 00 00 03 00 00.
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two 64-bit values after the 16-byte identifier make a 32-byte payload.
Bytes timestamp(int64_t t, int64_t v2)
{
    Bytes d;
    putLE(d, t);
    putLE(d, v2);
    return sei(zd::media::frame_data::kTimestampUuid, d);
}

Bytes accel(float x, float y, float z)
{
    Bytes d;
    putLE(d, x);
    putLE(d, y);
    putLE(d, z);
    return sei(zd::media::frame_data::kAccelerometerUuid, d);
}

// Turns the four-byte start code into the three-byte form. The parameter is a copy, so the
// caller's bytes stay whole.
Bytes dropFirst(Bytes b)
{
    b.erase(b.begin());
    return b;
}

// A NAL of a type other than SEI (0x65 is an IDR slice), standing for the picture data that
// follows the messages.
const Bytes kSlice{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};

// Scans a heap copy of exactly the packet's size, so AddressSanitizer sees any
// read past its end.
std::vector<std::unique_ptr<ExtendedFrameData>> scan(const Bytes &packet)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size()]);
    if (!packet.empty())
        std::memcpy(exact.get(), packet.data(), packet.size());
    ExtendedFrameData *chain = scanFrameData(exact.get(), int(packet.size()));
    std::vector<std::unique_ptr<ExtendedFrameData>> out;
    while (chain) {
        ExtendedFrameData *next = chain->next;
        // Deleting a record also frees those linked behind it, so each one is unlinked before a
        // unique_ptr owns it. Otherwise the later records would be freed twice.
        chain->next = nullptr;
        out.emplace_back(chain);
        chain = next;
    }
    return out;
}

} // namespace

TEST(FrameData, ChainIsNewestFirstWithEveryKind)
{
    Bytes profile;
    // The profile payload is a four-byte number followed directly by the text.
    putLE<int32_t>(profile, 12);
    const std::string xml = "<profile name=\"_e12\"/>";
    profile.insert(profile.end(), xml.begin(), xml.end());
    const std::string json = "{\"motion_detection\":[{\"datetime\":5}]}";
    const Bytes packet =
        cat({sei(zd::media::frame_data::kProfileUuid, profile), timestamp(1234567, 9), accel(1.5f, -2.0f, 9.81f),
             sei(zd::media::frame_data::kMotionDetectUuid, Bytes(json.begin(), json.end())), kSlice});
    const auto records = scan(packet);
    // An ASSERT, because the lines below index four records and would read past the vector if
    // fewer came back.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]->kind, ExtendedFrameData::MotionDetect);
    EXPECT_EQ(records[1]->kind, ExtendedFrameData::Accelerometer);
    EXPECT_EQ(records[2]->kind, ExtendedFrameData::Timestamp);
    EXPECT_EQ(records[3]->kind, ExtendedFrameData::Profile);
    // The cast is unchecked; it is right only if the kind compared above matches the derived type.
    auto *m = static_cast<MotionDetectData *>(records[0].get());
    EXPECT_EQ(m->text, QString::fromStdString(json));
    EXPECT_EQ(m->json.value("motion_detection").toArray().at(0).toObject().value("datetime").toInt(), 5);
    auto *a = static_cast<AccelerometerData *>(records[1].get());
    EXPECT_FLOAT_EQ(a->x, 1.5f);
    EXPECT_FLOAT_EQ(a->y, -2.0f);
    EXPECT_FLOAT_EQ(a->z, 9.81f);
    auto *t = static_cast<TimestampData *>(records[2].get());
    EXPECT_EQ(t->timestamp, 1234567);
    EXPECT_EQ(t->value2, 9);
    auto *p = static_cast<ProfileData *>(records[3].get());
    EXPECT_EQ(p->profileNumber, 12);
    EXPECT_EQ(p->profileText, QString::fromStdString(xml));
}

TEST(FrameData, SizeCodingAndEmulationPrevention)
{
    // 273-byte payload: the size is coded FF 12.
    Bytes big(273 - 16, 'x');
    const Bytes motion = sei(zd::media::frame_data::kMotionDetectUuid, big);
    // Bytes 0 to 3 are the start code, 4 the NAL header and 5 the payload type, so the size starts
    // at 6: 255 + 18 = 273.
    EXPECT_EQ(motion[6], 0xff);
    EXPECT_EQ(motion[7], 0x12);
    int pos = 0;
    std::vector<char> payload;
    // The returned length counts the 16-byte identifier as well as the 257 data bytes.
    EXPECT_EQ(findNextUserDataSei(motion.data(), int(motion.size()), pos, payload), 273);

    // Raw 00 00 03 01 in the stream reads as 00 00 01.
    Bytes data{'a', 0x00, 0x00, 0x01, 'b'};
    const Bytes escaped = sei(zd::media::frame_data::kMotionDetectUuid, data);
    // The position carries over from the previous call, so it must go back to 0 for a new buffer.
    pos = 0;
    ASSERT_EQ(findNextUserDataSei(escaped.data(), int(escaped.size()), pos, payload), 16 + 5);
    EXPECT_EQ(Bytes(payload.begin() + 16, payload.end()), data);

    // Timestamps with zero bytes are escaped and read back whole.
    const auto records = scan(cat({timestamp(0x100000000LL, 0), kSlice}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(static_cast<TimestampData *>(records[0].get())->timestamp, 0x100000000LL);
}

TEST(FrameData, WhichMessagesMakeRecords)
{
    const uint8_t unknownUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The four head bytes are the profile number, low byte first: FF FF FF 7F is 0x7FFFFFFF, which
    // yields no record, while FF FF FE 00 is 0x00FEFFFF, an ordinary number.
    auto profileWith = [](Bytes head) {
        head.insert(head.end(), {'<', 'p', '/', '>'});
        return sei(zd::media::frame_data::kProfileUuid, head);
    };
    struct Case {
        const char *name;
        Bytes packet;
        std::vector<int> kinds; // newest first
    };
    // In the expected lists 0 is a profile, 1 an accelerometer and 2 a timestamp record. Repeated
    // messages are not merged. An unknown identifier, another payload type or too little data
    // skips just that message, whereas a size of 0 also loses the valid accelerometer message
    // behind it.
    const Case cases[] = {
        {"profile marked unset", cat({profileWith({0xff, 0xff, 0xff, 0x7f}), kSlice}), {}},
        {"profile 0x00FEFFFF", cat({profileWith({0xff, 0xff, 0xfe, 0x00}), kSlice}), {0}},
        {"identical twice", cat({accel(1, 2, 3), accel(1, 2, 3), kSlice}), {1, 1}},
        {"timestamp then accelerometer", cat({timestamp(1, 0), accel(0, 0, 1), kSlice}), {1, 2}},
        {"unknown identifier", cat({sei(unknownUuid, Bytes(8, 1)), accel(0, 0, 1), kSlice}), {1}},
        {"other payload type",
         cat({sei(zd::media::frame_data::kTimestampUuid, Bytes(16, 1), {}, 0x04), accel(0, 0, 1)}),
         {1}},
        {"three-byte start code", dropFirst(timestamp(5, 0)), {}},
        {"accelerometer too short, scan goes on",
         cat({sei(zd::media::frame_data::kAccelerometerUuid, Bytes(8, 1)), timestamp(7, 0)}),
         {2}},
        {"size 0 ends the scan", cat({sei(zd::media::frame_data::kTimestampUuid, {}, {0x00}), accel(0, 0, 1)}), {}},
        {"payload shorter than its identifier",
         cat({sei(zd::media::frame_data::kTimestampUuid, {}, {0x08}), kSlice}),
         {}},
    };
    for (const Case &c : cases) {
        const auto records = scan(c.packet);
        std::vector<int> kinds;
        for (const auto &r : records)
            kinds.push_back(r->kind);
        EXPECT_EQ(kinds, c.kinds) << c.name;
    }
    auto records = scan(cat({profileWith({0xff, 0xff, 0xfe, 0x00}), kSlice}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(static_cast<ProfileData *>(records[0].get())->profileNumber, 0x00FEFFFF);

    Bytes bad{'n', 'o', 't', ' ', 'j', 's', 'o', 'n'};
    // Text that does not parse as JSON still makes a record: the raw text is kept and the JSON
    // object stays empty.
    records = scan(sei(zd::media::frame_data::kMotionDetectUuid, bad));
    ASSERT_EQ(records.size(), 1u);
    auto *m = static_cast<MotionDetectData *>(records[0].get());
    EXPECT_TRUE(m->json.isEmpty());
    EXPECT_EQ(m->text, QStringLiteral("not json"));
}

TEST(FrameData, HostileSizesEndTheScanInsideTheBuffer)
{
    const Bytes good = accel(1, 2, 3);
    struct Case {
        const char *name;
        Bytes packet;
    };
    Bytes truncated = timestamp(99, 1);
    // The six bytes removed are 03 00 00 03 00 80: two escape bytes, the trailing byte and three
    // payload bytes. The message still declares 32 bytes but only 29 remain.
    truncated.resize(truncated.size() - 6);
    // FF FF 10 declares 255 + 255 + 16 = 526 bytes where 28 are present. Two rows consist of FF
    // size bytes up to the packet's end, so the coding never reaches its final byte. In the first
    // row the valid message after the slice must not be found either, because the bad size ends
    // the scan.
    const Case cases[] = {
        // Declares 200 bytes, carries 28, then a slice: must not read the slice as payload.
        {"size past its NAL", cat({sei(zd::media::frame_data::kAccelerometerUuid, Bytes(12, 1), {200}), kSlice, good})},
        {"size past the packet", sei(zd::media::frame_data::kAccelerometerUuid, Bytes(12, 1), {0xff, 0xff, 0x10})},
        {"size bytes cut off", Bytes{0, 0, 0, 1, 0x06, 0x05, 0xff, 0xff}},
        {"payload cut off", truncated},
        {"huge size coding", cat({Bytes{0, 0, 0, 1, 0x06, 0x05}, Bytes(5000, 0xff)})},
        {"start code at the very end", Bytes{0x11, 0, 0, 0, 1, 0x06}},
        {"empty", Bytes{}},
    };
    for (const Case &c : cases) {
        const auto records = scan(c.packet);
        EXPECT_TRUE(records.empty()) << c.name;
    }
    // A message that lies wholly inside its NAL is still read before a bad one.
    const auto records = scan(cat({good, sei(zd::media::frame_data::kTimestampUuid, Bytes(16, 1), {250})}));
    // The second message declares 250 bytes but carries 32; that ends the scan without discarding
    // the record already made.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->kind, ExtendedFrameData::Accelerometer);
}

TEST(FrameData, LongChainIsFreedWithoutRecursion)
{
    ExtendedFrameData *chain = nullptr;
    for (int i = 0; i < 200000; ++i) {
        auto *r = new AccelerometerData;
        // Each record is linked in front of the previous one, so deleting the head must free all
        // 200000. Nothing is asserted; finishing without a crash is the result.
        r->next = chain;
        chain = r;
    }
    delete chain; // would overflow the stack if destruction recursed
}
