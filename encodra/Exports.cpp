// The exported C functions; everything else in the library stays hidden.
#include "encodra/Encodra.h"

#include "encodra/Encoder.h"

namespace {
zd::encodra::Encoder &library()
{
    // Built by the first exported call that runs and kept until the process ends, so every
    // function here works on the same encoder. What init() sets up is what the later calls find.
    static zd::encodra::Encoder encoder;
    return encoder;
}
} // namespace

extern "C" {

int init(int width, int height, int fps, const char *dataDir, int allowBitrateChange)
{
    // Any non-zero value becomes true, so a C caller need not pass exactly 1.
    return library().init(width, height, fps, dataDir, allowBitrateChange != 0);
}

bool putVideoFrame(uint8_t **planes, int64_t pts)
{
    return library().putVideoFrame(planes, pts);
}

const uint8_t *getEncodedPacket(char *gotPacket, uint32_t *size, int64_t *pts)
{
    return library().getEncodedPacket(gotPacket, size, pts);
}

bool freeLastBuffer(void)
{
    return library().freeLastBuffer();
}
bool finalize(void)
{
    return library().finalize();
}
bool deinitialize(void)
{
    return library().deinitialize();
}
uint32_t increaseBitrate(void)
{
    return library().increaseBitrate();
}
uint32_t lowerBitrate(void)
{
    return library().lowerBitrate();
}

} // extern "C"
