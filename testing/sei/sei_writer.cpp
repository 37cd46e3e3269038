// Splices the camera's per-frame metadata into an H.264 Annex-B stream: before
// the first slice of every access unit it writes four SEI "user data
// unregistered" NAL units (lens profile, accelerometer, timestamp, motion), in
// that order, with emulation prevention applied.
//
//   zd-sei-writer IN.h264 OUT.h264 [--ts-base US] [--ts-step US] [--profile-number N]
//                 [--profile-file XML] [--accel X,Y,Z] [--ts-jump K,US]
//
// Record values for access unit k: timestamp = base + k * step (µs), plus US
// from unit K on when --ts-jump is given (a camera setting its clock during
// a recording: a negative US steps it back), value2 = k;
// accelerometer (k, -k, 9.81), or the one reading --accel gives for every unit
// (a camera at rest: 0,0,-9.81 is upright); profile number N with a profile text longer than
// 255 bytes (so its size takes two bytes), or the text of --profile-file;
// motion JSON with "datetime" = k.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const uint8_t kProfileUuid[16] = {0xe9, 0xae, 0x22, 0xa6, 0xb9, 0x09, 0x11, 0xe4,
                                  0xb2, 0x5f, 0xc8, 0x60, 0x00, 0xc7, 0x8a, 0xb5};
const uint8_t kAccelUuid[16] = {0x02, 0xb0, 0x64, 0xf0, 0x73, 0x31, 0x43, 0xe7,
                                0xb7, 0xb0, 0x2e, 0x1d, 0x06, 0x47, 0xf2, 0x0d};
const uint8_t kTimestampUuid[16] = {0xee, 0x52, 0xae, 0xb0, 0x23, 0xc2, 0x46, 0x7b,
                                    0x89, 0x26, 0x75, 0xcf, 0xe0, 0xe4, 0x6e, 0x9c};
const uint8_t kMotionUuid[16] = {0x25, 0x2a, 0x3a, 0xf8, 0x01, 0x28, 0x4f, 0xd2,
                                 0xae, 0xe3, 0x06, 0x30, 0x0b, 0x0b, 0xe7, 0x5e};

using Bytes = std::vector<uint8_t>;

template<typename T> void putLE(Bytes &out, T v)
{
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
}

