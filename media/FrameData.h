#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <vector>

// Per-frame metadata the camera embeds in its H.264 stream as SEI "user data
// unregistered" messages. Records of one packet form a chain, the record found
// last at its head; destroying a record destroys the rest of its chain.
struct ExtendedFrameData {
    enum Kind { Profile = 0, Accelerometer = 1, Timestamp = 2, MotionDetect = 3 };

    explicit ExtendedFrameData(int kind_)
        : kind(kind_)
    {}
    virtual ~ExtendedFrameData();
    ExtendedFrameData(const ExtendedFrameData &) = delete;
    ExtendedFrameData &operator=(const ExtendedFrameData &) = delete;

    ExtendedFrameData *next = nullptr;
    int32_t kind;
};

struct ProfileData : ExtendedFrameData {
    ProfileData()
        : ExtendedFrameData(Profile)
    {}
    int32_t profileNumber = 0;
    QString profileText;
};

struct AccelerometerData : ExtendedFrameData {
    AccelerometerData()
        : ExtendedFrameData(Accelerometer)
    {}
    float x = 0, y = 0, z = 0;
};

struct TimestampData : ExtendedFrameData {
    TimestampData()
        : ExtendedFrameData(Timestamp)
    {}
    int64_t timestamp = 0; // presentation time in microseconds
    int64_t value2 = 0;
};

struct MotionDetectData : ExtendedFrameData {
    MotionDetectData()
        : ExtendedFrameData(MotionDetect)
    {}
    QJsonObject json; // empty when the text is not a JSON object
    QString text;
};

// Receives every record of each frame set handed out, on the consumer's
// thread. The record belongs to the frame: do not keep or delete it.
class ExtendedFrameDataListener {
public:
    virtual ~ExtendedFrameDataListener() = default;
    virtual void onExtendedFrameData(ExtendedFrameData *data) = 0;
};

namespace zd::media::frame_data {

// The 16-byte identifiers of the four record kinds, in stream byte order.
extern const uint8_t kProfileUuid[16];
extern const uint8_t kAccelerometerUuid[16];
extern const uint8_t kTimestampUuid[16];
extern const uint8_t kMotionDetectUuid[16];

} // namespace zd::media::frame_data

// A record from one unescaped SEI payload (16-byte identifier + data), or null
// for an unknown identifier, a payload too short for its kind, or a profile
// record whose number is marked unset (low 24 bits all ones).
ExtendedFrameData *makeFrameDataRecord(const char *payload, int payloadSize);

// The new chain: the record made from the payload in front of `chain`, or the
// chain unchanged when the payload makes no record.
ExtendedFrameData *prependFrameDataRecord(const char *payload, int payloadSize, ExtendedFrameData *chain);

// Finds the next 00 00 00 01 06 05 message at or after `pos` within [data,
// data+size). On success fills `payload` (emulation-prevention bytes removed),
// sets `pos` just past the message and returns the payload size. Returns 0
// when no further message exists, its size is 0, or its declared size runs past
// the end of its NAL unit (a truncated or hostile message ends the scan).
int findNextUserDataSei(const uint8_t *data, int size, int &pos, std::vector<char> &payload);

// Every record of one Annex-B packet, newest first; `end` (optional) gets the
// offset just past the last message found, 0 when none.
ExtendedFrameData *scanFrameData(const uint8_t *data, int size, int *end = nullptr);
