/* Drives the shared encoder library through its C interface the way the media
 * pipeline does, and checks the access units with FFmpeg's own decoder.
 *
 * Usage: encodra_c_driver <work folder>   (exit status 0 when every check holds) */
#include "encodra/Encodra.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define WIDTH 1280
#define HEIGHT 720
#define FPS 20
#define FRAMES 100
/* 90000 / 20 gives 4500 ticks between frames, so the last of the 100 frames has pts 445500. */
#define PTS_STEP (90000 / FPS)

static int failures = 0;

/* A failed check is counted and the run goes on. The condition is evaluated exactly once, so
   library calls with side effects can stand inside it; the message arguments are evaluated only on
   failure. The do/while wrapper makes it a single statement, also under an if without braces. */
#define CHECK(cond, ...)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "CHECK FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond);                                    \
            fprintf(stderr, __VA_ARGS__);                                                                              \
            fprintf(stderr, "\n");                                                                                     \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* The library's pts rule, followed alongside it. */
struct PtsModel {
    /* The indexes only grow and never wrap, and modelPut does not check the bound: one run may
       queue at most 400 times, of which main uses 100. */
    int64_t queue[4 * FRAMES];
    int head, tail;
    int64_t lastOut;
};

static int modelLength(const struct PtsModel *m)
{
    return m->tail - m->head;
}

/* Every frame queues its own time, as it is given. */
static void modelPut(struct PtsModel *m, int64_t pts)
{
    m->queue[m->tail++] = pts;
}

/* Each unit takes the oldest queued time; only a unit with nothing queued
 * follows the last one handed out. */
static int64_t modelOutput(struct PtsModel *m)
{
    /* With an empty queue and 4500 handed out last, the result is 4600, then 4700. */
    int64_t pts = modelLength(m) > 0 ? m->queue[m->head++] : m->lastOut + 100;
    m->lastOut = pts;
    return pts;
}

static void makeFrame(uint8_t *y, uint8_t *u, uint8_t *v, int n)
{
    for (int r = 0; r < HEIGHT; ++r)
        for (int c = 0; c < WIDTH; ++c)
            y[r * WIDTH + c] = (uint8_t)((c + r + 4 * n) & 0xFF);
    /* a bright square that moves across the picture */
    const int bx = (n * 11) % (WIDTH - 128), by = (n * 5) % (HEIGHT - 128);
    /* The modulo keeps the square's corner below WIDTH - 128 and HEIGHT - 128, so the 128 bytes
       per row stay inside the plane. For n = 99 the corner is at column 1089, row 495. */
    for (int r = by; r < by + 128; ++r)
        memset(y + r * WIDTH + bx, 235, 128);
    for (int r = 0; r < HEIGHT / 2; ++r)
        for (int c = 0; c < WIDTH / 2; ++c) {
            u[r * WIDTH / 2 + c] = (uint8_t)(128 + ((c + n) % 64) - 32);
            /* C's remainder keeps the sign, so r = 0 with n = 10 gives 128 - 10 = 118. The values
               stay between 65 and 191. */
            v[r * WIDTH / 2 + c] = (uint8_t)(128 + ((r - n) % 64));
        }
}

static int fileExists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