// One complete SEI NAL (start code included) carrying one message.
Bytes seiNal(const uint8_t uuid[16], const Bytes &data)
{
    Bytes rbsp;
    rbsp.push_back(0x05); // user data unregistered
    size_t size = 16 + data.size();
    while (size >= 255) {
        rbsp.push_back(0xff);
        size -= 255;
    }
    rbsp.push_back(uint8_t(size));
    rbsp.insert(rbsp.end(), uuid, uuid + 16);
    rbsp.insert(rbsp.end(), data.begin(), data.end());
    rbsp.push_back(0x80); // rbsp trailing bits

    Bytes nal = {0x00, 0x00, 0x00, 0x01, 0x06};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            nal.push_back(0x03);
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

struct Reading {
    bool fixed = false;
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

struct ClockJump {
    long long from = -1; // no jump
    long long by = 0;
};

Bytes records(long long k, long long tsBase, long long tsStep, const ClockJump &jump, int profileNumber,
              const std::string &profileText, const Reading &reading)
{
    Bytes out;
    Bytes profile;
    putLE<int32_t>(profile, profileNumber);
    std::string xml = profileText;
    if (xml.empty()) {
        xml = "<profile name=\"_e" + std::to_string(profileNumber) + "\" scale=\"0.001\">";
        while (xml.size() < 300)
            xml += "<!-- lens profile padding -->";
        xml += "</profile>";
    }
    profile.insert(profile.end(), xml.begin(), xml.end());
    Bytes n = seiNal(kProfileUuid, profile);
    out.insert(out.end(), n.begin(), n.end());

    Bytes accel;
    putLE<float>(accel, reading.fixed ? reading.x : float(k));
    putLE<float>(accel, reading.fixed ? reading.y : float(-k));
    putLE<float>(accel, reading.fixed ? reading.z : 9.81f);
    n = seiNal(kAccelUuid, accel);
    out.insert(out.end(), n.begin(), n.end());

    Bytes ts;
    putLE<int64_t>(ts, tsBase + k * tsStep + (jump.from >= 0 && k >= jump.from ? jump.by : 0));
    putLE<int64_t>(ts, k);
    n = seiNal(kTimestampUuid, ts);
    out.insert(out.end(), n.begin(), n.end());

    const std::string json = "{\"motion_detection\":[{\"datetime\":" + std::to_string(k)
        + ",\"lens\":[{\"front\":true,\"zones\":[{\"id\":1,\"motion\":0.57}]}]}]}";
    n = seiNal(kMotionUuid, Bytes(json.begin(), json.end()));
    out.insert(out.end(), n.begin(), n.end());
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const auto usage = [&] {
        std::fprintf(stderr,
                     "usage: %s IN.h264 OUT.h264 [--ts-base US] [--ts-step US] [--profile-number N]\n"
                     "       [--profile-file XML] [--accel X,Y,Z] [--ts-jump K,US]\n",
                     argv[0]);
        return 2;
    };
    // Options come in pairs: a misspelt or unfinished one would otherwise
    // leave the records silently at their defaults.
    if (argc < 3 || (argc - 3) % 2 != 0)
        return usage();
    long long tsBase = 1000000, tsStep = 33333;
    int profileNumber = 7;
    std::string profileText;
    Reading reading;
    ClockJump jump;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--ts-base")
            tsBase = std::atoll(argv[i + 1]);
        else if (opt == "--ts-step")
            tsStep = std::atoll(argv[i + 1]);
        else if (opt == "--profile-number")
            profileNumber = std::atoi(argv[i + 1]);
        else if (opt == "--profile-file") {
            std::ifstream f(argv[i + 1], std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
                return 1;
            }
            profileText.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        } else if (opt == "--accel") {
            char tail = 0;
            if (std::sscanf(argv[i + 1], "%f,%f,%f%c", &reading.x, &reading.y, &reading.z, &tail) != 3) {
                std::fprintf(stderr, "--accel wants X,Y,Z, not %s\n", argv[i + 1]);
                return 2;
            }
            reading.fixed = true;
        } else if (opt == "--ts-jump") {
            char tail = 0;
            if (std::sscanf(argv[i + 1], "%lld,%lld%c", &jump.from, &jump.by, &tail) != 2 || jump.from < 0) {
                std::fprintf(stderr, "--ts-jump wants K,US, not %s\n", argv[i + 1]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return usage();
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const Bytes src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // NAL start offsets (of the start code) and header offsets.
    std::vector<std::pair<size_t, size_t>> nals;
    for (size_t i = 0; i + 3 <= src.size(); ++i) {
        if (src[i] == 0 && src[i + 1] == 0 && src[i + 2] == 1) {
            const size_t start = (i > 0 && src[i - 1] == 0) ? i - 1 : i;
            nals.emplace_back(start, i + 3);
            i += 2;
        }
    }
    Bytes out;
    out.reserve(src.size() + src.size() / 4);
    long long k = 0;
    size_t copied = 0;
    for (const auto &nal : nals) {
        if (nal.second >= src.size())
            break;
        const int type = src[nal.second] & 0x1f;
        // A slice whose first_mb_in_slice is 0 (ue(v) "1") opens an access unit.
        const bool firstSlice = (type == 1 || type == 5) && nal.second + 1 < src.size() && (src[nal.second + 1] & 0x80);
        if (!firstSlice)
            continue;
        out.insert(out.end(), src.begin() + copied, src.begin() + nal.first);
        const Bytes r = records(k++, tsBase, tsStep, jump, profileNumber, profileText, reading);
        out.insert(out.end(), r.begin(), r.end());
        copied = nal.first;
    }
    out.insert(out.end(), src.begin() + copied, src.end());
    std::ofstream o(argv[2], std::ios::binary);
    o.write(reinterpret_cast<const char *>(out.data()), std::streamsize(out.size()));
    if (!o) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%lld access units\n", k);
    return 0;
}
