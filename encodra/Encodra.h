/* C interface of the H.264 encoder library.
 *
 * One encoder instance at a time. Frames go in as three tightly packed I420
 * planes with a presentation time in 90 kHz ticks; access units come out in
 * Annex-B form. Calls must be serialised by the caller. */
#ifndef ENCODRA_ENCODRA_H
#define ENCODRA_ENCODRA_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ENCODRA_BUILDING)
#define ENCODRA_API __attribute__((visibility("default")))
#else
#define ENCODRA_API
#endif

/* Results of init(). */
#define ENCODRA_OK 0
#define ENCODRA_THREAD_SETUP_FAILED 1
#define ENCODRA_FRAMEWORK_FAILED 2
#define ENCODRA_WRITER_FAILED 3

/* Starts an encoder instance for width x height at fps frames per second,
 * writing its temporary file "temp_stream.mp4" into dataDir (UTF-8).
 * allowBitrateChange non-zero lets increaseBitrate()/lowerBitrate() take effect. */
ENCODRA_API int init(int width, int height, int fps, const char *dataDir, int allowBitrateChange);

/* planes: Y (width x height bytes), U and V (width x height / 4 bytes each). */
ENCODRA_API bool putVideoFrame(uint8_t **planes, int64_t pts);

/* The next access unit, valid until freeLastBuffer(), or NULL. Units come
 * one per frame put, in the order put, each with that frame's own pts. */
ENCODRA_API const uint8_t *getEncodedPacket(char *gotPacket, uint32_t *size, int64_t *pts);

ENCODRA_API bool freeLastBuffer(void);
ENCODRA_API bool finalize(void);
ENCODRA_API bool deinitialize(void);
ENCODRA_API uint32_t increaseBitrate(void);
ENCODRA_API uint32_t lowerBitrate(void);

#ifdef __cplusplus
}
#endif

#endif