static long fileLength(const char *path)
{
    struct stat st;
    /* A missing file gives -1, so it can't pass for an empty one in the check for decoding errors. */
    return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

/* Both values carry over from one pull to the next, since units are numbered across the whole
   stream. Starting at -1 lets the first pts of 0 count as later. */
static int units = 0;
static int64_t lastPts = -1;

/* Pulls every ready access unit, as the pipeline's collector does. */
static void pull(FILE *out, struct PtsModel *model)
{
    for (;;) {
        char got = 0;
        uint32_t size = 0;
        int64_t pts = 0;
        const uint8_t *au = getEncodedPacket(&got, &size, &pts);
        if (!got)
            break;
        CHECK(au != NULL && size > 5, "unit %d is empty", units);
        /* CHECK does not leave the loop, so a null unit has to end it before the bytes are read. */
        if (!au)
            break;
        CHECK(memcmp(au, "\0\0\0\1", 4) == 0, "unit %d lacks a start code", units);
        /* After the four-byte start code, au[4] is the NAL header, whose low five bits hold the
           type: 7 is SPS, 8 PPS and 5 an IDR slice. */
        if (units == 0) {
            CHECK((au[4] & 0x1F) == 7, "first unit starts with NAL type %d, not SPS", au[4] & 0x1F);
            int sawPps = 0, sawIdr = 0;
            /* Searching for the three-byte start code also finds the four-byte form, whose last
               three bytes are the same. Writing i + 4 < size rather than subtracting from the
               unsigned size avoids a wraparound for tiny units. */
            for (uint32_t i = 0; i + 4 < size; ++i) {
                if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
                    sawPps |= (au[i + 3] & 0x1F) == 8;
                    sawIdr |= (au[i + 3] & 0x1F) == 5;
                }
            }
            CHECK(sawPps && sawIdr, "first unit lacks PPS (%d) or IDR (%d)", sawPps, sawIdr);
        } else {
            CHECK(au[4] == 0x09, "unit %d does not open with a delimiter", units);
        }
        /* modelOutput takes an entry off the queue, so it is called once per unit and its result
           kept; inside the CHECK, a failure message would take a second entry. */
        int64_t expected = modelOutput(model);
        CHECK(pts == expected, "unit %d: pts %lld, expected %lld", units, (long long)pts, (long long)expected);
        CHECK(pts > lastPts, "unit %d: pts %lld not after %lld", units, (long long)pts, (long long)lastPts);
        lastPts = pts;
        /* The bytes are written out before freeLastBuffer gives the unit back. */
        fwrite(au, 1, size, out);
        CHECK(freeLastBuffer(), "freeLastBuffer after unit %d", units);
        ++units;
    }
}

/* Bitrate steps through the C interface: with allowBitrateChange set, the
 * next getEncodedPacket starts a new session at the new bitrate, and the
 * stream goes on with a fresh IDR picture. */
static void checkBitrateSteps(const char *dir)
{
    CHECK(init(640, 360, FPS, dir, 1) == 0, "init 640x360");
    CHECK(increaseBitrate() == 1000000, "upper preset at 360");
    CHECK(lowerBitrate() == 500000, "lower preset at 360");
    uint8_t *y = malloc(640 * 360), *u = malloc(640 * 360 / 4), *v = malloc(640 * 360 / 4);
    uint8_t *planes[3] = {y, u, v};
    if (!y || !u || !v)
        exit(2);
    memset(y, 80, 640 * 360);
    memset(u, 128, 640 * 360 / 4);
    memset(v, 128, 640 * 360 / 4);
    /* The two frames are 4500 ticks apart, one frame interval at 20 frames per second. */
    CHECK(putVideoFrame(planes, 90000), "put before the change");
    char got = 1;
    uint32_t size = 0;
    int64_t pts = 0;
    int units = 0, opened = 0;
    /* The change happens at this call; the frame the old session held must
     * still come out, ahead of the new session's. */
    const uint8_t *au = getEncodedPacket(&got, &size, &pts);
    /* Either outcome is accepted here, a unit or null; only the total after the loop has to be
       right. */
    if (au) {
        ++units;
        /* The size test comes first so that au[4] is read only when it exists. A unit counts as
           opening a session when its first NAL is an SPS. */
        opened += size > 5 && (au[4] & 0x1F) == 7;
        freeLastBuffer();
    }
    CHECK(putVideoFrame(planes, 94500), "put after the change");
    CHECK(finalize(), "finalize after the change");
    /* A null result skips one turn instead of ending the loop, so a gap between units is tolerated
       while the number of calls stays bounded. */
    for (int i = 0; i < 20; ++i) {
        au = getEncodedPacket(&got, &size, &pts);
        if (!au)
            continue;
        ++units;
        opened += size > 5 && (au[4] & 0x1F) == 7;
        freeLastBuffer();
    }
    CHECK(units == 2, "both frames come out across the change");
    CHECK(opened == 2, "each session opens with its parameter sets");
    CHECK(deinitialize(), "deinitialize after the change");
    free(y);
    free(u);
    free(v);
}

static int run(const char *command)
{
    int rc = system(command);
    /* system returns a wait status, from which the command's exit code is extracted; -1 means that
       no child could be started. */
    return rc == -1 ? -1 : WEXITSTATUS(rc);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s <work folder>\n", argv[0]);
        return 2;
    }
    const char *dir = argv[1];
    char tempPath[4096], outPath[4096], errPath[4096], cmd[16384];
    snprintf(tempPath, sizeof tempPath, "%s/temp_stream.mp4", dir);
    snprintf(outPath, sizeof outPath, "%s/out.h264", dir);
    snprintf(errPath, sizeof errPath, "%s/decode-errors.txt", dir);

    /* Calls made before init have to be refused, and these checks only mean something while no
       session exists. */
    uint8_t *none[3] = {NULL, NULL, NULL};
    CHECK(!putVideoFrame(none, 0), "putVideoFrame before init");
    CHECK(!deinitialize(), "deinitialize before init");
    CHECK(init(WIDTH, HEIGHT, FPS, dir, 0) == 0, "init");
    CHECK(fileExists(tempPath), "temporary file missing after init");

    uint8_t *y = malloc(WIDTH * HEIGHT), *u = malloc(WIDTH * HEIGHT / 4), *v = malloc(WIDTH * HEIGHT / 4);
    uint8_t *planes[3] = {y, u, v};
    FILE *out = fopen(outPath, "wb");
    if (!y || !u || !v || !out)
        return 2;
    struct PtsModel model;
    /* Zeroing gives an empty queue with both indexes at 0. */
    memset(&model, 0, sizeof model);

    for (int n = 0; n < FRAMES; ++n) {
        makeFrame(y, u, v, n);
        const int64_t pts = (int64_t)n * PTS_STEP;
        CHECK(putVideoFrame(planes, pts), "putVideoFrame %d", n);
        /* The time must be queued before pulling, as the unit for this very frame may already be
           ready. Otherwise the model would find nothing queued and expect 100 instead of 0 for the
           first unit. */
        modelPut(&model, pts);
        pull(out, &model);
    }
    CHECK(finalize(), "finalize");
    /* Frames the encoder still held come out after finalize, so the total is compared only after
       this second pull. */
    pull(out, &model);
    /* Closing flushes the stream, which the ffmpeg and ffprobe commands below read from disk. */
    fclose(out);
    CHECK(units == FRAMES, "%d access units out of %d frames", units, FRAMES);
    /* The last pull has already released its final unit, so nothing is left to free and the call
       must report false. */
    CHECK(!freeLastBuffer(), "second freeLastBuffer");

    /* The finalized temporary file is a complete MP4 file of all frames. */
    snprintf(cmd, sizeof cmd,
             "test \"$(ffprobe -v error -count_packets -select_streams v:0 -show_entries "
             "stream=codec_name,width,height,nb_read_packets -of csv=p=0 '%s')\" = 'h264,%d,%d,%d'",
             tempPath, WIDTH, HEIGHT, FRAMES);
    /* The shell's test succeeds only on the exact text h264,1280,720,100. This has to run before
       deinitialize, which removes the file. */
    CHECK(run(cmd) == 0, "temporary MP4 file does not probe as %d frames", FRAMES);

    CHECK(deinitialize(), "deinitialize");
    CHECK(!fileExists(tempPath), "temporary file left after deinitialize");
    CHECK(!deinitialize(), "second deinitialize");

    snprintf(cmd, sizeof cmd, "ffmpeg -nostdin -v error -f h264 -i '%s' -f null - 2> '%s'", outPath, errPath);
    CHECK(run(cmd) == 0, "ffmpeg could not decode the access units");
    /* ffmpeg can report errors and still exit with 0, so its error output must be empty as well. */
    CHECK(fileLength(errPath) == 0, "ffmpeg reported decoding errors (see %s)", errPath);
    snprintf(cmd, sizeof cmd,
             "test \"$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
             "-of csv=p=0 '%s')\" = %d",
             outPath, FRAMES);
    /* Here frames are counted by decoding them, whereas the MP4 check counts packets. */
    CHECK(run(cmd) == 0, "decoded frame count differs from %d", FRAMES);

    free(y);
    free(u);
    free(v);
    /* This opens a session of its own, so it follows the deinitialize above; its failures add to
       the same counter. */
    checkBitrateSteps(dir);
    if (failures)
        fprintf(stderr, "%d check(s) failed\n", failures);
    /* The count itself is not returned, because an exit status keeps only eight bits and 256
       failures would read as 0. */
    return failures ? 1 : 0;
}
